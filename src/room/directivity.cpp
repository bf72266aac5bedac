// First-order directivity patterns a + (1 − a)·cos θ and the direction of an azimuth and elevation.
#include <cmath>
#include <numbers>
#include <string>

#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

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

Pattern pattern_named(const std::string& name) {
    for (Pattern pattern : {Pattern::omni, Pattern::subcardioid, Pattern::cardioid, Pattern::hypercardioid,
                            Pattern::figure8})
        if (name == pattern_name(pattern)) return pattern;
    throw RunError{"Error: unknown directivity pattern " + name +
                   ", not one of omni, subcardioid, cardioid, hypercardioid, figure8\n"};
}

Point3 direction_vector(double azimuth_degrees, double elevation_degrees) {
    const double azimuth = azimuth_degrees * std::numbers::pi / 180.0;
    const double elevation = elevation_degrees * std::numbers::pi / 180.0;
    return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

double directivity_gain(const Transducer& transducer, const Point3& toward) {
    const double a = omni_share(transducer.pattern);
    if (a == 1.0) return 1.0;
    const double norm = std::sqrt(toward.x * toward.x + toward.y * toward.y + toward.z * toward.z);
    if (!(norm > 0.0)) return 1.0;
    const Point3 axis = direction_vector(transducer.azimuth_degrees, transducer.elevation_degrees);
    const double cosine = (axis.x * toward.x + axis.y * toward.y + axis.z * toward.z) / norm;
    return a + (1.0 - a) * cosine;
}

}  // namespace tavrenox
