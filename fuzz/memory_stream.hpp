// Fuzz inputs as read-only streams, so that the readers see them exactly as they see files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tavrenox {

// The bytes stay alive as long as the stream; close it with close_memory_stream.
struct MemoryStream {
    std::vector<unsigned char> bytes;
    std::FILE* file = nullptr;
};

inline void open_memory_stream(MemoryStream& stream, const std::uint8_t* data, std::size_t size) {
    stream.bytes.assign(data, data + size);
    stream.bytes.push_back(0);  // fmemopen needs a buffer even for an empty input
    stream.file = fmemopen(stream.bytes.data(), size, "rb");
    if (stream.file == nullptr) std::abort();
}

inline void close_memory_stream(MemoryStream& stream) {
    std::fclose(stream.file);
    stream.file = nullptr;
}

// Ends the fuzz run with a finding: the input that broke `what` is saved by the fuzzer.
[[noreturn]] inline void fuzz_finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

}  // namespace tavrenox
