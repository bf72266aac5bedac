// The stays of the source over an input and the shares of each sample.
#include "smooth/emission_spans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "streaming/switch_schedule.hpp"

namespace tavrenox {

namespace {

struct Stay {
    std::uint64_t start = 0;  // first sample at this point
    std::size_t point = 0;
};

// The stays up to the first one that begins at or after `count`, and the one after that (its
// start bounds the length of the stay before it, which sets the ramp of the switch into it).
// A point is current until its switching test fires: the first point for exactly its switch count
// (none at all for a count of 0), every later one for at least the sample of the pass that switched
// to it. A point whose successor is itself never moves the source.
std::vector<Stay> stays_of(const SceneParameters& scene, double sample_rate, std::uint64_t count) {
    std::vector<std::uint64_t> hold(scene.path.size(), never_switches);
    SwitchCounter counter{sample_rate};
    for (std::size_t p = 0; p < scene.path.size(); ++p) {
        const PathPoint& point = scene.path[p];
        if (point.successor && *point.successor != p) hold[p] = samples_until_switch(counter, point.t);
    }
    std::vector<Stay> stays;
    std::uint64_t start = 0;
    std::size_t point = 0;
    int beyond_end = 0;
    bool first = true;
    for (;;) {
        std::uint64_t samples = hold[point];
        if (!first && samples == 0) samples = 1;
        if (samples > 0) {
            stays.push_back(Stay{start, point});
            if (start >= count && ++beyond_end == 2) break;
        }
        first = false;
        if (samples == never_switches || samples > never_switches - 1 - start) break;
        start += samples;
        point = *scene.path[point].successor;
    }
    return stays;
}

std::size_t clamp_to_samples(double value, std::size_t count) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(count)) return count;
    return static_cast<std::size_t>(value);
}

}  // namespace

double switch_ramp(double sample, double switch_sample, double ramp_samples) {
    if (!(ramp_samples > 0.0)) return sample >= switch_sample ? 1.0 : 0.0;
    const double u = (sample - switch_sample + 0.5) / ramp_samples + 0.5;
    if (u <= 0.0) return 0.0;
    if (u >= 1.0) return 1.0;
    return 0.5 - 0.5 * std::cos(std::numbers::pi * u);
}

double emission_share(const EmissionSpan& span, std::size_t sample) {
    if (sample < span.begin || sample >= span.end) return 0.0;
    const double at = static_cast<double>(sample);
    const double in = span.ramps_in ? switch_ramp(at, span.in_switch, span.in_ramp) : 1.0;
    const double out = span.ramps_out ? switch_ramp(at, span.out_switch, span.out_ramp) : 0.0;
    return in - out;
}

std::vector<EmissionSpan> emission_spans(const SceneParameters& scene, double sample_rate, std::size_t count,
                                         double ramp_samples) {
    const std::vector<Stay> stays = stays_of(scene, sample_rate, count);
    const auto length_of = [&](std::size_t k) {
        return k + 1 < stays.size() ? static_cast<double>(stays[k + 1].start - stays[k].start)
                                    : std::numeric_limits<double>::infinity();
    };
    // The ramp of the switch into stay k (k ≥ 1): no longer than either stay it joins.
    const auto ramp_into = [&](std::size_t k) { return std::min({ramp_samples, length_of(k - 1), length_of(k)}); };

    std::vector<EmissionSpan> spans;
    for (std::size_t k = 0; k < stays.size(); ++k) {
        EmissionSpan span;
        span.point = stays[k].point;
        if (k > 0) {
            span.ramps_in = true;
            span.in_switch = static_cast<double>(stays[k].start);
            span.in_ramp = ramp_into(k);
            // The first sample with a share: the ramp is above 0 from u > 0 on.
            span.begin = clamp_to_samples(std::floor(span.in_switch - 0.5 - span.in_ramp / 2.0) + 1.0, count);
        }
        span.end = count;
        if (k + 1 < stays.size()) {
            span.ramps_out = true;
            span.out_switch = static_cast<double>(stays[k + 1].start);
            span.out_ramp = ramp_into(k + 1);
            // One past the last sample with a share: the ramp reaches 1 at u ≥ 1.
            span.end = clamp_to_samples(std::ceil(span.out_switch - 0.5 + span.out_ramp / 2.0), count);
        }
        if (span.begin < span.end) spans.push_back(span);
    }
    return spans;
}

FullShare full_share_of(const EmissionSpan& span) {
    // The ramps are monotone: start from where they reach 1 and 0 and step to the exact samples.
    FullShare full{span.begin, span.end};
    if (span.ramps_in) {
        const double at = std::ceil(span.in_switch - 0.5 + span.in_ramp / 2.0);
        full.first = std::clamp(at > 0.0 ? static_cast<std::size_t>(at) : std::size_t{0}, span.begin, span.end);
        while (full.first > span.begin && emission_share(span, full.first - 1) == 1.0) --full.first;
        while (full.first < span.end && emission_share(span, full.first) != 1.0) ++full.first;
    }
    if (span.ramps_out) {
        const double at = std::floor(span.out_switch - 0.5 - span.out_ramp / 2.0) + 1.0;
        full.end = std::clamp(at > 0.0 ? static_cast<std::size_t>(at) : std::size_t{0}, full.first, span.end);
        while (full.end < span.end && emission_share(span, full.end) == 1.0) ++full.end;
        while (full.end > full.first && emission_share(span, full.end - 1) != 1.0) --full.end;
    }
    return full;
}

}  // namespace tavrenox
