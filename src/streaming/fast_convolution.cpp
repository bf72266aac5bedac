// The fast streaming engine. It takes the input in large chunks, plays the progress and switching
// steps of every pass ahead (they do not depend on sample values), and renders the samples of
// each stretch with fixed tables by FFT or by the direct form, whichever costs less, on all
// worker threads. Every fast result comes with a bound on its distance from the reference sum;
// where the bound does not pin down the output sample, that sample is recomputed with the
// reference sum. The bytes written are therefore those of the per-sample engine, for any number
// of threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/huge_pages.hpp"
#include "streaming/direct_convolution.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/fast_engine.hpp"
#include "streaming/progress_line.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

void FastEngineDelete::operator()(FastEngine* engine) const {
    // Work no pool thread took up is not needed any more; work under way is waited for: the pool
    // thread must be done with the engine before it goes. A failure of it is dropped with it.
    engine->planning.next = engine->planning.item_count;
    try {
        finish_planning(*engine);
    } catch (...) {
    }
    engine->ahead.next = engine->ahead.item_count;
    try {
        finish_responses_ahead(*engine);
    } catch (...) {
    }
    finish_page_touching(engine->history_touching);
    delete engine;
}

namespace {

// Renders the samples of `item`, recording in item.rendered how many from its start are done: all
// of them, unless the deadline passes while samples at or after `required` are recomputed exactly;
// then it stops at a multiple of stop_granularity, where the step can stop. The item counts what
// its rendered samples took.
void render_item(FastEngine& engine, WorkItem& item, const float* chunk_now, std::int16_t* out, WorkerTally& tally,
                 std::size_t worker, std::size_t required, std::chrono::steady_clock::time_point deadline) {
    PointResponse& response = *item.response;
    // A deferred response is built by an item of the same job taken before this one.
    if (!await_deferred_response(response)) return;  // its building failed: that is the job's failure
    const std::size_t count = item.end - item.begin;
    const float* now = chunk_now + item.begin;
    const double* value = tally.value.get();
    double fft_bound = 0.0;
    if (item.by_fft) {
        const ImpulseSpectrum& spectrum = response.spectrum;
        FftWorkspace& workspace = engine.fft->workspaces[worker];
        fft_bound = fft_convolution_block(now, count, spectrum, *engine.fft, workspace, response.image_count);
        value = result_of(workspace, spectrum);
        ++tally.report.fft_blocks;
    } else {
        direct_convolution(now, count, response_tables(engine, response), tally.value.get(), tally.magnitude.get());
        tally.report.direct_samples += count;
    }
    bool exact_since_check = false;
    for (std::size_t k = 0; k < count; ++k) {
        // Exact sums can be costly: a step past its deadline stops among them.
        if (exact_since_check && (item.begin + k) % stop_granularity == 0 && item.begin + k >= required) {
            exact_since_check = false;
            if (std::chrono::steady_clock::now() >= deadline) {
                item.rendered = k;
                return;
            }
        }
        if (item.by_fft) {
            // The block's samples share one bound: the usual ones settle in a run.
            k += proven_run_inside_range(value + k, count - k, fft_bound, out + item.begin + k);
            if (k == count) break;
        }
        const double bound = item.by_fft ? fft_bound : tally.magnitude[k] * response.direct_bound_factor;
        std::int16_t sample = 0;
        bool saturated = false;
        // Three steps, each taken only where the one before cannot decide: the fast result's
        // bound, the enclosure of the gathered response (a sum over the delays), and the reference
        // sum itself over the images that are not silent.
        const bool proven = proven_output_sample(value[k], bound, sample, saturated);
        if (!proven && response.has_enclosure && gathered_output_sample(now + k, response.gathered, sample, saturated)) {
            ++item.gathered;
        } else if (!proven) {
            exact_since_check = true;
            // Where few images meet a nonzero history entry (the start of the input, before the
            // reflections arrive), the reference sum over those alone.
            const ImageTables& tables = response_tables(engine, response);
            if (!(response.has_enclosure && sparse_reference_sample(now + k, tables, grouped_images(engine, response),
                                                                    response.image_count / 8, tally.active, sample,
                                                                    saturated)))
                sample = output_sample(exact_linear_sum(now + k, tables), saturated);
            ++item.exact;
        }
        out[item.begin + k] = sample;
        item.saturated += saturated;
    }
    item.rendered = count;
}

// What the rendered samples of a chunk were: recomputed exactly, settled by the gathered response,
// saturated.
struct ChunkTally {
    std::uint64_t exact = 0;
    std::uint64_t gathered = 0;
    std::uint64_t saturated = 0;
};

void add_item(ChunkTally& tally, const WorkItem& item) {
    tally.exact += item.exact;
    tally.gathered += item.gathered;
    tally.saturated += item.saturated;
}

// The leading work items of a chunk that are done, for a caller following the step's output:
// items finish in any order, and each one that completes the run of done items from the start
// publishes the end of that run.
struct DoneItems {
    std::mutex lock;
    std::vector<char> done;  // of the group's items
    std::size_t leading = 0;  // of the group's items, done from the first on
};

void publish_done_item(DoneItems& items_done, const std::vector<WorkItem>& items, std::size_t item,
                       StepFollowing& following) {
    const std::lock_guard<std::mutex> guard(items_done.lock);
    items_done.done[item] = 1;
    const std::size_t before = items_done.leading;
    while (items_done.leading < items.size() && items_done.done[items_done.leading] != 0) ++items_done.leading;
    if (items_done.leading == before) return;
    following.ready.store(items[items_done.leading - 1].end, std::memory_order_release);
    following.ready.notify_all();
}

// Renders the samples of one chunk, segment by segment, in groups of segments whose responses fit
// the response budget together. Once `deadline` has passed, no work item beginning at or after
// `required` is started; returns the sample before which every sample is rendered (`count` when
// all are), and the tally of those samples in `tally`.
std::size_t render_chunk(FastEngine& engine, const std::vector<Segment>& segments, const float* chunk_now,
                         std::int16_t* out, std::size_t count, std::size_t required,
                         std::chrono::steady_clock::time_point deadline, ChunkTally& tally) {
    // The choice between FFT and direct form reads the responses: those built ahead are done first.
    finish_responses_ahead(engine);
    std::size_t first = 0;
    while (first < segments.size()) {
        if (segments[first].begin >= required && std::chrono::steady_clock::now() >= deadline)
            return segments[first].begin;
        std::vector<std::size_t> points;
        std::vector<bool> needs_spectrum;
        std::vector<bool> needs_tables;  // some segment goes by the direct form, which reads them
        std::vector<bool> by_fft;
        // Whether a fresh point's response may be built in the job that renders it: every segment by FFT,
        // each one transform block whatever the response's longest delay.
        std::vector<bool> deferrable;
        const std::size_t one_block = engine.fft_length > engine.history_reach ? engine.fft_length - engine.history_reach : 0;
        std::size_t last = first;
        for (; last < segments.size(); ++last) {
            const Segment& segment = segments[last];
            auto known = std::find(points.begin(), points.end(), segment.point);
            if (known == points.end()) {
                if (points.size() == engine.response_capacity) break;
                points.push_back(segment.point);
                needs_spectrum.push_back(false);
                needs_tables.push_back(false);
                deferrable.push_back(true);
                known = points.end() - 1;
            }
            const bool fft = cheaper_by_fft(engine, segment.end - segment.begin, segment.point);
            by_fft.push_back(fft);
            const auto at = static_cast<std::size_t>(known - points.begin());
            if (fft) needs_spectrum[at] = true;
            else needs_tables[at] = true;
            if (!fft || segment.end - segment.begin > one_block) deferrable[at] = false;
        }
        const std::vector<PointResponse*> deferred =
            prepare_responses(engine, points, needs_spectrum, needs_tables, deferrable);

        std::vector<WorkItem> items;
        for (std::size_t s = first; s < last; ++s) {
            const Segment& segment = segments[s];
            PointResponse& response = *find_response(engine, segment.point);
            const bool fft = by_fft[s - first];
            // A deferred response's segments are one block each.
            const std::size_t piece = response.deferral.load(std::memory_order_relaxed) == PointResponse::deferred
                                          ? one_block
                                      : fft ? engine.fft_length - static_cast<std::size_t>(response.spectrum.largest_delay)
                                            : direct_piece_samples;
            for (std::size_t begin = segment.begin; begin < segment.end; begin += piece)
                items.push_back(WorkItem{begin, std::min(segment.end, begin + piece), &response, fft});
        }
        // The job's items: the deferred responses' buildings first, then the work items; every
        // building runs, deadline or not (the items waiting for it are taken after it).
        const std::size_t builds = deferred.size();
        std::size_t required_items = 0;
        while (required_items < items.size() && items[required_items].begin < required) ++required_items;
        StepFollowing* const following = engine.stream->following;
        DoneItems items_done;
        if (following != nullptr) items_done.done.assign(items.size(), 0);
        // The caller's work behind the chunk's last items.
        WorkerJob* const behind = following != nullptr && last == segments.size() ? following->behind_last_items : nullptr;
        std::size_t started = 0;
        try {
            started = run_on_workers_until(
                          engine.threads, builds + items.size(), builds + required_items, deadline,
                          [&](std::size_t worker, std::size_t item) {
                              if (item < builds) {
                                  build_deferred_response(engine, *deferred[item], worker);
                                  return;
                              }
                              WorkItem& work = items[item - builds];
                              render_item(engine, work, chunk_now, out, engine.tallies[worker], worker, required,
                                          deadline);
                              if (following != nullptr && work.rendered == work.end - work.begin)
                                  publish_done_item(items_done, items, item - builds, *following);
                          },
                          behind) -
                      builds;
        } catch (...) {
            drop_deferred_responses(deferred);
            throw;
        }
        if (behind != nullptr) following->behind_last_items = nullptr;  // offered once
        // The items are in sample order and cover the chunk: the rendered prefix is the items before
        // the first one not done, and that one's rendered samples.
        for (std::size_t i = 0; i < started; ++i) {
            add_item(tally, items[i]);
            if (items[i].rendered < items[i].end - items[i].begin) return items[i].begin + items[i].rendered;
        }
        if (started < items.size()) return items[started].begin;
        first = last;
    }
    return count;
}

// The schedule as it stands at the start of a chunk, to play it again from there when a step stops
// early.
struct ScheduleState {
    // The schedule's moving parts (its table of switch counts stays as it is).
    std::uint64_t pass = 0;
    std::int64_t write_position = 0;
    std::uint64_t samples_since_switch = 0;
    std::size_t current_point = 0;
    std::size_t text_size = 0;
    std::size_t cut_count = 0;
};

ScheduleState schedule_state(const SwitchSchedule& schedule, const ConsoleText* console) {
    return ScheduleState{schedule.pass,
                     schedule.write_position,
                     schedule.samples_since_switch,
                     schedule.current_point,
                     console != nullptr ? console->text.size() : 0,
                     console != nullptr ? console->cuts.size() : 0};
}

void return_to(SwitchSchedule& schedule, const ScheduleState& place, ConsoleText* console) {
    schedule.pass = place.pass;
    schedule.write_position = place.write_position;
    schedule.samples_since_switch = place.samples_since_switch;
    schedule.current_point = place.current_point;
    if (console != nullptr) {
        console->text.resize(place.text_size);
        console->cuts.resize(place.cut_count);
    }
}

// The scaling of a chunk's input, exactly as the reference engine scales: the product in extended,
// rounded once. A sample takes one of 65,536 values, so a long chunk looks its scaled values up in
// a table made once with that same arithmetic, which costs less than a product per sample. Its
// pieces are a job of the pool, taken by idle workers while the caller plays the chunk's schedule
// (which does not depend on the samples) and by the caller once that is done.
struct InputScaling {
    const std::int16_t* input = nullptr;
    std::size_t count = 0;
    float* chunk_now = nullptr;
    long double gain = 0.0L;
    const float* table = nullptr;  // the scaled value of input sample v at table[v], or none
};

void scale_piece(const void* work, std::size_t, std::size_t piece) {
    const InputScaling& scaling = *static_cast<const InputScaling*>(work);
    const std::size_t begin = piece * scale_piece_samples;
    const std::size_t end = std::min(scaling.count, begin + scale_piece_samples);
    if (scaling.table == nullptr) {
        for (std::size_t k = begin; k < end; ++k)
            scaling.chunk_now[k] = static_cast<float>(static_cast<long double>(scaling.input[k]) * scaling.gain);
    } else {
        for (std::size_t k = begin; k < end; ++k) scaling.chunk_now[k] = scaling.table[scaling.input[k]];
    }
}

InputScaling input_scaling(FastEngine& engine, const std::int16_t* input, std::size_t count, float* chunk_now) {
    const long double gain = engine.stream->scene->gain;
    if (count >= scale_table_samples && engine.scaled_value.empty()) {
        engine.scaled_value.resize(65536);
        for (int value = -32768; value < 32768; ++value)
            engine.scaled_value[static_cast<std::size_t>(value + 32768)] =
                static_cast<float>(static_cast<long double>(value) * gain);
    }
    return InputScaling{input, count, chunk_now, gain,
                        engine.scaled_value.empty() ? nullptr : engine.scaled_value.data() + 32768};
}

void start_scaling(const FastEngine& engine, const InputScaling& scaling, WorkerJob& job) {
    job.item_count = (scaling.count + scale_piece_samples - 1) / scale_piece_samples;
    job.helpers_wanted = static_cast<unsigned>(std::min<std::size_t>(engine.threads - 1, job.item_count));
    job.run_item = scale_piece;
    job.work = &scaling;
    start_worker_job(job);
}

// Plays the schedule over up to `count` samples, a text block at a time; ends early once the
// console lines fill chunk_text_bytes. Returns the samples scheduled.
std::size_t schedule_chunk(FastEngine& engine, std::size_t count, ConsoleText* console) {
    const std::size_t block_samples = engine.stream->block_samples;
    const std::size_t text_start = console != nullptr ? console->text.size() : 0;
    engine.segments.clear();
    std::size_t scheduled = 0;
    while (scheduled < count) {
        const std::size_t stretch = std::min(text_block_samples - scheduled % text_block_samples, count - scheduled);
        schedule_samples(engine.schedule, scheduled, stretch, console, block_samples, engine.segments);
        scheduled += stretch;
        // Ending on a whole number of text blocks keeps the transform blocks of a stretch few.
        if (console != nullptr && scheduled % text_block_samples == 0 &&
            console->text.size() - text_start >= chunk_text_bytes)
            break;
    }
    return scheduled;
}

// Takes the tallies of the first `rendered` samples of the chunk (counted by the items that
// rendered them) into the stream.
void tally_samples(FastEngine& engine, std::size_t rendered, const ChunkTally& tally) {
    RenderStream& stream = *engine.stream;
    stream.report.exact_samples += tally.exact;
    stream.report.gathered_samples += tally.gathered;
    stream.report.proven_samples += rendered - tally.exact - tally.gathered;
    stream.saturated_samples += tally.saturated;
    for (WorkerTally& tally : engine.tallies) {
        stream.report.fft_blocks += tally.report.fft_blocks;
        stream.report.direct_samples += tally.report.direct_samples;
        tally.report = EngineReport{};
    }
}

}  // namespace


