// Following a step's output while it renders: what the fast engine publishes as ready is final,
// and a run whose last read is written out as it renders writes, prints and fails exactly as a run
// on one worker, which does one thing after the other.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "driver/run_sequence.hpp"
#include "machine/worker_pool.hpp"
#include "streaming/render_stream.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {
namespace {

// A room of 1,331 images and a source that moves every quarter of a second: at 44.1 kHz its
// segments go by FFT, some thirty work items to 8 s.
const std::string moving_scene =
    "1.0\n1\n5 4 3\n0.8\n11\n4 3 2\n1 1 1 0.25\n3 2 2 0.25\n2 3 1 0.25\n4 1 2 0.25\n";

std::vector<std::int16_t> noise(std::size_t count, unsigned seed) {
    std::vector<std::int16_t> samples(count);
    unsigned state = seed;
    for (std::int16_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(static_cast<int>(state >> 16) - 32768);
    }
    return samples;
}

// What a follower saw: every value of `ready` it woke to, and the samples before it copied as they
// stood then.
struct Observer {
    const StepFollowing* following = nullptr;
    const std::int16_t* output = nullptr;
    std::vector<std::size_t> seen;
    std::vector<std::int16_t> copied;
};

constexpr std::size_t observing_over = ~std::size_t{0};

void observe(const void* work, std::size_t, std::size_t) {
    Observer& observer = *static_cast<Observer*>(const_cast<void*>(work));
    for (;;) {
        const std::size_t ready = observer.following->ready.load(std::memory_order_acquire);
        if (ready == observing_over) return;
        observer.seen.push_back(ready);
        observer.copied.resize(ready);
        for (std::size_t k = 0; k < ready; ++k) observer.copied[k] = observer.output[k];
        observer.following->ready.wait(ready, std::memory_order_acquire);
    }
}

TEST(StepFollowing, WhatTheFastEngineCallsReadyIsFinalAndItsJobBehindRuns) {
    const SceneParameters scene = parse_scene(moving_scene);
    const std::vector<std::int16_t> input = noise(8 * 44100, 3);
    for (const unsigned threads : {2u, 4u, allowed_cpu_count()}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        RunBuffers buffers = allocate_buffers(44100.0, scene);
        RenderStream stream;
        stream.scene = &scene;
        stream.sample_rate = 44100.0;
        stream.buffers = &buffers;
        stream.block_samples = std::size_t{1} << 16;
        stream.choice = EngineChoice{ConvolutionEngine::fast, threads};
        ConsoleText text;
        begin_render_stream(stream, &text);
        ASSERT_TRUE(render_stream_publishes(stream));

        std::vector<std::int16_t> output(input.size(), 0);
        StepFollowing following;
        Observer observer{&following, output.data(), {}, {}};
        WorkerJob job;
        job.item_count = 1;
        job.helpers_wanted = 1;
        job.run_item = observe;
        job.work = &observer;
        following.behind_last_items = &job;
        stream.following = &following;
        const std::size_t rendered = render_stream_samples(stream, input.data(), input.size(), output.data(), &text);
        stream.following = nullptr;
        // Offered by the engine, once: no longer the caller's to hand on.
        EXPECT_EQ(following.behind_last_items, nullptr);
        EXPECT_EQ(following.ready.load(), rendered);
        following.ready.store(observing_over);
        following.ready.notify_all();
        finish_worker_job(job);

        EXPECT_EQ(rendered, input.size());
        for (std::size_t i = 1; i < observer.seen.size(); ++i) EXPECT_LT(observer.seen[i - 1], observer.seen[i]);
        ASSERT_LE(observer.copied.size(), output.size());
        EXPECT_TRUE(std::equal(observer.copied.begin(), observer.copied.end(), output.begin()))
            << "a sample published as ready changed afterwards";
    }
}

struct LimitedRun {
    int exit_code = -1;
    std::string console;
    Bytes output;
};

// The program run in a child process whose files may not grow past `limit` bytes (0: no limit),
// its console in a file of its own.
LimitedRun run_limited(const ScratchDir& dir, const std::string& name, unsigned threads, rlim_t limit) {
    const std::string out = dir.file(name + ".wav");
    const std::string console_path = dir.file(name + ".txt");
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        if (limit > 0) {
            const rlimit size{limit, limit};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        std::FILE* console = std::fopen(console_path.c_str(), "w");
        const std::string in = dir.file("in.wav");
        const std::string scene = dir.file("scene.txt");
        const char* argv[] = {"tavrenox", in.c_str(), out.c_str(), scene.c_str()};
        const int code = run_tavrenox(4, argv, console, stderr, EngineChoice{ConvolutionEngine::fast, threads}, nullptr);
        std::fclose(console);
        _exit(code);
    }
    LimitedRun run;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return run;
    run.exit_code = WEXITSTATUS(status);
    const Bytes console = read_file(console_path);
    run.console.assign(console.begin(), console.end());
    run.output = read_file(out);
    return run;
}

// The same lines, the same bytes and the same failure as on one worker, with the output written
// as it renders: in full, and against a file-size limit inside the last read's fourth block (the
// write that fails there may come from the follower).
TEST(StepFollowing, ARunWrittenAsItRendersWritesAndFailsAsOneWorkerDoes) {
    ScratchDir dir;
    write_file(dir.file("in.wav"), wave_file(noise(8 * 44100, 5), 44100));
    write_text(dir.file("scene.txt"), moving_scene);
    for (const rlim_t limit : {rlim_t{0}, rlim_t{400000}}) {
        SCOPED_TRACE(limit == 0 ? "no limit" : "a limit of 400,000 bytes");
        const LimitedRun alone = run_limited(dir, "alone", 1, limit);
        EXPECT_EQ(alone.exit_code, limit == 0 ? 0 : 255);
        if (limit > 0) {
            const std::string failure =
                "Error: Unable to write to " + dir.file("alone.wav") + ": File too large\n";
            ASSERT_GE(alone.console.size(), failure.size());
            EXPECT_EQ(alone.console.substr(alone.console.size() - failure.size()), failure);
            EXPECT_EQ(alone.output.size(), limit);
        }
        for (const unsigned threads : {2u, 4u, allowed_cpu_count()}) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(std::to_string(threads) + " workers, round " + std::to_string(round));
                const LimitedRun run = run_limited(dir, "many", threads, limit);
                EXPECT_EQ(run.exit_code, alone.exit_code);
                std::string console = run.console;
                const std::string many = dir.file("many.wav");
                for (std::size_t at = console.find(many); at != std::string::npos; at = console.find(many))
                    console.replace(at, many.size(), dir.file("alone.wav"));
                EXPECT_EQ(console, alone.console);
                EXPECT_TRUE(run.output == alone.output) << "output bytes differ";
            }
        }
    }
}

}  // namespace
}  // namespace tavrenox
