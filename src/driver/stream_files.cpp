// The read–render–write loop of a run on files. On more than one worker it is a pipeline: a pool
// thread reads the next samples into a second input buffer while the render takes the current
// ones, and each step's lines and samples are printed and written by a pool thread while the next
// step renders (from a second output buffer once the next read is under way); the last read's
// blocks go out while it renders, once its workers run out of blocks to render. The reads and
// writes are the same calls in the same order as in a loop that does one thing after the other,
// and so are the lines, except that a block written while its step renders goes out before the
// step's lines: a failing write still comes after the lines before it.
#include "stream_files.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "machine/huge_pages.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Reads whole blocks into samples[0 ..] until `capacity` is filled or the input ends; returns the
// count. A read failure is kept in `failure`: the samples before it are rendered and written first.
std::size_t read_blocks(SampleReader& input, std::int16_t* samples, std::size_t capacity,
                        std::exception_ptr& failure) {
    std::size_t count = 0;
    while (count < capacity) {
        std::size_t got = 0;
        try {
            got = read_samples(input, samples + count, stream_block_samples);
        } catch (const RunError&) {
            failure = std::current_exception();
            break;
        }
        count += got;
        if (got < stream_block_samples) break;
    }
    return count;
}

// One read of up to a buffer of samples.
struct BufferRead {
    SampleReader* input = nullptr;
    std::int16_t* samples = nullptr;
    std::size_t capacity = 0;
    std::size_t count = 0;           // samples read
    std::exception_ptr failure;      // a failed read, after the samples before it
};

void run_buffer_read(const void* work, std::size_t, std::size_t) {
    BufferRead& read = *static_cast<BufferRead*>(const_cast<void*>(work));
    read.count = read_blocks(*read.input, read.samples, read.capacity, read.failure);
}

// What one step leaves to print and write: its console lines, each cut closing a block of
// samples, then (after the step that finishes a read) the short block at the end of the read.
// The blocks of the cuts before `written_ahead` (a whole number of blocks) went out while the step
// rendered, and the write of the block there failed then when `ahead_failure` holds it.
struct StepOutput {
    Console* console = nullptr;
    SampleWriter* output = nullptr;
    ConsoleText text;
    const std::int16_t* samples = nullptr;  // the first sample not yet written
    std::size_t tail = 0;                   // samples after the cuts' blocks, written last
    std::size_t written_ahead = 0;
    std::exception_ptr ahead_failure;
    // Whether the job writing it is under way, done, or failed: a follower of the next step writes
    // only after it is done.
    enum : int { under_way, written, failed };
    std::atomic<int> state{written};
};

// Marks the step's output as written or failed when its job leaves, and wakes a follower waiting
// for it.
struct StepOutputLeaving {
    StepOutput& step;
    bool done = false;
    ~StepOutputLeaving() {
        step.state.store(done ? StepOutput::written : StepOutput::failed, std::memory_order_release);
        step.state.notify_all();
    }
};

void run_step_output(const void* work, std::size_t, std::size_t) {
    StepOutput& step = *static_cast<StepOutput*>(const_cast<void*>(work));
    StepOutputLeaving leaving{step};
    const std::int16_t* samples = step.samples;
    std::size_t printed = 0;
    std::size_t offset = 0;
    for (const std::size_t cut : step.text.cuts) {
        print_console(*step.console, step.text.text.data() + printed, cut - printed);
        printed = cut;
        if (offset >= step.written_ahead) {
            // The failure of a write ahead comes where the write would have come.
            if (step.ahead_failure && offset == step.written_ahead) std::rethrow_exception(step.ahead_failure);
            write_samples(*step.output, samples, stream_block_samples);
        }
        samples += stream_block_samples;
        offset += stream_block_samples;
    }
    print_console(*step.console, step.text.text.data() + printed, step.text.text.size() - printed);
    flush_console(*step.console);
    write_samples(*step.output, samples, step.tail);
    leaving.done = true;
}

// The blocks of a step's output written as the render publishes them, by a pool thread the
// render has no items left for (see StepFollowing), once the output of the steps before is out:
// the writes a step's output job would make, in the same order, only earlier. Its lines are
// printed after the step, by that job, which writes the blocks left.
struct StepFollower {
    StepFollowing following;
    SampleWriter* output = nullptr;
    const std::int16_t* samples = nullptr;  // the first sample not yet written
    std::size_t unwritten_before = 0;       // samples from there to the step's first one
    const StepOutput* before = nullptr;     // the previous step's output, written first
    std::size_t written = 0;                // samples written here: whole blocks from `samples` on
    std::exception_ptr failure;             // the write of the block at `written`, failed
    std::optional<WorkerJob> job;
};

// `ready` once the caller stops the following.
constexpr std::size_t following_over = ~std::size_t{0};

