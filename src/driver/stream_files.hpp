// The streaming phase of a run on files: input blocks in, output blocks and console lines out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "driver/console_lines.hpp"
#include "driver/sample_streams.hpp"
#include "streaming/render_stream.hpp"

namespace tavrenox {

// The samples of one read and their rendered output.
struct StreamBuffers {
    std::unique_ptr<std::int16_t[]> in;
    std::unique_ptr<std::int16_t[]> out;
};

// Allocated before the render begins, so that the engine's memory plan sees them taken and a
// refusal comes before the first progress line. Left uninitialised: a short input touches only
// the pages it uses. Raises RunError with the allocation line when memory runs out.
StreamBuffers make_stream_buffers();

// Streams every sample of `input` through `stream` (already begun) into `output`. Input and output
// move in blocks of stream_block_samples, and each block's console lines are printed on `console`
// (when it has a file) just before its output is written, as a loop that reads, renders and writes one
// sample at a time would: a failing read or write leaves the same lines and the same output.
void stream_file_samples(RenderStream& stream, StreamBuffers& buffers, SampleReader& input, SampleWriter& output,
                         Console& console);

// The driver's block of samples per read and per write.
inline constexpr std::size_t stream_block_samples = std::size_t{1} << 16;

}  // namespace tavrenox
