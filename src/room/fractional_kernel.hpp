// The fractional-delay kernel's weights, for the response loops that add one kernel into several
// band buffers.
#pragma once

#include <cstddef>

namespace tavrenox {

// Writes the `taps` weights of the kernel centred on `delay_samples` into weights[0 .. taps) and
// returns the sample index of weights[0] (round(delay) − (taps − 1)/2; may be negative).
long fractional_kernel(double delay_samples, int taps, double* weights);

// out[first + k] += amplitude · weights[k] for the k whose sample lies in [0, length).
inline void add_kernel(double* out, std::size_t length, long first, const double* weights, int taps, double amplitude) {
    const long signed_length = static_cast<long>(length);
    const long begin = first < 0 ? -first : 0;
    const long end = first + taps > signed_length ? signed_length - first : taps;
    for (long k = begin; k < end; ++k) out[first + k] += amplitude * weights[k];
}

}  // namespace tavrenox
