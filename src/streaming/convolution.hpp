// The streaming loop: every input sample enters the history ring, every output sample is the sum
// over all image sources of the ring entry one delay back times the image's gain, and the source
// moves along its path as its dwell times run out.
//
// Two engines compute it. The per-sample engine is the reference: it carries out that arithmetic
// literally, one sample at a time. The fast engine renders whole blocks by FFT or vectorised
// direct convolution, proves for every sample that its result gives the same output sample as the
// reference, and computes the reference sum for each sample where it cannot. Both write the same
// bytes and the same console lines.
#pragma once

#include <cstdint>
#include <cstdio>

#include "acoustics/buffer_sizing.hpp"
#include "driver/sample_streams.hpp"
#include "engine_choice.hpp"
#include "scene_parameters.hpp"

// Everything a streaming run reads and the state it advances.
struct ConvolutionRun {
    const SceneParameters* scene = nullptr;
    double sample_rate = 0.0;
    RunBuffers* buffers = nullptr;  // tables hold the first point's response on entry
    std::size_t current_point = 0;  // index into scene->path; advanced by switches
    // Denominator of the progress percentage, in bytes; 0 prints 0 percent.
    std::int64_t progress_denominator = 0;
    std::FILE* console = nullptr;   // progress and update lines
    std::uint64_t saturated_samples = 0;  // output samples that did not fit 16 bits
    EngineChoice choice;
    EngineReport report;
};

// Streams the input to the output until the input is exhausted, printing "%ld percent done" every
// 500 ring positions (and at every wrap) and "Updating impulse response" at every switch, with
// the engine `run.choice` names.
void run_convolution(ConvolutionRun& run, SampleReader& input, SampleWriter& output);

// The reference engine: the arithmetic of the loop, one sample per pass.
void run_convolution_per_sample(ConvolutionRun& run, SampleReader& input, SampleWriter& output);

// The fast engine: same output bytes and console lines as the reference engine.
void run_convolution_fast(ConvolutionRun& run, SampleReader& input, SampleWriter& output);

// The progress percentage at input byte offset `offset` (header included).
std::int64_t progress_percent(std::int64_t offset, std::int64_t denominator);

// Ring positions between two progress lines.
inline constexpr std::int64_t progress_interval = 500;
