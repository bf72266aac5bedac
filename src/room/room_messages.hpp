// The wording shared by the room model's refusals: numbers and points as the lines print them.
#pragma once

#include <cstdio>
#include <string>

#include "tavrenox/point3.hpp"

namespace tavrenox {

// A double as the messages print it: up to 10 significant digits ("nan" and "inf" as such).
inline std::string message_number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

inline std::string message_point(const Point3& point) {
    std::string text(1, '(');
    text += message_number(point.x);
    text += ", ";
    text += message_number(point.y);
    text += ", ";
    text += message_number(point.z);
    text += ')';
    return text;
}

}  // namespace tavrenox
