// Measured plans: made into the cache folder named by XDG_CACHE_HOME (a scratch folder here, never
// the user's), used by the engines with the same output bytes as plans made by estimate, checked
// against the constant the bound assumes on the plans the engine will use, and ignored when the file
// is another machine's, cut short or no file at all (a damaged entry: that entry).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "streaming/fft_convolution.hpp"
#include "streaming/transform_error.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

// Points XDG_CACHE_HOME at a scratch folder for the test's life.
struct ScratchCache {
    ScratchDir dir;
    std::string saved;
    bool had = false;
    ScratchCache() {
        if (const char* value = std::getenv("XDG_CACHE_HOME")) {
            had = true;
            saved = value;
        }
        setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
    }
    ~ScratchCache() {
        if (had) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
        else unsetenv("XDG_CACHE_HOME");
    }
};

// Every length the fast engine may pick for the scene below (a still source, whose one segment
// takes powers of two or three times them; its ring holds about 250 samples), and one of the
// other radices.
const std::vector<std::size_t> lengths = {512, 720, 768, 1024, 1536, 2048, 3072};

std::vector<std::int16_t> noise(std::size_t count) {
    std::mt19937 random(5);
    std::vector<std::int16_t> samples(count);
    for (std::int16_t& sample : samples) sample = static_cast<std::int16_t>(static_cast<int>(random() % 20001) - 10000);
    return samples;
}

std::vector<std::int16_t> render(const SceneParameters& scene, const std::vector<std::int16_t>& input) {
    std::vector<std::int16_t> output(input.size());
    const RenderSummary summary =
        render_samples(input.data(), input.size(), 8000, scene, output.data(), EngineChoice{ConvolutionEngine::fast, 2});
    EXPECT_GT(summary.report.fft_blocks, 0u);
    return output;
}

TEST(MeasuredPlans, AreKeptInTheCacheFolderCheckedAndGiveTheSameBytes) {
    const SceneParameters scene = parse_scene("1\n0\n3 3 3\n0.85\n3\n2 2 1.5\n1 1 1 0.2\n");
    const std::vector<std::int16_t> input = noise(16000);
    ScratchCache cache;
    const std::vector<std::int16_t> estimated = render(scene, input);
    for (const std::size_t length : lengths) EXPECT_FALSE(make_fft_setup(length, 1).measured);

    const std::vector<MeasuredPlan> made = make_measured_plans(lengths);
    const std::string path = measured_plans_path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), cache.dir.path / "tavrenox");
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(made.size(), lengths.size());
    for (const MeasuredPlan& plan : made) {
        SCOPED_TRACE(plan.length);
        EXPECT_TRUE(plan.kept);
        EXPECT_LT(plan.error_ratio, 1.0 / static_cast<double>(transform_error_safety_factor));
        // The plans the engine will use, measured against the extended-precision transform.
        FftSetup setup = make_fft_setup(plan.length, 1);
        EXPECT_TRUE(setup.measured);
        FftWorkspace& workspace = setup.workspaces.front();
        const TransformErrors errors = measured_transform_errors(
            setup.forward.get(), setup.backward.get(), workspace.time.get(), workspace.spectrum.get(), plan.length, 7);
        const long double allowed = assumed_transform_error(plan.length) / transform_error_safety_factor;
        EXPECT_LT(errors.forward, allowed);
        EXPECT_LT(errors.backward, allowed);
    }
    EXPECT_EQ(render(scene, input), estimated);

    // Damaged, cut short or another machine's: ignored whole, the same bytes.
    const Bytes kept = read_file(path);
    const std::string text(kept.begin(), kept.end());
    const std::size_t first_entry = text.find("\nlength ") + 1;
    const std::size_t wisdom = text.find('\n', first_entry) + 1;
    std::string garbled = text;
    for (std::size_t i = wisdom; i < wisdom + 40; ++i) garbled[i] = '#';
    const std::string other_machine = "tavrenox measured plans 1\nmachine cpu=other" + text.substr(text.find('\n', 26));
    struct Case {
        const char* name;
        std::string contents;
    };
    const std::vector<Case> cases = {
        {"garbled wisdom", garbled},
        {"cut short", text.substr(0, text.size() - 30)},
        {"another machine's", other_machine},
        {"not a plans file", "RIFF\n"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, c.contents);
        for (const std::size_t length : {std::size_t{512}, std::size_t{720}})
            EXPECT_EQ(make_fft_setup(length, 1).measured, c.name == std::string("garbled wisdom") && length == 720);
        EXPECT_EQ(render(scene, input), estimated);
    }
    // A device in its place is not read (it would never end).
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/zero", path);
    EXPECT_FALSE(make_fft_setup(720, 1).measured);
}

}  // namespace

}  // namespace tavrenox
