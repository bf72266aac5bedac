// The one error of a run: the line it prints. Raised where the fault is detected and carried up
// to the entry point, which prints it on standard output and ends the run with exit code 255.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tavrenox {

// what() and `message` both hold the whole line, line end included, as the command prints it.
struct RunError : std::runtime_error {
    explicit RunError(std::string line) : std::runtime_error(line), message(std::move(line)) {}

    std::string message;
};

// A render stopped on its caller's request (EngineChoice::stop_request) before its end.
struct RenderStopped : RunError {
    RenderStopped() : RunError("Error: The render was stopped before its end\n") {}
};

}  // namespace tavrenox
