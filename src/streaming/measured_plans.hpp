// The measured plans of one transform length, loaded from the machine's file for the engines.
#pragma once

#include <fftw3.h>

#include "streaming/real_transform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrenox {

// Plans the real transforms of `length` on the arrays `time` and `spectrum` (fftw_malloc'ed, as a
// workspace's) into `transforms` from the measured plans kept for this machine, and checks them by
// a round trip: a pair whose error comes within the safety margin of the constant the bound
// assumes is not used. Returns false when there is no file, it is damaged or another machine's, it
// holds no plans of that length, or they fail the check; `transforms` then holds the plans that
// failed, if any, for the caller to drop once it has released the lock (destroying a plan takes
// it). Where the file has no entry of that length at all, a maker of them is asked for
// (ask_for_measured_plans, plan_maker.hpp). The caller holds fftw_planner_lock().
bool plan_from_measured(std::size_t length, double* time, fftw_complex* spectrum, RealTransforms& transforms);

// A number that changes whenever the plans file does (it is looked at again on every call): plans
// made while it stays the same are the plans that would be made now. The caller holds
// fftw_planner_lock().
std::uint64_t measured_plans_reading();

// The lock file that whoever writes the plans file at `plans_path` holds (the same name, .lock).
std::string measured_plans_lock_path(const std::string& plans_path);

}  // namespace tavrenox
