// The dry signal of the benchmarks: a few drifting tones, noise bursts and silences, peaking near
// -6 dBFS.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tavrenox {

inline std::vector<std::int16_t> dry_signal(std::size_t samples, double rate) {
    std::vector<std::int16_t> signal(samples);
    std::mt19937 noise(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double envelope = std::fmod(t, 2.0) < 1.6 ? 1.0 : 0.0;
        const double tone = std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t) + 0.5 * std::sin(2 * M_PI * 1375 * t);
        const double burst = std::fmod(t, 3.0) < 0.2 ? 0.6 * gauss(noise) : 0.0;
        const double value = std::clamp(9000.0 * envelope * (tone + burst), -16000.0, 16000.0);
        signal[n] = static_cast<std::int16_t>(std::lround(value));
    }
    return signal;
}

}  // namespace tavrenox
