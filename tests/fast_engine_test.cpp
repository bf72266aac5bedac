// The fast engine against the per-sample engine: the same output bytes, console lines and exit
// code on random scenes, on crafted scenes where the proof cannot hold and the exact sum must be
// taken, and for any number of worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/render_stream.hpp"
#include "streaming/switch_schedule.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

struct Rendering {
    RunResult run;
    Bytes output;
    EngineReport report;
};

Rendering render(const ScratchDir& dir, const Bytes& input, const std::string& parameters, const EngineChoice& choice) {
    const std::string input_path = dir.file("in.wav");
    const std::string output_path = dir.file("out.wav");
    const std::string parameters_path = dir.file("scene.txt");
    write_file(input_path, input);
    write_text(parameters_path, parameters);
    Rendering rendering;
    rendering.run = run_program({input_path, output_path, parameters_path}, choice, &rendering.report);
    rendering.output = read_file(output_path);
    return rendering;
}

// Renders with the per-sample engine and with the fast engine on `thread_counts` threads each and
// expects every rendering to match the per-sample one in every byte and line. Returns the fast
// engine's tallies of the first thread count.
EngineReport expect_engines_agree(const std::string& name, const Bytes& input, const std::string& parameters,
                                  std::initializer_list<unsigned> thread_counts = {1, 3}) {
    ScratchDir dir;
    const Rendering reference = render(dir, input, parameters, EngineChoice{ConvolutionEngine::per_sample, 1});
    EngineReport first_report;
    bool first = true;
    for (unsigned threads : thread_counts) {
        const Rendering fast = render(dir, input, parameters, EngineChoice{ConvolutionEngine::fast, threads});
        SCOPED_TRACE(name + ", " + std::to_string(threads) + " threads");
        EXPECT_EQ(fast.run.exit_code, reference.run.exit_code);
        EXPECT_EQ(fast.run.console, reference.run.console);
        EXPECT_EQ(fast.run.diagnostics, reference.run.diagnostics);
        EXPECT_TRUE(fast.output == reference.output) << "output bytes differ";
        if (first) first_report = fast.report;
        first = false;
    }
    return first_report;
}

std::string scene_text(double gain, int path_flag, double x, double y, double z, double reflectivity, int mirrored,
                       double lx, double ly, double lz, const std::vector<std::vector<double>>& points) {
    std::ostringstream text;
    text.precision(17);
    text << gain << "\n" << path_flag << "\n" << x << " " << y << " " << z << "\n" << reflectivity << "\n" << mirrored
         << "\n" << lx << " " << ly << " " << lz << "\n";
    for (const std::vector<double>& point : points) text << point[0] << " " << point[1] << " " << point[2] << " " << point[3] << "\n";
    return text.str();
}

// One random scene and input, small enough for the per-sample engine under the sanitizers.
struct RandomCase {
    std::string parameters;
    Bytes input;
    std::string summary;
};

