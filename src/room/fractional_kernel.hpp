// The fractional-delay kernel's weights, for the response loops that add one kernel into several
// band buffers.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrenox {

// What every kernel of one tap count shares: the window's rotation per tap, so that the weights
// of one arrival are computed without a chain from tap to tap (the loop vectorises).
struct KernelTables {
    int taps = 0;
    std::vector<double> step_cos;  // cos(k · 2π/(taps + 1)), k = 0 .. taps − 1
    std::vector<double> step_sin;  // sin(k · 2π/(taps + 1))
    std::vector<double> sign;      // (−1)^k / π
};

KernelTables kernel_tables(int taps);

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

}  // namespace tavrenox
