// Reading the scene from the parameter text file: six fixed lines, then one line per source
// position, checked line by line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tavrenox/scene_parameters.hpp"

namespace tavrenox {

// Reads the whole parameter stream (positioned at its start) and returns the scene with its path.
// The first bad line, a missing fixed line, a line longer than 1 MiB, a read error, an even
// mirrored-room count or a listener beyond the room raises RunError with that case's line. With
// `warnings`, the warnings of the scene's lines are appended to it (the reading is the same).
SceneParameters read_parameters(std::FILE* parameters, std::vector<std::string>* warnings = nullptr);

// The message of a bad parameter line: code 0 for an end of file within the six fixed lines,
// otherwise the line number (7 and above all name a position line).
[[noreturn]] void report_parameter_error(int code);

}  // namespace tavrenox
