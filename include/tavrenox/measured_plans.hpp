// Measured transform plans: made once per machine and transform length, in the background or by an
// explicit call, kept in the user's cache folder, and used by every later render of that machine
// in place of the plans made by estimate. Renders give the same bytes with them or without; they
// only run faster.
//
// In the background: a render that finds no measured plans of its transform length in the file
// starts a plan maker (a process of its own, at the lowest priority, on one CPU) and renders on
// with plans made by estimate; renders after the maker has written the file use the measured
// ones. One maker at a time per machine and cache folder (a lock file beside the plans), each
// length asked for once per process. TAVRENOX_BACKGROUND_PLANS=0 (or off, no, false) in the
// environment turns this off; nothing is ever written outside the cache folder.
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

// Measures the plan of each length (every length the fast engines can choose when `lengths` is
// empty, up to 2^21), checks the error of its transforms both ways against an extended-precision
// transform, and writes those that stay below the safety margin into measured_plans_path(), next to the plans
// of other lengths already there (made again when listed). Takes seconds per length for the long
// ones; a render in another thread or process meanwhile keeps the plans it has. Raises RunError
// when the file cannot be written.
std::vector<MeasuredPlan> make_measured_plans(const std::vector<std::size_t>& lengths = {});

// Whether renders start plan makers: not when TAVRENOX_BACKGROUND_PLANS is 0, off, no or false.
bool background_plans_enabled();

// How this process starts a plan maker: the command's words (the first an absolute path), to which
// the length is added; the maker finds the plans file's lock held for it on descriptor 3. By
// default tavrenox-plans --background beside the running program, when it is there; an empty
// command starts none. A binding sets its own (the Python module: its interpreter).
void set_plan_maker_command(const std::vector<std::string>& command);

// What a plan maker does: lowers the process's priority to the lowest, keeps it to one of its CPUs,
// takes the plans file's lock (on `lock_descriptor` when one is held for it, else its own) and
// measures each of `lengths` that the file has no entry of, writing the file after each. Returns
// at once, measuring nothing, when another maker holds the lock. The results as
// make_measured_plans gives them.
std::vector<MeasuredPlan> make_measured_plans_in_background(const std::vector<std::size_t>& lengths,
                                                            int lock_descriptor = -1);

}  // namespace tavrenox
