// Measured plans: made into the cache folder named by XDG_CACHE_HOME (a scratch folder here, never
// the user's), by an explicit call or by a maker that a render starts in the background, used by
// the engines with the same output bytes as plans made by estimate, checked against the constant
// the bound assumes on the plans the engine will use, and ignored when the file is another
// machine's, cut short or no file at all (a damaged entry: that entry).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "streaming/fft_convolution.hpp"
#include "streaming/measured_plans.hpp"
#include "streaming/plan_maker.hpp"
#include "streaming/transform_error.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

// Sets an environment variable for the life of the object.
struct EnvironmentSetting {
    std::string name;
    std::string saved;
    bool had = false;
    EnvironmentSetting(const char* variable, const char* value) : name(variable) {
        if (const char* old = std::getenv(variable)) {
            had = true;
            saved = old;
        }
        setenv(variable, value, 1);
    }
    ~EnvironmentSetting() {
        if (had) setenv(name.c_str(), saved.c_str(), 1);
        else unsetenv(name.c_str());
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
        const TransformErrors errors = measured_transform_errors(setup.real, workspace.time, workspace.spectrum, 7);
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
    const std::string other_machine = text.substr(0, text.find('\n')) + "\nmachine cpu=other" + text.substr(text.find('\n', text.find('\n') + 1));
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

// Whether no maker holds the lock of the plans file.
bool no_maker_at_work() {
    const int lock = open(measured_plans_lock_path(measured_plans_path()).c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) return true;
    const bool free = flock(lock, LOCK_EX | LOCK_NB) == 0;
    close(lock);
    return free;
}

// The lengths whose plans the file holds, read from its entry lines (planning would ask for the
// others).
std::vector<std::size_t> lengths_in_file() {
    std::vector<std::size_t> lengths;
    std::ifstream file(measured_plans_path());
    std::string line;
    while (std::getline(file, line)) {
        unsigned long long length = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "length %llu bytes %llu", &length, &bytes) == 2 && bytes > 0)
            lengths.push_back(static_cast<std::size_t>(length));
    }
    return lengths;
}

// Waits (up to a minute) until the plans file has plans of every one of `lengths` and the maker
// has left.
bool measured_in_time(const std::vector<std::size_t>& lengths) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::vector<std::size_t> made = lengths_in_file();
        bool all = no_maker_at_work();
        for (const std::size_t length : lengths)
            all = all && std::find(made.begin(), made.end(), length) != made.end();
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(MeasuredPlans, AreMadeInTheBackgroundForALengthARenderFindsWithout) {
    const SceneParameters scene = parse_scene("1\n0\n3 3 3\n0.85\n3\n2 2 1.5\n1 1 1 0.2\n");
    const std::vector<std::int16_t> input = noise(16000);
    ScratchCache cache;
    EnvironmentSetting on("TAVRENOX_BACKGROUND_PLANS", "1");
    set_plan_maker_command({TAVRENOX_PLAN_MAKER, "--background"});
    const std::string path = measured_plans_path();
    const std::string lock_path = measured_plans_lock_path(path);
    {
        EnvironmentSetting off("TAVRENOX_BACKGROUND_PLANS", "off");
        EXPECT_FALSE(background_plans_enabled());
        EXPECT_FALSE(ask_for_measured_plans(720));
    }
    // While a maker holds the lock, none other starts; once it is free, one does, and each length
    // is asked for once. (720 has a factor 5, which a still source's single segment never takes.)
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int held = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_FALSE(ask_for_measured_plans(720));
    close(held);
    EXPECT_TRUE(ask_for_measured_plans(720));
    EXPECT_FALSE(ask_for_measured_plans(720));
    ASSERT_TRUE(measured_in_time({720}));

    // A render asks for its own length; whichever plans it finds, the same bytes.
    const std::vector<std::int16_t> first = render(scene, input);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((lengths_in_file().size() < 2 || !no_maker_at_work()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::size_t> found = lengths_in_file();
    ASSERT_EQ(found.size(), 2u) << "the render's length was not measured";
    for (const std::size_t length : found) EXPECT_TRUE(make_fft_setup(length, 1).measured) << length;
    EXPECT_EQ(render(scene, input), first);

    // A damaged, cut short or another machine's file is ignored, and a maker writes a whole file
    // of this machine's in its place; the bytes stay the same throughout.
    const Bytes kept = read_file(path);
    const std::string text(kept.begin(), kept.end());
    std::string garbled = text;
    for (std::size_t i = text.find("\nlength ") + 1; i < text.size(); i += 7) garbled[i] = '#';
    const std::vector<std::string> damaged = {
        garbled, text.substr(0, text.size() / 2),
        text.substr(0, text.find('\n')) + "\nmachine cpu=other" + text.substr(text.find('\n', text.find('\n') + 1))};
    std::size_t next = 1280;
    for (const std::string& contents : damaged) {
        write_text(path, contents);
        EXPECT_FALSE(make_fft_setup(720, 1).measured);
        EXPECT_EQ(render(scene, input), first);
        EXPECT_TRUE(ask_for_measured_plans(next));
        EXPECT_TRUE(measured_in_time({next}));
        EXPECT_EQ(render(scene, input), first);
        next *= 2;
    }
    // Nothing but the plans and their lock in the cache folder: no temporaries left, no other place.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.dir.path))
        names.push_back(std::filesystem::relative(entry.path(), cache.dir.path).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tavrenox", std::filesystem::relative(lock_path, cache.dir.path).string(),
                                               std::filesystem::relative(path, cache.dir.path).string()}));
    set_plan_maker_command({});
    EXPECT_FALSE(ask_for_measured_plans(11520));
}

// Only the lengths the engines can use are measured (their real transforms take complex ones of
// half the length, in pairs of bins): none below 4, none that four does not divide, none above
// 2²⁴; nothing is written for them.
TEST(MeasuredPlans, AreRefusedForLengthsTheEnginesCannotUse) {
    ScratchCache cache;
    for (const std::size_t length : {std::size_t{2}, std::size_t{1001}, std::size_t{1022}, (std::size_t{1} << 24) + 4}) {
        SCOPED_TRACE(length);
        try {
            make_measured_plans({length});
            ADD_FAILURE() << "measured";
        } catch (const RunError& error) {
            EXPECT_EQ(error.message, "Error: " + std::to_string(length) + " is not a transform length of the engines\n");
        }
        EXPECT_FALSE(std::filesystem::exists(measured_plans_path()));
    }
}

}  // namespace

}  // namespace tavrenox