void begin_fast_stream(RenderStream& stream, ConsoleText* console) {
    RunBuffers& buffers = *stream.buffers;
    const SceneParameters& scene = *stream.scene;
    std::unique_ptr<FastEngine, FastEngineDelete> made(new FastEngine);
    FastEngine& engine = *made;
    engine.stream = &stream;
    engine.threads = worker_count_for(stream.choice.thread_count);
    engine.full_image_count = buffers.tables.delay.size();
    // Rounding is monotone, so the scaled values of -32768 and 32767 are the extremes.
    const long double gain = scene.gain;
    engine.finite_history = std::isfinite(static_cast<float>(-32768.0L * gain)) &&
                            std::isfinite(static_cast<float>(32767.0L * gain));
    // Where silent images are left out, the history needs to reach only as far as the longest
    // delay of an image that sounds at some point of the path.
    engine.history_reach = engine.finite_history
                               ? static_cast<std::size_t>(std::max<std::int64_t>(0, buffers.largest_sounding_delay))
                               : static_cast<std::size_t>(buffers.history_length - 1);
    const std::size_t typical_segment = typical_segment_samples(scene, stream.sample_rate);
    engine.fft_length = choose_fft_length(engine.history_reach, typical_segment);
    // A history too long for a chunk buffer beside the ring, or too little memory for even one
    // worker with the direct form: the reference engine renders, which needs only what is held.
    if (engine.history_reach >= static_cast<std::size_t>(longest_fast_history) ||
        !plan_engine_memory(engine, scene.path.size())) {
        begin_per_sample_stream(stream, console);
        return;
    }
    stream.fast = std::move(made);
    engine.tallies.resize(engine.threads);
    engine.image_factors = image_factors_for(scene.reflectivity, scene.images_per_dimension);
    // The first point's tables are taken over, not copied: the run holds one set, not two.
    engine.responses.push_back(std::make_unique<PointResponse>());
    PointResponse& first = *engine.responses.back();
    first.point = stream.current_point;
    first.tables = std::move(buffers.tables);
    // When the segments are long enough to go by FFT, planning starts now, alongside the first
    // point's completion and the first read, rather than when the first chunk is rendered: the
    // choice counts every image of its tables until the silent ones are left out.
    first.image_count = first.tables.delay.size();
    // The input's declared size says how far the first chunk reaches (an input without one is taken
    // as filling it): about one transform block per hop and per switch in it, each on a workspace
    // whose pages are touched while the plans are made.
    const std::uint64_t declared_samples =
        stream.progress_denominator > 0 ? static_cast<std::uint64_t>(stream.progress_denominator) / 2 : engine.chunk_samples;
    const std::uint64_t first_chunk = std::min<std::uint64_t>(declared_samples, engine.chunk_samples);
    if (engine.fft_length > engine.history_reach) {
        const std::uint64_t hop = engine.fft_length - engine.history_reach;
        const std::uint64_t blocks =
            (first_chunk + hop - 1) / hop + scheduled_switches(scene, stream.sample_rate, first_chunk, engine.threads).size();
        engine.touched_workspaces = static_cast<unsigned>(std::min<std::uint64_t>(engine.threads, blocks));
    }
    const std::size_t first_segment = typical_segment > 0 ? typical_segment : engine.chunk_samples;
    if (cheaper_by_fft(engine, std::min(first_segment, engine.chunk_samples), stream.current_point))
        start_planning(engine);
    engine.prepares_beside = engine.planning_started && engine.threads >= 2;
    // The first chunk's workers are made beside the caller (the first by it, the others by the
    // first) and take up the touching of the planning's workspaces as they come; they build the other points of the first
    // chunk meanwhile too, and ready them and the first for their spectra.
    if (engine.prepares_beside) grow_worker_pool_beside(engine.threads - 1);
    finish_response(engine, first, engine.threads);
    engine.typical_image_count = first.image_count;
    start_responses_ahead(engine, first_chunk, engine.prepares_beside ? &first : nullptr);

    const std::size_t reach = engine.history_reach;
    engine.history = huge_page_array<float>(reach + engine.chunk_samples);
    std::fill(engine.history.get(), engine.history.get() + reach, 0.0f);
    if (engine.prepares_beside)
        start_page_touching(engine.history_touching, engine.history.get() + reach, first_chunk * sizeof(float),
                            huge_page_bytes, engine.threads - 1);
    engine.schedule = make_switch_schedule(scene, stream.sample_rate, buffers.history_length,
                                           stream.progress_denominator, stream.current_point);
    // The first steps of the first pass come before the first sample.
    begin_pass(engine.schedule, console);
    stream.current_point = engine.schedule.current_point;
}

