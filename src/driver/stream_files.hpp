// The streaming phase of a run on files: input blocks in, output blocks and console lines out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "driver/console_lines.hpp"
#include "driver/sample_streams.hpp"
#include "machine/huge_pages.hpp"
#include "streaming/render_stream.hpp"

namespace tavrenox {

// The samples of one read and their rendered output: one step of the stream's. A stream on more
// than one worker gets two of each, so that the next read and the last write run beside a render.
struct StreamBuffers {
    std::size_t capacity = 0;  // samples of a read
    HugePageArray<std::int16_t> in[2];
    HugePageArray<std::int16_t> out[2];
};

// Allocated once the render has begun (its memory plan counted them) and before its first
// progress line is printed, so that a refusal comes before it. Left uninitialised: a short input
// touches only the pages it uses. Raises RunError with the allocation line when memory runs out.
StreamBuffers make_stream_buffers(const RenderStream& stream);

// Streams every sample of `input` through `stream` (already begun) into `output`. Input and output
// move in blocks of stream_block_samples, and each block's console lines are printed on `console`
// (when it has a file) just before its output is written, as a loop that reads, renders and writes one
// sample at a time would: a failing read or write leaves the same lines and the same output. With
// two buffers of each, reading and writing run on pool threads beside the render (the blocks of
// the last read as they are rendered, ahead of their lines, when the render publishes them).
void stream_file_samples(RenderStream& stream, StreamBuffers& buffers, SampleReader& input, SampleWriter& output,
                         Console& console);

// The driver's block of samples per read and per write.
inline constexpr std::size_t stream_block_samples = std::size_t{1} << 16;

}  // namespace tavrenox
