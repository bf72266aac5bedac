// One point's gathered response made straight from its images, without storing its tables: for
// tables too large to write and read back at the speed their entries are computed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/gathered_response.hpp"

namespace tavrenox {

// A point's gathering under way. Its owner adds the rows of the table (the N² images of one x
// index) one after another in table order; other workers with nothing else to do may compute rows
// ahead of it into a few row slots, which it then adds as it reaches them. Which worker computes a
// row changes nothing: every row's entries are those compute_image_rows gives. Made by the caller
// and kept until every worker that may help has stopped looking at it.
struct RowGathering {
    static constexpr int slot_count = 4;
    ImageRowFactors rows;  // set by the owner before `open`
    const ImageFactors* factors = nullptr;
    double sample_rate = 0.0;
    int row_count = 0;
    std::array<std::vector<std::int32_t>, slot_count> delay;
    std::array<std::vector<double>, slot_count> gain;
    std::atomic<bool> open{false};  // rows may be taken
    std::atomic<int> next_row{0};   // the first row nobody has taken
    std::atomic<int> added{0};      // the rows the owner has added
    std::array<std::atomic<int>, slot_count> slot_row{};  // the row a slot holds once computed; -1 none
};

// Gathers, with the enclosure, the images of the source at `source` whose gain is not 0, as
// compute_image_tables, drop_silent_images and gather_response (on one thread, with
// `with_enclosure`) make it from the stored tables: every field the same to the last bit. Returns
// the images that sound (the count drop_silent_images leaves), or nothing when some image that
// sounds has a delay beyond `reach` samples (the sums per delay are sized to the reach); `gathered`
// is then left half made. Valid only where those three steps are (a finite history, fewer than
// 2⁴⁰ images). The second form lets other workers help through `shared` (help_gathering).
std::optional<std::size_t> gather_without_tables(const ImageFactors& factors, const Point3& room,
                                                 const Point3& source, const Point3& listener, double sample_rate,
                                                 std::size_t reach, GatheredResponse& gathered);
std::optional<std::size_t> gather_without_tables(const ImageFactors& factors, const Point3& room,
                                                 const Point3& source, const Point3& listener, double sample_rate,
                                                 std::size_t reach, GatheredResponse& gathered, RowGathering& shared);

// Computes one row of `shared` ahead of its owner, when there is one to take and a free slot for
// it; returns whether it did. A row taken is always finished, so the owner can wait for it.
bool help_gathering(RowGathering& shared);

// Whether `shared` may still have rows for helpers: it is under way and not every row is taken.
bool gathering_has_rows(const RowGathering& shared);

}  // namespace tavrenox
