// The images of one axis, from which the three-dimensional images are combined.
#pragma once

#include <vector>

namespace tavrenox {

struct AxisImage {
    int cell = 0;       // n
    int parity = 0;     // 0: 2nL + p, 1: 2nL − p
    int low_wall = 0;   // reflections off the wall at 0: |n − parity|
    int high_wall = 0;  // reflections off the wall at L: |n|
    int order = 0;      // low_wall + high_wall
    double offset = 0.0;    // image coordinate − microphone coordinate (metres)
    double distance = 0.0;  // |offset|, or the least it can be (images for any position)
};

// The axis images of order at most `max_order` (negative: any) within `max_distance` of the
// microphone's coordinate, for a side of `side` metres.
std::vector<AxisImage> axis_images(double side, double source, double microphone, int max_order, double max_distance);

// The same for any source and microphone coordinates in [0, side].
std::vector<AxisImage> axis_images_for_any_position(double side, int max_order, double max_distance);

}  // namespace tavrenox
