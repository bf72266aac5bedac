// The library's interface: renders in memory against the program's output, steps that stop early
// against one uninterrupted render, scene text, tables and the source's switches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "streaming/render_stream.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

// One row of the table two tests walk through: a scene in the text form parse_scene reads, with
// the rate and length of the signal rendered through it. The name goes into the trace, so a failed
// comparison tells which scene it came from.
struct SceneCase {
    const char* name;
    const char* text;
    std::uint32_t rate;
    // Length of the full signal; the in-memory test also renders 0 and 1 samples of the same
    // scene.
    std::size_t samples;
};

// Scenes that reach the engines' different paths: FFT and direct stretches, switches in every
// pass, sums that land on integers (the proof cannot settle them), saturation, reflectivity 0 and
// negative, points outside the room, ending and repeating paths, the default point.
const SceneCase scene_cases[] = {
    {"four points repeating", "1\n1\n5 4 3\n0.8\n7\n4 3 2\n1 1 1 0.01\n4 1 1 0.02\n2 3 1 0.005\n3 3 2.5 0.01\n", 8000, 2500},
    {"default point every pass", "2\n1\n6 5 3\n0.7\n5\n1 1 1\n", 8000, 700},
    {"anechoic, gain 1 at one metre", "1\n0\n8 6 3\n0\n9\n5 3 1.5\n4 3 1.5 1\n", 4000, 3000},
    {"saturating", "3000\n0\n4 4 3\n0.9\n5\n1 1 1\n3 3 2 1\n", 8000, 1500},
    {"negative reflectivity, ending path", "1.5\n0\n7 5 3\n-0.6\n5\n2 2 1\n5 4 2 0.05\n1 4 1 0.05\n", 11025, 2000},
    {"points outside the room", "1\n1\n4 3 3\n0.5\n3\n2 2 1\n-2 1 1 0.03\n6 5 4 0.02\n", 8000, 1200},
    {"many points, a switch every sample", "1\n1\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 0\n2 1 1 0\n3 1 1 0\n1 2 1 0\n", 8000, 600},
};

// The standard fixes the sequence mt19937 gives for a seed, and the values are taken by remainder
// rather than through a distribution, whose results may differ between libraries. The same count
// and seed therefore give the same signal everywhere.
std::vector<std::int16_t> test_signal(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::int16_t> samples(count);
    for (std::size_t n = 0; n < count; ++n) {
        // Small integers in stretches (exact sums), noise in others.
        const bool small = (n / 200) % 2 == 0;
        // Samples 0 to 199 lie in -3..3, samples 200 to 399 in -10000..10000, and so on by turns;
        // sample 450 is small again, as 450 / 200 is 2. The remainder is made an int before the
        // subtraction because random() is unsigned and would wrap below zero.
        samples[n] = small ? static_cast<std::int16_t>(static_cast<int>(random() % 7) - 3)
                           : static_cast<std::int16_t>(static_cast<int>(random() % 20001) - 10000);
    }
    return samples;
}

// What one stepped render leaves to compare: samples, console text and saturation count must not
// depend on how the render was cut into steps. stopped_early tells whether at least one step
// returned fewer samples than it was offered.
struct SteppedRender {
    std::vector<std::int16_t> output;
    std::string console;
    std::uint64_t saturated = 0;
    bool stopped_early = false;
};

// Renders through a stream offered `offer` samples per step; the console text of each step is
// checked to hold its cuts in order.
SteppedRender render_in_steps(const SceneParameters& scene, double rate, const std::vector<std::int16_t>& input,
                              const EngineChoice& choice, std::chrono::nanoseconds budget, std::size_t offer) {
    // The stream keeps pointers to these buffers and to the scene, so both must outlive it.
    RunBuffers buffers = allocate_buffers(rate, scene);
    const PathPoint& first = scene.path.front();
    // The tables of the first path point are filled before the stream begins.
    compute_image_tables(buffers.tables, scene.room, Point3{first.x, first.y, first.z}, scene.listener,
                         scene.reflectivity, rate, scene.images_per_dimension);
    RenderStream stream;
    stream.scene = &scene;
    stream.sample_rate = rate;
    stream.buffers = &buffers;
    // Two bytes for each 16-bit sample of the whole input. It does not depend on the size of the
    // offers, so progress lines of differently stepped renders can be compared as text.
    stream.progress_denominator = static_cast<std::int64_t>(2 * input.size());
    stream.choice = choice;
    stream.block_samples = 64;
    // Zero stands for no time limit: the test below expects a render with it never to stop early.
    stream.step_budget = budget;
    SteppedRender result;
    result.output.resize(input.size());
    ConsoleText text;
    begin_render_stream(stream, &text);
    std::size_t done = 0;
    while (done < input.size()) {
        const std::size_t offered = std::min(offer, input.size() - done);
        // A step may take fewer samples than offered, so input and output both move on by what was
        // rendered and the rest is offered again. With 2500 samples offered 1000 at a time, a step
        // that renders 300 is followed by an offer of samples 300 to 1299; the last offers shrink
        // to what remains.
        const std::size_t rendered = render_stream_samples(stream, input.data() + done, offered, result.output.data() + done, &text);
        EXPECT_GE(rendered, 1u);
        if (rendered < offered) result.stopped_early = true;
        done += rendered;
    }
    result.console = text.text;
    result.saturated = stream.saturated_samples;
    return result;
}