RandomCase random_case(unsigned seed) {
    std::mt19937_64 random(seed);
    const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    const auto pick = [&](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };

    const int mirrored = std::vector<int>{1, 1, 3, 3, 5, 5, 7, 9}[static_cast<std::size_t>(pick(8))];
    const std::uint32_t rate = std::vector<std::uint32_t>{1000, 4000, 8000, 11025, 22050}[static_cast<std::size_t>(pick(5))];
    const double x = uniform(0.5, 12.0);
    const double y = uniform(0.5, 12.0);
    const double z = uniform(0.5, 6.0);
    const double reflectivity = std::vector<double>{0.0, -0.7, 0.5, 0.9, 1.0, uniform(-1, 1)}[static_cast<std::size_t>(pick(6))];
    double gain = std::vector<double>{1.0, 0.3, -2.5, 40.0, uniform(0, 4)}[static_cast<std::size_t>(pick(5))];
    if (pick(8) == 0) gain = 1e6;        // most sums far beyond 16 bits: saturation
    else if (pick(10) == 0) gain = 1e39;  // scaled samples beyond a float: infinite entries

    std::vector<std::vector<double>> points;
    const int point_count = pick(5);  // 0: the default point only
    for (int p = 0; p < point_count; ++p) {
        // Mostly inside; now and then a little outside the room, which lengthens the history.
        const bool outside = pick(6) == 0;
        const double dwell = std::vector<double>{0.0, 1.0 / rate, 0.003, uniform(0.0, 0.2), 0.1}[static_cast<std::size_t>(pick(5))];
        points.push_back({outside ? -uniform(0.1, 3.0) : uniform(0, x), uniform(0, y), outside ? z + uniform(0, 2) : uniform(0, z),
                          dwell});
    }
    const double lx = uniform(0.05, 0.95) * x;
    const double ly = uniform(0.05, 0.95) * y;
    const double lz = uniform(0.05, 0.95) * z;
    RandomCase result;
    result.parameters = scene_text(gain, pick(3) == 0 ? 0 : 1, x, y, z, reflectivity, mirrored, lx, ly, lz, points);

    // Lengths: none, one, a few, or enough for several FFT blocks and segments; fewer for many images.
    const std::size_t images = static_cast<std::size_t>(mirrored) * mirrored * mirrored;
    const std::size_t longest = std::min<std::size_t>(6000, 3000000 / images);
    const std::size_t length =
        std::vector<std::size_t>{0, 1, 3, 17, longest / 3, longest / 2, longest, longest}[static_cast<std::size_t>(pick(8))];
    std::vector<std::int16_t> samples(length);
    const int style = pick(3);
    for (std::size_t n = 0; n < length; ++n) {
        if (style == 0) samples[n] = static_cast<std::int16_t>(random());  // full-scale noise
        else if (style == 1) samples[n] = static_cast<std::int16_t>(static_cast<int>(random() % 9) - 4);  // small integers
        else samples[n] = static_cast<std::int16_t>(std::lround(8000 * std::sin(0.05 * static_cast<double>(n))));
    }
    result.input = wave_file(samples, rate);
    result.summary = "seed " + std::to_string(seed) + ": " + std::to_string(mirrored) + " mirrored rooms, " +
                     std::to_string(rate) + " Hz, " + std::to_string(length) + " samples";
    return result;
}

TEST(FastEngine, WritesTheBytesAndLinesOfThePerSampleEngineOnRandomScenes) {
    EngineReport total;
    for (unsigned seed = 1; seed <= 100; ++seed) {
        const RandomCase scene = random_case(seed);
        const EngineReport report = expect_engines_agree(scene.summary, scene.input, scene.parameters);
        total.fft_blocks += report.fft_blocks;
        total.direct_samples += report.direct_samples;
        total.exact_samples += report.exact_samples;
    }
    // The table must have exercised both fast methods and the exact fallback.
    EXPECT_GT(total.fft_blocks, 0u);
    EXPECT_GT(total.direct_samples, 0u);
    EXPECT_GT(total.exact_samples, 0u);
}

// Inputs the header decides: no samples at all, a header cut short, and a trailing odd byte.
TEST(FastEngine, AgreesOnEmptyTruncatedAndOddLengthInputs) {
    const std::string scene = scene_text(1.0, 1, 5, 4, 3, 0.8, 3, 4, 3, 2, {{1, 1, 1, 0.001}, {2, 3, 1, 0.0}});
    Bytes odd = wave_file({100, -200, 300}, 8000);
    odd.push_back(0x7f);
    const Bytes header = header_bytes(HeaderFields{});
    const Bytes truncated(header.begin(), header.begin() + 20);
    HeaderFields unsized;
    unsized.data_size = 0;
    Bytes undeclared = header_bytes(unsized);
    for (int n = 0; n < 700; ++n) undeclared.push_back(static_cast<unsigned char>(n * 37));
    const struct {
        const char* name;
        Bytes input;
    } rows[] = {
        {"header only", wave_file({}, 8000)},
        {"header cut short", truncated},
        {"trailing odd byte", odd},
        {"data size 0, samples to the end of the file", undeclared},
    };
    for (const auto& row : rows) expect_engines_agree(row.name, row.input, scene);
}

