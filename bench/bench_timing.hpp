// The timing of the benchmark programs: milliseconds since a moment, and the median of a round's
// figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavrenox {

inline double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tavrenox
