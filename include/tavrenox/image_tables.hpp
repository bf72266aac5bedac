// Delay and gain of every image source for one source position, in image-table order
// (x index slowest, z index fastest; the direct path in the middle).
#pragma once

#include <cstdint>
#include <vector>

namespace tavrenox {

struct ImageTables {
    std::vector<std::int32_t> delay;  // travel time in whole samples, truncated
    std::vector<double> gain;         // amplitude factor: reflectivity^reflections / distance^2
};

}  // namespace tavrenox
