// The fractional-delay kernel's weights, for the response loops that add one kernel into several
// band buffers.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrenox {

// Rows of the kernel table per sample of fractional delay. Between rows the weights are
// interpolated by the cubic through the four nearest rows; the error of a tap is at most
// h⁴ · max|w| · (9/16) / 24 with h = 1/kernel_table_phases (w of the windowed sinc, about
// π⁴/5): measured 1.1e-10 of the arrival's amplitude for 81 taps (−199 dB) and 9e-10 for 1 tap.
// The table of 81 taps takes 168 KB.
constexpr int kernel_table_phases = 256;

// What every kernel of one tap count shares: the window's rotation per tap, so that the weights
// of one arrival are computed without a chain from tap to tap (the loop vectorises), and the
// table of the weights at kernel_table_phases + 1 fractional delays.
struct KernelTables {
    int taps = 0;
    std::vector<double> step_cos;  // cos(k · 2π/(taps + 1)), k = 0 .. taps − 1
    std::vector<double> step_sin;  // sin(k · 2π/(taps + 1))
    std::vector<double> sign;      // (−1)^k / π
    // Row p (p = 0 .. kernel_table_phases + 2): the weights for a delay of round(delay) + f_p with
    // f_p = −½ + (p − 1) / kernel_table_phases, taps doubles each (a row beyond each end for the
    // cubic).
    std::vector<double> rows;
};

KernelTables kernel_tables(int taps);

// Bytes of the tables of `taps` taps (16.8 MB at the largest tap count, 4095).
inline std::size_t kernel_table_bytes(int taps) {
    return (kernel_table_phases + 6) * static_cast<std::size_t>(taps) * sizeof(double);
}

// Writes the `taps` weights of the kernel centred on `delay_samples` into weights[0 .. taps) and
// returns the sample index of weights[0] (round(delay) − (taps − 1)/2; may be negative).
long fractional_kernel(const KernelTables& tables, double delay_samples, double* weights);

// out[first + k] += amplitude · weights[k] for the k whose sample lies in [0, length).
inline void add_kernel(double* out, std::size_t length, long first, const double* weights, int taps, double amplitude) {
    const long signed_length = static_cast<long>(length);
    const long begin = first < 0 ? -first : 0;
    const long end = first + taps > signed_length ? signed_length - first : taps;
    double* target = out + first;
    for (long k = begin; k < end; ++k) target[k] += amplitude * weights[k];
}

// The kernel of one arrival read from the table: weights Σ share[i] · rows[i][k] from sample
// `first` on, over the four rows around the arrival's fractional delay.
struct TabledKernel {
    long first = 0;
    const double* rows = nullptr;  // the first of four consecutive rows
    int row = 0;                   // its index in the table
    double share[4] = {0.0, 0.0, 0.0, 0.0};
};

inline TabledKernel tabled_kernel(const KernelTables& tables, double delay_samples) {
    const double nearest = std::nearbyint(delay_samples);
    const double position = (delay_samples - nearest + 0.5) * kernel_table_phases;  // in [0, kernel_table_phases]
    int row = static_cast<int>(position);
    if (row >= kernel_table_phases) row = kernel_table_phases - 1;
    if (row < 0) row = 0;
    const double x = position - row;  // in [0, 1]: between table rows row + 1 and row + 2
    TabledKernel kernel;
    kernel.first = static_cast<long>(nearest) - (tables.taps - 1) / 2;
    kernel.rows = tables.rows.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(tables.taps);
    kernel.row = row;
    // Lagrange's cubic through the nodes −1, 0, 1, 2.
    // (A product by 1/6 instead of a division: within an ulp, and the division's latency is most
    // of the cost of an arrival in a dense response.)
    constexpr double sixth = 1.0 / 6.0;
    kernel.share[0] = -x * (x - 1.0) * (x - 2.0) * sixth;
    kernel.share[1] = (x + 1.0) * (x - 1.0) * (x - 2.0) * 0.5;
    kernel.share[2] = -(x + 1.0) * x * (x - 2.0) * 0.5;
    kernel.share[3] = (x + 1.0) * x * (x - 1.0) * sixth;
    return kernel;
}

// The kernels of `count` arrivals at once, as tabled_kernel gives each (the same expressions, so
// the same values), in arrays that a loop without branches fills in vector registers: the
// rounded delay (the first sample is rounded − (taps − 1)/2), the row and the four shares.
struct TabledKernelRun {
    std::vector<double> rounded;
    std::vector<int> row;
    std::vector<double> share0, share1, share2, share3;
    std::vector<double> fraction;  // x: the place between rows row + 1 and row + 2
};