// Sums that land exactly on integers (a single image of gain 1 carries each sample unchanged) sit
// on the edge of a truncation: no bound can be small enough, so every nonzero sample must be
// recomputed with the reference sum. With reflectivity 0 every reflection is silent and left out,
// so the 125 images cost one term each, in the direct form as in the exact sum.
TEST(FastEngine, TakesTheExactSumWhereSumsLandOnIntegers) {
    std::vector<std::int16_t> samples(3000);
    for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = static_cast<std::int16_t>((n * 7919) % 2001) - 1000;
    const struct {
        const char* name;
        std::string scene;
        bool by_fft;
    } rows[] = {
        // Listener 1 m from the source: distance 1, gain 1.
        {"one image, direct form", scene_text(1.0, 0, 5, 4, 3, 0.8, 1, 2, 1, 1, {{1, 1, 1, 0.0}}), false},
        // Reflectivity 0 silences every reflection; the direct path keeps gain 1 among 125 images.
        {"125 images, 124 silent", scene_text(1.0, 0, 5, 4, 3, 0.0, 5, 2, 1, 1, {{1, 1, 1, 0.0}}), false},
    };
    for (const auto& row : rows) {
        const EngineReport report = expect_engines_agree(row.name, wave_file(samples, 1000), row.scene);
        SCOPED_TRACE(row.name);
        EXPECT_GT(report.exact_samples, 2000u);
        EXPECT_EQ(report.fft_blocks > 0, row.by_fft);
    }
}

// The steps after the fast bound, in whole runs. A small tiled room with many mirrored rooms has
// far more images than delays: samples the transform's bound leaves open are settled by the
// gathered response's enclosure, not by a sum over every image. Without reflections every image
// but the direct path is silent and left out, unless the history holds infinite entries (input
// gain beyond a float), where a silent image turns the sum into NaN: those must stay.
TEST(FastEngine, SettlesOpenSamplesByTheCheaperStepsFirst) {
    std::mt19937_64 random(21);
    std::vector<std::int16_t> noise(30000);
    for (std::int16_t& sample : noise) sample = static_cast<std::int16_t>(random());
    std::vector<std::int16_t> steps(3000);
    for (std::size_t n = 0; n < steps.size(); ++n) steps[n] = static_cast<std::int16_t>((n * 7919) % 2001) - 1000;
    const struct {
        const char* name;
        std::string scene;
        const std::vector<std::int16_t>& samples;
        bool gathered;  // some samples are settled by the enclosure
    } rows[] = {
        {"tiled room, 21 mirrored rooms", scene_text(0.3, 0, 2.5, 2.0, 2.4, 0.95, 21, 1.8, 1.4, 1.6, {{0.7, 0.6, 1.5, 0.0}}),
         noise, true},
        {"anechoic room, 31 mirrored rooms", scene_text(1.0, 0, 8, 6, 3, 0.0, 31, 5, 3, 1.5, {{4, 3, 1.5, 1.0}}), steps,
         false},
        {"anechoic room, infinite history entries",
         scene_text(1e39, 0, 8, 6, 3, 0.0, 5, 5, 3, 1.5, {{4, 3, 1.5, 1.0}}), steps, false},
    };
    for (const auto& row : rows) {
        const EngineReport report = expect_engines_agree(row.name, wave_file(row.samples, 8000), row.scene, {1, 2});
        SCOPED_TRACE(row.name);
        EXPECT_EQ(report.gathered_samples > 0, row.gathered);
        if (row.gathered) {
            EXPECT_LT(report.exact_samples, report.gathered_samples);
        }
    }
}

// Large scenes with dense switching among a few points, segment edges falling inside FFT blocks,
// and a repeating default point that switches in every pass; thread counts up to more than there
// are blocks.
TEST(FastEngine, ThreadCountChangesNoByteOnDenseSwitching) {
    std::vector<std::int16_t> samples(2500);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(12000 * std::sin(0.031 * static_cast<double>(n)) *
                                                           std::cos(0.0007 * static_cast<double>(n))));
    const struct {
        const char* name;
        std::string scene;
    } rows[] = {
        {"three points, 0.013 s and 0.2 s dwell",
         scene_text(0.9, 1, 6, 5, 3, 0.85, 7, 4, 3, 1.5, {{1, 1, 1, 0.013}, {5, 4, 2, 0.2}, {2, 4, 1, 0.013}})},
        {"default point repeating", scene_text(1.3, 1, 6, 5, 3, -0.6, 7, 4, 3, 1.5, {})},
    };
    for (const auto& row : rows) expect_engines_agree(row.name, wave_file(samples, 4000), row.scene, {1, 2, 7, 32});
}

