// One point's gathered response made straight from its images, without storing its tables: for
// tables too large to write and read back at the speed their entries are computed.
#pragma once

#include <cstddef>
#include <optional>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/gathered_response.hpp"

namespace tavrenox {

// Gathers, with the enclosure, the images of the source at `source` whose gain is not 0, as
// compute_image_tables, drop_silent_images and gather_response (on one thread, with
// `with_enclosure`) make it from the stored tables: every field the same to the last bit. Returns
// the images that sound (the count drop_silent_images leaves), or nothing when some image that
// sounds has a delay beyond `reach` samples (the sums per delay are sized to the reach); `gathered`
// is then left half made. Valid only where those three steps are (a finite history, fewer than
// 2⁴⁰ images).
std::optional<std::size_t> gather_without_tables(const ImageFactors& factors, const Point3& room,
                                                 const Point3& source, const Point3& listener, double sample_rate,
                                                 std::size_t reach, GatheredResponse& gathered);

}  // namespace tavrenox
