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
    std::vector<double> sign;      // (−1)^k / π
    std::vector<double> cosines;   // cos(window_step · k)
    std::vector<double> sines;     // sin(window_step · k)
};

InterpolatorKernel make_interpolator_kernel(int taps);

// Writes the weights of the kernel centred on `delay_samples` after sample `index` (that is, at
// position index − delay) into weights[0 .. taps) and returns the input index of weights[0]:
// index − round(delay) − half. The weights equal fractional_kernel's for the same delay.
inline long interpolator_weights(const InterpolatorKernel& kernel, long index, double delay_samples, double* weights) {
    const double rounded = std::nearbyint(delay_samples);
    // u0 = (first tap of the response's kernel) − delay: the response's kernel puts tap k at
    // round(delay) − half + k; reading input index − that sample reverses the order, which the
    // symmetric kernel allows: weight of input index − (round(delay) − half + k) is K(u0 + k).
    const double u0 = rounded - static_cast<double>(kernel.half) - delay_samples;
    const double pi = std::numbers::pi;
    const double sine = std::sin(pi * u0);
    const double window_cos = std::cos(kernel.window_step * u0);
    const double window_sin = std::sin(kernel.window_step * u0);
    const int taps = kernel.taps;
    const double* sign = kernel.sign.data();
    const double* cosines = kernel.cosines.data();
    const double* sines = kernel.sines.data();
    for (int k = 0; k < taps; ++k) {
        const double u = u0 + static_cast<double>(k);
        const double window = 0.5 + 0.5 * (window_cos * cosines[k] - window_sin * sines[k]);
        weights[k] = sign[k] * sine / u * window;
    }
    // Only the middle tap can sit on the position itself (|u0 + half| ≤ ½): its sinc is 1 there.
    const double middle = u0 + static_cast<double>(kernel.half);
    if (std::fabs(middle) < 1e-9)
        weights[kernel.half] = 0.5 + 0.5 * (window_cos * cosines[kernel.half] - window_sin * sines[kernel.half]);
    return index - static_cast<long>(rounded) + kernel.half;  // the input index weighed by weights[0]
}

}  // namespace tavrenox
