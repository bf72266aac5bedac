// Fuzz target: the input header reader on arbitrary bytes. Each outcome is checked against the
// header layout read straight from the byte positions: accepted with every field as stored and the
// stream after the header, or rejected with the line of the first failed check.
#include <cstring>
#include <string>

#include "memory_stream.hpp"
#include "tavrenox/run_error.hpp"
#include "wave/wave_header.hpp"

using namespace tavrenox;

namespace {

// The byte at `offset`, or 0 beyond the end (the reader zero-fills fields the file does not hold).
unsigned byte_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    return offset < size ? data[offset] : 0u;
}

std::uint32_t u32_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= byte_at(data, size, offset + i) << (8 * i);
    return value;
}

unsigned u16_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    return byte_at(data, size, offset) | (byte_at(data, size, offset + 1) << 8);
}

bool tag_at(const std::uint8_t* data, std::size_t size, std::size_t offset, const char* tag) {
    return offset + 4 <= size && std::memcmp(data + offset, tag, 4) == 0;
}

// The line a header must be rejected with, or "" when it must be accepted.
std::string expected_rejection(const std::uint8_t* data, std::size_t size) {
    if (!tag_at(data, size, 0, "RIFF")) return "Error: File is not a RIFF file\n";
    if (!tag_at(data, size, 8, "WAVE")) return "Error: File is not a WAVE file\n";
    if (!tag_at(data, size, 12, "fmt ")) return "Error: Unable to find fmt chunk\n";
    if (u16_at(data, size, 22) != 1 || u16_at(data, size, 34) != 16 || u16_at(data, size, 20) != 1)
        return "Error: Input file must be a 16 bit mono PCM file\n";
    if (!tag_at(data, size, 36, "data")) return "Error: Unable to find data chunk\n";
    if (u32_at(data, size, 24) == 0) return "Error: Input file has a sample rate of 0\n";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string expected = expected_rejection(data, size);
    MemoryStream input;
    open_memory_stream(input, data, size);
    try {
        const WaveHeader header = read_wave_header(input.file);
        if (!expected.empty()) fuzz_finding("a header that must be rejected was accepted");
        if (header.format.sample_rate != u32_at(data, size, 24) || header.format.byte_rate != u32_at(data, size, 28) ||
            header.format.block_align != u16_at(data, size, 32))
            fuzz_finding("a format field differs from its bytes");
        if (header.reached_end != (size < 44)) fuzz_finding("the end of the file is misjudged");
        if (!header.reached_end &&
            (header.data_size != static_cast<std::int32_t>(u32_at(data, size, 40)) || std::ftell(input.file) != 44))
            fuzz_finding("the data size or the stream position after the header is wrong");
    } catch (const RunError& error) {
        if (error.message != expected) fuzz_finding("a header was rejected with the wrong line");
    }
    close_memory_stream(input);
    return 0;
}
