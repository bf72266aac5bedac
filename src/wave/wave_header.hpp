// The canonical 44-byte RIFF/WAVE header of 16-bit mono PCM files: the placeholder written before
// any sample, the reader of the input's header and the final header of the output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tavrenox/pcm_format.hpp"

namespace tavrenox {

inline constexpr long wave_header_bytes = 44;

struct WaveHeader {
    PcmFormat format;
    std::int32_t data_size = 0;  // the data chunk's declared byte count, taken as signed
    // True when the file ended inside the header; the stream is then at its end and holds no sample.
    bool reached_end = false;
};

// Writes 44 zero bytes. Returns false when the stream reports a write failure.
bool write_placeholder(std::FILE* output);

// Reads and checks the header of the input at offset 0 and leaves the stream after it. Only the
// canonical layout is accepted ("RIFF", "WAVE", a 16-byte "fmt " chunk of 16-bit mono PCM, then
// "data"); any other header raises RunError with the line that names the first failed check.
WaveHeader read_wave_header(std::FILE* input);

// Rewrites the first 44 bytes of the output from its final length and the input's sample rate,
// leaving the stream at offset 44. Returns false when seeking, telling or writing fails.
bool write_wave_header(std::FILE* output, const PcmFormat& input_format);

}  // namespace tavrenox
