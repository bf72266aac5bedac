// The one error of a run: the line it prints. Raised where the fault is detected and carried up
// to the entry point, which prints it on standard output and ends the run with exit code 255.
#pragma once

#include <string>

struct RunError {
    std::string message;  // the whole line, line end included
};