// Long paths through a short input: the history's reach is taken from every point's extremes, not
// from its tables, including points beyond the walls (whose delays reach furthest) that the input
// never gets to, and an anechoic room where only the direct path sounds.
TEST(FastEngine, AgreesOnLongPathsThroughShortInputs) {
    std::vector<std::int16_t> samples(4000);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(11000 * std::sin(0.05 * static_cast<double>(n))));
    const auto walk = [](std::size_t count, double dwell) {
        std::vector<std::vector<double>> points;
        for (std::size_t p = 0; p < count; ++p) {
            const double phase = 0.0157 * static_cast<double>(p);
            // Every 97th point stands a room beyond a wall.
            const double beyond = p % 97 == 96 ? 9.0 : 0.0;
            points.push_back({3 + 2.5 * std::sin(phase) + beyond, 2.5 + 1.5 * std::cos(3 * phase), 1.5, dwell});
        }
        return points;
    };
    const struct {
        const char* name;
        std::string scene;
    } rows[] = {
        {"400 points of 0.05 s, 11 rooms", scene_text(0.8, 1, 7, 5, 3, 0.85, 11, 5, 3, 1.7, walk(400, 0.05))},
        {"400 points of one sample, anechoic, 21 rooms",
         scene_text(0.8, 1, 7, 5, 3, 0.0, 21, 5, 3, 1.7, walk(400, 1.0 / 8000))},
    };
    for (const auto& row : rows) expect_engines_agree(row.name, wave_file(samples, 8000), row.scene, {1, 3});
}

// A source walking through a small tiled room at a high order, each position visited once: more
// fresh responses than workers (each worker then builds whole responses), the images grouped by
// delay only where a sample needs the sparse sum, and a walk along one wall, whose sizing keeps two
// axes' squares from point to point.
TEST(FastEngine, AgreesOnWalksVisitedOnceAtAHighOrder) {
    std::vector<std::int16_t> samples(3600);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = n % 700 < 350 ? static_cast<std::int16_t>(std::lround(9000 * std::sin(0.043 * static_cast<double>(n))))
                                   : 0;  // silences, where the sparse sum takes over
    const auto walk = [](std::size_t count, bool along_wall) {
        std::vector<std::vector<double>> points;
        for (std::size_t p = 0; p < count; ++p) {
            const double step = 0.04 * static_cast<double>(p);
            points.push_back({0.3 + step, along_wall ? 0.2 : 0.4 + 0.5 * step, along_wall ? 1.0 : 1.2, 0.01});
        }
        return points;
    };
    const struct {
        const char* name;
        std::string scene;
    } rows[] = {
        {"40 positions of 0.01 s, 21 rooms", scene_text(0.3, 0, 2.5, 2.0, 2.4, 0.95, 21, 1.8, 1.4, 1.6, walk(40, false))},
        {"40 positions along a wall, 21 rooms", scene_text(0.3, 0, 2.5, 2.0, 2.4, 0.95, 21, 1.8, 1.4, 1.6, walk(40, true))},
    };
    for (const auto& row : rows) expect_engines_agree(row.name, wave_file(samples, 8000), row.scene, {1, 3, 7});
}

