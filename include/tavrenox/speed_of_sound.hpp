// Sound travels at 334 m/s. Distances are multiplied by this stored reciprocal rather than divided
// by 334: the delays and the ring sizing depend on exactly this double.
#pragma once

namespace tavrenox {

inline constexpr double reciprocal_speed_of_sound = 0.0029940119760479044;

}  // namespace tavrenox
