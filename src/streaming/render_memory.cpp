// Renders of samples held in memory, and what a caller can learn of a scene's response and motion
// without rendering.
#include <cmath>
#include <new>
#include <string>

#include "acoustics/buffer_sizing.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "streaming/render_stream.hpp"
#include "streaming/switch_schedule.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

// Every time in a render is a sample count divided by the rate.
void require_usable_rate(double sample_rate) {
    // Negating the comparison also refuses NaN, which compares false with everything; infinity
    // passes it and needs the second test.
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate))
        throw RunError{"Error: The sample rate must be a positive, finite number of samples per second\n"};
}

// Valid indices run from 0 to size − 1, so an empty path refuses every point, 0 included.
void require_point_on_path(const SceneParameters& scene, std::size_t point) {
    if (point >= scene.path.size())
        throw RunError{"Error: The path has " + std::to_string(scene.path.size()) + " points; there is no point " +
                       std::to_string(point) + "\n"};
}

// Indexes the path unchecked, so both callers run require_point_on_path first. The tables are
// sized to the image count before compute_image_tables fills them.
ImageTables computed_tables(const SceneParameters& scene, double sample_rate, std::size_t point) {
    ImageTables tables;
    const auto image_count = static_cast<std::size_t>(image_count_for(scene.images_per_dimension));
    try {
        tables.delay.resize(image_count);
        tables.gain.resize(image_count);
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    const PathPoint& where = scene.path[point];
    compute_image_tables(tables, scene.room, Point3{where.x, where.y, where.z}, scene.listener, scene.reflectivity,
                         sample_rate, scene.images_per_dimension);
    return tables;
}

}  // namespace

RenderSummary render_samples(const std::int16_t* input, std::size_t count, double sample_rate,
                             const SceneParameters& scene, std::int16_t* output, const EngineChoice& choice) {
    require_usable_rate(sample_rate);
    // The stream keeps only pointers to the scene and these buffers. Declared before the stream,
    // the buffers are destroyed after it.
    RunBuffers buffers = allocate_buffers(sample_rate, scene);

    RenderStream stream;
    stream.scene = &scene;
    stream.sample_rate = sample_rate;
    stream.buffers = &buffers;
    stream.choice = choice;
    // The fields must be set by now: this call picks the engine from the choice and caps the step
    // budget when a stop request is given. The null console means that no lines are collected.
    begin_render_stream(stream, nullptr);
    // A step may render fewer samples than asked, so input and output advance together by what it
    // returned: with 100000 samples and a first step of 65536, the second asks for 34464. A stop
    // request leaves the loop as a RenderStopped exception, with the output filled only in part.
    std::size_t done = 0;
    while (done < count) done += render_stream_samples(stream, input + done, count - done, output + done, nullptr);

    RenderSummary summary;
    summary.saturated_samples = stream.saturated_samples;
    summary.report = stream.report;
    return summary;
}

// Unlike the error messages above, the text ends without a newline.
std::string saturation_warning(std::uint64_t count) {
    return "Warning: output samples saturated at the ends of the 16-bit range: " + std::to_string(count);
}

ImageTables image_tables_of(const SceneParameters& scene, double sample_rate, std::size_t point) {
    require_usable_rate(sample_rate);
    require_point_on_path(scene, point);
    // Checked as for a render, so that the same scenes are refused.
    checked_history_length(sample_rate, scene);
    return computed_tables(scene, sample_rate, point);
}

// Differs from image_tables_of only in the check before the computation, so a point that both
// accept gets the same tables.
ImageTables point_image_tables(const SceneParameters& scene, double sample_rate, std::size_t point) {
    require_usable_rate(sample_rate);
    require_point_on_path(scene, point);
    check_point_alone(sample_rate, scene, point);
    return computed_tables(scene, sample_rate, point);
}

std::int64_t history_length_of(const SceneParameters& scene, double sample_rate) {
    require_usable_rate(sample_rate);
    return checked_history_length(sample_rate, scene);
}

// Passes count from 0 and must lie below sample_count. If every point dwells 0.5 s and has a
// successor, 50000 samples at 44100 per second give switches at passes 22050 and 44100; a limit of
// 1 keeps just the first.
std::vector<SourceSwitch> switch_samples(const SceneParameters& scene, double sample_rate,
                                         std::uint64_t sample_count, std::size_t limit) {
    require_usable_rate(sample_rate);
    std::vector<SourceSwitch> switches;
    for (const ScheduledSwitch& scheduled : scheduled_switches(scene, sample_rate, sample_count, limit))
        switches.push_back(SourceSwitch{scheduled.pass, scheduled.point});
    return switches;
}

}  // namespace tavrenox