// A walk through a room of many mirrored rooms, every segment by FFT: the responses of large
// tables are gathered without them, and the tables are made only when a first sample needs the
// reference sum. Each point stands 0.5 m or 1 m from the listener along an axis (gains 4 and 1,
// exact) and the walls reflect next to nothing (reflectivity 1e-20: images of up to about sixteen
// reflections sound, far below a unit), so every sample a click or a burst of noise reaches sits
// on the edge of a truncation and takes the reference sum: over the few images a click meets, and
// over all of them in a burst. Each position is visited once, after silence.
TEST(FastEngine, MakesTheTablesOfAGatheredResponseWhenAFirstSampleNeedsThem) {
    constexpr std::size_t dwell_samples = 80;
    const double listener[3] = {1.5, 1.25, 1.25};
    std::vector<std::vector<double>> points;
    for (const double offset : {-1.0, 0.5, 1.0, -0.5})
        for (std::size_t axis = 0; axis < 3; ++axis) {
            std::vector<double> point{listener[0], listener[1], listener[2], static_cast<double>(dwell_samples) / 8000};
            point[axis] += offset;
            points.push_back(point);
        }
    std::vector<std::int16_t> samples(points.size() * dwell_samples + 100, 0);
    std::mt19937_64 random(44);
    for (std::size_t p = 1; p < points.size(); ++p) {
        const std::size_t start = p * dwell_samples + 30;
        if (p % 2 == 0) samples[start] = 8000;  // a click
        else
            for (std::size_t n = start; n < start + 10; ++n)
                samples[n] = static_cast<std::int16_t>(static_cast<int>(random() % 16001) - 8000);
    }
    const std::string scene = scene_text(1.0, 0, 3, 2.5, 2.5, 1e-20, 65, listener[0], listener[1], listener[2], points);
    const EngineReport report = expect_engines_agree("a walk of 12 positions, 65 rooms", wave_file(samples, 8000), scene,
                                                     {1, 3, 7});
    EXPECT_GE(report.exact_samples, 60u);  // 5 clicks, 6 bursts of 10 samples
    EXPECT_GT(report.fft_blocks, 0u);
    EXPECT_EQ(report.direct_samples, 0u);
}

// A walk of thirteen positions at 65 mirrored rooms on nine workers: the cache holds a response
// per worker, so after the nine built ahead come four fresh points, fewer than half the workers.
// Each is gathered without its tables by a worker of its own while the other five compute rows
// for them; the samples are those of the per-sample engine.
TEST(FastEngine, FewerFreshPointsThanWorkersAreGatheredWithoutTheirTables) {
    constexpr std::size_t dwell_samples = 60;
    const double listener[3] = {1.5, 1.25, 1.25};
    std::vector<std::vector<double>> points;
    for (std::size_t p = 0; p < 13; ++p)
        points.push_back({0.4 + 0.17 * static_cast<double>(p), 0.6 + 0.05 * static_cast<double>(p % 3), 1.0,
                          static_cast<double>(dwell_samples) / 8000});
    std::vector<std::int16_t> samples(points.size() * dwell_samples + 50);
    std::mt19937_64 random(45);
    for (std::int16_t& sample : samples) sample = static_cast<std::int16_t>(static_cast<int>(random() % 20001) - 10000);
    const std::string scene = scene_text(0.5, 0, 3, 2.5, 2.5, 0.7, 65, listener[0], listener[1], listener[2], points);
    const EngineReport report =
        expect_engines_agree("a walk of 13 positions, 65 rooms", wave_file(samples, 8000), scene, {9});
    EXPECT_GT(report.fft_blocks, 0u);
}

// More than one chunk of input: the history carried from one chunk into the next, inside a segment
// and across a switch.
TEST(FastEngine, AgreesAcrossInputChunks) {
    std::vector<std::int16_t> samples(1100000);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(9000 * std::sin(0.37 * static_cast<double>(n))));
    const struct {
        const char* name;
        std::string scene;
    } rows[] = {
        {"one point for the whole input", scene_text(0.7, 0, 5, 4, 3, 0.8, 3, 4, 3, 2, {{1, 1, 1, 0.0}})},
        // Segments of 100,000 samples at 1000 Hz, with a switch 751 samples past the first chunk.
        {"switches near the chunk edge",
         scene_text(0.7, 1, 5, 4, 3, 0.8, 3, 4, 3, 2, {{1, 1, 1, 100.0}, {2, 3, 1, 949.327}, {4, 1, 2, 100.0}})},
    };
    for (const auto& row : rows) expect_engines_agree(row.name, wave_file(samples, 1000), row.scene, {2});
}

