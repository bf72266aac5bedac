// The smooth-motion render: the shares of each sample and the switches they follow, a static source
// against the exact program, the overlap-add against a plain sum, the crossfades at the switches of
// a source walking past the listener, the tail, the stop request, and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "render_model.hpp"
#include "smooth/emission_spans.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

SceneParameters scene_of(const TestScene& scene) { return parse_scene(parameter_text(scene)); }

std::vector<double> render_smooth(const std::vector<double>& input, double rate, const TestScene& scene,
                                  const SmoothOptions& options = {}) {
    return render_smooth(input.data(), input.size(), rate, scene_of(scene), options);
}

// Noise and a tone, peaking well inside 16 bits.
std::vector<std::int16_t> test_signal(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<std::int16_t> samples(count);
    for (std::size_t n = 0; n < count; ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(2000.0 * noise(random) + 3000.0 * std::sin(0.05 * n)));
    return samples;
}

std::vector<double> as_doubles(const std::vector<std::int16_t>& samples) {
    return std::vector<double>(samples.begin(), samples.end());
}

// The program's output samples for `input` through `scene`.
std::vector<std::int16_t> legacy_render(const std::vector<std::int16_t>& input, std::uint32_t rate,
                                        const TestScene& scene) {
    ScratchDir dir;
    write_file(dir.file("in.wav"), wave_file(input, rate));
    write_text(dir.file("scene.txt"), parameter_text(scene));
    const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    EXPECT_EQ(run.exit_code, 0) << run.console;
    return samples_of(read_file(dir.file("out.wav")));
}

// A plain model of the smooth render: y[n] = Σ_m Σ_spans gain · x[m] · share(m) · h_point[n − m],
// with the tables of the test's own image model.
std::vector<double> plain_smooth(const std::vector<double>& input, double rate, const TestScene& scene,
                                 double crossfade, std::size_t length) {
    const SceneParameters parameters = scene_of(scene);
    std::vector<double> output(length, 0.0);
    for (const EmissionSpan& span : emission_spans(parameters, rate, input.size(), crossfade * rate)) {
        const PathPoint& at = parameters.path[span.point];
        const ModelResponse response = model_response(scene, SourceStop{at.x, at.y, at.z, at.t}, rate);
        for (std::size_t m = span.begin; m < span.end; ++m) {
            const double value = scene.gain * input[m] * emission_share(span, m);
            for (std::size_t i = 0; i < response.delay.size(); ++i) {
                const std::size_t n = m + static_cast<std::size_t>(response.delay[i]);
                if (n < length) output[n] += value * response.gain[i];
            }
        }
    }
    return output;
}

// The path point the exact render uses for each sample, from its list of switches.
std::vector<std::size_t> points_of(const SceneParameters& scene, double rate, std::size_t count) {
    std::vector<std::size_t> points(count, 0);
    for (const SourceSwitch& move : switch_samples(scene, rate, count))
        std::fill(points.begin() + static_cast<std::ptrdiff_t>(move.sample), points.end(), move.point);
    return points;
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double largest = 0.0;
    for (std::size_t n = 0; n < std::min(a.size(), b.size()); ++n) largest = std::max(largest, std::fabs(a[n] - b[n]));
    return largest;
}

TestScene room_scene(int images, std::vector<SourceStop> stops, int path_flag) {
    TestScene scene;
    scene.room = {6.0, 5.0, 3.0};
    scene.listener = {4.5, 3.5, 1.6};
    scene.reflectivity = 0.8;
    scene.images_per_dimension = images;
    scene.path_flag = path_flag;
    scene.stops = std::move(stops);
    return scene;
}

