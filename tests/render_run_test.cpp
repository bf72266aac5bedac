// Whole runs of the renderer: samples in and out, the final header, the console transcript of the
// progress and update lines, the moving source, and the guarded cases (saturation, an anechoic
// room, a source on the listener, positions beyond the walls, large image counts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "render_model.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

struct Rendered {
    RunResult run;
    Bytes output;
};

Rendered render(const Bytes& input, const std::string& parameters) {
    ScratchDir dir;
    write_file(dir.file("in.wav"), input);
    write_text(dir.file("scene.txt"), parameters);
    Rendered rendered;
    rendered.run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    rendered.output = read_file(dir.file("out.wav"));
    return rendered;
}

Rendered render(const Bytes& input, const TestScene& scene) { return render(input, parameter_text(scene)); }

// A header declaring `data_size`, followed by `body` as it stands.
Bytes wave_with_body(std::int32_t data_size, const Bytes& body, std::uint32_t sample_rate = 8000) {
    HeaderFields fields;
    fields.sample_rate = sample_rate;
    fields.byte_rate = 2 * sample_rate;
    fields.data_size = data_size;
    Bytes bytes = header_bytes(fields);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The first `length` bytes of a header declaring 5000 data bytes.
Bytes header_cut_at(std::size_t length) {
    Bytes bytes = wave_with_body(5000, {});
    bytes.resize(length);
    return bytes;
}

Bytes sample_bytes(const std::vector<std::int16_t>& samples) {
    Bytes bytes = wave_file(samples);
    bytes.erase(bytes.begin(), bytes.begin() + 44);
    return bytes;
}

std::vector<std::int16_t> ramp(std::size_t count) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < count; ++i) samples.push_back(static_cast<std::int16_t>((i * 7919) % 20001) - 10000);
    return samples;
}

Bytes empty_output_header(std::uint32_t sample_rate = 8000) {
    HeaderFields fields;
    fields.sample_rate = sample_rate;
    fields.byte_rate = 2 * sample_rate;
    return header_bytes(fields);
}

// The source one millimetre from the listener in a room of zero size: every delay is 0, so the ring
// has one entry and every pass prints a progress line. The gain of 1e-6 offsets the 1/d² of 1e6.
TestScene one_entry_ring_scene() {
    TestScene scene;
    scene.gain = 1e-6;
    scene.room = {0, 0, 0};
    scene.listener = {0, 0, 0};
    scene.stops = {{0.001, 0, 0, 0.0}};
    return scene;
}

TEST(RenderRun, EverySampleInGivesOneSampleOutAndTheFinalHeaderDescribesThem) {
    for (std::size_t count : {1u, 2u, 7u, 1000u}) {
        SCOPED_TRACE(count);
        Bytes input = wave_file(ramp(count), 11025);
        input[28] = 0x39;  // the input's byte rate is not copied
        TestScene scene;
        scene.stops = {{1, 1, 1, 0.0}};
        const Rendered rendered = render(input, scene);
        ASSERT_EQ(rendered.run.exit_code, 0) << rendered.run.console;
        ASSERT_EQ(rendered.output.size(), 44 + 2 * count);
        HeaderFields expected;
        expected.riff_size = static_cast<std::uint32_t>(36 + 2 * count);
        expected.sample_rate = 11025;
        expected.byte_rate = 22050;
        expected.data_size = static_cast<std::int32_t>(2 * count);
        EXPECT_EQ(Bytes(rendered.output.begin(), rendered.output.begin() + 44), header_bytes(expected));
    }
}

