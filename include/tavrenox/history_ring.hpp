// The most recent scaled input samples, as 32-bit floats; written and read modulo its length.
#pragma once

#include <vector>

namespace tavrenox {

struct HistoryRing {
    std::vector<float> entries;  // history_length entries, all 0.0 before the first sample
};

}  // namespace tavrenox