// The stays the shares follow are the program's: with no crossfade every sample belongs to exactly
// the point the exact render uses for it.
TEST(SmoothSpans, WithoutCrossfadeFollowTheProgramsSwitches) {
    struct Case {
        const char* name;
        TestScene scene;
        double rate;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"ending path", room_scene(3, {{1, 1, 1, 0.01}, {2, 1, 1, 0.02}, {3, 2, 1, 0.01}}, 0), 8000, 2000},
        {"repeating path", room_scene(3, {{1, 1, 1, 0.01}, {2, 1, 1, 0.003}, {3, 2, 1, 0.0}}, 1), 8000, 2000},
        {"first dwell 0", room_scene(3, {{1, 1, 1, 0.0}, {2, 1, 1, 0.1}, {3, 2, 1, 0.0}}, 1), 44100, 20000},
        {"0.1 s at 44.1 kHz", room_scene(3, {{1, 1, 1, 0.1}, {2, 1, 1, 0.1}}, 1), 44100, 30000},
        {"single repeating point", room_scene(3, {{1, 1, 1, 0.0}}, 1), 8000, 500},
        {"default point, repeating", room_scene(3, {}, 1), 8000, 500},
        {"every sample elsewhere", room_scene(3, {{1, 1, 1, 0.0}, {2, 1, 1, 0.0}}, 1), 8000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SceneParameters scene = scene_of(c.scene);
        const std::vector<std::size_t> expected = points_of(scene, c.rate, c.count);

        std::vector<std::size_t> point_of(c.count, scene.path.size());
        for (const EmissionSpan& span : emission_spans(scene, c.rate, c.count, 0.0)) {
            for (std::size_t n = span.begin; n < span.end; ++n) {
                ASSERT_EQ(emission_share(span, n), 1.0) << "sample " << n;
                ASSERT_EQ(point_of[n], scene.path.size()) << "sample " << n << " in two spans";
                point_of[n] = span.point;
            }
        }
        EXPECT_EQ(point_of, expected);
    }
}

// With crossfades every sample is shared by one or two stays whose shares sum to one; the ramps are
// raised cosines, symmetric about the switch, and never longer than the stays they join.
TEST(SmoothSpans, SharesSumToOne) {
    const TestScene scene =
        room_scene(3, {{1, 1, 1, 0.01}, {2, 1, 1, 0.0005}, {3, 2, 1, 0.03}, {1, 2, 1, 0.0001}}, 1);
    const SceneParameters parameters = scene_of(scene);
    const std::size_t count = 4000;
    for (double ramp : {0.0, 0.7, 1.0, 40.0, 1000.0}) {
        SCOPED_TRACE("ramp " + std::to_string(ramp));
        std::vector<double> sum(count, 0.0);
        std::vector<int> holders(count, 0);
        for (const EmissionSpan& span : emission_spans(parameters, 8000, count, ramp)) {
            const FullShare full = full_share_of(span);
            for (std::size_t n = 0; n < count; ++n) {
                const double share = emission_share(span, n);
                ASSERT_EQ(share == 1.0, n >= full.first && n < full.end) << "sample " << n;
                ASSERT_GE(share, 0.0);
                ASSERT_LE(share, 1.0);
                if (n < span.begin || n >= span.end) {
                    ASSERT_EQ(share, 0.0);
                }
                sum[n] += share;
                holders[n] += share > 0.0;
            }
        }
        for (std::size_t n = 0; n < count; ++n) {
            ASSERT_NEAR(sum[n], 1.0, 1e-15) << "sample " << n;
            ASSERT_LE(holders[n], 2) << "sample " << n;
        }
    }
    // A raised cosine centred half a sample before the switch.
    for (int j = 0; j < 20; ++j)
        EXPECT_NEAR(switch_ramp(99.0 - j, 100.0, 10.0) + switch_ramp(100.0 + j, 100.0, 10.0), 1.0, 1e-15);
    EXPECT_EQ(switch_ramp(94.0, 100.0, 10.0), 0.0);
    EXPECT_NEAR(switch_ramp(95.0, 100.0, 10.0), 0.5 - 0.5 * std::cos(std::numbers::pi * 0.05), 1e-15);
    EXPECT_EQ(switch_ramp(105.0, 100.0, 10.0), 1.0);
}

