// The streaming render, in steps over samples held in memory: every input sample enters the
// history ring, every output sample is the sum over all image sources of the ring entry one delay
// back times the image's gain, and the source moves along its path as its dwell times run out.
// The caller hands over input samples and takes back output samples and console lines; it reads,
// writes and prints, the engines know no files.
//
// Two engines compute it. The per-sample engine is the reference: it carries out that arithmetic
// literally, one sample at a time. The fast engine renders whole stretches by FFT or vectorised
// direct convolution, proves for every sample that its result gives the same output sample as the
// reference, and computes the reference sum for each sample where it cannot. Both give the same
// samples and the same console lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/engine_choice.hpp"
#include "tavrenox/scene_parameters.hpp"
#include "streaming/console_text.hpp"

namespace tavrenox {

// A caller's following of a step's output while the step renders, to write it out as it comes
// rather than all after the step: `ready` counts the samples at the start of the step's output
// that are final, published by the fast engine as its transform blocks and direct pieces finish
// in sample order and notified to its waiters (the per-sample engine publishes none: all are
// final when the step returns). `behind_last_items`, where given, is offered to the pool behind
// the step's last work items, so that a worker left without items takes it up (the caller's
// writing of the ready samples); the engine offers it at most once a step, and the caller
// finishes it after the step, whether it was offered or not. The caller sets `ready` to 0 before
// each step.
struct StepFollowing {
    std::atomic<std::size_t> ready{0};
    WorkerJob* behind_last_items = nullptr;
};

struct FastEngine;
struct FastEngineDelete {
    void operator()(FastEngine* engine) const;
};

// One streaming render: what it reads, and the state it carries from step to step.
struct RenderStream {
    const SceneParameters* scene = nullptr;
    double sample_rate = 0.0;
    RunBuffers* buffers = nullptr;  // tables hold the first point's response on entry
    // Denominator of the progress percentage, in bytes; 0 prints 0 percent.
    std::int64_t progress_denominator = 0;
    EngineChoice choice;
    std::size_t block_samples = 0;      // output block for ConsoleText::cuts; 0: no cuts
    // A step stops early, at a stretch boundary, once it has run this long (0: never), so that
    // a caller printing its lines shows progress while expensive samples render.
    std::chrono::nanoseconds step_budget{0};
    StepFollowing* following = nullptr;  // the caller's, while it follows the steps' output

    std::size_t current_point = 0;      // index into scene->path; advanced by switches
    std::uint64_t samples_done = 0;     // samples rendered so far
    std::uint64_t saturated_samples = 0;  // output samples that did not fit 16 bits
    EngineReport report;

    // State of the per-sample engine.
    std::int64_t write_position = 0;
    ImageFactors image_factors;  // the scene's, for the tables of every point it moves to
    std::uint64_t samples_since_switch = 0;
    // State of the fast engine.
    std::unique_ptr<FastEngine, FastEngineDelete> fast;
};

// Sets up the engine `stream.choice` names (the fields above `current_point` filled in) and
// appends the first steps of the first pass (its progress line, a switch before the first
// sample) to `console`. Call it only when the input has a pass at all: an input that ended inside
// its header has none.
void begin_render_stream(RenderStream& stream, ConsoleText* console);

// Renders up to `count` samples of input[0 ..] into output[0 ..] and returns how many it rendered:
// all of them, or fewer when the step budget ran out (at least one). `console` receives the rest
// of each rendered sample's pass and the first steps of the pass after the last one.
std::size_t render_stream_samples(RenderStream& stream, const std::int16_t* input, std::size_t count,
                                  std::int16_t* output, ConsoleText* console);

// What a caller sizes its buffers by, once the stream has begun: the most samples one step renders
// (a whole number of 2^16), and the workers the render runs on, after its memory plan. A caller
// with more than one may read its next samples and write its last ones beside a step, on the
// pool; the memory plan counts a second input and output buffer of a step, and a second console
// text, for that.
std::size_t render_stream_step_samples(const RenderStream& stream);
unsigned render_stream_workers(const RenderStream& stream);

// Whether the next step would first wait for work under way on the pool (the transforms' planning,
// with other pool threads preparing the rest of the step). A caller that reads its input meanwhile
// may hand the step more samples at no cost.
bool render_stream_preparing(const RenderStream& stream);

// Whether the stream's steps publish their output as it is rendered (see StepFollowing): those of
// the fast engine.
bool render_stream_publishes(const RenderStream& stream);

// The per-sample and fast engines behind begin_render_stream and render_stream_samples.
void begin_per_sample_stream(RenderStream& stream, ConsoleText* console);
std::size_t render_per_sample(RenderStream& stream, const std::int16_t* input, std::size_t count,
                              std::int16_t* output, ConsoleText* console);
void begin_fast_stream(RenderStream& stream, ConsoleText* console);
std::size_t render_fast(RenderStream& stream, const std::int16_t* input, std::size_t count, std::int16_t* output,
                        ConsoleText* console);

}  // namespace tavrenox
