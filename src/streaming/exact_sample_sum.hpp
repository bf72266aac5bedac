// The reference sum of one output sample, and the test that a fast result gives the same output
// sample as that sum.
#pragma once

#include <cmath>
#include <cstdint>

#include "streaming/output_sample.hpp"
#include "tavrenox/image_tables.hpp"

namespace tavrenox {

// Sum over all images in table order, reading the history ring at write_position − delay (wrapped
// once). The accumulator stays extended for the whole loop; each product of a float entry and a
// double gain is formed in extended as well.
inline long double exact_ring_sum(const float* ring, std::int64_t history_length, const ImageTables& tables,
                                  std::int64_t write_position) {
    const std::size_t image_count = tables.delay.size();
    const std::int32_t* delay = tables.delay.data();
    const double* gain = tables.gain.data();
    long double sum = 0.0L;
    for (std::size_t i = 0; i < image_count; ++i) {
        std::int64_t index = write_position - delay[i];
        if (index < 0) index += history_length;
        sum += static_cast<long double>(ring[index]) * static_cast<long double>(gain[i]);
    }
    return sum;
}

// The same sum over a linear history: `now` points at the scaled input of the current sample and
// now[-d] is the entry d samples back. The ring is never cleared and every delay is shorter than
// the ring, so the ring entry one delay back is exactly this entry (0.0 before the first sample):
// the two functions return the same value.
inline long double exact_linear_sum(const float* now, const ImageTables& tables) {
    const std::size_t image_count = tables.delay.size();
    const std::int32_t* delay = tables.delay.data();
    const double* gain = tables.gain.data();
    long double sum = 0.0L;
    for (std::size_t i = 0; i < image_count; ++i)
        sum += static_cast<long double>(now[-static_cast<std::int64_t>(delay[i])]) * static_cast<long double>(gain[i]);
    return sum;
}

// Leaves the images of gain zero out of `tables`, keeping the order of the rest; returns how many
// remain. Valid only while every history entry the sums read is finite. Then such an image's
// product is a zero, and adding a zero to an extended accumulator leaves it unchanged, except
// that the sum of two zeros of opposite sign is +0: every partial sum of the shorter table equals
// the full table's, up to the sign of a zero, and a zero of either sign gives output sample 0. So
// exact_linear_sum over the shorter table gives the reference's output sample, and so does every
// bound on the reference's rounding that counts the remaining images only. (An infinite entry
// times a zero gain is NaN, which silences the sample: with such entries the images must stay.)
inline std::size_t drop_silent_images(ImageTables& tables) {
    const std::size_t images = tables.delay.size();
    std::size_t kept = 0;
    while (kept < images && tables.gain[kept] != 0.0) ++kept;  // usually every image sounds
    for (std::size_t i = kept; i < images; ++i) {
        if (tables.gain[i] == 0.0) continue;
        tables.delay[kept] = tables.delay[i];
        tables.gain[kept] = tables.gain[i];
        ++kept;
    }
    tables.delay.resize(kept);
    tables.gain.resize(kept);
    return kept;
}

// Half-width of the interval checked around a fast result: the bound, widened so that the double
// subtractions forming the ends cannot round them inwards (each errs by at most 2⁻⁵³ of its
// result). proven_run_inside_range forms the same sum, in the same order, on four lanes.
inline double proof_margin(double fast, double bound) {
    return bound * (1.0 + 0x1p-20) + std::fabs(fast) * 0x1p-50 + 0x1p-1000;
}

// The usual case of proven_output_sample below, without extended arithmetic: the interval around a
// fast result, widened as there, lies inside the 16-bit range (which an interval with a NaN or
// infinite end never does), where the output sample of each end is its truncation, and both ends
// truncate to the same value. Returns false when that does not hold.
inline bool proven_inside_range(double fast, double bound, std::int16_t& sample) {
    const double margin = proof_margin(fast, bound);
    const double low_end = fast - margin;
    const double high_end = fast + margin;
    if (!(low_end > -32769.0 && high_end < 32768.0)) return false;
    const int low_sample = static_cast<int>(low_end);
    if (low_sample != static_cast<int>(high_end)) return false;
    sample = static_cast<std::int16_t>(low_sample);
    return true;
}

// Given a fast result and a bound on its distance from the reference sum, yields the output
// sample when every value within the bound gives the same one. The output is a monotone function
// of the sum (rounding to double, truncation and saturation are each monotone), so agreement at
// two doubles below and above the interval proves it for every value inside, the reference sum
// included; the saturation flag must agree as well. The margin is widened past the bound so that
// the double subtractions cannot round the ends inwards (each errs by at most 2⁻⁵³ of its result).
// Returns false when agreement cannot be shown, a non-finite result or bound included.
inline bool proven_output_sample(double fast, double bound, std::int16_t& sample, bool& saturated) {
    if (proven_inside_range(fast, bound, sample)) {
        saturated = false;
        return true;
    }
    if (!(std::fabs(fast) <= 1e300) || !(bound <= 1e300)) return false;
    const double margin = proof_margin(fast, bound);
    bool low_saturated = false;
    bool high_saturated = false;
    const std::int16_t low = output_sample(fast - margin, low_saturated);
    const std::int16_t high = output_sample(fast + margin, high_saturated);
    if (low != high || low_saturated != high_saturated) return false;
    sample = low;
    saturated = low_saturated;
    return true;
}

// Settles output samples out[0], out[1], … of fast results that share one bound, as
// proven_inside_range does, until the first it cannot settle; returns that one's index (`count`
// when it settled all). Four results at a time where the processor has AVX2: the same double
// operations in the same order, so the same samples.
std::size_t proven_run_inside_range(const double* fast, std::size_t count, double bound, std::int16_t* out);

}  // namespace tavrenox
