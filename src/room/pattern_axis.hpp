// A transducer's first-order pattern with its axis turned into a vector once, for the loops that
// ask its gain toward millions of images: directivity_gain without a sine and cosine per call,
// with the same arithmetic (the same result to the last bit).
#pragma once

#include <cmath>

#include "tavrenox/room.hpp"

namespace tavrenox {

struct PatternAxis {
    double omni_share = 1.0;  // a of a + (1 − a)·cos θ; 1 for omni
    Point3 axis;              // direction_vector(azimuth, elevation)
};

PatternAxis pattern_axis(const Transducer& transducer);

// directivity_gain(transducer, toward) for the transducer `pattern` was made from.
inline double pattern_gain(const PatternAxis& pattern, const Point3& toward) {
    const double a = pattern.omni_share;
    if (a == 1.0) return 1.0;
    const double norm = std::sqrt(toward.x * toward.x + toward.y * toward.y + toward.z * toward.z);
    if (!(norm > 0.0)) return 1.0;
    const Point3& axis = pattern.axis;
    const double cosine = (axis.x * toward.x + axis.y * toward.y + axis.z * toward.z) / norm;
    return a + (1.0 - a) * cosine;
}

}  // namespace tavrenox