inline void size_kernel_run(TabledKernelRun& run, std::size_t count) {
    run.rounded.resize(count);
    run.row.resize(count);
    run.share0.resize(count);
    run.share1.resize(count);
    run.share2.resize(count);
    run.share3.resize(count);
    run.fraction.resize(count);
}

// Fills run[first .. end) (sized for at least end by size_kernel_run) for the delays given.
inline void tabled_kernel_run(const double* delays, std::size_t first, std::size_t end, TabledKernelRun& run) {
    double* rounded = run.rounded.data();
    int* rows = run.row.data();
    double *s0 = run.share0.data(), *s1 = run.share1.data(), *s2 = run.share2.data(), *s3 = run.share3.data();
    double* fraction = run.fraction.data();
    constexpr double sixth = 1.0 / 6.0;
    for (std::size_t i = first; i < end; ++i) {
        const double nearest = std::nearbyint(delays[i]);
        const double position = (delays[i] - nearest + 0.5) * kernel_table_phases;
        int row = static_cast<int>(position);
        row = row >= kernel_table_phases ? kernel_table_phases - 1 : row;
        row = row < 0 ? 0 : row;
        const double x = position - row;
        rounded[i] = nearest;
        rows[i] = row;
        fraction[i] = x;
        s0[i] = -x * (x - 1.0) * (x - 2.0) * sixth;
        s1[i] = (x + 1.0) * (x - 1.0) * (x - 2.0) * 0.5;
        s2[i] = -(x + 1.0) * x * (x - 2.0) * 0.5;
        s3[i] = (x + 1.0) * x * (x - 1.0) * sixth;
    }
}

// Arrival i of a run as tabled_kernel gives it.
inline TabledKernel kernel_of_run(const KernelTables& tables, const TabledKernelRun& run, std::size_t i) {
    TabledKernel kernel;
    kernel.first = static_cast<long>(run.rounded[i]) - (tables.taps - 1) / 2;
    kernel.rows = tables.rows.data() + static_cast<std::size_t>(run.row[i]) * static_cast<std::size_t>(tables.taps);
    kernel.row = run.row[i];
    kernel.share[0] = run.share0[i];
    kernel.share[1] = run.share1[i];
    kernel.share[2] = run.share2[i];
    kernel.share[3] = run.share3[i];
    return kernel;
}

// out[first + k] += amplitude · (the kernel's weight k) for the k whose sample lies in [0, length).
inline void add_tabled_kernel(double* out, std::size_t length, const TabledKernel& kernel, int taps, double amplitude) {
    const long signed_length = static_cast<long>(length);
    const long first = kernel.first;
    const long begin = first < 0 ? -first : 0;
    const long end = first + taps > signed_length ? signed_length - first : taps;
    const double a = amplitude * kernel.share[0], b = amplitude * kernel.share[1];
    const double c = amplitude * kernel.share[2], d = amplitude * kernel.share[3];
    const double* r0 = kernel.rows;
    const double* r1 = r0 + taps;
    const double* r2 = r1 + taps;
    const double* r3 = r2 + taps;
    double* target = out + first;
    for (long k = begin; k < end; ++k) target[k] += (a * r0[k] + b * r1[k]) + (c * r2[k] + d * r3[k]);
}

// The same kernel with its weights interpolated linearly between the two rows around the delay
// (rows row + 1 and row + 2) instead of by the cubic through four: half the work per tap, each
// weight within max|w''| · h² / 8 ≈ 3.35 / (8 · kernel_table_phases²) = 6.4e-6 of the exact one.
inline void add_linear_kernel(double* out, std::size_t length, const TabledKernel& kernel, double fraction, int taps,
                              double amplitude) {
    const long signed_length = static_cast<long>(length);
    const long first = kernel.first;
    const long begin = first < 0 ? -first : 0;
    const long end = first + taps > signed_length ? signed_length - first : taps;
    const double a = amplitude * (1.0 - fraction), b = amplitude * fraction;
    const double* r1 = kernel.rows + taps;
    const double* r2 = r1 + taps;
    double* target = out + first;
    for (long k = begin; k < end; ++k) target[k] += a * r1[k] + b * r2[k];
}

}  // namespace tavrenox
