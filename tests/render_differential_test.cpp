// Random scenes rendered by the program and by the plain second model: every output sample, the
// whole console transcript and the standard-error notice must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "render_model.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

// Uniform draws from the raw 64-bit generator, so that the scenes are the same on every library.
struct Draw {
    std::mt19937_64 bits;
    double unit() { return static_cast<double>(bits() >> 11) * 0x1p-53; }
    double between(double low, double high) { return low + (high - low) * unit(); }
    int below(int count) { return static_cast<int>(bits() % static_cast<std::uint64_t>(count)); }
    bool chance(double probability) { return unit() < probability; }
};

// A source coordinate on an axis of length `length`: mostly inside the room, sometimes beyond a
// wall. It stays within a factor 512 of the length, where length − coordinate is exact in extended
// precision, so the model's mirrored-coordinate form gives the renderer's bits.
double source_coordinate(Draw& draw, double length) {
    if (draw.chance(0.1)) return -draw.between(0.05, 1.0) * length;
    if (draw.chance(0.1)) return draw.between(1.05, 2.0) * length;
    return draw.between(0.02, 1.0) * length;
}

struct RandomRender {
    TestScene scene;
    std::uint32_t sample_rate = 8000;
    std::vector<std::int16_t> input;
};

RandomRender random_render(std::uint64_t seed) {
    Draw draw{std::mt19937_64{seed}};
    RandomRender render;
    const std::uint32_t rates[] = {8000, 7919, 11025, 16000, 22050};
    render.sample_rate = rates[draw.below(5)];
    TestScene& scene = render.scene;
    scene.room = Point3{draw.between(0.5, 3.0), draw.between(0.5, 3.0), draw.between(0.5, 3.0)};
    scene.images_per_dimension = 1 + 2 * draw.below(4);
    switch (draw.below(4)) {
        case 0: scene.reflectivity = 0.0; break;
        case 1: scene.reflectivity = -draw.between(0.1, 0.95); break;
        default: scene.reflectivity = draw.between(0.1, 1.0); break;
    }
    scene.gain = draw.between(0.02, draw.chance(0.2) ? 40.0 : 1.5) * (draw.chance(0.2) ? -1.0 : 1.0);
    scene.path_flag = draw.below(3) == 0 ? 0 : 1 + draw.below(5);
    scene.listener = Point3{draw.between(0.02, 1.0) * scene.room.x, draw.between(0.02, 1.0) * scene.room.y,
                            draw.between(0.02, 1.0) * scene.room.z};
    const int stops = 1 + draw.below(4);
    for (int i = 0; i < stops; ++i) {
        SourceStop stop{source_coordinate(draw, scene.room.x), source_coordinate(draw, scene.room.y),
                        source_coordinate(draw, scene.room.z), 0.0};
        // Dwell times of a few to a few hundred samples; some are exact sample counts over the
        // rate, which puts the switch on the boundary of the elapsed-time test, some are 0 or negative.
        switch (draw.below(5)) {
            case 0: stop.t = 0.0; break;
            case 1: stop.t = -draw.between(0.0, 0.01); break;
            case 2: stop.t = static_cast<double>(1 + draw.below(200)) / render.sample_rate; break;
            default: stop.t = draw.between(0.0005, 0.03); break;
        }
        scene.stops.push_back(stop);
    }
    const int samples = 150 + draw.below(600);
    for (int i = 0; i < samples; ++i)
        render.input.push_back(draw.chance(0.1) ? 0 : static_cast<std::int16_t>(draw.below(60001) - 30000));
    return render;
}

TEST(RenderDifferential, RandomScenesMatchThePlainModelSampleForSample) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const RandomRender render = random_render(seed);
        ScratchDir dir;
        write_file(dir.file("in.wav"), wave_file(render.input, render.sample_rate));
        write_text(dir.file("scene.txt"), parameter_text(render.scene));
        const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
        const ModelRun expected = model_run(render.scene, render.sample_rate, render.input,
                                            static_cast<std::int64_t>(2 * render.input.size()));

        ASSERT_EQ(run.exit_code, 0) << run.console;
        EXPECT_EQ(run.console, expected.console);
        EXPECT_EQ(run.diagnostics, expected.diagnostics);
        const std::vector<std::int16_t> output = samples_of(read_file(dir.file("out.wav")));
        ASSERT_EQ(output.size(), expected.output.size());
        for (std::size_t t = 0; t < output.size(); ++t)
            ASSERT_EQ(output[t], expected.output[t]) << "first difference at sample " << t;
    }
}

}  // namespace

}  // namespace tavrenox
