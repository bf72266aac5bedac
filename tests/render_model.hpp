// A second, deliberately plain model of a whole run, written apart from the renderer: every output
// sample is y[t] = sum over images of gain_i * x[t - delay_i] over a flat array of the scaled input
// (x before the first sample is 0), the source schedule is replayed pass by pass, and the console
// transcript is rebuilt line by line. It follows the renderer's rounding rules (extended
// intermediates, the stored doubles, one rounding of each ring entry to float) so that its results
// can be compared bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrenox/point3.hpp"

namespace tavrenox {

// One source position of a test scene and its dwell time in seconds.
struct SourceStop {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double t = 0.0;
};

// A scene as written to a parameter file; no stops gives the six-line file.
struct TestScene {
    double gain = 1.0;
    int path_flag = 0;
    Point3 room{5.0, 4.0, 3.0};
    double reflectivity = 0.8;
    int images_per_dimension = 1;
    Point3 listener{4.0, 3.0, 2.0};
    std::vector<SourceStop> stops;
};

// The parameter file of `scene`, every number printed so that it reads back as the same double.
std::string parameter_text(const TestScene& scene);

// Delay (samples) and gain of every image in table order, for the source at `at`.
struct ModelResponse {
    std::vector<std::int64_t> delay;
    std::vector<double> gain;
};
ModelResponse model_response(const TestScene& scene, const SourceStop& at, double sample_rate);

// The ring length the model expects: the room-based length, or the longest delay of any path
// point plus one when that is larger.
std::int64_t model_ring_length(const TestScene& scene, double sample_rate);

struct ModelRun {
    std::vector<std::int16_t> output;
    std::string console;      // whole transcript of a successful run, phase lines and "done" included
    std::string diagnostics;  // the saturation notice, or nothing
};

// Renders `input` through `scene` at `sample_rate`; progress lines divide by `progress_bytes`.
ModelRun model_run(const TestScene& scene, std::uint32_t sample_rate, const std::vector<std::int16_t>& input,
                   std::int64_t progress_bytes);

// The one standard-error line of a run that saturated `count` samples.
std::string saturation_notice(std::uint64_t count);

}  // namespace tavrenox