// Renders each scene three ways: per sample in one go as the reference, by the fast engine with
// the shortest budget, and by the fast engine in one go. Comparing both fast renders with the
// reference separates a fault in resuming from one in the engine itself.
TEST(Library, StepsThatStopEarlyGiveTheSamplesAndLinesOfTheReference) {
    bool any_stopped = false;
    for (const SceneCase& row : scene_cases) {
        SCOPED_TRACE(row.name);
        const SceneParameters scene = parse_scene(row.text);
        const std::vector<std::int16_t> input = test_signal(row.samples, 3);
        const SteppedRender reference = render_in_steps(scene, row.rate, input, EngineChoice{ConvolutionEngine::per_sample, 1},
                                                        std::chrono::nanoseconds{0}, input.size());
        // A budget of one nanosecond: every step stops at its first place to stop.
        const SteppedRender stepped =
            render_in_steps(scene, row.rate, input, EngineChoice{ConvolutionEngine::fast, 3}, std::chrono::nanoseconds{1}, 1000);
        const SteppedRender whole =
            render_in_steps(scene, row.rate, input, EngineChoice{ConvolutionEngine::fast, 2}, std::chrono::nanoseconds{0}, input.size());
        // Gathered over all scenes, since a single scene need not stop early. Without the check
        // after the loop, the test would pass even if no step ever stopped, and would show nothing
        // about resuming.
        any_stopped = any_stopped || stepped.stopped_early;
        EXPECT_EQ(stepped.output, reference.output);
        EXPECT_EQ(stepped.console, reference.console);
        EXPECT_EQ(stepped.saturated, reference.saturated);
        EXPECT_EQ(whole.output, reference.output);
        EXPECT_EQ(whole.console, reference.console);
        EXPECT_FALSE(whole.stopped_early);
    }
    EXPECT_TRUE(any_stopped);
}

// Takes each scene and length along three routes: the program on files, render_samples in memory
// and render_file. The program's output is the measure for the other two.
TEST(Library, RenderInMemoryGivesTheProgramsSamples) {
    for (const SceneCase& row : scene_cases) {
        SCOPED_TRACE(row.name);
        // With length 0 the vectors are empty and data() may be null, so the empty render is tried
        // as well as the single sample.
        for (const std::size_t length : {std::size_t{0}, std::size_t{1}, row.samples}) {
            const std::vector<std::int16_t> input = test_signal(length, 5);
            ScratchDir dir;
            write_file(dir.file("in.wav"), wave_file(input, row.rate));
            write_text(dir.file("scene.txt"), row.text);
            const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
            // Fatal on failure, because the output file read below may not exist if the program
            // failed.
            ASSERT_EQ(run.exit_code, 0) << run.console;

            std::vector<std::int16_t> output(length);
            const RenderSummary summary =
                render_samples(input.data(), input.size(), row.rate, parse_scene(row.text), output.data());
            EXPECT_EQ(output, samples_of(read_file(dir.file("out.wav"))));
            // The program's diagnostics must be exactly this line, or nothing when no sample
            // saturated, so an unexpected message fails the test too.
            const std::string warning = summary.saturated_samples > 0 ? saturation_warning(summary.saturated_samples) + "\n" : "";
            EXPECT_EQ(warning, run.diagnostics);

            // The same file through the library's run on files, without console lines.
            const RenderSummary from_file =
                render_file(dir.file("in.wav"), dir.file("again.wav"), dir.file("scene.txt"), EngineChoice{});
            // Compares whole files, header included, where the in-memory render could only be
            // compared by its samples.
            EXPECT_EQ(read_file(dir.file("again.wav")), read_file(dir.file("out.wav")));
            EXPECT_EQ(from_file.saturated_samples, summary.saturated_samples);
        }
    }
}