void run_step_follower(const void* work, std::size_t, std::size_t) {
    StepFollower& follower = *static_cast<StepFollower*>(const_cast<void*>(work));
    if (follower.before != nullptr) {
        follower.before->state.wait(StepOutput::under_way, std::memory_order_acquire);
        if (follower.before->state.load(std::memory_order_acquire) != StepOutput::written) return;
    }
    for (;;) {
        const std::size_t ready = follower.following.ready.load(std::memory_order_acquire);
        if (ready == following_over) return;
        while (follower.written + stream_block_samples <= follower.unwritten_before + ready) {
            try {
                write_samples(*follower.output, follower.samples + follower.written, stream_block_samples);
            } catch (const RunError&) {
                follower.failure = std::current_exception();
                return;
            }
            follower.written += stream_block_samples;
        }
        follower.following.ready.wait(ready, std::memory_order_acquire);
    }
}

void start_following(StepFollower& follower, RenderStream& stream, const std::int16_t* samples,
                     std::size_t unwritten_before, const StepOutput* before) {
    follower.following.ready.store(0, std::memory_order_relaxed);
    follower.samples = samples;
    follower.unwritten_before = unwritten_before;
    follower.before = before;
    follower.written = 0;
    follower.failure = nullptr;
    follower.job.emplace();
    follower.job->item_count = 1;
    follower.job->helpers_wanted = 1;
    follower.job->run_item = run_step_follower;
    follower.job->work = &follower;
    follower.following.behind_last_items = &*follower.job;
    stream.following = &follower.following;
}

// Stops the following and waits for the follower (which raises nothing: its failure is kept). The
// output job of the step before must be out of the way first: the follower may wait for it.
void stop_following(StepFollower& follower, RenderStream& stream) {
    stream.following = nullptr;
    follower.following.ready.store(following_over, std::memory_order_release);
    follower.following.ready.notify_all();
    finish_worker_job(*follower.job);
    follower.job.reset();
}

// A read or a step's output handed to the pool: taken by a pool thread when one is idle, else by
// the caller when it finishes the job. Without a helper the job runs when it is finished.
void start_job(std::optional<WorkerJob>& job, void (*run)(const void*, std::size_t, std::size_t), const void* work,
               bool beside) {
    job.emplace();
    job->item_count = 1;
    job->helpers_wanted = beside ? 1 : 0;
    job->run_item = run;
    job->work = work;
    start_worker_job(*job);
}

// Waits for the job (running it here if no pool thread took it) and raises what it raised.
void finish_job(std::optional<WorkerJob>& job) {
    if (!job) return;
    try {
        finish_worker_job(*job);
    } catch (...) {
        job.reset();
        throw;
    }
    job.reset();
}

// After a failure: a job not taken up yet is not run, one under way is waited for, what it raised
// is dropped.
void abandon_job(std::optional<WorkerJob>& job) {
    if (!job) return;
    job->next = job->item_count;
    try {
        finish_worker_job(*job);
    } catch (...) {
    }
    job.reset();
}

// The last read, where its blocks are not written as they render, is rendered in two steps from
// this many samples on each, and the first read of a
// pipeline takes a quarter of the buffer (no fewer than this), so that the first step renders
// while the rest of the buffer is read; while the transforms are still being planned, it goes on
// in pieces of this many.
constexpr std::size_t split_read_samples = std::size_t{1} << 17;

// The samples of the next read on a pipeline: a whole buffer, except where what the input declares
// is left takes more than one buffer and less than two. Then it is read in two halves: a short last
// read would render in much less time than the write of the whole buffer before it takes, which
// would be left to wait for at the end.
std::size_t next_read_samples(const SampleReader& input, std::size_t capacity) {
    if (input.bytes_left < 0) return capacity;
    const auto left = static_cast<std::uint64_t>(input.bytes_left) / 2;
    if (left <= capacity || left >= 2 * std::uint64_t{capacity}) return capacity;
    const std::uint64_t half = (left / 2 + stream_block_samples - 1) / stream_block_samples * stream_block_samples;
    return static_cast<std::size_t>(std::min<std::uint64_t>(half, capacity));
}

struct Pipeline {
    std::optional<WorkerJob> reading;
    std::optional<WorkerJob> writing;
    BufferRead next_read;
    StepOutput steps[2];
    unsigned next_step = 0;
    StepFollower follower;
};

