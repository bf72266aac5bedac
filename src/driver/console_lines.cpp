// Console lines, each write and flush checked.
#include "console_lines.hpp"

#include <cerrno>
#include <cstring>

namespace tavrenox {

namespace {

// Reads errno, so it must directly follow the failed call; callers stop once failed is set, which
// keeps the first error.
void note_failure(Console& console) {
    console.failed = true;
    console.error = errno;
}

}  // namespace

void print_console(Console& console, const char* text, std::size_t length) {
    if (console.file == nullptr || console.failed || length == 0) return;
    // Successful calls need not reset errno, so a stale value could otherwise be recorded as the
    // reason.
    errno = 0;
    if (std::fwrite(text, 1, length, console.file) != length) note_failure(console);
}

void print_console_line(Console& console, const char* line) { print_console(console, line, std::strlen(line)); }

void flush_console(Console& console) {
    if (console.file == nullptr || console.failed) return;
    errno = 0;
    // The stream's error flag persists, so ferror can report failure even when this fflush
    // succeeds, possibly leaving error 0.
    if (std::fflush(console.file) != 0 || std::ferror(console.file)) note_failure(console);
}

std::string console_failure_line(const Console& console) {
    std::string line = "Error: Unable to write to standard output";
    if (console.error != 0) line += std::string(": ") + std::strerror(console.error);
    return line;
}

}  // namespace tavrenox
