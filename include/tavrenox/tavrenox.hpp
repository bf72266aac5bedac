// The public interface of the tavrenox library: scenes, the exact render of 16-bit samples held in
// memory, and the image tables and source switches behind it. The command `tavrenox IN OUT SCENE`
// and the Python module are thin layers over these functions.
//
// Errors: every function that can fail raises RunError, whose message is the one line the command
// prints for the same fault (line end included), for example
// "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions\n". Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrenox/diffuse_field.hpp"
#include "tavrenox/engine_choice.hpp"
#include "tavrenox/image_tables.hpp"
#include "tavrenox/measured_plans.hpp"
#include "tavrenox/point3.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/room_motion.hpp"
#include "tavrenox/room_scene.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/scene_parameters.hpp"

namespace tavrenox {

// ---- Scenes -------------------------------------------------------------------------------------

// Reads a scene file with every check of the command. A file that cannot be opened raises
// "Unable to open PATH for input\n".
SceneParameters read_scene_file(const std::string& path);

// The same from the text of a scene file.
SceneParameters parse_scene(const std::string& text);

// Scene-file text that reads back to the identical scene: every double printed so that it
// round-trips exactly, the path flag and the mirrored-room count as they are, one position line
// per path point.
std::string scene_to_text(const SceneParameters& scene);

// A scene from its values, with the checks and messages of the scene file (it is written as scene
// text and read back). No positions give the default point at the room's centre.
struct SceneValues {
    double gain = 1.0;
    int path_flag = 0;
    Point3 room;
    double reflectivity = 0.9;
    int images_per_dimension = 5;
    Point3 listener;
    std::vector<PathPoint> positions;  // x, y, z, t of each; successors are ignored
};
SceneParameters make_scene(const SceneValues& values);

// What a scene text says that the reader takes otherwise than a person likely meant, one line per
// finding in the order of the text's lines (each begins "Line N: ", has no line end): a number with
// text stuck to it, which the reader stops at ("0,85" reads as 0, "1.5" as the whole number 1); a
// source position outside the room; a position equal to the one of the line before it. The scene
// reads as it always has; these are only warnings. A text the reader refuses raises its RunError,
// as parse_scene does.
std::vector<std::string> scene_warnings(const std::string& text);

// read_scene_file and parse_scene that also append the scene's warnings (as scene_warnings gives
// them) to `warnings`, in the one reading of the file or text.
SceneParameters read_scene_file(const std::string& path, std::vector<std::string>& warnings);
SceneParameters parse_scene(const std::string& text, std::vector<std::string>& warnings);

// ---- Rendering ----------------------------------------------------------------------------------

struct RenderSummary {
    std::uint64_t saturated_samples = 0;  // output samples that did not fit 16 bits
    EngineReport report;
};

// Renders `count` samples at `sample_rate` (samples per second; the command uses its input's
// integer rate) into output[0 .. count): exactly the samples the command writes after the header
// for the same input and scene. Raises RunError for a rate that is not positive and finite, for
// a scene the command refuses before streaming (a source on an image of the listener, sizes that
// do not fit) and when memory runs out ("Error: Unable to allocate memory\n").
RenderSummary render_samples(const std::int16_t* input, std::size_t count, double sample_rate,
                             const SceneParameters& scene, std::int16_t* output, const EngineChoice& choice = {});

// Runs the command's whole sequence on files, without its console lines: the same checks in the
// same order, the same bytes in `output_path` and the same messages (raised as RunError) as
// `tavrenox INPUT OUTPUT SCENE`.
RenderSummary render_file(const std::string& input_path, const std::string& output_path,
                          const std::string& scene_path, const EngineChoice& choice = {});

// The standard-error line of the command after a render that saturated `count` samples (no line
// end).
std::string saturation_warning(std::uint64_t count);

// ---- Tables and the source's motion -------------------------------------------------------------

// The delay and gain tables of path point `point` at `sample_rate`, in table order, exactly as a
// render computes them. Raises RunError for a point index outside the path or a rate that is not
// positive and finite.
ImageTables image_tables_of(const SceneParameters& scene, double sample_rate, std::size_t point);

// The same tables, with the refusals of image_tables_of that concern that point alone (the rate,
// the index, the sizes, the listener on one of its images, its delays past 32 bits, its tables not
// fitting the memory) and in the time that point takes: the rest of the path is not looked at.
// For the tables of many points of a path checked once with history_length_of.
ImageTables point_image_tables(const SceneParameters& scene, double sample_rate, std::size_t point);

// The ring length a render keeps (history entries): the longest delay it can hold plus one.
std::int64_t history_length_of(const SceneParameters& scene, double sample_rate);

// A move of the source: sample `sample` (counted from 0) is the first rendered with path point
// `point`'s tables. Moves before the first sample (a dwell time of 0 on the first point) have
// sample 0; a point that moves to itself (the repeating single point) is listed too.
struct SourceSwitch {
    std::uint64_t sample = 0;
    std::size_t point = 0;
};

// Every move of the source that a render of `sample_count` samples makes before its last sample,
// in order: where the command prints "Updating impulse response" (its final pass, which finds the
// end of the input, is not a sample and is not listed). At most `limit` moves are returned.
std::vector<SourceSwitch> switch_samples(const SceneParameters& scene, double sample_rate,
                                         std::uint64_t sample_count, std::size_t limit = 10'000'000);

// ---- Machine ------------------------------------------------------------------------------------

// The CPUs this process may use: its affinity mask, lowered to a cgroup CPU quota where one is
// set; at least 1. A render with thread_count 0 starts this many workers.
unsigned allowed_cpu_count();

// ---- Impulse responses --------------------------------------------------------------------------

// The impulse response from path point `point` to the listener at `sample_rate`: h[d] is the sum
// of the gains of the images whose delay is d samples, summed in extended precision in table order
// and rounded once to double; its length is the largest delay plus one. The scene's gain is not in
// it. While the source stays at that point, a render's output sample n is, before its rounding,
// truncation and saturation, close to gain · Σ_d h[d]·x[n − d] (the render keeps each scaled
// input sample as a float and sums image by image). Raises RunError as image_tables_of does, and
// with the allocation line when the response does not fit the memory.
std::vector<double> impulse_response_of(const SceneParameters& scene, double sample_rate, std::size_t point);

// The same response, with the refusals of point_image_tables: for many points of a path checked
// once with history_length_of.
std::vector<double> point_impulse_response(const SceneParameters& scene, double sample_rate, std::size_t point);

// The response of tables already computed (by image_tables_of or point_image_tables), folded as
// impulse_response_of folds them: for a caller that needs the tables and the response of a point.
// Raises RunError with the allocation line when the response does not fit the memory.
std::vector<double> impulse_response_of_tables(const ImageTables& tables);

// ---- Smooth motion ------------------------------------------------------------------------------
//
// A second model of the moving source, beside the exact render: each input sample passes through
// the response (the same image tables) of the position the source held when the sample was
// emitted, so the reverberation of earlier sound keeps the response it was emitted into, and at
// each switch the input crossfades from one position to the next with complementary raised-cosine
// ramps that sum to one. The switches are those of the exact render. A source that never moves
// gives the exact render's result before its rounding: within one step of its 16-bit samples.

struct SmoothOptions {
    // Length of each crossfade, centred on the switch; a ramp never lasts longer than either stay
    // it joins. 0 switches the input from one sample to the next.
    double crossfade_seconds = 0.005;
    // Also render the reverberation after the input ends: the output grows by the longest delay
    // of the positions the input passed through.
    bool tail = false;
    unsigned thread_count = 0;  // at most this many workers; 0: allowed_cpu_count()
    // When set, the render checks it between its steps (the tables of a point, a round of blocks)
    // and, once it reads true, stops with RenderStopped. It must outlive the render.
    const std::atomic<bool>* stop_request = nullptr;
};

// Renders `count` samples (any scale; the output is in the same units, the scene's gain applied,
// not rounded or limited) at `sample_rate`. Returns count samples, or count + the longest delay with
// `tail`. Raises RunError for a rate or crossfade that is not finite (or is negative, or a rate of 0),
// for an input sample that is not finite, for the scenes the exact render refuses, and when memory
// runs out ("Error: Unable to allocate memory\n").
std::vector<double> render_smooth(const double* input, std::size_t count, double sample_rate,
                                  const SceneParameters& scene, const SmoothOptions& options = {});

}  // namespace tavrenox