// A source that never moves (or moves between points of one position) gives the program's output
// before its rounding: within one step of every sample.
TEST(SmoothRender, StaticSourceGivesTheProgramsOutputWithinOneStep) {
    struct Case {
        const char* name;
        TestScene scene;
        std::uint32_t rate;
    };
    TestScene gained = room_scene(5, {{1.5, 1.2, 1.1, 1.0}}, 0);
    gained.gain = 0.37;
    TestScene default_point = room_scene(5, {}, 1);
    const std::vector<Case> cases = {
        {"one point", room_scene(5, {{1.5, 1.2, 1.1, 1.0}}, 0), 8000},
        {"gain 0.37", gained, 8000},
        {"default point", default_point, 11025},
        {"one position, four path points",
         room_scene(3, {{2, 2, 2, 0.01}, {2, 2, 2, 0.02}, {2, 2, 2, 0.0}, {2, 2, 2, 0.005}}, 1), 8000},
        {"outside the room", room_scene(3, {{8, 1, 1, 1.0}}, 0), 8000},
    };
    const std::vector<std::int16_t> input = test_signal(6000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> legacy = legacy_render(input, c.rate, c.scene);
        const std::vector<double> smooth = render_smooth(as_doubles(input), c.rate, c.scene);
        ASSERT_EQ(smooth.size(), legacy.size());
        for (std::size_t n = 0; n < legacy.size(); ++n) {
            // The program truncates toward zero and rounds each history entry to a float.
            ASSERT_LE(std::fabs(smooth[n] - legacy[n]), 1.0 + 1e-6 * std::fabs(smooth[n])) << "sample " << n;
        }
    }
}

// The overlap-add by FFT (or direct sums) against the plain sum, with and without crossfades and
// tail, on any number of threads (the same result on each).
TEST(SmoothRender, MatchesThePlainSum) {
    struct Case {
        const char* name;
        TestScene scene;
        double crossfade;
        bool tail;
    };
    TestScene gained = room_scene(5, {{1, 1, 1, 0.05}, {5, 4, 2, 0.08}, {2, 4, 1, 0.0003}, {3, 1, 2, 0.04}}, 1);
    gained.gain = -2.5;
    const std::vector<Case> cases = {
        {"repeating walk, 5 ms", room_scene(5, {{1, 1, 1, 0.05}, {5, 4, 2, 0.08}, {2, 4, 1, 0.03}}, 1), 0.005, false},
        {"hard switches, tail", room_scene(5, {{1, 1, 1, 0.05}, {5, 4, 2, 0.08}, {2, 4, 1, 0.03}}, 1), 0.0, true},
        {"long crossfade, short stays, gain", gained, 0.2, true},
        {"ending path", room_scene(3, {{1, 1, 1, 0.1}, {5, 4, 2, 0.0}}, 0), 0.01, true},
        {"one image, switching every sample", room_scene(1, {{1, 1, 1, 0.0}, {5, 4, 2, 0.0}}, 1), 0.003, false},
    };
    const std::vector<double> input = as_doubles(test_signal(5000, 11));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmoothOptions options;
        options.crossfade_seconds = c.crossfade;
        options.tail = c.tail;
        options.thread_count = 1;
        const std::vector<double> one = render_smooth(input, 8000, c.scene, options);
        options.thread_count = 3;
        const std::vector<double> three = render_smooth(input, 8000, c.scene, options);
        EXPECT_TRUE(one == three) << "results differ between thread counts";
        const std::vector<double> plain = plain_smooth(input, 8000, c.scene, c.crossfade, one.size());
        double peak = 0.0;
        for (double value : plain) peak = std::max(peak, std::fabs(value));
        EXPECT_LE(largest_difference(one, plain), 1e-9 * peak);
        if (c.tail) {
            const SceneParameters parameters = scene_of(c.scene);
            std::int64_t longest = 0;
            for (const PathPoint& at : parameters.path) {
                const ModelResponse response = model_response(c.scene, SourceStop{at.x, at.y, at.z, at.t}, 8000);
                longest = std::max(longest, *std::max_element(response.delay.begin(), response.delay.end()));
            }
            EXPECT_EQ(one.size(), input.size() + static_cast<std::size_t>(longest));
        } else {
            EXPECT_EQ(one.size(), input.size());
        }
    }
}

