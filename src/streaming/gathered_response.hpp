// One point's response gathered per delay, and the second enclosure of the reference sum that it
// gives for a single output sample, at the cost of the history's length rather than the image
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavrenox/image_tables.hpp"

namespace tavrenox {

// h[d] = Σ gains of the images of delay d (summed with their rounding errors carried, or in
// extended, and rounded once to double; see gathered_response.cpp) and, for the enclosure, a[d] ≥ Σ |gains| of delay d, for d = 0 .. largest_delay. Both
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
    // The images grouped by delay (group_images_by_delay), for the reference sum over only the
    // images whose history entry is not zero: image_order[delay_start[d] .. delay_start[d + 1])
    // are the table indices of the images of delay d, ascending.
    std::vector<std::uint32_t> image_order;
    std::vector<std::uint32_t> delay_start;
};

// The largest delay of `tables`, every delay non-negative (0 for no image).
std::int64_t largest_delay_of(const ImageTables& tables);

// Gathers `tables` (every delay non-negative). `with_enclosure` keeps the magnitudes and the
// bound for gathered_output_sample; `image_count` is the number of images the reference sum adds
// (the images of the tables, or more when silent images were left out of them). Up to `threads`
// workers share the sums when the images far outnumber the delays. The images are not grouped.
void gather_response(const ImageTables& tables, bool with_enclosure, std::size_t image_count,
                     GatheredResponse& gathered, unsigned threads = 1);

// Adds `term` to the running double sum `high`, the rounding error of that addition to `low`
// (Knuth's two-sum, exact in round-to-nearest short of overflow): the sum per delay that
// gather_response carries, term by term in table order.
inline void add_carried(double& high, double& low, double term) {
    const double before = high;
    const double after = before + term;
    const double taken = after - before;
    low += (before - (after - taken)) + (term - taken);
    high = after;
}

// The plain impulse of gather_response (no enclosure, one thread) gathered in place: h[d] left in
// work[d] in delay order (not reversed) for d = 0 .. largest delay, `work` holding 2·`capacity`
// entries (the carried sums in pairs meanwhile); the same h, gain sum and norm as gather_response
// gives. False, with nothing written, where the largest delay is not below `capacity` or the
// tables are too large for carried sums.
struct PlainImpulse {
    std::int64_t largest_delay = 0;
    double gain_sum = 0.0;
    double impulse_norm = 0.0;
};
bool gather_impulse_in_place(const ImageTables& tables, double* work, std::size_t capacity, PlainImpulse& gathered);

// The rest of gather_response once the sums per delay are made: `total[d]` the carried sum of
// delay d rounded to double (for d = 0 .. largest delay), `magnitude_sum[d]` the double sum of the
// gains' magnitudes (wanted with the enclosure only; their sum is the gain sum then), otherwise
// `gain_sum` the double sum of every magnitude; `images` the images summed.
void complete_gathered_response(const std::vector<double>& total, const std::vector<double>& magnitude_sum,
                                double gain_sum, std::size_t images, std::size_t image_count, bool with_enclosure,
                                GatheredResponse& gathered);

// Groups the images of `tables`, gathered with the enclosure into `gathered`, by delay, for
// sparse_reference_sample; leaves them ungrouped where a gain is not finite or the indices do not
// fit 32 bits. Up to `threads` workers share the counting, as they share gather_response's sums.
void group_images_by_delay(const ImageTables& tables, GatheredResponse& gathered, unsigned threads = 1);

// Whether the enclosure is worth keeping: its sum over the delays costs well under the reference
// sum over the images.
inline bool enclosure_pays(std::size_t image_count, std::int64_t largest_delay) {
    return 2 * (static_cast<std::uint64_t>(largest_delay) + 1) <= image_count;
}

// The reference sum at now[0] taken over the images whose history entry is not zero only, when
// there are at most `limit` of them (`active` is scratch space): yields the output sample and
// returns true; returns false when there are more or the images are not grouped.
bool sparse_reference_sample(const float* now, const ImageTables& tables, const GatheredResponse& gathered,
                             std::size_t limit, std::vector<std::uint32_t>& active, std::int16_t& sample,
                             bool& saturated);

// Yields the output sample at now[0] (now[−largest_delay] onwards must exist, every entry finite)
// when the enclosure around the gathered sum proves that the reference sum gives it; returns false
// otherwise.
bool gathered_output_sample(const float* now, const GatheredResponse& gathered, std::int16_t& sample,
                            bool& saturated);

}  // namespace tavrenox
