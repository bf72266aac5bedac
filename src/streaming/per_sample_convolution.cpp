// The per-sample streaming engine: the system's reference arithmetic, sample by sample.
#include "convolution.hpp"

#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "wave/wave_header.hpp"

namespace {

constexpr std::size_t block_samples = 1 << 16;

}  // namespace

void run_convolution_per_sample(ConvolutionRun& run, SampleReader& input, SampleWriter& output) {
    const SceneParameters& scene = *run.scene;
    RunBuffers& buffers = *run.buffers;
    float* ring = buffers.history.entries.data();
    const std::int64_t history_length = buffers.history_length;
    const long double rate = run.sample_rate;

    std::vector<std::int16_t> in(block_samples);
    std::vector<std::int16_t> out(block_samples);
    std::size_t in_count = 0;
    std::size_t in_next = 0;
    std::size_t out_count = 0;

    std::int64_t write_position = 0;
    std::uint64_t samples_since_switch = 0;
    std::int64_t offset = wave_header_bytes;  // input byte offset of the next sample

    // A file that ended inside its header has no pass at all; otherwise every sample has a pass and
    // one more pass finds the end, with its progress and switching steps.
    bool header_only = input.at_end;
    while (!header_only) {
        if (write_position % progress_interval == 0)
            std::fprintf(run.console, "%lld percent done\n",
                         static_cast<long long>(progress_percent(offset, run.progress_denominator)));

        const PathPoint& point = scene.path[run.current_point];
        if (point.successor) {
            // The elapsed time stays extended: 4410 / 44100 lies below the double nearest 0.1.
            const long double elapsed = static_cast<long double>(samples_since_switch) / rate;
            if (!(elapsed < static_cast<long double>(point.t))) {
                run.current_point = *point.successor;
                const PathPoint& next = scene.path[run.current_point];
                std::fputs("Updating impulse response\n", run.console);
                compute_image_tables(buffers.tables, scene.room, Point3{next.x, next.y, next.z}, scene.listener,
                                     scene.reflectivity, run.sample_rate, scene.images_per_dimension);
                samples_since_switch = 0;
            }
        }

        if (in_next == in_count) {
            write_samples(output, out.data(), out_count);
            out_count = 0;
            in_count = read_samples(input, in.data(), in.size());
            in_next = 0;
            if (in_count == 0) break;
        }
        const std::int16_t sample = in[in_next++];
        offset += 2;

        ring[write_position] =
            static_cast<float>(static_cast<long double>(sample) * static_cast<long double>(scene.gain));
        bool saturated = false;
        out[out_count++] = output_sample(exact_ring_sum(ring, history_length, buffers.tables, write_position), saturated);
        if (saturated) ++run.saturated_samples;

        if (++write_position == history_length) write_position = 0;
        ++samples_since_switch;
    }
    write_samples(output, out.data(), out_count);
}