// Streams one read's samples through `stream`: step by step, each step's output handed to the
// pool once the step before it is out (whose failure is raised here, as it would have been before
// this step rendered).
void render_read(RenderStream& stream, Pipeline& pipeline, const std::int16_t* in, std::int16_t* out,
                 std::size_t count, bool beside, bool last, Console& console) {
    std::size_t done = 0;
    std::size_t written = 0;
    // Nothing renders beside the last read's output. Where the render publishes its samples as
    // they come and the steps cut their output into blocks (with a console), its blocks go out
    // while it renders its last items; otherwise its first half goes out while the second half
    // renders.
    const bool follow = beside && last && console.file != nullptr && render_stream_publishes(stream);
    const std::size_t first_step = beside && last && !follow && count >= 2 * split_read_samples
                                       ? count / 2 / stream_block_samples * stream_block_samples
                                       : count;
    while (done < count) {
        StepOutput& step = pipeline.steps[pipeline.next_step];
        step.text.text.clear();
        step.text.cuts.clear();
        const std::size_t wanted = done < first_step ? first_step - done : count - done;
        if (follow)
            start_following(pipeline.follower, stream, out + written, done - written,
                            pipeline.writing ? &pipeline.steps[pipeline.next_step ^ 1] : nullptr);
        try {
            done += render_stream_samples(stream, in + done, wanted, out + done,
                                          console.file != nullptr ? &step.text : nullptr);
            finish_job(pipeline.writing);
        } catch (...) {
            if (!follow) throw;
            // The follower may wait for the step before's output: that goes first, and so does its
            // failure.
            std::exception_ptr failure = std::current_exception();
            try {
                finish_job(pipeline.writing);
            } catch (...) {
                failure = std::current_exception();
            }
            stop_following(pipeline.follower, stream);
            std::rethrow_exception(failure);
        }
        step.written_ahead = 0;
        step.ahead_failure = nullptr;
        if (follow) {
            stop_following(pipeline.follower, stream);
            step.written_ahead = pipeline.follower.written;
            step.ahead_failure = pipeline.follower.failure;
        }
        step.samples = out + written;
        written += step.text.cuts.size() * stream_block_samples;
        // A last block shorter than the rest is written after the pass that found the end.
        step.tail = done == count ? count - written : 0;
        step.state.store(StepOutput::under_way, std::memory_order_relaxed);
        start_job(pipeline.writing, run_step_output, &step, beside);
        // Alone, each step's lines are out before the next step renders, as its progress.
        if (!beside) finish_job(pipeline.writing);
        pipeline.next_step ^= 1;
    }
}

}  // namespace

StreamBuffers make_stream_buffers(const RenderStream& stream) {
    StreamBuffers buffers;
    buffers.capacity = render_stream_step_samples(stream);
    const unsigned sets = render_stream_workers(stream) > 1 ? 2 : 1;
    try {
        for (unsigned set = 0; set < sets; ++set) {
            buffers.in[set] = huge_page_array<std::int16_t>(buffers.capacity);
            buffers.out[set] = huge_page_array<std::int16_t>(buffers.capacity);
        }
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    return buffers;
}

void stream_file_samples(RenderStream& stream, StreamBuffers& buffers, SampleReader& input, SampleWriter& output,
                         Console& console) {
    const std::size_t capacity = buffers.capacity;
    const bool beside = buffers.in[1] != nullptr;
    Pipeline pipeline;
    for (StepOutput& step : pipeline.steps) {
        step.console = &console;
        step.output = &output;
    }
    pipeline.follower.output = &output;
    try {
        unsigned current = 0;
        std::exception_ptr read_failure;
        const std::size_t first_read =
            beside ? std::max(split_read_samples, capacity / 4 / stream_block_samples * stream_block_samples) : capacity;
        std::size_t asked = std::min(capacity, first_read);
        std::size_t count = read_blocks(input, buffers.in[current].get(), asked, read_failure);
        // The first step waits for the transforms' planning anyway: until they are ready, the read
        // goes on into the rest of the buffer, and the step takes more samples at once.
        while (beside && !read_failure && count == asked && !input.at_end && asked < capacity &&
               render_stream_preparing(stream)) {
            const std::size_t piece = std::min(split_read_samples, capacity - asked);
            count += read_blocks(input, buffers.in[current].get() + count, piece, read_failure);
            asked += piece;
        }
        for (;;) {
            const bool more = !read_failure && count == asked && !input.at_end;
            // The next read goes into the other buffer while this one renders; alone, after it.
            const unsigned next = beside ? current ^ 1 : current;
            if (more) {
                pipeline.next_read = BufferRead{};
                pipeline.next_read.input = &input;
                pipeline.next_read.samples = buffers.in[next].get();
                pipeline.next_read.capacity = beside ? next_read_samples(input, capacity) : capacity;
                if (beside) start_job(pipeline.reading, run_buffer_read, &pipeline.next_read, true);
            }
            render_read(stream, pipeline, buffers.in[current].get(), buffers.out[current].get(), count, beside, !more,
                        console);
            if (read_failure) {
                finish_job(pipeline.writing);
                std::rethrow_exception(read_failure);
            }
            if (!more) break;
            if (beside) {
                finish_job(pipeline.reading);
            } else {
                run_buffer_read(&pipeline.next_read, 0, 0);
            }
            count = pipeline.next_read.count;
            asked = pipeline.next_read.capacity;
            read_failure = pipeline.next_read.failure;
            current = next;
        }
        finish_job(pipeline.writing);
    } catch (...) {
        // A failed write comes before whatever failed in the step after it.
        abandon_job(pipeline.reading);
        finish_job(pipeline.writing);
        throw;
    }
}

}  // namespace tavrenox