TEST(RenderRun, BytesThatAreNotWholeSamplesOfTheDataChunkAreNotRendered) {
    const std::vector<std::int16_t> samples = ramp(300);
    TestScene scene;
    scene.images_per_dimension = 3;
    scene.stops = {{1, 1, 1, 0.0}};
    const Rendered plain = render(wave_file(samples), scene);
    ASSERT_EQ(plain.run.exit_code, 0);
    const Bytes body = sample_bytes(samples);
    Bytes odd_byte = body;
    odd_byte.push_back(0x7f);
    Bytes trailing_chunk = body;
    for (unsigned char byte : Bytes{'L', 'I', 'S', 'T', 4, 0, 0, 0, 0xff, 0x7f, 0x01, 0x80}) trailing_chunk.push_back(byte);

    struct Row {
        const char* name;
        Bytes input;
    };
    const Row rows[] = {
        {"odd byte counted in the data size", wave_with_body(601, odd_byte)},
        {"odd byte after a data size of 0", wave_with_body(0, odd_byte)},
        {"trailing chunk after the data chunk", wave_with_body(600, trailing_chunk)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Rendered rendered = render(row.input, scene);
        ASSERT_EQ(rendered.run.exit_code, 0) << rendered.run.console;
        EXPECT_EQ(rendered.output, plain.output);
    }
    // The trailing chunk changes nothing at all, not even the progress lines.
    EXPECT_EQ(render(rows[2].input, scene).run.console, plain.run.console);
}

struct TranscriptCase {
    const char* name;
    TestScene scene;
    Bytes input;
    std::string progress;  // the lines between the phase lines and "done"
};

const std::string update = "Updating impulse response\n";

std::vector<TranscriptCase> transcript_cases() {
    TestScene short_ring;  // 5 x 4 x 3 room, one image, 8000/s: a ring of 170
    short_ring.stops = {{1, 1, 1, 0.0}};
    TestScene long_ring = short_ring;  // five images: a ring of 509
    long_ring.images_per_dimension = 5;

    TestScene ending_path = short_ring;
    ending_path.stops = {{1, 1, 1, 0.0}, {2, 1, 1, -1.0}, {3, 1, 1, 0.0}};
    TestScene first_dwell_zero = short_ring;
    first_dwell_zero.path_flag = 1;
    first_dwell_zero.stops = {{1, 1, 1, 0.0}, {2, 1, 1, 10.0}};
    TestScene repeating_default = short_ring;
    repeating_default.path_flag = 1;
    repeating_default.stops.clear();
    TestScene single_repeating = short_ring;
    single_repeating.path_flag = 1;
    single_repeating.stops = {{1, 1, 1, 2.5 / 8000}};  // passes 3 and 6 switch

    const Bytes five = wave_file(ramp(5));
    return {
        {"ring below 500: a line at every wrap only", short_ring, wave_file(ramp(400)),
         "5 percent done\n48 percent done\n90 percent done\n"},
        {"ring of 509: every 500 positions and at every wrap", long_ring, wave_file(ramp(1100)),
         "2 percent done\n47 percent done\n48 percent done\n93 percent done\n94 percent done\n"},
        {"ring of one entry: a line in every pass, the final one included", one_entry_ring_scene(),
         wave_file(ramp(3)), "733 percent done\n766 percent done\n800 percent done\n833 percent done\n"},
        {"one point of an ending path never switches", short_ring, five, "440 percent done\n"},
        {"ending path: zero and negative dwell times switch at once, the last point stays", ending_path, five,
         "440 percent done\n" + update + update},
        {"dwell time 0 on the first point switches before the first sample", first_dwell_zero, five,
         "440 percent done\n" + update},
        {"a single repeating point switches after each dwell time", single_repeating, wave_file(ramp(7)),
         "314 percent done\n" + update + update},
        {"repeating default point switches in every pass", repeating_default, wave_file(ramp(3)),
         "733 percent done\n" + update + update + update + update},
        {"header only with data size above 4400: one pass", short_ring, wave_with_body(5000, {}), "0 percent done\n"},
        {"file ending inside the data size: no pass", short_ring, header_cut_at(42), ""},
        {"data size 0: the bytes after the header divide", short_ring, wave_with_body(0, sample_bytes(ramp(5))),
         "440 percent done\n"},
        {"negative data size: the bytes after the header divide", short_ring,
         wave_with_body(-2, sample_bytes(ramp(5))), "440 percent done\n"},
        {"data size 0 with an odd byte: every byte after the header divides", short_ring,
         wave_with_body(0, Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 9}), "400 percent done\n"},
        {"data size 0 and nothing after the header: 0", short_ring, wave_with_body(0, {}), "0 percent done\n"},
        {"data size beyond the file: it divides, the file's end stops", short_ring,
         wave_with_body(1000000, sample_bytes(ramp(5))), "0 percent done\n"},
    };
}

