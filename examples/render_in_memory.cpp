// Renders a signal held in memory through a scene given as text, using only the installed public
// interface <tavrenox/tavrenox.hpp>: a click train heard in a small room while the source moves
// between two points.
// Prints the image count, the source's moves, the peak of the impulse response and of the output,
// and checks that the same render on one thread gives the same samples.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <tavrenox/tavrenox.hpp>

int main() {
    try {
        const tavrenox::SceneParameters scene = tavrenox::parse_scene(
            "0.5\n"          // gain
            "1\n"            // the path repeats
            "6 4 3\n"        // room
            "0.8\n"          // reflectivity
            "5\n"            // mirrored rooms per dimension
            "4.5 2 1.6\n"    // listener
            "1 1 1.5 0.25\n" // source positions and their dwell times
            "5 3 1.5 0.25\n");
        const double sample_rate = 16000.0;

        std::vector<std::int16_t> dry(16000, 0);
        for (std::size_t n = 0; n < dry.size(); n += 2000) dry[n] = 20000;
        std::vector<std::int16_t> wet(dry.size());
        const tavrenox::RenderSummary summary =
            tavrenox::render_samples(dry.data(), dry.size(), sample_rate, scene, wet.data());

        std::vector<std::int16_t> one_thread(dry.size());
        tavrenox::render_samples(dry.data(), dry.size(), sample_rate, scene, one_thread.data(),
                                 tavrenox::EngineChoice{tavrenox::ConvolutionEngine::fast, 1});
        if (one_thread != wet) {
            std::puts("one thread and all threads rendered different samples");
            return 1;
        }

        const tavrenox::ImageTables tables = tavrenox::image_tables_of(scene, sample_rate, 0);
        const std::vector<double> response = tavrenox::impulse_response_of(scene, sample_rate, 0);
        double response_peak = 0.0;
        for (const double h : response) response_peak = h > response_peak ? h : response_peak;
        int output_peak = 0;
        for (const std::int16_t y : wet) output_peak = std::abs(y) > output_peak ? std::abs(y) : output_peak;

        std::printf("%zu image sources, impulse response of %zu samples peaking at %.6g\n", tables.delay.size(),
                    response.size(), response_peak);
        for (const tavrenox::SourceSwitch& move : tavrenox::switch_samples(scene, sample_rate, dry.size()))
            std::printf("source moves to point %zu at sample %llu\n", move.point,
                        static_cast<unsigned long long>(move.sample));
        std::printf("output peak %d, %llu samples saturated, on up to %u threads\n", output_peak,
                    static_cast<unsigned long long>(summary.saturated_samples), tavrenox::allowed_cpu_count());
        if (summary.saturated_samples > 0)
            std::printf("%s\n", tavrenox::saturation_warning(summary.saturated_samples).c_str());
        return 0;
    } catch (const tavrenox::RunError& error) {
        // what() is the whole line the command would print, its line end included.
        std::fputs(error.what(), stdout);
        return 1;
    }
}