std::size_t render_fast(RenderStream& stream, const std::int16_t* input, std::size_t count, std::int16_t* output,
                        ConsoleText* console) {
    FastEngine& engine = *stream.fast;
    engine.stream = &stream;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = stream.step_budget.count() > 0 ? started + stream.step_budget
                                                         : std::chrono::steady_clock::time_point::max();
    const ScheduleState start = schedule_state(engine.schedule, console);
    finish_page_touching(engine.history_touching);
    count = std::min(count, engine.chunk_samples);
    float* chunk_now = engine.history.get() + engine.history_reach;
    // The samples the schedule may cut off at the chunk's text limit are scaled too, to no harm:
    // the next step scales them again where they belong.
    const InputScaling scaling = input_scaling(engine, input, count, chunk_now);
    WorkerJob scaling_job;
    start_scaling(engine, scaling, scaling_job);
    try {
        count = schedule_chunk(engine, count, console);
    } catch (...) {
        scaling_job.next = scaling_job.item_count;
        finish_worker_job(scaling_job);
        throw;
    }
    finish_worker_job(scaling_job);
    // A step that may stop early always renders its first place to stop, so it always makes
    // progress.
    const std::size_t required = stream.step_budget.count() > 0 ? std::min(stop_granularity, count) : 0;
    ChunkTally tally;
    const std::size_t complete =
        render_chunk(engine, engine.segments, chunk_now, output, count, required, deadline, tally);

    std::size_t rendered = count;
    if (complete < count) {
        // The schedule and its lines played again from the chunk's start up to the rendered
        // prefix's end (the same steps and lines, played in one stretch or in many), so that no
        // rendered sample is thrown away.
        return_to(engine.schedule, start, console);
        engine.segments.clear();
        schedule_samples(engine.schedule, 0, complete, console, stream.block_samples, engine.segments);
        rendered = complete;
    }
    tally_samples(engine, rendered, tally);
    stream.samples_done += rendered;
    stream.current_point = engine.schedule.current_point;
    std::memmove(engine.history.get(), engine.history.get() + rendered, engine.history_reach * sizeof(float));
    return rendered;
}

}  // namespace tavrenox