TEST(RenderRun, ConsoleTranscriptOfProgressAndUpdates) {
    for (const TranscriptCase& row : transcript_cases()) {
        SCOPED_TRACE(row.name);
        const Rendered rendered = render(row.input, row.scene);
        EXPECT_EQ(rendered.run.exit_code, 0);
        EXPECT_EQ(rendered.run.console, phase_lines + row.progress + "done\n");
        EXPECT_EQ(rendered.run.diagnostics, "");
    }
}

TEST(RenderRun, InputEndingAfterItsHeaderGivesAnEmptyDataChunk) {
    TestScene scene;
    scene.stops = {{1, 1, 1, 0.0}};
    for (const Bytes& input : {header_cut_at(44), header_cut_at(41)}) {
        SCOPED_TRACE(input.size());
        const Rendered rendered = render(input, scene);
        EXPECT_EQ(rendered.run.exit_code, 0);
        EXPECT_EQ(rendered.output, empty_output_header());
    }
}

struct SwitchCase {
    const char* name;
    std::uint32_t sample_rate;
    double dwell;
    std::size_t switch_pass;  // the pass that moves the source, counted from 0
};

// With a one-entry ring every pass prints a progress line, so the update line shows the pass of the
// switch; the output shows it too, since the second point is twice as far and a quarter as loud.
TEST(RenderRun, TheSourceMovesAtTheFirstPassWhoseElapsedTimeReachesTheDwellTime) {
    const SwitchCase cases[] = {
        {"0.1 s at 44.1 kHz: 4410 / 44100 lies below the double 0.1", 44100, 0.1, 4411},
        {"0.1 s at 8 kHz", 8000, 0.1, 801},
        {"1.0 s at 44.1 kHz: exactly 44100", 44100, 1.0, 44100},
        {"0 s: before the first sample", 8000, 0.0, 0},
        {"negative: before the first sample", 8000, -1.0, 0},
    };
    for (const SwitchCase& row : cases) {
        SCOPED_TRACE(row.name);
        TestScene scene = one_entry_ring_scene();
        scene.stops = {{0.001, 0, 0, row.dwell}, {0.002, 0, 0, 5.0}};
        const std::size_t count = row.switch_pass + 3;
        const Rendered rendered = render(wave_file(std::vector<std::int16_t>(count, 4000), row.sample_rate), scene);
        ASSERT_EQ(rendered.run.exit_code, 0);

        const std::string& console = rendered.run.console;
        const std::size_t update_at = console.find(update);
        ASSERT_NE(update_at, std::string::npos);
        EXPECT_EQ(console.find(update, update_at + 1), std::string::npos);
        const auto progress_lines = [&](std::size_t from, std::size_t to) {
            std::size_t lines = 0;
            for (std::size_t at = console.find("percent done", from); at < to; at = console.find("percent done", at + 1))
                ++lines;
            return lines;
        };
        EXPECT_EQ(progress_lines(0, update_at), row.switch_pass + 1);
        EXPECT_EQ(progress_lines(update_at, console.size()), count - row.switch_pass);

        const std::vector<std::int16_t> output = samples_of(rendered.output);
        ASSERT_EQ(output.size(), count);
        for (std::size_t t = 0; t < count; ++t) {
            const bool moved = t >= row.switch_pass;
            ASSERT_NEAR(output[t], moved ? 1000 : 4000, 1) << t;
            ASSERT_EQ(output[t], moved ? output.back() : output.front()) << t;
        }
    }
}

// An impulse heard first from 0.5 m, then, after the source has jumped to 5 m, again from there:
// the history is kept across the switch and reaches the listener through the new delay.
TEST(RenderRun, TheHistoryIsKeptWhenTheSourceMoves) {
    TestScene scene;
    scene.room = {20, 20, 20};
    scene.listener = {1, 1, 1};
    scene.stops = {{1.5, 1, 1, 20.5 / 8000}, {6, 1, 1, 1.0}};
    std::vector<std::int16_t> input(150, 0);
    input[0] = 5000;
    const Rendered rendered = render(wave_file(input), scene);
    ASSERT_EQ(rendered.run.exit_code, 0);
    std::vector<std::int16_t> expected(150, 0);
    expected[11] = 20000;   // delay 0.5 · 8000 / 334 = 11.98, gain 1 / 0.25
    expected[119] = 200;    // delay 5 · 8000 / 334 = 119.76, gain 1 / 25
    EXPECT_EQ(samples_of(rendered.output), expected);
}

