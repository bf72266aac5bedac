// The fractional-delay kernel: a Hann-windowed sinc centred on the exact arrival, no global lag.
// Tap k of an arrival at `delay` sits at sample m = round(delay) − (taps − 1)/2 + k, u = m − delay:
// weight sinc(u) · (½ + ½ cos(2πu/(taps + 1))).
#include "room/fractional_kernel.hpp"

#include <cmath>
#include <numbers>

#include "tavrenox/room.hpp"

namespace tavrenox {

namespace {

// The weights for u0 = (first sample) − delay, u0 in [−(taps − 1)/2 − ½, −(taps − 1)/2 + ½].
void kernel_weights(const KernelTables& tables, double u0, double* weights) {
    const int taps = tables.taps;
    const long half = (taps - 1) / 2;
    // sin(π(u₀ + k)) = (−1)^k sin(πu₀): one sine serves every tap; the window's cosine at u₀ + k
    // comes from the angle sum with the tabled rotations.
    const double sine = std::sin(std::numbers::pi * u0);
    const double angle = 2.0 * std::numbers::pi / static_cast<double>(taps + 1) * u0;
    const double window_cos = 0.5 * std::cos(angle);
    const double window_sin = 0.5 * std::sin(angle);
    const double* step_cos = tables.step_cos.data();
    const double* step_sin = tables.step_sin.data();
    const double* sign = tables.sign.data();
    for (int k = 0; k < taps; ++k) {
        const double u = u0 + static_cast<double>(k);
        const double window = 0.5 + window_cos * step_cos[k] - window_sin * step_sin[k];
        weights[k] = sign[k] * sine / u * window;
    }
    // The tap on the arrival itself (|u| below a millionth of a sample) is sinc's limit, 1.
    const long centre = half;
    const double u = u0 + static_cast<double>(centre);
    if (std::fabs(u) < 1e-6) {
        const double window = 0.5 + window_cos * step_cos[centre] - window_sin * step_sin[centre];
        const double pu = std::numbers::pi * u;
        weights[centre] = (1.0 - pu * pu / 6.0) * window;
    }
}

}  // namespace

KernelTables kernel_tables(int taps) {
    KernelTables tables;
    tables.taps = taps;
    const double step = 2.0 * std::numbers::pi / static_cast<double>(taps + 1);
    for (int k = 0; k < taps; ++k) {
        tables.step_cos.push_back(std::cos(step * k));
        tables.step_sin.push_back(std::sin(step * k));
        tables.sign.push_back((k % 2 == 0 ? 1.0 : -1.0) / std::numbers::pi);
    }
    const std::size_t width = static_cast<std::size_t>(taps);
    tables.rows.assign((kernel_table_phases + 3) * width, 0.0);
    const double half = (taps - 1) / 2;
    for (int p = 0; p <= kernel_table_phases + 2; ++p) {
        const double fraction = -0.5 + static_cast<double>(p - 1) / kernel_table_phases;
        kernel_weights(tables, -half - fraction, tables.rows.data() + static_cast<std::size_t>(p) * width);
    }
    return tables;
}

long fractional_kernel(const KernelTables& tables, double delay_samples, double* weights) {
    const long half = (tables.taps - 1) / 2;
    const long first = static_cast<long>(std::nearbyint(delay_samples)) - half;
    kernel_weights(tables, static_cast<double>(first) - delay_samples, weights);
    return first;
}

void add_fractional_impulse(double* out, std::size_t length, double delay_samples, double amplitude, int taps) {
    if (taps < 1 || taps % 2 == 0 || !std::isfinite(delay_samples)) return;
    const KernelTables tables = kernel_tables(taps);
    std::vector<double> weights(static_cast<std::size_t>(taps));
    const long first = fractional_kernel(tables, delay_samples, weights.data());
    add_kernel(out, length, first, weights.data(), taps, amplitude);
}

}  // namespace tavrenox
