// Measured transform plans: made once per machine and transform length by an explicit call, kept
// in the user's cache folder, and used by every later render of that machine in place of the plans
// made by estimate. Renders give the same bytes with them or without; they only run faster.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavrenox {

// The file the measured plans of this machine are kept in: $XDG_CACHE_HOME/tavrenox (or
// ~/.cache/tavrenox) and a name made from the machine's key (its processor model, the transform
// library's version, its host name and machine id), so that a cache folder shared between machines
// never hands one machine's plans to another. Empty when neither folder is known.
std::string measured_plans_path();

// What making the plans of one length found.
struct MeasuredPlan {
    std::size_t length = 0;
    double error_ratio = 0.0;  // the larger measured error of the two transforms, over the constant the bound assumes
    bool kept = false;         // below the safety margin, and so written
};

// Measures the plans of each length (every length the fast engines can choose when `lengths` is
// empty, up to 2^21), checks each pair's error against an extended-precision transform, and
// writes the pairs that stay below the safety margin into measured_plans_path(), next to the plans
// of other lengths already there (made again when listed). Takes seconds per length for the long
// ones; a render in another thread or process meanwhile keeps the plans it has. Raises RunError
// when the file cannot be written.
std::vector<MeasuredPlan> make_measured_plans(const std::vector<std::size_t>& lengths = {});

}  // namespace tavrenox
