// Where the source is when each input sample is emitted, with the crossfades between positions.
//
// The source follows the switches of the exact render: a stay is a run of samples during which it
// sits at one path point. Around each switch the input passes from the stay before to the stay
// after with complementary raised-cosine ramps, centred on the instant between the last sample of
// the old stay and the first of the new one. A ramp lasts the crossfade, or the shorter of the two
// stays it joins when one is shorter, so that ramps never overlap: every sample is shared between
// at most two stays, and its two shares sum to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavrenox/scene_parameters.hpp"

namespace tavrenox {

// The samples of the input that one stay receives, and its ramps in and out.
struct EmissionSpan {
    std::size_t point = 0;  // path point of the stay
    std::size_t begin = 0;  // first input sample with a share in this stay
    std::size_t end = 0;    // one past the last
    // The switch that began the stay: its first sample, and the ramp length in samples. No ramp in
    // for the stay the source is in at sample 0.
    bool ramps_in = false;
    double in_switch = 0.0;
    double in_ramp = 0.0;
    // The switch that ends it, likewise; none when the source never leaves.
    bool ramps_out = false;
    double out_switch = 0.0;
    double out_ramp = 0.0;
};

// The spans of an input of `count` samples at `sample_rate`, in time order, for crossfades of
// `ramp_samples` samples (0: each sample goes to the stay it belongs to alone). Stays are those of
// the exact render: the same switch samples, the switch of a point to itself is no move, and the
// stay the source has left before sample 0 (a dwell time of 0 on the first point) is not one.
std::vector<EmissionSpan> emission_spans(const SceneParameters& scene, double sample_rate, std::size_t count,
                                         double ramp_samples);

// The share of input sample `sample` that `span` receives (0 outside it).
double emission_share(const EmissionSpan& span, std::size_t sample);

// The samples first .. end − 1 of the span whose share is exactly 1 (between its ramps).
struct FullShare {
    std::size_t first = 0;
    std::size_t end = 0;
};
FullShare full_share_of(const EmissionSpan& span);

// The rising ramp of a switch at sample `switch_sample` over `ramp_samples`: 0 well before the
// switch, 1 from well after it, 0.5 − 0.5·cos(π·u) in between, u rising through 0.5 between the
// samples switch_sample − 1 and switch_sample, so that ramp(s − 1 − j) + ramp(s + j) = 1.
double switch_ramp(double sample, double switch_sample, double ramp_samples);

}  // namespace tavrenox
