// Block transfers of 16-bit little-endian samples between the wave files and the streaming loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tavrenox {

// The samples of the input: everything after the header up to the end of its data chunk, or up to
// the end of the file when the chunk's declared size is not positive.
struct SampleReader {
    std::FILE* file = nullptr;
    const char* path = "";
    std::int64_t bytes_left = -1;  // bytes of the data chunk not yet read; -1: read to the end of the file
    bool at_end = false;           // no whole sample is left
};

// A reader that takes at most `data_size` bytes when that is positive.
SampleReader make_sample_reader(std::FILE* file, const char* path, std::int32_t data_size, bool at_end);

// Reads up to `capacity` whole samples; returns how many. Fewer than asked means the end was met
// (a trailing odd byte is not a sample). A read failure raises RunError.
std::size_t read_samples(SampleReader& reader, std::int16_t* samples, std::size_t capacity);

struct SampleWriter {
    std::FILE* file = nullptr;
    const char* path = "";
};

// Writes all `count` samples or raises RunError.
void write_samples(SampleWriter& writer, const std::int16_t* samples, std::size_t count);

// The line of a failed write to `path`, raised as RunError.
[[noreturn]] void raise_write_failure(const char* path);

}  // namespace tavrenox