struct SaturationCase {
    const char* name;
    double gain;
    double reflectivity;
    int images_per_dimension;
    std::vector<std::int16_t> input;
    std::vector<std::int16_t> output;
    std::uint64_t saturated;
};

// The source 1 m from the listener at 100 samples per second: the direct path has delay 0 and gain
// 1, so each output sample is the scaled input sample itself.
TEST(RenderRun, SumsBeyond16BitsSaturateAndAreCountedOnTheErrorStream) {
    const SaturationCase cases[] = {
        {"40000.7 gives 32767", 2.000035, 0.8, 1, {20000}, {32767}, 1},
        {"-40000 gives -32768", -2.0, 0.8, 1, {20000}, {-32768}, 1},
        {"-0.9 gives 0", -0.0009, 0.8, 1, {1000}, {0}, 0},
        {"both ends in one run", 2.0, 0.8, 1, {100, 16383, 16384, -16384, -16385, 20000, -3},
         {200, 32766, 32767, -32768, -32768, 32767, -6}, 3},
        {"a gain overflowing the float ring entry", 1e300, 0.8, 1, {1, -1, 0, 2}, {32767, -32768, 0, 32767}, 3},
        {"an overflowing entry through a silent image gives NaN, written as 0", 1e300, 0.0, 3, {1}, {0}, 1},
    };
    for (const SaturationCase& row : cases) {
        SCOPED_TRACE(row.name);
        TestScene scene;
        scene.gain = row.gain;
        scene.reflectivity = row.reflectivity;
        scene.images_per_dimension = row.images_per_dimension;
        scene.listener = {1, 1, 1};
        scene.stops = {{2, 1, 1, 0.0}};
        const Rendered rendered = render(wave_file(row.input, 100), scene);
        EXPECT_EQ(rendered.run.exit_code, 0);
        EXPECT_EQ(samples_of(rendered.output), row.output);
        EXPECT_EQ(rendered.run.diagnostics, row.saturated > 0 ? saturation_notice(row.saturated) : "");
        EXPECT_EQ(rendered.run.console, model_run(scene, 100, row.input, 2 * row.input.size()).console);
    }
}

TEST(RenderRun, ReflectivityZeroRendersTheDirectPathAlone) {
    std::vector<std::int16_t> input(200, 0);
    input[0] = 10000;
    input[50] = -7000;
    TestScene anechoic;
    anechoic.reflectivity = 0.0;
    anechoic.images_per_dimension = 5;
    anechoic.stops = {{1, 1, 1, 0.0}};
    TestScene direct_only = anechoic;
    direct_only.reflectivity = 0.8;
    direct_only.images_per_dimension = 1;
    const Rendered rendered = render(wave_file(input), anechoic);
    ASSERT_EQ(rendered.run.exit_code, 0);
    EXPECT_EQ(rendered.run.diagnostics, "");
    EXPECT_EQ(samples_of(rendered.output), samples_of(render(wave_file(input), direct_only).output));
    EXPECT_EQ(samples_of(rendered.output)[89], 714);  // 10000 / 14 at delay 89
}

struct CoincidenceCase {
    const char* name;
    TestScene scene;
    const char* message;
};

