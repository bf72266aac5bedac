// FFTW's planner is shared by the whole process and not thread-safe (only executing a plan is):
// plans are made, destroyed, and wisdom imported or forgotten under this one lock.
#pragma once

#include <mutex>

namespace tavrenox {

std::mutex& fftw_planner_lock();

}  // namespace tavrenox
