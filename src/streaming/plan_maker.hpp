// Measured plans made in the background: a render that finds no measured plans of its transform
// length starts a process that makes them, and renders on with plans made by estimate.
#pragma once

#include <cstddef>

namespace tavrenox {

// Starts the plan maker for `length` (see set_plan_maker_command) unless background plans are
// turned off (TAVRENOX_BACKGROUND_PLANS=0), there is no cache folder or it cannot be written, the
// length was asked for before in this process, a maker is at work already, or no maker is known.
// The maker starts in a session of its own, with its standard streams on /dev/null, no other
// descriptor of this process but the lock of the plans file (held for it on descriptor 3), and
// the default signal dispositions. Returns whether it was started; never throws.
bool ask_for_measured_plans(std::size_t length);

}  // namespace tavrenox
