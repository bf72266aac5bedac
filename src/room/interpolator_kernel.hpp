// The band-limited interpolator's kernel in the form the delay lines evaluate at every sample: the
// model's Hann-windowed sinc, with the per-tap constants computed once, so that the weights of any
// fractional position take one sine, one cosine pair and a division per tap, with no recurrence
// between taps (the loop vectorises).
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tavrenox {

struct InterpolatorKernel {
    int taps = 0;
    long half = 0;                 // (taps − 1) / 2
    double window_step = 0.0;      // 2π / (taps + 1)
    // Per weight j (input order: weight j reads the j-th of the taps input samples, the kernel's
    // tap k = taps − 1 − j): (−1)^k / π, cos(window_step · k), sin(window_step · k), k.
    std::vector<double> sign;
    std::vector<double> cosines;
    std::vector<double> sines;
    std::vector<double> tap;
};

InterpolatorKernel make_interpolator_kernel(int taps);

// Writes the weights of the kernel centred on `delay_samples` after sample `index` (that is, at
// position index − delay) into weights[0 .. taps), in input order, and returns the input index
// of weights[0]: index − round(delay) − half. The weights equal fractional_kernel's for the same
// delay, reversed: the response's tap k at round(delay) − half + k meets input index
// index − round(delay) + half − k.
inline long interpolator_weights(const InterpolatorKernel& kernel, long index, double delay_samples, double* weights) {
    const double rounded = std::nearbyint(delay_samples);
    const double u0 = rounded - static_cast<double>(kernel.half) - delay_samples;  // tap 0's m − delay
    const double pi = std::numbers::pi;
    const double sine = std::sin(pi * u0);
    const double window_cos = std::cos(kernel.window_step * u0);
    const double window_sin = std::sin(kernel.window_step * u0);
    const int taps = kernel.taps;
    const double* sign = kernel.sign.data();
    const double* cosines = kernel.cosines.data();
    const double* sines = kernel.sines.data();
    const double* tap = kernel.tap.data();
    for (int j = 0; j < taps; ++j) {
        const double u = u0 + tap[j];
        const double window = 0.5 + 0.5 * (window_cos * cosines[j] - window_sin * sines[j]);
        weights[j] = sign[j] * sine / u * window;
    }
    // Only the middle tap can sit on the position itself (|u0 + half| ≤ ½): its sinc is 1 there.
    const long middle = kernel.half;
    if (std::fabs(u0 + static_cast<double>(kernel.half)) < 1e-9)
        weights[middle] = 0.5 + 0.5 * (window_cos * cosines[middle] - window_sin * sines[middle]);
    return index - static_cast<long>(rounded) - kernel.half;
}

// The kernel tabulated at `phases` + 1 evenly spaced fractional parts f = delay − round(delay)
// from −½ to ½, in input order, for the delay lines of moving images: their weights are
// interpolated linearly between the two nearest rows (no sine and no division per tap). The
// error of a weight is at most max|K''|·(1/phases)²/8 ≈ 3.3/(8·phases²): 1.6e-6 with the delay
// lines' 512 phases (1e-7 with 2048).
struct KernelTable {
    int taps = 0;
    long half = 0;
    std::size_t phases = 0;
    std::vector<double> rows;  // (phases + 1) × taps
};

KernelTable make_kernel_table(const InterpolatorKernel& kernel, std::size_t phases);

// The input x[0 .. taps) read with the table's weights for a delay of fractional part f (the
// weights of table_weights, interpolated between rows `row` and row + 1 with shares `below` and
// `above`): below · Σ x·rows[row] + above · Σ x·rows[row + 1], each sum in four running sums. The
// taps are contiguous in each row, so the sums run in vector registers (built for AVX2 beside the
// baseline, no fused multiply-adds).
double table_dot(const KernelTable& table, std::size_t row, double below, double above, const double* x);

// A row and the two shares of the fractional part of `delay_samples` (as table_weights).
struct TableRow {
    std::size_t row = 0;
    double below = 1.0;
    double above = 0.0;
};

inline TableRow table_row(const KernelTable& table, double delay_samples) {
    const double rounded = std::nearbyint(delay_samples);
    const double place = (delay_samples - rounded + 0.5) * static_cast<double>(table.phases);
    TableRow at;
    at.row = static_cast<std::size_t>(place);
    if (at.row >= table.phases) at.row = table.phases - 1;
    at.above = place - static_cast<double>(at.row);
    at.below = 1.0 - at.above;
    return at;
}

// As interpolator_weights, from the table.
inline long table_weights(const KernelTable& table, long index, double delay_samples, double* weights) {
    const double rounded = std::nearbyint(delay_samples);
    const double place = (delay_samples - rounded + 0.5) * static_cast<double>(table.phases);
    std::size_t row = static_cast<std::size_t>(place);
    if (row >= table.phases) row = table.phases - 1;
    const double above = place - static_cast<double>(row);
    const double below = 1.0 - above;
    const double* a = table.rows.data() + row * static_cast<std::size_t>(table.taps);
    const double* b = a + table.taps;
    for (int j = 0; j < table.taps; ++j) weights[j] = below * a[j] + above * b[j];
    return index - static_cast<long>(rounded) - table.half;
}

}  // namespace tavrenox
