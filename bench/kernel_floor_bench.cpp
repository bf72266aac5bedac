// The kernel floor of the fast engine on the 60 s benchmark scene: the engine's blocks alone, with
// nothing around them. It renders the scene once on one thread to learn how many FFT blocks the
// engine renders, then times that many blocks of the same transform length, each the least an
// overlap-save block can do: the block's input widened from float, one real forward transform, the
// product with one of the four points' spectra, one inverse transform, with plans measured by the
// transform library (its best for this machine), no tables, no proof, no output. Prints the
// engine's time on one thread, the floor's and their ratio, as the median of interleaved runs.
//
// Usage: tavrenox_kernel_floor [SECONDS [LENGTH [RUNS]]]   (defaults: 60 s, 92160, 5)
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dry_signal.hpp"
#include "tavrenox/tavrenox.hpp"

using namespace tavrenox;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::size_t length = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 92160;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    constexpr double rate = 44100;
    const std::vector<std::int16_t> input = dry_signal(static_cast<std::size_t>(seconds * rate), rate);
    const SceneParameters scene = parse_scene(
        "1.0\n1\n20 15 10\n0.85\n31\n6 4 1.7\n3 3 1.5 0.75\n15 4 2 0.75\n16 11 5 0.75\n5 12 8 0.75\n");
    std::vector<std::int16_t> output(input.size());

    // The floor's arrays and plans, and four spectra of unit magnitude.
    const std::size_t bins = length / 2 + 1;
    auto* time = static_cast<double*>(fftw_malloc(sizeof(double) * length));
    auto* spectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins));
    const auto started_planning = std::chrono::steady_clock::now();
    fftw_plan forward = fftw_plan_dft_r2c_1d(static_cast<int>(length), time, spectrum, FFTW_MEASURE);
    fftw_plan backward = fftw_plan_dft_c2r_1d(static_cast<int>(length), spectrum, time, FFTW_MEASURE);
    const double planning = seconds_since(started_planning);
    // The engine plans from its own measured plans or by estimate, never from this wisdom.
    fftw_forget_wisdom();
    std::vector<std::vector<double>> spectra(4, std::vector<double>(2 * bins));
    std::mt19937 random(3);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    for (std::vector<double>& values : spectra)
        for (std::size_t k = 0; k < bins; ++k) {
            const double angle = phase(random);
            values[2 * k] = std::cos(angle) / static_cast<double>(length);
            values[2 * k + 1] = std::sin(angle) / static_cast<double>(length);
        }
    std::vector<float> history(length);
    for (std::size_t k = 0; k < length; ++k) history[k] = static_cast<float>(input[k % input.size()]);

    std::vector<double> engine_times;
    std::vector<double> floor_times;
    std::uint64_t blocks = 0;
    for (int run = 0; run < runs; ++run) {
        const auto started = std::chrono::steady_clock::now();
        const RenderSummary summary = render_samples(input.data(), input.size(), rate, scene, output.data(),
                                                     EngineChoice{ConvolutionEngine::fast, 1});
        engine_times.push_back(seconds_since(started));
        blocks = summary.report.fft_blocks;

        const auto floor_started = std::chrono::steady_clock::now();
        double sink = 0.0;
        for (std::uint64_t block = 0; block < blocks; ++block) {
            for (std::size_t k = 0; k < length; ++k) time[k] = static_cast<double>(history[k]);
            fftw_execute_dft_r2c(forward, time, spectrum);
            const double* h = spectra[block % 4].data();
            for (std::size_t k = 0; k < bins; ++k) {
                const double a = spectrum[k][0];
                const double b = spectrum[k][1];
                spectrum[k][0] = a * h[2 * k] - b * h[2 * k + 1];
                spectrum[k][1] = a * h[2 * k + 1] + b * h[2 * k];
            }
            fftw_execute_dft_c2r(backward, spectrum, time);
            sink += time[block % length];
        }
        floor_times.push_back(seconds_since(floor_started));
        if (sink == 0.123456789) std::puts("");  // keeps the blocks from being optimised away
    }
    const double engine = median(engine_times);
    const double floor = median(floor_times);
    std::printf("%.0f s of input at 44.1 kHz, 31 mirrored rooms, four points of 0.75 s; one thread\n", seconds);
    std::printf("engine: %.3f s, %llu FFT blocks of %zu (median of %d)\n", engine,
                static_cast<unsigned long long>(blocks), length, runs);
    std::printf("kernel floor: %.3f s (%.1f us per block; measured plans, %.2f s to plan)\n", floor,
                1e6 * floor / static_cast<double>(blocks), planning);
    std::printf("engine / floor: %.2f\n", engine / floor);
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(time);
    fftw_free(spectrum);
    return 0;
}
