// The 16-byte format record of a RIFF/WAVE file (the body of its "fmt " chunk).
#pragma once

#include <cstdint>

namespace tavrenox {

struct PcmFormat {
    std::uint16_t format_tag = 0;       // 1 for PCM
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;      // samples per second
    std::uint32_t byte_rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
};

}  // namespace tavrenox