// Through a scene whose points share one position, a constant input gives a constant output once
// the response is full: the two ramps of every crossfade sum to one.
TEST(SmoothRender, ConstantInputStaysConstantAcrossSwitches) {
    const TestScene scene = room_scene(5, {{2, 2, 1, 0.02}, {2, 2, 1, 0.013}, {2, 2, 1, 0.002}}, 1);
    const std::vector<double> input(24000, 1000.0);
    SmoothOptions options;
    options.crossfade_seconds = 0.005;
    const std::vector<double> output = render_smooth(input, 8000, scene, options);
    const std::size_t settled = 2000;  // past the longest delay
    for (std::size_t n = settled; n < output.size(); ++n)
        ASSERT_NEAR(output[n], output[settled], 1e-9 * std::fabs(output[settled])) << "sample " << n;
    EXPECT_GT(std::fabs(output[settled]), 10.0);
}

// A 440 Hz tone from a source walking past the listener in 0.5 m steps of 0.35 s: the program jumps
// at every switch, the smooth render stays within twice its largest steady step.
TEST(SmoothRender, WalkPastHasNoClicks) {
    TestScene scene;
    scene.room = {10.0, 8.0, 3.0};
    scene.listener = {5.0, 2.0, 1.5};
    scene.reflectivity = 0.8;
    scene.images_per_dimension = 5;
    for (int k = 0; k <= 16; ++k) scene.stops.push_back({1.0 + 0.5 * k, 3.5, 1.5, 0.35});
    constexpr std::uint32_t rate = 44100;
    const std::size_t count = static_cast<std::size_t>(0.35 * rate * 17);
    std::vector<std::int16_t> tone(count);
    for (std::size_t n = 0; n < count; ++n)
        tone[n] = static_cast<std::int16_t>(std::lround(4600.0 * std::sin(2.0 * std::numbers::pi * 440.0 * n / rate)));

    std::vector<std::size_t> switches;
    for (const SourceSwitch& move : switch_samples(scene_of(scene), rate, count)) switches.push_back(move.sample);
    ASSERT_EQ(switches.size(), 16u);
    const auto steps = [&](const auto& output) {
        // Largest one-sample step within 10 ms of a switch, and elsewhere after the first stay.
        double at_switches = 0.0;
        double steady = 0.0;
        const std::size_t near = rate / 100;
        for (std::size_t n = switches.front() - near; n < count; ++n) {
            const double step = std::fabs(static_cast<double>(output[n]) - static_cast<double>(output[n - 1]));
            const bool close = std::any_of(switches.begin(), switches.end(), [&](std::size_t s) {
                return n + near >= s && n < s + near;
            });
            (close ? at_switches : steady) = std::max(close ? at_switches : steady, step);
        }
        return std::pair{at_switches, steady};
    };
    const auto [legacy_switch, legacy_steady] = steps(legacy_render(tone, rate, scene));
    EXPECT_GT(legacy_switch, 10.0 * legacy_steady);  // the clicks this model removes
    const auto [smooth_switch, smooth_steady] = steps(render_smooth(as_doubles(tone), rate, scene));
    EXPECT_LE(smooth_switch, 2.0 * smooth_steady);
    EXPECT_NEAR(smooth_steady, legacy_steady, 0.2 * legacy_steady);
}

// The tail rings out: it starts where the input's reverberation is and decays to nothing at the
// end of the longest delay.
TEST(SmoothRender, TailDecays) {
    const TestScene scene = room_scene(7, {{1, 1, 1, 0.1}, {5, 4, 2, 0.1}}, 1);
    const std::vector<double> input = as_doubles(test_signal(8000, 5));
    SmoothOptions options;
    options.tail = true;
    const std::vector<double> with_tail = render_smooth(input, 8000, scene, options);
    options.tail = false;
    const std::vector<double> without = render_smooth(input, 8000, scene, options);
    ASSERT_GT(with_tail.size(), without.size() + 100);
    EXPECT_LE(largest_difference(with_tail, without), 1e-9 * 1e4);
    const auto energy = [&](std::size_t begin, std::size_t end) {
        double sum = 0.0;
        for (std::size_t n = begin; n < end; ++n) sum += with_tail[n] * with_tail[n];
        return sum / static_cast<double>(end - begin);
    };
    const std::size_t tail = with_tail.size() - without.size();
    const double input_end = energy(without.size() - tail / 4, without.size());
    const double early_tail = energy(without.size(), without.size() + tail / 4);
    const double late_tail = energy(with_tail.size() - tail / 4, with_tail.size());
    EXPECT_GT(early_tail, 0.0);
    EXPECT_LT(early_tail, input_end);
    EXPECT_LT(late_tail, 0.05 * early_tail);
}