// Thread counts 1, 2, 3 and every CPU: the chunk grows with the workers (up to 2^22 samples) and
// the program reads the next chunk and writes the last one beside the render from two wave
// files and a file beyond a chunk of any size. Switches fall just past the edges of chunks of
// 2^20 and 2^22 samples, and a progress line comes every 500 passes.
TEST(FastEngine, ThreadCountAndChunkChangeNoByteOfALongInput) {
    std::vector<std::int16_t> samples((std::size_t{1} << 22) + 300001);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(9000 * std::sin(0.37 * static_cast<double>(n)) +
                                                           3000 * std::sin(0.0011 * static_cast<double>(n))));
    // Dwell times in seconds at 1000 Hz: 1,048,583 and 3,145,738 samples.
    const std::string scene =
        scene_text(0.7, 1, 5, 4, 3, 0.8, 3, 4, 3, 2, {{1, 1, 1, 1048.583}, {2, 3, 1, 3145.738}, {4, 1, 2, 2000.0}});
    const unsigned every_cpu = allowed_cpu_count();
    expect_engines_agree("long input", wave_file(samples, 1000), scene, {1, 2, 3, every_cpu});
}

// The program's first read takes a quarter of the buffer (2^18 samples of 2^20 on two or three
// workers), its last read renders in two steps, and where less than two buffers but more than one
// are left after a read, they are read in two halves: inputs that end just before, at and just after
// the first read, a last read just long enough to be split, and a little more and a little less
// than two buffers left after the first read, with a switch inside the first read and one at its
// edge.
TEST(FastEngine, FirstAndLastReadsOfThePipelineChangeNoByte) {
    constexpr std::size_t first_read = std::size_t{1} << 18;
    constexpr std::size_t buffer = std::size_t{1} << 20;
    const std::size_t lengths[] = {first_read - 1,          first_read, first_read + 1, first_read + (std::size_t{1} << 18),
                                   3 * first_read + 7,      first_read + buffer + 5,    first_read + 2 * buffer - 7};
    // Dwell times in seconds at 1000 Hz: 100,003 and 162,141 samples, the second ending at the edge.
    const std::string scene =
        scene_text(0.7, 1, 5, 4, 3, 0.8, 3, 4, 3, 2, {{1, 1, 1, 100.003}, {2, 3, 1, 162.141}, {4, 1, 2, 50.0}});
    for (const std::size_t length : lengths) {
        std::vector<std::int16_t> samples(length);
        for (std::size_t n = 0; n < length; ++n)
            samples[n] = static_cast<std::int16_t>(std::lround(9000 * std::sin(0.37 * static_cast<double>(n))));
        expect_engines_agree(std::to_string(length) + " samples", wave_file(samples, 1000), scene, {2, 3});
    }
}

// While the transforms are planned (by estimate here: no measured plans in a scratch cache, a
// length of 245,760 for the reach of a large room) and other pool threads prepare the rest, the
// program's first read goes on past its quarter of the buffer, a piece of 2^17 samples at a time:
// inputs that end inside a piece, at its edge and past the whole buffer (2^20 samples on three or
// four workers), with a switch inside the first quarter.
TEST(FastEngine, AFirstReadGrownWhileTheTransformsArePlannedChangesNoByte) {
    const ScratchCache no_plans;
    constexpr std::size_t quarter = std::size_t{1} << 18;
    constexpr std::size_t piece = std::size_t{1} << 17;
    const std::size_t lengths[] = {quarter + piece + 999, quarter + 2 * piece, (std::size_t{1} << 20) + 4321};
    // Dwell times in seconds at 44.1 kHz: 200,000 samples, then the rest of the input.
    const std::string scene =
        scene_text(0.5, 0, 80, 60, 40, 0.8, 5, 30, 20, 15, {{10, 10, 10, 200000.0 / 44100}, {60, 45, 30, 100.0}});
    std::mt19937_64 random(7);
    for (const std::size_t length : lengths) {
        std::vector<std::int16_t> samples(length);
        for (std::int16_t& sample : samples) sample = static_cast<std::int16_t>(static_cast<int>(random() % 40001) - 20000);
        expect_engines_agree(std::to_string(length) + " samples", wave_file(samples, 44100), scene, {3, 4});
    }
}

