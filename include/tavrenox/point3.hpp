// A position in the room, in metres; the room spans 0..X, 0..Y, 0..Z from the origin corner.
#pragma once

namespace tavrenox {

struct Point3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

}  // namespace tavrenox
