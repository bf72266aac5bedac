// Numbers as the scene file's text and its messages write them: the shortest text that reads back
// as the same double, always with a point or an exponent so that TOML reads a float.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

#include "tavrenox/point3.hpp"

namespace tavrenox {

inline std::string scene_number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string result(text, end);
    if (result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

// A count or a rate: without a point where it is a whole number.
inline std::string scene_whole_number(double value) {
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 1e15) {
        char text[40];
        const auto end = std::to_chars(text, text + sizeof text, static_cast<long long>(value)).ptr;
        return std::string(text, end);
    }
    return scene_number(value);
}

inline std::string scene_point(const Point3& point) {
    // Appended to a string that exists: GCC 12 misreads a literal added in front of a temporary
    // (a false -Wrestrict warning in optimised builds).
    std::string text = "[";
    text += scene_number(point.x) + ", " + scene_number(point.y) + ", " + scene_number(point.z) + "]";
    return text;
}

}  // namespace tavrenox