// Responses built ahead of the first chunk while the transforms are planned, each in parts of its
// table rows on several pool threads (the first part sizing the tables, the last finishing the
// response and making its spectrum): tables of 27³ images, two points ahead, 5 and 8 threads.
TEST(FastEngine, ResponsesBuiltAheadInPartsChangeNoByte) {
    const ScratchCache no_plans;
    const std::string scene = scene_text(0.5, 1, 20, 15, 10, 0.85, 27, 6, 4, 1.7,
                                         {{3, 3, 1.5, 0.25}, {15, 4, 2, 0.25}, {16, 11, 5, 0.25}});
    std::mt19937_64 random(11);
    std::vector<std::int16_t> samples(24000);
    for (std::int16_t& sample : samples) sample = static_cast<std::int16_t>(static_cast<int>(random() % 40001) - 20000);
    expect_engines_agree("three points of 0.25 s", wave_file(samples, 8000), scene, {5, 8});
}

// A walk through more positions than the response cache holds, at an order whose responses go by
// FFT: after the first chunk's responses, built ahead, each group of fresh positions is built in the
// job that renders its blocks, which wait for their own response alone; on seven workers the last
// group holds three, fewer than the workers, which are built so too.
TEST(FastEngine, ResponsesBuiltBesideTheBlocksThatWaitForThemChangeNoByte) {
    std::vector<std::int16_t> samples(9600);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(12000 * std::sin(0.031 * static_cast<double>(n)) *
                                                           std::cos(0.0007 * static_cast<double>(n))));
    std::vector<std::vector<double>> walk;
    for (std::size_t p = 0; p < 59; ++p) walk.push_back({0.5 + 0.06 * static_cast<double>(p), 1.0, 1.2, 0.02});
    const std::string scene = scene_text(0.2, 0, 5, 4, 3, 0.8, 35, 4, 3, 2, walk);
    expect_engines_agree("59 positions of 0.02 s, 35 rooms", wave_file(samples, 8000), scene, {1, 3, 7});
}

// Steps of odd sizes, as a caller of the streaming render may hand them over: one sample, a few, a
// block and a bit, just under a chunk, and a prime, at 1, 2, 3 and every CPU; each gives the
// per-sample engine's samples, whatever the chunk the workers get.
TEST(FastEngine, StepsOfAnySizeGiveTheSameSamples) {
    std::vector<std::int16_t> input((std::size_t{5} << 20) + 4321);
    for (std::size_t n = 0; n < input.size(); ++n)
        input[n] = static_cast<std::int16_t>(std::lround(11000 * std::sin(0.21 * static_cast<double>(n)) *
                                                         std::cos(0.00031 * static_cast<double>(n))));
    const SceneParameters scene =
        parse_scene(scene_text(0.8, 1, 5, 4, 3, 0.8, 3, 4, 3, 2, {{1, 1, 1, 700.001}, {3, 2, 2, 1300.0}}));
    constexpr double rate = 1000.0;
    std::vector<std::int16_t> reference(input.size());
    render_samples(input.data(), input.size(), rate, scene, reference.data(),
                   EngineChoice{ConvolutionEngine::per_sample, 1});
    const std::size_t steps[] = {1, 7, (std::size_t{1} << 16) + 3, (std::size_t{1} << 20) - 1, 999983,
                                 (std::size_t{1} << 22) + 5};
    for (const unsigned threads : {1u, 2u, 3u, allowed_cpu_count()}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        RunBuffers buffers = allocate_buffers(rate, scene);
        RenderStream stream;
        stream.scene = &scene;
        stream.sample_rate = rate;
        stream.buffers = &buffers;
        stream.choice = EngineChoice{ConvolutionEngine::fast, threads};
        begin_render_stream(stream, nullptr);
        std::vector<std::int16_t> output(input.size());
        std::size_t done = 0;
        for (std::size_t step = 0; done < input.size(); ++step) {
            const std::size_t asked = std::min(steps[step % std::size(steps)], input.size() - done);
            std::size_t taken = 0;
            while (taken < asked)
                taken += render_stream_samples(stream, input.data() + done + taken, asked - taken,
                                               output.data() + done + taken, nullptr);
            done += asked;
        }
        EXPECT_TRUE(output == reference) << "samples differ";
    }
}

