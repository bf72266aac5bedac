// The rules of the scene warnings, applied by the reader as it reads each line: what it accepts
// but reads otherwise than it was likely meant. Nothing here changes a reading.
#pragma once

#include <string>
#include <vector>

#include "tavrenox/scene_parameters.hpp"

namespace tavrenox {

// Notes text stuck to the last of the `numbers` numbers a good line holds ("0,85" reads as 0;
// "1.5" on a line of `whole` numbers reads as 1). `line` is the line as the reader scans it.
void note_stuck_text(const char* line, int line_number, int numbers, bool whole,
                     std::vector<std::string>& warnings);

// Notes a source position outside the room and one equal to the position before it. `line_number`
// is the line of `point`; `before` is the point of the line before it, or null for the first.
void note_position(const SceneParameters& scene, const PathPoint& point, const PathPoint* before, int line_number,
                   std::vector<std::string>& warnings);

}  // namespace tavrenox
