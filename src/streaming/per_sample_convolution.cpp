// The per-sample streaming engine: the system's reference arithmetic, sample by sample.
#include <chrono>
#include <cstdint>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/progress_line.hpp"
#include "streaming/render_stream.hpp"

namespace tavrenox {

namespace {

// Samples between two looks at the clock.
constexpr std::size_t budget_check_samples = 256;

// Steps 1 and 2 of a pass: the progress line at every 500th ring position and at every wrap, then
// the source's move when its dwell time is used up.
void play_pass_start(RenderStream& stream, ConsoleText* console) {
    const SceneParameters& scene = *stream.scene;
    if (console != nullptr && stream.write_position % progress_interval == 0)
        append_progress_line(console->text, stream.samples_done, stream.progress_denominator);
    const PathPoint& point = scene.path[stream.current_point];
    if (!point.successor) return;
    // The elapsed time stays extended: 4410 / 44100 lies below the double nearest 0.1.
    const long double elapsed =
        static_cast<long double>(stream.samples_since_switch) / static_cast<long double>(stream.sample_rate);
    if (elapsed < static_cast<long double>(point.t)) return;
    stream.current_point = *point.successor;
    const PathPoint& next = scene.path[stream.current_point];
    if (console != nullptr) console->text += "Updating impulse response\n";
    compute_image_tables(stream.buffers->tables, stream.image_factors, scene.room, Point3{next.x, next.y, next.z},
                         scene.listener, stream.sample_rate);
    stream.samples_since_switch = 0;
}

}  // namespace

void begin_per_sample_stream(RenderStream& stream, ConsoleText* console) {
    stream.image_factors = image_factors_for(stream.scene->reflectivity, stream.scene->images_per_dimension);
    play_pass_start(stream, console);
}

std::size_t render_per_sample(RenderStream& stream, const std::int16_t* input, std::size_t count,
                              std::int16_t* output, ConsoleText* console) {
    RunBuffers& buffers = *stream.buffers;
    float* ring = buffers.history.entries.data();
    const std::int64_t history_length = buffers.history_length;
    const long double gain = stream.scene->gain;
    const auto started = std::chrono::steady_clock::now();
    // The sample count at which the next output block closes; none without console lines.
    const std::uint64_t block = stream.block_samples;
    std::uint64_t next_cut = console != nullptr && block > 0 ? (stream.samples_done / block + 1) * block : 0;

    for (std::size_t k = 0; k < count; ++k) {
        ring[stream.write_position] = static_cast<float>(static_cast<long double>(input[k]) * gain);
        bool saturated = false;
        output[k] =
            output_sample(exact_ring_sum(ring, history_length, buffers.tables, stream.write_position), saturated);
        if (saturated) ++stream.saturated_samples;

        if (++stream.write_position == history_length) stream.write_position = 0;
        ++stream.samples_since_switch;
        ++stream.samples_done;
        play_pass_start(stream, console);
        if (stream.samples_done == next_cut) {
            console->cuts.push_back(console->text.size());
            next_cut += block;
        }
        if (stream.step_budget.count() > 0 && (k + 1) % budget_check_samples == 0 && k + 1 < count &&
            std::chrono::steady_clock::now() - started >= stream.step_budget)
            return k + 1;
    }
    return count;
}

}  // namespace tavrenox
