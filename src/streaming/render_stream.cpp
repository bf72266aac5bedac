// The entry of a streaming render: picks the engine and forwards its steps.
#include "render_stream.hpp"

#include <chrono>

#include "streaming/fast_engine.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// The longest step of a render that may be asked to stop: the stop is seen within about this.
constexpr std::chrono::milliseconds stop_check_budget{100};

}  // namespace

void begin_render_stream(RenderStream& stream, ConsoleText* console) {
    if (stream.choice.stop_request != nullptr &&
        (stream.step_budget.count() == 0 || stream.step_budget > stop_check_budget))
        stream.step_budget = stop_check_budget;
    if (stream.choice.engine == ConvolutionEngine::per_sample) begin_per_sample_stream(stream, console);
    else begin_fast_stream(stream, console);
}

std::size_t render_stream_samples(RenderStream& stream, const std::int16_t* input, std::size_t count,
                                  std::int16_t* output, ConsoleText* console) {
    if (count == 0) return 0;
    if (stream.choice.stop_request != nullptr && stream.choice.stop_request->load()) throw RenderStopped{};
    // The fast engine hands a run to the reference engine when it cannot hold its history.
    if (!stream.fast) return render_per_sample(stream, input, count, output, console);
    return render_fast(stream, input, count, output, console);
}

std::size_t render_stream_step_samples(const RenderStream& stream) {
    return stream.fast ? stream.fast->chunk_samples : chunk_unit_samples;
}

unsigned render_stream_workers(const RenderStream& stream) { return stream.fast ? stream.fast->threads : 1; }

bool render_stream_publishes(const RenderStream& stream) { return stream.fast != nullptr; }

bool render_stream_preparing(const RenderStream& stream) {
    return stream.fast && stream.fast->prepares_beside && stream.fast->planning_started &&
           !stream.fast->plans_made.load(std::memory_order_acquire);
}

}  // namespace tavrenox
