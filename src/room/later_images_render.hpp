// The crossfading render of the images above an order only: the later sound of the Doppler
// render, whose early images are heard through delay lines, in one pass of the responses.
#pragma once

#include <cstddef>
#include <vector>

#include "tavrenox/room.hpp"

namespace tavrenox {

// render_room with the images of order ≤ `excluded_order` left out of every response (−1: none,
// render_room itself). The same checks, lengths, windows and late spacing as render_room, so with
// render_room's output for those images alone added back it is render_room's (to rounding).
// `late_taps` (odd, positive; 0: the responses' fractional_taps) is the kernel of the arrivals of
// the late part where the render splits its responses (a moving source, late_crossfade above the
// crossfade): each late image costs a kernel of that many taps instead, its weights interpolated
// linearly between the kernel table's rows (add_linear_kernel: within 6.4e-6 of each weight).
RoomRender render_room_later_images(const RoomModel& room, const double* input, std::size_t count,
                                    const Transducer& source, const std::vector<RoomPathPoint>& path,
                                    const std::vector<Transducer>& microphones, const RoomRenderOptions& options,
                                    int excluded_order, int late_taps = 0);

}  // namespace tavrenox
