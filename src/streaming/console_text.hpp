// The console lines a render step produces, and where the output blocks fall among them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavrenox {

// Console lines of the passes a step played, with the places where the reference loop would have
// written an output block: cuts[i] is the length of `text` that precedes the write of the i-th
// block this step completed (blocks of `RenderStream::block_samples`, counted from the first
// sample of the run).
struct ConsoleText {
    std::string text;
    std::vector<std::size_t> cuts;
};

}  // namespace tavrenox
