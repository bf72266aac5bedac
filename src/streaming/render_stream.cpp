// The entry of a streaming render: picks the engine and forwards its steps.
#include "render_stream.hpp"

namespace tavrenox {

void begin_render_stream(RenderStream& stream, ConsoleText* console) {
    if (stream.choice.engine == ConvolutionEngine::per_sample) begin_per_sample_stream(stream, console);
    else begin_fast_stream(stream, console);
}

std::size_t render_stream_samples(RenderStream& stream, const std::int16_t* input, std::size_t count,
                                  std::int16_t* output, ConsoleText* console) {
    if (count == 0) return 0;
    // The fast engine hands a run to the reference engine when it cannot hold its history.
    if (!stream.fast) return render_per_sample(stream, input, count, output, console);
    return render_fast(stream, input, count, output, console);
}

}  // namespace tavrenox
