// One run of the renderer, from the command line to "done".
#pragma once

#include <cstdio>

#include "tavrenox/engine_choice.hpp"

namespace tavrenox {

// Runs the program for `argv[0..argc)`: checks the arguments, opens the three files, reads the
// scene, sizes the buffers, streams the samples and writes the final header. Phase, progress and
// error lines go to `console`; the saturation notice goes to `diagnostics`. Returns the exit code:
// 0 after success, 255 after any error (its one line already printed). A console that fails (a
// reader that went away, a full device) takes no more lines but the run goes on to its end; the
// exit code is then 255, and `diagnostics` receives the line of the run's error, if any, and
// "Error: Unable to write to standard output: REASON".
int run_tavrenox(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics);

// The same with the streaming engine and thread count `choice`; when `report` is given it receives
// how the fast engine arrived at its samples.
int run_tavrenox(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics,
                 const EngineChoice& choice, EngineReport* report);

}  // namespace tavrenox