TEST(RenderRun, ASourcePointOnTheListenerOrOneOfItsImagesIsRejectedBeforeStreaming) {
    TestScene centre;
    centre.listener = {2.5, 2, 1.5};
    TestScene second_point;
    second_point.stops = {{1, 1, 1, 0.1}, {4, 3, 2, 0.1}, {2, 2, 2, 0.1}};
    TestScene mirrored;  // listener beyond the wall at x = 0, where the source's mirror image stands
    mirrored.images_per_dimension = 3;
    mirrored.listener = {-1, 1, 1};
    mirrored.stops = {{1, 1, 1, 0.0}};
    TestScene first_and_third;  // two points at fault: the first in path order is named
    first_and_third.stops = {{4, 3, 2, 0.1}, {1, 1, 1, 0.1}, {4, 3, 2, 0.1}};
    TestScene second_and_third;
    second_and_third.stops = {{1, 1, 1, 0.1}, {4, 3, 2, 0.1}, {4, 3, 2, 0.2}};
    const CoincidenceCase cases[] = {
        {"first and third of three points", first_and_third,
         "Error: Source position 1 (4, 3, 2) puts the listener on the source or one of its reflections\n"},
        {"second and third of three points", second_and_third,
         "Error: Source position 2 (4, 3, 2) puts the listener on the source or one of its reflections\n"},
        {"six-line file with the listener at the room centre", centre,
         "Error: Source position 1 (2.5, 2, 1.5) puts the listener on the source or one of its reflections\n"},
        {"second of three points", second_point,
         "Error: Source position 2 (4, 3, 2) puts the listener on the source or one of its reflections\n"},
        {"an image on the listener", mirrored,
         "Error: Source position 1 (1, 1, 1) puts the listener on the source or one of its reflections\n"},
    };
    for (const CoincidenceCase& row : cases) {
        SCOPED_TRACE(row.name);
        const Rendered rendered = render(wave_file(ramp(50)), row.scene);
        EXPECT_EQ(rendered.run.exit_code, 255);
        EXPECT_EQ(rendered.run.console,
                  "Please wait...\nInputing parameters\nAllocating memory\n" + std::string(row.message));
        EXPECT_EQ(rendered.output, Bytes(44, 0));
    }
    // Without the mirrored rooms the same listener hears the source from 2 m.
    mirrored.images_per_dimension = 1;
    EXPECT_EQ(render(wave_file(ramp(50)), mirrored).run.exit_code, 0);
}

struct ModelCase {
    const char* name;
    TestScene scene;
    std::uint32_t sample_rate;
    std::vector<std::int16_t> input;
};

// Scenes that leave the room-based bounds, rendered against the plain model.
TEST(RenderRun, ScenesBeyondTheDesignBoundsMatchThePlainModel) {
    TestScene outside;
    outside.images_per_dimension = 3;
    outside.path_flag = 1;
    outside.listener = {-0.5, 3, 2};
    outside.stops = {{-3, 1, 1, 0.01}, {12, 9, 2, 0.02}, {1, -6, 8, 0.005}};
    TestScene many_images;
    many_images.room = {2, 2, 2};
    many_images.listener = {0.5, 1.5, 1};
    many_images.images_per_dimension = 33;
    many_images.stops = {{1.5, 0.25, 0.75, 0.0}};
    const ModelCase cases[] = {
        {"listener and points beyond the walls", outside, 8000, ramp(900)},
        {"33 images per dimension", many_images, 8000, ramp(6)},
    };
    for (const ModelCase& row : cases) {
        SCOPED_TRACE(row.name);
        const Rendered rendered = render(wave_file(row.input, row.sample_rate), row.scene);
        const ModelRun expected = model_run(row.scene, row.sample_rate, row.input, 2 * row.input.size());
        EXPECT_EQ(rendered.run.exit_code, 0);
        EXPECT_EQ(rendered.run.console, expected.console);
        EXPECT_EQ(samples_of(rendered.output), expected.output);
        EXPECT_EQ(rendered.run.diagnostics, expected.diagnostics);
    }
}

}  // namespace

namespace {

// 22 MB of silence after the header (a sparse file): offset × 100 passes 2³¹ near the end.
TEST(RenderRun, ProgressOfInputsBeyond21MegabytesIsNotOverflowed) {
    constexpr std::int32_t data_size = 22000000;
    ScratchDir dir;
    write_file(dir.file("in.wav"), wave_with_body(data_size, {}));
    std::filesystem::resize_file(dir.file("in.wav"), 44 + static_cast<std::uintmax_t>(data_size));
    TestScene scene;  // a ring of 1694 entries: lines at 0, 500, 1000, 1500 and every wrap
    scene.room = {50, 40, 30};
    scene.listener = {4, 3, 2};
    scene.stops = {{1, 1, 1, 0.0}};
    write_text(dir.file("scene.txt"), parameter_text(scene));
    const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    ASSERT_EQ(run.exit_code, 0);

    const std::int64_t ring = model_ring_length(scene, 8000.0);
    ASSERT_EQ(ring, 1694);
    std::string expected = phase_lines;
    for (std::int64_t pass = 0; pass <= data_size / 2; ++pass)
        if (pass % ring % 500 == 0) expected += std::to_string((44 + 2 * pass) * 100 / data_size) + " percent done\n";
    expected += "done\n";
    EXPECT_EQ(run.console, expected);
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.wav")), 44 + static_cast<std::uintmax_t>(data_size));
}

}  // namespace

