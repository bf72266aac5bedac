// The measured plans of one transform length, loaded from the machine's file for the engines.
#pragma once

#include <fftw3.h>

#include <cstddef>

namespace tavrenox {

// Plans the real transforms of `length` on the arrays `time` and `spectrum` (fftw_malloc'ed, as a
// workspace's) from the measured plans kept for this machine, and checks them by a round trip: a
// pair whose error comes within the safety margin of the constant the bound assumes is destroyed.
// Returns false, planning nothing, when there is no file, it is damaged or another machine's, it
// holds no plans of that length, or they fail the check. The caller holds fftw_planner_lock().
bool plan_from_measured(std::size_t length, double* time, fftw_complex* spectrum, fftw_plan& forward,
                        fftw_plan& backward);

}  // namespace tavrenox
