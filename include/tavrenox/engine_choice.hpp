// Which streaming engine renders, on how many threads, and how it arrived at its samples.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrenox {

enum class ConvolutionEngine { fast, per_sample };

// Which engine streams a run and on how many threads (the per-sample engine always uses one).
struct EngineChoice {
    ConvolutionEngine engine = ConvolutionEngine::fast;
    unsigned thread_count = 0;  // 0: one per CPU the process may use
    // When set, a render checks it between its steps (each a tenth of a second at most) and,
    // once it reads true, stops with RenderStopped; a file being written is left as a run killed
    // at that moment leaves it. It must outlive the render.
    const std::atomic<bool>* stop_request = nullptr;
};

// How the fast engine arrived at its output samples.
struct EngineReport {
    std::uint64_t proven_samples = 0;  // taken from a fast result with a proof of equality
    std::uint64_t gathered_samples = 0;  // settled by the enclosure of the response gathered per delay
    std::uint64_t exact_samples = 0;   // recomputed with the reference sum (neither proof held)
    std::uint64_t fft_blocks = 0;      // FFT blocks rendered
    std::uint64_t direct_samples = 0;  // samples rendered by the direct form
};

}  // namespace tavrenox
