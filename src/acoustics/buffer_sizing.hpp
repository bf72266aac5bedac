// How much input history a run keeps, and the allocation of the ring and the image tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrenox/history_ring.hpp"
#include "tavrenox/image_tables.hpp"
#include "tavrenox/scene_parameters.hpp"

namespace tavrenox {

struct RunBuffers {
    HistoryRing history;               // all entries 0.0
    std::int64_t history_length = 0;   // ring entries; fits a signed 32-bit count
    ImageTables tables;                // the first path point's response, once sized
    // At least the longest delay of an image whose gain is not zero, at any point of the path
    // (sounding_delay_bound); -1 when every gain is zero.
    std::int64_t largest_sounding_delay = -1;
};

// The ring length that holds the longest delay of any image when the listener and the source are
// inside the room: (half + 1) · diagonal · r · rate + 1, truncated. Returns -1 when it does not fit
// a signed 32-bit count.
std::int64_t compute_history_length(double sample_rate, const Point3& room, int images_per_dimension);

// The ring length of a run of `scene` (the room-based length, grown to the longest delay of any
// point), with every refusal of allocate_buffers below, in the same order, but no table computed:
// for what needs the sizes and checks of a run without its buffers.
std::int64_t checked_history_length(double sample_rate, const SceneParameters& scene);

// The refusals of checked_history_length that concern path point `point` alone, in the same
// order and with the same lines: sizes that do not fit, the listener on one of that point's images,
// its delays past 32 bits, and its tables (not the ring) not fitting the memory. The rest of the
// path is not looked at: the cost is that of the point, for callers that checked the whole scene
// once and then want many points' tables.
void check_point_alone(double sample_rate, const SceneParameters& scene, std::size_t point);

// Sizes and allocates the buffers of a run. Every path point is checked once here: a point whose
// image falls on the listener is rejected, and the ring grows to hold the longest delay of any
// point (points outside the room can reach further than the room-based length), and the tables
// are left holding the first point's response. Raises RunError with the allocation line when a
// size does not fit or memory runs out.
RunBuffers allocate_buffers(double sample_rate, const SceneParameters& scene);

}  // namespace tavrenox
