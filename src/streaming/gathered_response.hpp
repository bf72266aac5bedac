// One point's response gathered per delay, and the second enclosure of the reference sum that it
// gives for a single output sample, at the cost of the history's length rather than the image
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_tables.hpp"

// h[d] = Σ gains of the images of delay d (summed in extended in table order, rounded once to
// double) and, for the enclosure, a[d] ≥ Σ |gains| of delay d, for d = 0 .. largest_delay. Both
// are stored in reverse delay order (entry j holds delay largest_delay − j), so that the sum for
// one output sample runs forward through the history.
struct GatheredResponse {
    std::int64_t largest_delay = 0;
    std::vector<double> impulse;    // h, reversed
    std::vector<double> magnitude;  // a, reversed; empty when the enclosure is not wanted
    double gain_sum = 0.0;          // at least Σ |gainᵢ| over all images (≥ ‖h‖₁)
    double impulse_norm = 0.0;      // at least ‖h‖₂ of the rounded h
    // The enclosure's half-width for one sample is bound_factor · A + bound_absolute, A the double
    // sum of a[d]·|x[t − d]|.
    double bound_factor = 0.0;
    double bound_absolute = 0.0;
};

// Gathers `tables` (every delay non-negative). `with_enclosure` keeps the magnitudes and the
// bound for gathered_output_sample; `image_count` is the number of images the reference sum adds
// (the images of the tables, or more when silent images were left out of them).
void gather_response(const ImageTables& tables, bool with_enclosure, std::size_t image_count,
                     GatheredResponse& gathered);

// Whether the enclosure is worth keeping: its sum over the delays costs well under the reference
// sum over the images.
inline bool enclosure_pays(std::size_t image_count, std::int64_t largest_delay) {
    return 2 * (static_cast<std::uint64_t>(largest_delay) + 1) <= image_count;
}

// Yields the output sample at now[0] (now[−largest_delay] onwards must exist, every entry finite)
// when the enclosure around the gathered sum proves that the reference sum gives it; returns false
// otherwise.
bool gathered_output_sample(const float* now, const GatheredResponse& gathered, std::int16_t& sample,
                            bool& saturated);
