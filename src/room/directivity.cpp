// First-order directivity patterns a + (1 − a)·cos θ and the direction of an azimuth and elevation.
#include <cmath>
#include <numbers>
#include <string>

#include "room/pattern_axis.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// The share a in a + (1 − a)·cos θ. Directly behind, cardioid gives 0.5 − 0.5 = 0 and
// hypercardioid 0.25 − 0.75 = −0.5, a gain of inverted sign.
double omni_share(Pattern pattern) {
    switch (pattern) {
        case Pattern::omni: return 1.0;
        case Pattern::subcardioid: return 0.75;
        case Pattern::cardioid: return 0.5;
        case Pattern::hypercardioid: return 0.25;
        case Pattern::figure8: return 0.0;
    }
    return 1.0;
}

}  // namespace

const char* pattern_name(Pattern pattern) {
    switch (pattern) {
        case Pattern::omni: return "omni";
        case Pattern::subcardioid: return "subcardioid";
        case Pattern::cardioid: return "cardioid";
        case Pattern::hypercardioid: return "hypercardioid";
        case Pattern::figure8: return "figure8";
    }
    return "omni";
}

// The match is exact, including case. A new pattern has to join this list and the message as well
// as both switches above, or its name is refused.
Pattern pattern_named(const std::string& name) {
    for (Pattern pattern : {Pattern::omni, Pattern::subcardioid, Pattern::cardioid, Pattern::hypercardioid,
                            Pattern::figure8})
        if (name == pattern_name(pattern)) return pattern;
    throw RunError{"Error: unknown directivity pattern " + name +
                   ", not one of omni, subcardioid, cardioid, hypercardioid, figure8\n"};
}

// A unit vector with z up: azimuth 0 points along x, azimuth 90 along y, and elevation 90 along z
// whatever the azimuth.
Point3 direction_vector(double azimuth_degrees, double elevation_degrees) {
    const double azimuth = azimuth_degrees * std::numbers::pi / 180.0;
    const double elevation = elevation_degrees * std::numbers::pi / 180.0;
    return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

PatternAxis pattern_axis(const Transducer& transducer) {
    PatternAxis pattern;
    pattern.omni_share = omni_share(transducer.pattern);
    // With a share of 1 the cosine term vanishes, so the axis keeps its default and the
    // trigonometry is skipped.
    if (pattern.omni_share != 1.0) pattern.axis = direction_vector(transducer.azimuth_degrees, transducer.elevation_degrees);
    return pattern;
}

// Works out the axis anew on each call; loops over many directions can keep one pattern_axis and
// call pattern_gain.
double directivity_gain(const Transducer& transducer, const Point3& toward) {
    return pattern_gain(pattern_axis(transducer), toward);
}

}  // namespace tavrenox
