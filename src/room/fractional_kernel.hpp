// The fractional-delay kernel's weights, for the response loops that add one kernel into several
// band buffers.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrenox {

// Rows of the kernel table per sample of fractional delay. Between two rows the weights are
// interpolated linearly; the error of a tap is at most h²/8 · max|w''| with h = 1/kernel_phases
// (w'' the curvature of the windowed sinc: below 12.5 for any tap count, 3.4 from 81 taps on), so
// below 6e-6 of the arrival's amplitude for any tap count and 1.7e-6 (−115 dB) for 81 taps
// (measured: 3.9e-6 for 1 tap, 1.57e-6 for 81). The table of 81 taps takes 330 KB.
constexpr int kernel_phases = 512;

// What every kernel of one tap count shares: the window's rotation per tap, so that the weights
// of one arrival are computed without a chain from tap to tap (the loop vectorises), and the
// table of the weights at kernel_phases + 1 fractional delays.
struct KernelTables {
    int taps = 0;
    std::vector<double> step_cos;  // cos(k · 2π/(taps + 1)), k = 0 .. taps − 1
    std::vector<double> step_sin;  // sin(k · 2π/(taps + 1))
    std::vector<double> sign;      // (−1)^k / π
    // Row p (p = 0 .. kernel_phases): the weights for a delay of round(delay) + f_p with
    // f_p = −½ + p / kernel_phases, taps doubles each.
    std::vector<double> rows;
};

KernelTables kernel_tables(int taps);

// Bytes of the tables of `taps` taps (16.8 MB at the largest tap count, 4095).
inline std::size_t kernel_table_bytes(int taps) {
    return (kernel_phases + 4) * static_cast<std::size_t>(taps) * sizeof(double);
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

// The kernel of one arrival read from the table: weights lower_share · lower[k] + upper_share ·
// upper[k] from sample `first` on.
struct TabledKernel {
    long first = 0;
    const double* lower = nullptr;
    const double* upper = nullptr;
    double lower_share = 0.0;
    double upper_share = 0.0;
};

inline TabledKernel tabled_kernel(const KernelTables& tables, double delay_samples) {
    const double nearest = std::nearbyint(delay_samples);
    const double position = (delay_samples - nearest + 0.5) * kernel_phases;  // in [0, kernel_phases]
    int row = static_cast<int>(position);
    if (row >= kernel_phases) row = kernel_phases - 1;
    if (row < 0) row = 0;
    TabledKernel kernel;
    kernel.first = static_cast<long>(nearest) - (tables.taps - 1) / 2;
    kernel.lower = tables.rows.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(tables.taps);
    kernel.upper = kernel.lower + tables.taps;
    kernel.upper_share = position - row;
    kernel.lower_share = 1.0 - kernel.upper_share;
    return kernel;
}

// out[first + k] += amplitude · (the kernel's weight k) for the k whose sample lies in [0, length).
inline void add_tabled_kernel(double* out, std::size_t length, const TabledKernel& kernel, int taps, double amplitude) {
    const long signed_length = static_cast<long>(length);
    const long first = kernel.first;
    const long begin = first < 0 ? -first : 0;
    const long end = first + taps > signed_length ? signed_length - first : taps;
    const double a = amplitude * kernel.lower_share;
    const double b = amplitude * kernel.upper_share;
    const double* lower = kernel.lower;
    const double* upper = kernel.upper;
    double* target = out + first;
    for (long k = begin; k < end; ++k) target[k] += a * lower[k] + b * upper[k];
}

}  // namespace tavrenox