namespace {

// With the listener on the wall x = 0, the direct path and its mirror image behind that wall have
// the same delay and, at reflectivity −1, opposite gains; so do two further images. An input gain
// of 2⁴⁷ makes their terms about 2⁵⁹, where a double keeps nothing below 128, and in table order they
// arrive as −big, +small, +big, −small: only the extended accumulator brings the sum back to 0.
TEST(RenderRun, CancellingImagesLeaveOnlyTheExtendedSum) {
    TestScene scene;
    scene.gain = 0x1p47;
    scene.reflectivity = -1.0;
    scene.images_per_dimension = 3;
    scene.listener = {0, 2.875, 2.25};
    scene.stops = {{1, 1.375, 0.625, 0.0}};
    std::vector<std::int16_t> input(200, 0);
    input[38] = 32767;  // reaches sample 96 through the two images of delay 58
    input[10] = 1;      // reaches sample 96 through the two images of delay 86
    const Rendered rendered = render(wave_file(input), scene);
    ASSERT_EQ(rendered.run.exit_code, 0);
    const std::vector<std::int16_t> output = samples_of(rendered.output);
    const ModelRun expected = model_run(scene, 8000, input, 400);
    ASSERT_EQ(output.size(), 200u);
    EXPECT_EQ(output[96], 0);
    EXPECT_EQ(output, expected.output);
    EXPECT_EQ(rendered.run.diagnostics, expected.diagnostics);
}

}  // namespace

namespace {

// 3 × 0x1.555556aaaaaabp-2 is 1 + 2⁻²⁴ + 2⁻⁵⁴, just above the midpoint between two floats: rounded
// straight to a float it becomes 1 + 2⁻²³, while a detour through a double would land on the
// midpoint and then on 1. The direct gain of just below 20000 turns that last float bit into a whole
// output step.
TEST(RenderRun, EachRingEntryIsRoundedOnceFromExtendedToFloat) {
    TestScene scene;
    scene.gain = 0x1.555556aaaaaabp-2;
    scene.listener = {1, 1, 1};
    scene.stops = {{1.007071068, 1, 1, 0.0}};  // 7.071068 mm away: gain 19999.9989, delay 0 at 100/s
    const std::vector<std::int16_t> input{3, -3};
    const Rendered rendered = render(wave_file(input, 100), scene);
    ASSERT_EQ(rendered.run.exit_code, 0);
    EXPECT_EQ(samples_of(rendered.output), (std::vector<std::int16_t>{20000, -20000}));
    EXPECT_EQ(samples_of(rendered.output), model_run(scene, 100, input, 4).output);
}

}  // namespace

namespace {

struct TooLargeCase {
    const char* name;
    TestScene scene;
};

// Sizes that cannot be held are refused before anything is allocated for them.
TEST(RenderRun, RingsAndTablesBeyondWhatCanBeHeldAreAnAllocationError) {
    TestScene long_ring;  // a ring of about 3.7e10 entries
    long_ring.room = {10000, 10000, 10000};
    long_ring.images_per_dimension = 32767;
    long_ring.stops = {{1, 1, 1, 0.0}};
    TestScene huge_count;  // 2097153³ images do not fit 64 bits
    huge_count.room = {0.001, 0.001, 0.001};
    huge_count.listener = {0, 0, 0};
    huge_count.images_per_dimension = 2097153;
    huge_count.stops = {{0.0005, 0.0005, 0.0005, 0.0}};
    const TooLargeCase cases[] = {{"ring length beyond 32 bits", long_ring}, {"image count beyond 64 bits", huge_count}};
    for (const TooLargeCase& row : cases) {
        SCOPED_TRACE(row.name);
        const Rendered rendered = render(wave_file(ramp(10)), row.scene);
        EXPECT_EQ(rendered.run.exit_code, 255);
        EXPECT_EQ(rendered.run.console,
                  "Please wait...\nInputing parameters\nAllocating memory\nError: Unable to allocate memory\n");
        EXPECT_EQ(rendered.output, Bytes(44, 0));
    }
}

}  // namespace

}  // namespace tavrenox
