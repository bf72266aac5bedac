// The scene of one run: gain, room, walls, listener and the source path, as read from the
// parameter file.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tavrenox/point3.hpp"

namespace tavrenox {

// One position of the source and how long it stays there.
struct PathPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double t = 0.0;  // dwell time in seconds before the source jumps to the successor
    // Index of the successor in `SceneParameters::path`; none for the final point of an ending path.
    // The last point of a repeating path links back to the first (index 0).
    std::optional<std::size_t> successor;
};

struct SceneParameters {
    double gain = 0.0;
    int path_flag = 0;  // 0: the path ends at its last point; anything else: it repeats
    Point3 room;
    double reflectivity = 0.0;
    int images_per_dimension = 0;  // positive and odd once the scene has been accepted
    Point3 listener;
    // The source path; path[0] is the first point. Never empty once read.
    std::vector<PathPoint> path;
};

}  // namespace tavrenox
