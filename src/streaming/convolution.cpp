// The entry of the streaming loop: picks the engine of a run.
#include "convolution.hpp"

std::int64_t progress_percent(std::int64_t offset, std::int64_t denominator) {
    return denominator > 0 ? offset * 100 / denominator : 0;
}

void run_convolution(ConvolutionRun& run, SampleReader& input, SampleWriter& output) {
    if (run.choice.engine == ConvolutionEngine::per_sample) run_convolution_per_sample(run, input, output);
    else run_convolution_fast(run, input, output);
}
