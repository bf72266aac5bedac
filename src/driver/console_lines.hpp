// The console of a run: where its phase, progress and error lines go (the program's standard
// output), and whether it still takes them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tavrenox {

struct Console {
    std::FILE* file = nullptr;  // none: a run without console lines
    // A write or flush failed (a reader that went away, a full device): no line is written after
    // it, the run goes on, and its exit code says that the console failed.
    bool failed = false;
    int error = 0;  // errno of the first failure; 0 when it gave none
};

// Writes `length` bytes of console text, unless there is no console or it has failed.
void print_console(Console& console, const char* text, std::size_t length);
void print_console_line(Console& console, const char* line);

// Hands everything printed so far to the console's file.
void flush_console(Console& console);

// The standard-error line of a failed console, without line end:
// "Error: Unable to write to standard output: REASON".
std::string console_failure_line(const Console& console);

}  // namespace tavrenox
