// Times the smooth-motion render against the exact fast engine on the same input, both in memory:
// the large room (20 × 15 × 10 m, reflectivity 0.85, 31 mirrored rooms per dimension) with a
// repeating path of four points of 0.75 s, and the same room with 5 mirrored rooms.
//
// Each figure is the best of three runs. Usage: tavrenox_smooth_bench [SECONDS]   (default: 60 s of
// input at 44.1 kHz)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dry_signal.hpp"
#include "tavrenox/tavrenox.hpp"

using namespace tavrenox;

namespace {

// The best of three runs: the machine may be shared.
template <typename Work>
double seconds_of(const Work& work) {
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run == 0 || seconds < best) best = seconds;
    }
    return best;
}

std::string large_room(int mirrored) {
    return "1.0\n1\n20 15 10\n0.85\n" + std::to_string(mirrored) +
           "\n6 4 1.7\n3 3 1.5 0.75\n15 4 2 0.75\n16 11 5 0.75\n5 12 8 0.75\n";
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    constexpr double rate = 44100;
    const auto samples = static_cast<std::size_t>(seconds * rate);
    const std::vector<std::int16_t> input = dry_signal(samples, rate);
    const std::vector<double> input_values(input.begin(), input.end());
    const unsigned cores = allowed_cpu_count();
    std::printf("input: %.1f s at %.0f Hz (%zu samples); %u CPUs allowed\n\n", seconds, rate, samples, cores);
    std::printf("%-46s %12s %12s %12s %8s\n", "scene / threads", "exact s", "smooth s", "with tail s", "ratio");
    for (int mirrored : {31, 5}) {
        const SceneParameters scene = parse_scene(large_room(mirrored));
        std::printf("%d mirrored rooms, four points of 0.75 s\n", mirrored);
        for (unsigned threads : {1u, cores}) {
            std::vector<std::int16_t> exact(samples);
            const double exact_seconds = seconds_of([&] {
                const EngineChoice choice{ConvolutionEngine::fast, threads};
                render_samples(input.data(), samples, rate, scene, exact.data(), choice);
            });
            SmoothOptions options;
            options.thread_count = threads;
            std::vector<double> smooth;
            const double smooth_seconds =
                seconds_of([&] { smooth = render_smooth(input_values.data(), samples, rate, scene, options); });
            options.tail = true;
            const double tail_seconds =
                seconds_of([&] { smooth = render_smooth(input_values.data(), samples, rate, scene, options); });
            const std::string label = "  " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
            std::printf("%-46s %12.3f %12.3f %12.3f %8.2f\n", label.c_str(), exact_seconds, smooth_seconds,
                        tail_seconds, smooth_seconds / exact_seconds);
        }
    }
    return 0;
}