// A full disk: the write that fails, and the console lines before its message, are those of the
// per-sample engine.
TEST(FastEngine, FailsAtTheSameWriteAsThePerSampleEngine) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::vector<std::int16_t> samples(700000);
    for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = static_cast<std::int16_t>(n * 31);
    ScratchDir dir;
    write_file(dir.file("in.wav"), wave_file(samples, 8000));
    write_text(dir.file("scene.txt"), scene_text(0.5, 1, 5, 4, 3, 0.8, 1, 4, 3, 2, {{1, 1, 1, 9.0}, {2, 2, 1, 9.0}}));
    const std::vector<std::string> arguments{dir.file("in.wav"), "/dev/full", dir.file("scene.txt")};
    const RunResult reference = run_program(arguments, EngineChoice{ConvolutionEngine::per_sample, 1});
    const RunResult fast = run_program(arguments, EngineChoice{ConvolutionEngine::fast, 2});
    EXPECT_EQ(reference.exit_code, 255);
    EXPECT_EQ(fast.exit_code, reference.exit_code);
    EXPECT_EQ(fast.console, reference.console);
}

// The run form of the proof (four lanes at a time where the processor allows) must settle exactly
// the samples the one-at-a-time form settles, to the same values, and stop where it stops: blocks
// of every length mod 4 with sums near integers, near both ends of the range, beyond them and NaN.
TEST(ProvenRun, SettlesWhatTheSampleBySampleProofSettles) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> anywhere(-33000.0, 33000.0);
    std::uniform_int_distribution<int> kind(0, 9);
    std::size_t stopped_early = 0;
    for (int block = 0; block < 5000; ++block) {
        const std::size_t count = 1 + random() % 37;
        const double bound = std::vector<double>{1e-12, 1e-6, 0.3}[random() % 3];
        std::vector<double> fast(count);
        for (double& value : fast) {
            const int which = kind(random);
            if (which < 5) value = anywhere(random);
            else if (which < 8) value = std::trunc(anywhere(random)) + (kind(random) - 5) * 1e-7;
            else if (which == 8) value = -32769.4 + kind(random) * 0.1;
            else value = 32767.5 + kind(random) * 0.1;
            if (block % 97 == 0 && which == 0) value = std::numeric_limits<double>::quiet_NaN();
        }
        std::vector<std::int16_t> run(count, 12345);
        std::vector<std::int16_t> one_by_one(count, 12345);
        const std::size_t settled = proven_run_inside_range(fast.data(), count, bound, run.data());
        std::size_t expected = count;
        for (std::size_t k = 0; k < count && expected == count; ++k)
            if (!proven_inside_range(fast[k], bound, one_by_one[k])) expected = k;
        ASSERT_EQ(settled, expected) << "block " << block;
        for (std::size_t k = 0; k < settled; ++k) ASSERT_EQ(run[k], one_by_one[k]) << "block " << block << " sample " << k;
        stopped_early += settled < count;
    }
    EXPECT_GT(stopped_early, 100u);  // the stopping cases were met
}

TEST(SwitchSchedule, CountsSamplesUntilTheExtendedQuotientReachesTheDwellTime) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double dwell_seconds;
        double sample_rate;
        std::uint64_t expected;
    } rows[] = {
        {"0.1 s at 44.1 kHz lies past 4410", 0.1, 44100, 4411},
        {"1 s at 44.1 kHz", 1.0, 44100, 44100},
        {"0.75 s at 44.1 kHz", 0.75, 44100, 33075},
        {"no dwell", 0.0, 8000, 0},
        {"negative dwell", -3.0, 8000, 0},
        {"NaN dwell", std::nan(""), 8000, 0},
        {"endless dwell", infinity, 8000, never_switches},
        {"rate 0", 0.5, 0, 0},
    };
    for (const auto& row : rows) EXPECT_EQ(samples_until_switch(row.dwell_seconds, row.sample_rate), row.expected) << row.name;

    // Along a path, remembering the last dwell time: a run of points that share it, and points
    // between them with other times (a zero of either sign among them), each get their own count.
    for (const auto& row : rows) {
        SwitchCounter counter{row.sample_rate};
        for (const double dwell : {row.dwell_seconds, row.dwell_seconds, 0.25, -0.0, 0.0, row.dwell_seconds, 0.25})
            EXPECT_EQ(samples_until_switch(counter, dwell), samples_until_switch(dwell, row.sample_rate))
                << row.name << ", then " << dwell;
    }
}

}  // namespace

}  // namespace tavrenox