TEST(Library, ErrorsCarryTheProgramsLines) {
    // Returns a text no error has when the call succeeds, so a missing exception fails the
    // comparison. Only RunError is caught; another exception type leaves the test and fails it.
    const auto message_of = [](const auto& call) {
        try {
            call();
        } catch (const RunError& error) {
            return error.message;
        }
        return std::string("no error");
    };
    const SceneParameters scene = parse_scene("1\n0\n5 4 3\n0.8\n3\n4 3 2\n");
    std::int16_t sample = 0;
    EXPECT_EQ(message_of([] { parse_scene("1\n0\n5 4\n"); }), "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions\n");
    EXPECT_EQ(message_of([] { parse_scene(""); }), "Error: EOF reached before all parameters input\n");
    EXPECT_EQ(message_of([] { read_scene_file("/nonexistent/scene.txt"); }), "Unable to open /nonexistent/scene.txt for input\n");
    // A directory is a case of its own: on Linux it can be opened for reading and fails only when
    // read, yet the message must be that of a file that cannot be opened.
    EXPECT_EQ(message_of([] { read_scene_file("/"); }), "Unable to open / for input\n");
    SceneValues even;
    even.room = Point3{5, 4, 3};
    even.images_per_dimension = 4;
    EXPECT_EQ(message_of([&] { make_scene(even); }),
              "Error: The number of reflected rooms per dimension must be odd (for symmetry)\n");
    SceneValues not_a_number = even;
    // Made odd first, so that the count is no longer refused and the gain is reached. The message
    // names the line of the scene text although these values never were text.
    not_a_number.images_per_dimension = 3;
    not_a_number.gain = std::nan("");
    EXPECT_EQ(message_of([&] { make_scene(not_a_number); }), "Error: Line 1 requires 1 parameter the gain for the input file\n");
    for (const double rate : {0.0, -8000.0, std::nan(""), HUGE_VAL})
        EXPECT_NE(message_of([&] { render_samples(&sample, 1, rate, scene, &sample); }).find("sample rate"), std::string::npos);
    // A scene without positions has one default point, so index 1 is already past the end.
    EXPECT_NE(message_of([&] { image_tables_of(scene, 8000, 1); }), "no error");
}

// Values written as text must come back bit for bit, so doubles are compared with EXPECT_EQ and no
// tolerance.
TEST(Library, SceneTextReadsBackToTheIdenticalScene) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 50; ++round) {
        // A number from 0 to 1 times a power of ten from -4 to 4, so the text has to carry both
        // very small and fairly large values at full precision.
        const auto any = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(random) * std::pow(10.0, static_cast<int>(random() % 9) - 4); };
        SceneValues values;
        values.gain = -any();
        values.path_flag = static_cast<int>(random() % 5) - 2;
        // Each side is at least 10 and the listener's coordinates stay within 0 to 10, which keeps
        // the listener in the room.
        values.room = Point3{10 + any(), 10 + any(), 10 + any()};
        values.reflectivity = any() - 0.5;
        // Gives 1, 3, 5 or 7, since make_scene refuses even counts.
        values.images_per_dimension = 2 * static_cast<int>(random() % 4) + 1;
        const auto inside = [&] { return std::uniform_real_distribution<double>(0.0, 10.0)(random); };
        values.listener = Point3{inside(), inside(), inside()};
        // Rounds have 0 to 3 positions by turns; with none, the scene gets its single default
        // point, hence the 1 expected below.
        for (int p = 0; p < round % 4; ++p) values.positions.push_back(PathPoint{any(), any(), any(), any(), std::nullopt});
        const SceneParameters scene = make_scene(values);
        const SceneParameters again = parse_scene(scene_to_text(scene));
        EXPECT_EQ(scene_to_text(again), scene_to_text(scene));
        // Two equal texts would not show a digit lost in writing, as both would lack it. These
        // lines therefore compare with the values put in.
        EXPECT_EQ(again.gain, values.gain);
        EXPECT_EQ(again.room.y, values.room.y);
        EXPECT_EQ(again.path.size(), values.positions.empty() ? 1u : values.positions.size());
        for (std::size_t p = 0; p < again.path.size(); ++p) {
            EXPECT_EQ(again.path[p].t, scene.path[p].t);
            EXPECT_EQ(again.path[p].successor, scene.path[p].successor);
        }
    }
}