// The output is linear in the input: a scaled input (as from a float file in [-1, 1]) gives the
// scaled output.
TEST(SmoothRender, ScalesWithTheInput) {
    const TestScene scene = room_scene(5, {{1, 1, 1, 0.05}, {5, 4, 2, 0.08}}, 1);
    const std::vector<double> input = as_doubles(test_signal(4000, 8));
    std::vector<double> scaled(input);
    for (double& value : scaled) value /= 32768.0;
    const std::vector<double> a = render_smooth(input, 8000, scene);
    std::vector<double> b = render_smooth(scaled, 8000, scene);
    for (double& value : b) value *= 32768.0;
    EXPECT_LE(largest_difference(a, b), 1e-9 * 1e4);
}

TEST(SmoothRender, EmptyInput) {
    const TestScene scene = room_scene(3, {{1, 1, 1, 0.05}}, 0);
    SmoothOptions options;
    options.tail = true;
    EXPECT_TRUE(render_smooth(std::vector<double>{}, 8000, scene, options).empty());
}

// A stop request that stays false changes nothing; once true, the render stops with RenderStopped.
TEST(SmoothRender, AStopRequestStopsTheRenderAndOtherwiseChangesNothing) {
    const TestScene scene = room_scene(5, {{1, 1, 1, 0.05}, {5, 4, 2, 0.08}, {2, 4, 1, 0.03}}, 1);
    const std::vector<double> input = as_doubles(test_signal(5000, 11));
    SmoothOptions options;
    options.thread_count = 2;
    const std::vector<double> reference = render_smooth(input, 8000, scene, options);
    std::atomic<bool> stop{false};
    options.stop_request = &stop;
    EXPECT_TRUE(render_smooth(input, 8000, scene, options) == reference);
    stop = true;
    EXPECT_THROW(render_smooth(input, 8000, scene, options), RenderStopped);
}

TEST(SmoothRender, Errors) {
    struct Case {
        const char* name;
        std::vector<double> input;
        double rate;
        TestScene scene;
        double crossfade;
        std::string message;
    };
    const TestScene good = room_scene(3, {{1, 1, 1, 0.05}}, 0);
    TestScene on_listener = room_scene(3, {{1, 1, 1, 0.05}, {4.5, 3.5, 1.6, 0.0}}, 0);
    const std::string bad_rate = "Error: The sample rate must be a positive, finite number of samples per second\n";
    const std::vector<Case> cases = {
        {"rate 0", {1.0}, 0.0, good, 0.005, bad_rate},
        {"rate NaN", {1.0}, std::nan(""), good, 0.005, bad_rate},
        {"negative crossfade", {1.0}, 8000, good, -0.001,
         "Error: The crossfade must be a finite number of seconds, 0 or more\n"},
        {"infinite crossfade", {1.0}, 8000, good, INFINITY,
         "Error: The crossfade must be a finite number of seconds, 0 or more\n"},
        {"NaN sample", {1.0, 2.0, std::nan("")}, 8000, good, 0.005, "Error: Input sample 2 is not a finite number\n"},
        {"source on the listener", {1.0}, 8000, on_listener, 0.005,
         "Error: Source position 2 (4.5, 3.5, 1.6) puts the listener on the source or one of its reflections\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmoothOptions options;
        options.crossfade_seconds = c.crossfade;
        try {
            render_smooth(c.input, c.rate, c.scene, options);
            ADD_FAILURE() << "no error";
        } catch (const RunError& error) {
            EXPECT_EQ(error.message, c.message);
        }
    }
}

}  // namespace

}  // namespace tavrenox
