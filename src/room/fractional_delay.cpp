// The fractional-delay kernel: a Hann-windowed sinc centred on the exact arrival, no global lag.
#include "room/fractional_kernel.hpp"

#include <cmath>
#include <numbers>

#include "tavrenox/room.hpp"

namespace tavrenox {

long fractional_kernel(double delay_samples, int taps, double* weights) {
    const long half = (taps - 1) / 2;
    const long first = static_cast<long>(std::nearbyint(delay_samples)) - half;
    // u = m − delay for the first tap; sin(π(u + k)) = (−1)^k sin(πu), so one sine serves every
    // tap, and the window's cosine advances by a rotation of 2π/(taps + 1) per tap.
    const double u0 = static_cast<double>(first) - delay_samples;
    const double pi = std::numbers::pi;
    const double sine = std::sin(pi * u0);
    const double step = 2.0 * pi / static_cast<double>(taps + 1);
    double window_cos = std::cos(step * u0);
    double window_sin = std::sin(step * u0);
    const double step_cos = std::cos(step);
    const double step_sin = std::sin(step);
    double sign = 1.0;
    for (int k = 0; k < taps; ++k) {
        const double u = u0 + static_cast<double>(k);
        const double sinc = std::fabs(u) < 1e-9 ? 1.0 : sign * sine / (pi * u);
        weights[k] = sinc * (0.5 + 0.5 * window_cos);
        const double next_cos = window_cos * step_cos - window_sin * step_sin;
        window_sin = window_sin * step_cos + window_cos * step_sin;
        window_cos = next_cos;
        sign = -sign;
    }
    return first;
}

void add_fractional_impulse(double* out, std::size_t length, double delay_samples, double amplitude, int taps) {
    if (taps < 1 || taps % 2 == 0 || !std::isfinite(delay_samples)) return;
    std::vector<double> weights(static_cast<std::size_t>(taps));
    const long first = fractional_kernel(delay_samples, taps, weights.data());
    add_kernel(out, length, first, weights.data(), taps, amplitude);
}

}  // namespace tavrenox