TEST(Library, TablesAndSwitchesAreThoseOfTheRender) {
    const SceneParameters scene = parse_scene("1\n1\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 0.1\n4 1 1 0\n2 2 2 0.0005\n");
    const ImageTables tables = image_tables_of(scene, 8000, 0);
    // Three images per dimension give 3 * 3 * 3 entries.
    ASSERT_EQ(tables.delay.size(), 27u);
    EXPECT_EQ(tables.delay[13], 89);  // the direct path at sqrt(14) m
    // Entry 22 is 2 * 9 + 1 * 3 + 1: the next image along x, none along y or z. The source at x =
    // 1 is mirrored in the wall at 5 to x = 9, so the distance is sqrt(25 + 4 + 1) m.
    EXPECT_EQ(tables.delay[22], 131);
    // The last entry is mirrored in all three far walls, to (9, 7, 5). That is 5, 4 and 3 m from
    // the listener, so the squared distance is 50, and three reflections give the factor 0.8
    // cubed.
    EXPECT_DOUBLE_EQ(tables.gain[26], 0.8 * 0.8 * 0.8 / 50.0);

    // Each switch against the update line of a per-sample render stepped one sample at a time.
    RunBuffers buffers = allocate_buffers(44100, scene);
    RenderStream stream;
    stream.scene = &scene;
    stream.sample_rate = 44100;
    stream.buffers = &buffers;
    stream.choice = EngineChoice{ConvolutionEngine::per_sample, 1};
    const std::size_t count = 20000;
    std::vector<SourceSwitch> seen;
    ConsoleText text;
    begin_render_stream(stream, &text);
    std::int16_t in = 0;
    std::int16_t out = 0;
    for (std::size_t pass = 0; pass < count; ++pass) {
        // Looked for before sample `pass` is rendered: the text was left by the beginning of the
        // stream or by the previous step, so the switch it tells of holds from `pass` on. Clearing
        // it afterwards keeps a line from being counted twice.
        if (text.text.find("Updating") != std::string::npos) seen.push_back(SourceSwitch{pass, stream.current_point});
        text.text.clear();
        render_stream_samples(stream, &in, 1, &out, &text);
    }
    const std::vector<SourceSwitch> listed = switch_samples(scene, 44100, count);
    ASSERT_EQ(listed.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(listed[i].sample, seen[i].sample) << "switch " << i;
        EXPECT_EQ(listed[i].point, seen[i].point) << "switch " << i;
    }
    // The double nearest 0.1 lies slightly above 0.1, so sample 4410 still falls short of it and
    // the switch comes one sample later.
    EXPECT_EQ(listed.front().sample, 4411u);  // 0.1 s: the extended quotient 4410/44100 is below 0.1
    // The last argument caps the list: 20000 samples are about 0.45 s and one round of the path
    // about 0.1 s, so there are more than three switches to cut.
    EXPECT_EQ(switch_samples(scene, 44100, count, 3).size(), 3u);
}

// Eight threads make six renders each and compare them with one made beforehand on its own.
TEST(Library, RendersInSeveralThreadsAtOnceGiveTheSameSamples) {
    // Long stretches of fixed tables, so that every render plans its transforms.
    const SceneParameters scene = parse_scene("2\n1\n8 6 3\n0.85\n9\n6 4 1.7\n1 1 1.5 0.6\n4 5 1.5 0.6\n");
    const std::vector<std::int16_t> input = test_signal(24000, 9);
    std::vector<std::int16_t> reference(input.size());
    render_samples(input.data(), input.size(), 8000, scene, reference.data(), EngineChoice{ConvolutionEngine::fast, 1});
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                std::vector<std::int16_t> output(input.size());
                render_samples(input.data(), input.size(), 8000, scene, output.data(), EngineChoice{ConvolutionEngine::fast, 2});
                // Each thread adds only to its own element, so no lock is needed, and the checks
                // are left to the main thread after the joins. The index is captured by value
                // because the loop goes on changing it.
                mismatches[t] += output != reference;
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (const int count : mismatches) EXPECT_EQ(count, 0);
}

TEST(Library, AStopRequestStopsARenderBetweenStepsAndOtherwiseChangesNothing) {
    const SceneParameters scene = parse_scene("1\n1\n8 6 3\n0.85\n9\n6 4 1.7\n1 1 1.5 0.01\n4 5 1.5 0.02\n");
    const std::vector<std::int16_t> input = test_signal(6000, 3);
    for (const ConvolutionEngine engine : {ConvolutionEngine::fast, ConvolutionEngine::per_sample}) {
        std::vector<std::int16_t> reference(input.size());
        render_samples(input.data(), input.size(), 8000, scene, reference.data(), EngineChoice{engine, 1});
        std::atomic<bool> stop{false};
        EngineChoice choice{engine, 1};
        // The choice holds only a pointer, so the flag can be set later without touching the
        // choice and must outlive the renders.
        choice.stop_request = &stop;
        std::vector<std::int16_t> output(input.size());
        render_samples(input.data(), input.size(), 8000, scene, output.data(), choice);
        EXPECT_EQ(output, reference);

        // Set before the render starts, so the stop does not depend on timing.
        stop = true;
        EXPECT_THROW(render_samples(input.data(), input.size(), 8000, scene, output.data(), choice), RenderStopped);
        ScratchDir dir;
        write_file(dir.file("in.wav"), wave_file(input, 8000));
        write_text(dir.file("scene.txt"), scene_to_text(scene));
        EXPECT_THROW(render_file(dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt"), choice), RenderStopped);
        // Left as a run killed before its first samples leaves it.
        EXPECT_EQ(read_file(dir.file("out.wav")), Bytes(44, 0));
    }
}

}  // namespace

}  // namespace tavrenox
