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
#include <optional>
#include <string>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/direct_convolution.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/fft_convolution.hpp"
#include "streaming/gathered_response.hpp"
#include "machine/memory_headroom.hpp"
#include "streaming/progress_line.hpp"
#include "streaming/render_stream.hpp"
#include "streaming/switch_schedule.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

// A step renders at most one chunk.
constexpr std::size_t chunk_samples = std::size_t{1} << 20;
// A chunk ends early once its console lines fill this much (a point switching in every pass prints
// a line per sample), so that the lines held back never take much memory.
constexpr std::size_t chunk_text_bytes = std::size_t{4} << 20;
constexpr std::size_t text_block_samples = std::size_t{1} << 16;
// A step that stops early on its budget stops at a multiple of this many samples after its start:
// the schedule is kept at each such place. About one progress interval, so that an expensive
// stretch still shows a line about as often as the arithmetic prints one.
constexpr std::size_t stop_granularity = 256;
constexpr std::size_t direct_piece_samples = 4096;
// Chunks of at least this many samples are scaled through a table of all 65,536 scaled values.
constexpr std::size_t scale_table_samples = std::size_t{1} << 17;
// Scaling is spread over the workers in pieces of this many samples.
constexpr std::size_t scale_piece_samples = std::size_t{1} << 16;
// Histories longer than this (scenes reaching far outside the room) go to the reference engine,
// which keeps just the ring, rather than to a chunk buffer of the same size again.
constexpr std::int64_t longest_fast_history = std::int64_t{1} << 24;
constexpr std::size_t longest_fft = std::size_t{1} << 23;
// Responses kept beyond those in use at once, so that a path that comes back to its points finds
// them; sized down further to the memory available.
constexpr std::size_t response_budget_bytes = std::size_t{32} << 20;

// Cost model, in nanoseconds on one core: one multiply-add pair of the direct form per image and
// sample, and one butterfly-equivalent (length · log2 length) of a real transform. It only picks
// the faster method; either gives the same bytes.
constexpr double direct_cost_per_term = 0.6;
constexpr double fft_cost_per_butterfly = 0.5;

// Everything the engine keeps for one path point. A slot of the response cache: its arrays are
// reused by the next point that takes the slot, so switching points allocates nothing.
struct PointResponse {
    std::size_t point = 0;
    std::uint64_t last_use = 0;
    ImageTables tables;           // without the silent images where the history is finite
    std::size_t image_count = 0;  // images in `tables`
    double direct_bound_factor = 0.0;
    bool has_enclosure = false;   // `gathered` holds the second enclosure
    GatheredResponse gathered;
    bool has_spectrum = false;
    ImpulseSpectrum spectrum;
};

struct WorkItem {
    std::size_t begin = 0;  // first sample of the chunk
    std::size_t end = 0;
    const PointResponse* response = nullptr;
    bool by_fft = false;
    std::size_t rendered = 0;  // samples from `begin` on that are done
};

struct WorkerTally {
    EngineReport report;
    std::vector<double> value = std::vector<double>(direct_piece_samples);
    std::vector<double> magnitude = std::vector<double>(direct_piece_samples);
    std::vector<std::uint32_t> active;  // images of a sparse reference sum
};

}  // namespace

struct FastEngine {
    RenderStream* stream = nullptr;  // the stream of the step under way
    unsigned threads = 1;
    std::size_t full_image_count = 0;     // images of a table before silent ones are left out
    std::size_t typical_image_count = 0;  // images the first point's table kept
    bool finite_history = false;          // every scaled input, and so every history entry, is finite
    std::size_t history_reach = 0;  // the longest delay any kept image can have
    std::size_t fft_length = 0;     // 0: no FFT for this run
    std::optional<FftSetup> fft;
    std::vector<std::unique_ptr<PointResponse>> responses;  // the response cache
    std::size_t response_capacity = 1;  // responses kept at once
    std::uint64_t use_clock = 0;
    std::vector<WorkerTally> tallies;
    SwitchSchedule schedule;
    // history[0 .. reach) holds the scaled inputs before the chunk (0.0 before the first sample,
    // as the ring starts), history[reach ..] the chunk's own. Allocated whole but left
    // uninitialised: the system maps its pages only when they are first written, so a short input
    // touches little of it. Every entry past the first `reach` is written before it is read.
    std::unique_ptr<float[]> history;
    std::unique_ptr<std::uint8_t[]> sample_flags;  // per chunk sample: saturated, recomputed exactly
    std::vector<float> scaled_value;  // by input sample + 32768, once a chunk is long enough
    std::vector<Segment> segments;
    ImageFactors image_factors;  // the scene's, for the tables of every point it moves to
    // The transforms are planned by a pool thread (planning takes milliseconds) while the engine
    // reads, scales and computes tables. `fft` is only touched here once the job is finished.
    WorkerJob planning;
    bool planning_started = false;
};

namespace {
void finish_planning(FastEngine& engine);
}  // namespace

void FastEngineDelete::operator()(FastEngine* engine) const {
    try {
        // A planning no pool thread took up is not needed any more; one under way is waited for:
        // the pool thread must be done with the engine before it goes.
        engine->planning.next = engine->planning.item_count;
        finish_planning(*engine);
    } catch (...) {
        // A failed planning of an engine that is dropped anyway.
    }
    delete engine;
}

namespace {

PointResponse* find_response(FastEngine& engine, std::size_t point) {
    for (const std::unique_ptr<PointResponse>& response : engine.responses)
        if (response->point == point) return response.get();
    return nullptr;
}

// A slot for `point`: a new one while the cache has room, else the most recently used slot whose
// point is not among `in_use`. A path visits its points in a cycle: when the cycle does not fit,
// the least recently used point is the next one due, and evicting the newest keeps the others
// until they come round again. Its previous contents are dropped, its arrays kept.
PointResponse& claim_response(FastEngine& engine, std::size_t point, const std::vector<std::size_t>& in_use) {
    PointResponse* slot = nullptr;
    if (engine.responses.size() < engine.response_capacity) {
        engine.responses.push_back(std::make_unique<PointResponse>());
        slot = engine.responses.back().get();
    } else {
        for (const std::unique_ptr<PointResponse>& response : engine.responses) {
            if (std::find(in_use.begin(), in_use.end(), response->point) != in_use.end()) continue;
            if (slot == nullptr || response->last_use > slot->last_use) slot = response.get();
        }
    }
    slot->point = point;
    slot->has_enclosure = false;
    slot->has_spectrum = false;
    slot->tables.delay.resize(engine.full_image_count);
    slot->tables.gain.resize(engine.full_image_count);
    return *slot;
}

// Completes a response whose tables were just computed: the silent images left out where that
// keeps the reference's output samples (see drop_silent_images), the direct form's bound, and the
// gathered response where its enclosure pays.
void finish_response(const FastEngine& engine, PointResponse& response, unsigned threads) {
    response.image_count =
        engine.finite_history ? drop_silent_images(response.tables) : response.tables.delay.size();
    response.direct_bound_factor = direct_bound_factor(response.image_count);
    response.has_enclosure = false;
    if (!engine.finite_history || !enclosure_pays(response.image_count, 0)) return;
    // No delay exceeds the history's reach: where the enclosure pays even for that, no scan.
    if (!enclosure_pays(response.image_count, static_cast<std::int64_t>(engine.history_reach))) {
        std::int64_t largest = 0;
        for (const std::int32_t delay : response.tables.delay) largest = std::max<std::int64_t>(largest, delay);
        if (!enclosure_pays(response.image_count, largest)) return;
    }
    gather_response(response.tables, true, response.image_count, response.gathered, threads);
    response.has_enclosure = !response.gathered.magnitude.empty();
}

double fft_block_cost(const FastEngine& engine) {
    const auto length = static_cast<double>(engine.fft_length);
    return fft_cost_per_butterfly * length * std::log2(length);
}

// Whether the samples of one segment in this chunk are cheaper by FFT, counting the impulse
// spectrum when it is not yet known.
bool cheaper_by_fft(FastEngine& engine, std::size_t samples, std::size_t point) {
    if (engine.fft_length == 0) return false;
    const PointResponse* known = find_response(engine, point);
    const auto images = static_cast<double>(known != nullptr ? known->image_count : engine.typical_image_count);
    const double direct = direct_cost_per_term * static_cast<double>(samples) * images;
    const std::size_t hop = engine.fft_length - engine.history_reach;
    const double blocks = std::ceil(static_cast<double>(samples) / static_cast<double>(hop));
    const bool has_spectrum = known != nullptr && known->has_spectrum;
    const double fft = fft_block_cost(engine) * (2.0 * blocks + (has_spectrum ? 0.0 : 1.0)) +
                       direct_cost_per_term * images;
    return fft < direct;
}

// The samples a point usually holds: the median switch count over the points that switch to
// another point; 0 when no point does (one segment for the whole run).
std::size_t typical_segment_samples(const SceneParameters& scene, double sample_rate) {
    std::vector<std::uint64_t> counts;
    for (std::size_t p = 0; p < scene.path.size(); ++p) {
        const PathPoint& point = scene.path[p];
        if (!point.successor || *point.successor == p) continue;
        const std::uint64_t count = samples_until_switch(point.t, sample_rate);
        if (count != never_switches) counts.push_back(std::max<std::uint64_t>(count, 1));
    }
    if (counts.empty()) return 0;
    std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(counts.size() / 2), counts.end());
    return static_cast<std::size_t>(std::min<std::uint64_t>(counts[counts.size() / 2], longest_fft));
}

// The transform length (2^k times 1, 3, 5, 9, 15 or 45, past the longest delay) with the least
// transform work per output sample for segments of `segment` samples (0: unbounded), or 0 when the
// history is too long for any. The factors 5 and 9 let one transform fit a bounded segment and its
// history closely (a 0.75 s segment behind 1.3 s of history fits 45·2¹¹ where the powers of two
// and three need 3·2¹⁵), and the library's transforms of these lengths are no slower per point.
// They cost more to plan, though, and a run of one unbounded segment can grow its hop instead, so
// there they are left out.
std::size_t choose_fft_length(std::size_t reach, std::size_t segment) {
    std::size_t best = 0;
    double best_cost = 0.0;
    for (std::size_t length : fft_length_candidates()) {
        if (length <= reach + 16 || length > longest_fft || length > 8 * (reach + 1) + 1024) continue;
        if (segment == 0 && (length % 5 == 0 || length % 9 == 0)) continue;
        const std::size_t hop = length - reach;
        const double samples = segment > 0 ? static_cast<double>(segment) : static_cast<double>(hop);
        const double blocks = std::ceil(samples / static_cast<double>(hop));
        const double cost = blocks * static_cast<double>(length) * std::log2(static_cast<double>(length)) / samples;
        if (best == 0 || cost < best_cost) {
            best = length;
            best_cost = cost;
        }
    }
    return best;
}

void ensure_fft_setup(FastEngine& engine) {
    if (!engine.fft) engine.fft = make_fft_setup(engine.fft_length, engine.threads);
}

void plan_transforms(const void* context, std::size_t, std::size_t) {
    ensure_fft_setup(*static_cast<FastEngine*>(const_cast<void*>(context)));
}

// Offers the planning of the transforms to an idle pool thread; returns false when the render has
// no worker besides the caller (planning beside the caller's work would only take turns with it).
bool start_planning(FastEngine& engine) {
    if (engine.threads < 2) return false;
    engine.planning.item_count = 1;
    engine.planning.helpers_wanted = 1;
    engine.planning.run_item = plan_transforms;
    engine.planning.work = &engine;
    start_worker_job(engine.planning);
    engine.planning_started = true;
    return true;
}

// Waits for the planning, if it was started (planning it here when no pool thread took it up),
// and raises what it raised.
void finish_planning(FastEngine& engine) {
    if (!engine.planning_started) return;
    engine.planning_started = false;
    finish_worker_job(engine.planning);
}

// Makes sure every point of `points` (no more than the cache holds) has its response, and its
// spectrum where `needs_spectrum` says so; the tables of several points, or the rows of one, are
// computed on all workers.
void prepare_responses(FastEngine& engine, const std::vector<std::size_t>& points,
                       const std::vector<bool>& needs_spectrum) {
    const SceneParameters& scene = *engine.stream->scene;
    std::vector<PointResponse*> targets;
    std::vector<PointResponse*> fresh;
    for (std::size_t point : points) {
        PointResponse* response = find_response(engine, point);
        if (response == nullptr) {
            response = &claim_response(engine, point, points);
            fresh.push_back(response);
        }
        response->last_use = ++engine.use_clock;
        targets.push_back(response);
    }
    // The transforms are planned while the workers compute the tables, unless planning began
    // before the first chunk.
    const bool spectrum_wanted = std::find(needs_spectrum.begin(), needs_spectrum.end(), true) != needs_spectrum.end();
    if (spectrum_wanted && !engine.planning_started && !engine.fft && !start_planning(engine))
        ensure_fft_setup(engine);  // no thread to be had: plan here, before the tables
    const int rows = scene.images_per_dimension;
    std::exception_ptr tables_failure;
    if (!fresh.empty()) {
        try {
            const std::size_t parts =
                std::min<std::size_t>(static_cast<std::size_t>(rows), std::max<std::size_t>(1, engine.threads / fresh.size()));
            run_on_workers(engine.threads, fresh.size() * parts, [&](std::size_t, std::size_t item) {
                const PathPoint& where = scene.path[fresh[item / parts]->point];
                const std::size_t part = item % parts;
                const int first_row = static_cast<int>(static_cast<std::size_t>(rows) * part / parts);
                const int end_row = static_cast<int>(static_cast<std::size_t>(rows) * (part + 1) / parts);
                compute_image_table_rows(fresh[item / parts]->tables, engine.image_factors, scene.room,
                                         Point3{where.x, where.y, where.z}, scene.listener,
                                         engine.stream->sample_rate, first_row, end_row);
            });
            // Each point's share of the workers gathers its response.
            const auto share = static_cast<unsigned>(std::max<std::size_t>(1, engine.threads / fresh.size()));
            run_on_workers(engine.threads, fresh.size(),
                           [&](std::size_t, std::size_t item) { finish_response(engine, *fresh[item], share); });
        } catch (...) {
            tables_failure = std::current_exception();
        }
    }
    if (spectrum_wanted) {
        try {
            finish_planning(engine);
        } catch (...) {
            if (!tables_failure) throw;
        }
    }
    if (tables_failure) std::rethrow_exception(tables_failure);
    std::vector<PointResponse*> spectra;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (needs_spectrum[i] && !targets[i]->has_spectrum) spectra.push_back(targets[i]);
    if (spectra.empty()) return;
    ensure_fft_setup(engine);
    run_on_workers(engine.threads, spectra.size(), [&](std::size_t worker, std::size_t item) {
        PointResponse& response = *spectra[item];
        if (response.has_enclosure) {
            make_impulse_spectrum(response.gathered, *engine.fft, engine.fft->workspaces[worker], response.spectrum);
        } else {
            GatheredResponse gathered;
            gather_response(response.tables, false, response.image_count, gathered);
            make_impulse_spectrum(gathered, *engine.fft, engine.fft->workspaces[worker], response.spectrum);
        }
        response.has_spectrum = true;
    });
}

// What a sample's flag byte records.
constexpr std::uint8_t flag_saturated = 1;
constexpr std::uint8_t flag_exact = 2;
constexpr std::uint8_t flag_gathered = 4;

// Renders the samples of `item`, recording in item.rendered how many from its start are done: all
// of them, unless the deadline passes while samples at or after `required` are recomputed exactly;
// then it stops at a multiple of stop_granularity, where the step can stop.
void render_item(FastEngine& engine, WorkItem& item, const float* chunk_now, std::int16_t* out,
                 std::uint8_t* flags, WorkerTally& tally, std::size_t worker, std::size_t required,
                 std::chrono::steady_clock::time_point deadline) {
    const PointResponse& response = *item.response;
    const ImageTables& tables = response.tables;
    const std::size_t count = item.end - item.begin;
    const float* now = chunk_now + item.begin;
    const double* value = tally.value.data();
    double fft_bound = 0.0;
    if (item.by_fft) {
        const ImpulseSpectrum& spectrum = response.spectrum;
        FftWorkspace& workspace = engine.fft->workspaces[worker];
        fft_bound = fft_convolution_block(now, count, spectrum, *engine.fft, workspace, response.image_count);
        value = result_of(workspace, spectrum);
        ++tally.report.fft_blocks;
    } else {
        direct_convolution(now, count, tables, tally.value.data(), tally.magnitude.data());
        tally.report.direct_samples += count;
    }
    std::uint8_t* flag = flags + item.begin;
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
            const std::size_t settled = proven_run_inside_range(value + k, count - k, fft_bound, out + item.begin + k);
            std::fill(flag + k, flag + k + settled, std::uint8_t{0});
            k += settled;
            if (k == count) break;
        }
        const double bound = item.by_fft ? fft_bound : tally.magnitude[k] * response.direct_bound_factor;
        std::int16_t sample = 0;
        bool saturated = false;
        std::uint8_t sample_flag = 0;
        // Three steps, each taken only where the one before cannot decide: the fast result's
        // bound, the enclosure of the gathered response (a sum over the delays), and the reference
        // sum itself over the images that are not silent.
        if (proven_output_sample(value[k], bound, sample, saturated)) {
            sample_flag = 0;
        } else if (response.has_enclosure && gathered_output_sample(now + k, response.gathered, sample, saturated)) {
            sample_flag = flag_gathered;
        } else {
            exact_since_check = true;
            // Where few images meet a nonzero history entry (the start of the input, before the
            // reflections arrive), the reference sum over those alone.
            if (!(response.has_enclosure && sparse_reference_sample(now + k, tables, response.gathered,
                                                                    response.image_count / 8, tally.active, sample,
                                                                    saturated)))
                sample = output_sample(exact_linear_sum(now + k, tables), saturated);
            sample_flag = flag_exact;
        }
        out[item.begin + k] = sample;
        flag[k] = static_cast<std::uint8_t>(sample_flag | (saturated ? flag_saturated : 0));
    }
    item.rendered = count;
}

// Renders the samples of one chunk, segment by segment, in groups of segments whose responses fit
// the response budget together. Once `deadline` has passed, no work item beginning at or after
// `required` is started; returns the sample before which every sample is rendered (`count` when
// all are).
std::size_t render_chunk(FastEngine& engine, const std::vector<Segment>& segments, const float* chunk_now,
                         std::int16_t* out, std::size_t count, std::size_t required,
                         std::chrono::steady_clock::time_point deadline) {
    std::size_t first = 0;
    while (first < segments.size()) {
        if (segments[first].begin >= required && std::chrono::steady_clock::now() >= deadline)
            return segments[first].begin;
        std::vector<std::size_t> points;
        std::vector<bool> needs_spectrum;
        std::vector<bool> by_fft;
        std::size_t last = first;
        for (; last < segments.size(); ++last) {
            const Segment& segment = segments[last];
            auto known = std::find(points.begin(), points.end(), segment.point);
            if (known == points.end()) {
                if (points.size() == engine.response_capacity) break;
                points.push_back(segment.point);
                needs_spectrum.push_back(false);
                known = points.end() - 1;
            }
            const bool fft = cheaper_by_fft(engine, segment.end - segment.begin, segment.point);
            by_fft.push_back(fft);
            if (fft) needs_spectrum[static_cast<std::size_t>(known - points.begin())] = true;
        }
        prepare_responses(engine, points, needs_spectrum);

        std::vector<WorkItem> items;
        for (std::size_t s = first; s < last; ++s) {
            const Segment& segment = segments[s];
            const PointResponse& response = *find_response(engine, segment.point);
            const bool fft = by_fft[s - first];
            const std::size_t piece =
                fft ? engine.fft_length - static_cast<std::size_t>(response.spectrum.largest_delay) : direct_piece_samples;
            for (std::size_t begin = segment.begin; begin < segment.end; begin += piece)
                items.push_back(WorkItem{begin, std::min(segment.end, begin + piece), &response, fft});
        }
        std::size_t required_items = 0;
        while (required_items < items.size() && items[required_items].begin < required) ++required_items;
        const std::size_t started = run_on_workers_until(
            engine.threads, items.size(), required_items, deadline, [&](std::size_t worker, std::size_t item) {
                render_item(engine, items[item], chunk_now, out, engine.sample_flags.get(), engine.tallies[worker],
                            worker, required, deadline);
            });
        for (std::size_t i = 0; i < started; ++i)
            if (items[i].rendered < items[i].end - items[i].begin) return items[i].begin + items[i].rendered;
        if (started < items.size()) return items[started].begin;
        first = last;
    }
    return count;
}

// What the engine will hold besides the tables of the first point (already allocated), in bytes.
struct EngineMemory {
    std::uint64_t minimum = 0;         // with one response, on engine.threads workers
    std::uint64_t response_bytes = 0;  // each further response
    std::uint64_t transform_planning = 0;  // what the transform library allocates while planning
};

EngineMemory engine_memory(const FastEngine& engine, std::uint64_t text_bytes) {
    constexpr std::uint64_t mib = 1u << 20;
    EngineMemory memory;
    const std::uint64_t reach = engine.history_reach;
    const std::uint64_t length = engine.fft_length;
    const std::uint64_t workers = engine.threads;
    // The history and the flags of a chunk, the caller's input and output of a step of a chunk,
    // the console text and segments of a chunk held back at once (each bounded by
    // chunk_text_bytes, strings growing by doubling), the items of a chunk and the table of
    // scaled values.
    memory.minimum = 4 * (reach + chunk_samples) + chunk_samples + 4 * chunk_samples + text_bytes + mib;
    // Per worker: its direct-form results; a table computation's extended scratch while a gathered
    // response is made (its sums and magnitudes).
    const std::uint64_t gathering = 40 * (reach + 1);
    memory.minimum += workers * (2 * direct_piece_samples * sizeof(double) + gathering);
    const std::uint64_t spectrum = length > 0 ? (length / 2 + 1) * sizeof(fftw_complex) : 0;
    // The gathered response, its magnitudes and the grouping of the images by delay.
    const std::uint64_t enclosure =
        engine.finite_history ? 20 * (reach + 2) + 4 * static_cast<std::uint64_t>(engine.full_image_count) : 0;
    if (length > 0) {
        memory.minimum += workers * fft_workspace_bytes(length);
        // Two plans by estimate: twiddle factors and the plans' own buffers, well above what the
        // library takes for these lengths; execution may take buffers of a transform's size too.
        memory.transform_planning = 64 * length + mib;
        memory.minimum += memory.transform_planning + workers * 16 * length;
    }
    memory.minimum += spectrum + enclosure;  // the first point's
    memory.response_bytes = engine.full_image_count * (sizeof(std::int32_t) + sizeof(double)) + spectrum + enclosure +
                            sizeof(PointResponse);
    return memory;
}

// The console text and the segments a chunk holds back at most: a progress line every 500 passes
// and a line and a segment at every switch, each string and vector growing by doubling, no more
// than the chunk's text limit allows.
std::uint64_t chunk_text_estimate(const SceneParameters& scene, double sample_rate) {
    std::uint64_t shortest = never_switches;
    for (std::size_t p = 0; p < scene.path.size(); ++p) {
        const PathPoint& point = scene.path[p];
        if (!point.successor) continue;
        shortest = std::min(shortest, std::max<std::uint64_t>(1, samples_until_switch(point.t, sample_rate)));
    }
    const std::uint64_t switches = shortest == never_switches ? 0 : chunk_samples / shortest + 1;
    const std::uint64_t lines = (chunk_samples / progress_interval + 2) * 24 + switches * 26;
    const std::uint64_t text = std::min<std::uint64_t>(lines, chunk_text_bytes + 64);
    return 2 * text + 2 * (text / 26 + 1) * sizeof(Segment);
}

// Chooses threads, the transform length and the cache size so that everything the engine holds
// fits the memory the process may still take, before any of it is allocated. Returns false when
// even one worker with the direct form does not fit: the per-sample engine, which needs nothing
// beyond the ring and the tables already held, renders then.
bool plan_engine_memory(FastEngine& engine, std::size_t distinct_points) {
    const MemoryHeadroom headroom = memory_headroom();
    const std::uint64_t text_bytes = chunk_text_estimate(*engine.stream->scene, engine.stream->sample_rate);
    const auto fits = [&](const EngineMemory& memory) {
        // Slack for what is not counted (the allocator's own, small vectors, the stack).
        const std::uint64_t resident = memory.minimum + memory.minimum / 16 + (std::uint64_t{4} << 20);
        // The pool threads the workers need beyond those there are reserve their stacks (and,
        // unless the process limited them, an arena each).
        const std::uint64_t address = resident + worker_growth_bytes(engine.threads);
        return resident <= headroom.resident && address <= headroom.address_space;
    };
    const unsigned threads = engine.threads;
    EngineMemory memory = engine_memory(engine, text_bytes);
    while (!fits(memory)) {
        if (engine.threads > 1) {
            engine.threads = std::max(1u, engine.threads / 2);
        } else if (engine.fft_length > 0) {
            engine.fft_length = 0;  // the direct form needs no transforms and no workspaces
            engine.threads = threads;
        } else {
            return false;
        }
        memory = engine_memory(engine, text_bytes);
    }
    // The cache: every point when all fit the budget (a repeating path then never recomputes);
    // otherwise, since a path visits its points in a cycle that would not fit, only what the
    // workers use at once.
    const std::uint64_t spare = std::min(headroom.resident, headroom.address_space) - memory.minimum;
    const std::uint64_t budget = std::min<std::uint64_t>(response_budget_bytes, spare / 2);
    const std::uint64_t fitting = budget / std::max<std::uint64_t>(1, memory.response_bytes);
    std::uint64_t capacity = distinct_points <= fitting ? distinct_points : std::min<std::uint64_t>(2 * engine.threads, fitting);
    engine.response_capacity = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(capacity, distinct_points)));
    return true;
}

// Where a step may stop: the schedule as it stands after the passes of the samples before `end`.
struct StopPlace {
    std::size_t end = 0;
    // The schedule's moving parts (its table of switch counts stays as it is).
    std::uint64_t pass = 0;
    std::int64_t write_position = 0;
    std::uint64_t samples_since_switch = 0;
    std::size_t current_point = 0;
    std::size_t text_size = 0;
    std::size_t cut_count = 0;
};

StopPlace stop_place_here(const SwitchSchedule& schedule, std::size_t end, const ConsoleText* console) {
    return StopPlace{end,
                     schedule.pass,
                     schedule.write_position,
                     schedule.samples_since_switch,
                     schedule.current_point,
                     console != nullptr ? console->text.size() : 0,
                     console != nullptr ? console->cuts.size() : 0};
}

void return_to(SwitchSchedule& schedule, const StopPlace& place, ConsoleText* console) {
    schedule.pass = place.pass;
    schedule.write_position = place.write_position;
    schedule.samples_since_switch = place.samples_since_switch;
    schedule.current_point = place.current_point;
    if (console != nullptr) {
        console->text.resize(place.text_size);
        console->cuts.resize(place.cut_count);
    }
}

// Scales the chunk's input exactly as the reference engine does: the product in extended, rounded
// once. A sample takes one of 65,536 values, so a long chunk looks its scaled values up in a table
// made once with that same arithmetic, which costs less than a product per sample.
void scale_input(FastEngine& engine, const std::int16_t* input, std::size_t count, float* chunk_now) {
    const long double gain = engine.stream->scene->gain;
    if (count >= scale_table_samples && engine.scaled_value.empty()) {
        engine.scaled_value.resize(65536);
        for (int value = -32768; value < 32768; ++value)
            engine.scaled_value[static_cast<std::size_t>(value + 32768)] =
                static_cast<float>(static_cast<long double>(value) * gain);
    }
    const std::size_t pieces = (count + scale_piece_samples - 1) / scale_piece_samples;
    run_on_workers(engine.threads, pieces, [&](std::size_t, std::size_t piece) {
        const std::size_t begin = piece * scale_piece_samples;
        const std::size_t end = std::min(count, begin + scale_piece_samples);
        if (engine.scaled_value.empty()) {
            for (std::size_t k = begin; k < end; ++k)
                chunk_now[k] = static_cast<float>(static_cast<long double>(input[k]) * gain);
        } else {
            const float* table = engine.scaled_value.data() + 32768;
            for (std::size_t k = begin; k < end; ++k) chunk_now[k] = table[input[k]];
        }
    });
}

// Plays the schedule over up to `count` samples in stretches of stop_granularity, keeping the
// places where the step may stop; ends early once the console lines fill chunk_text_bytes.
// Returns the samples scheduled.
std::size_t schedule_chunk(FastEngine& engine, std::size_t count, ConsoleText* console,
                           std::vector<StopPlace>& stops) {
    const std::size_t block_samples = engine.stream->block_samples;
    const std::size_t text_start = console != nullptr ? console->text.size() : 0;
    engine.segments.clear();
    std::size_t scheduled = 0;
    while (scheduled < count) {
        const std::size_t stretch = std::min(stop_granularity, count - scheduled);
        schedule_samples(engine.schedule, scheduled, stretch, console, block_samples, engine.segments);
        scheduled += stretch;
        if (engine.stream->step_budget.count() > 0) stops.push_back(stop_place_here(engine.schedule, scheduled, console));
        // Ending on a whole number of text blocks keeps the transform blocks of a stretch few.
        if (console != nullptr && scheduled % text_block_samples == 0 &&
            console->text.size() - text_start >= chunk_text_bytes)
            break;
    }
    return scheduled;
}

// Takes the tallies of the first `rendered` samples of the chunk into the stream.
void tally_samples(FastEngine& engine, std::size_t rendered) {
    RenderStream& stream = *engine.stream;
    const std::uint8_t* flags = engine.sample_flags.get();
    std::uint64_t exact = 0;
    std::uint64_t gathered = 0;
    std::uint64_t saturated = 0;
    for (std::size_t k = 0; k < rendered; ++k) {
        exact += (flags[k] & flag_exact) != 0;
        gathered += (flags[k] & flag_gathered) != 0;
        saturated += (flags[k] & flag_saturated) != 0;
    }
    stream.report.exact_samples += exact;
    stream.report.gathered_samples += gathered;
    stream.report.proven_samples += rendered - exact - gathered;
    stream.saturated_samples += saturated;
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
    finish_response(engine, first, engine.threads);
    engine.typical_image_count = first.image_count;
    // When the segments are long enough to go by FFT, planning starts now, alongside the first
    // read, rather than when the first chunk is rendered.
    const std::size_t first_segment = typical_segment > 0 ? typical_segment : chunk_samples;
    if (cheaper_by_fft(engine, std::min(first_segment, chunk_samples), stream.current_point)) start_planning(engine);

    const std::size_t reach = engine.history_reach;
    engine.history.reset(new float[reach + chunk_samples]);
    std::fill(engine.history.get(), engine.history.get() + reach, 0.0f);
    engine.sample_flags.reset(new std::uint8_t[chunk_samples]);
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
    std::vector<StopPlace> stops;
    count = schedule_chunk(engine, std::min(count, chunk_samples), console, stops);

    float* chunk_now = engine.history.get() + engine.history_reach;
    scale_input(engine, input, count, chunk_now);
    // Everything before the first stop place is always rendered, so a step always makes progress.
    const std::size_t required = stops.empty() ? 0 : stops.front().end;
    const std::size_t complete = render_chunk(engine, engine.segments, chunk_now, output, count, required, deadline);

    std::size_t rendered = count;
    if (complete < count) {
        // Back to the last place at or before the rendered prefix (there is one: the first place
        // is always reached), then its schedule and lines played again up to the prefix's end, so
        // that no rendered sample is thrown away. When samples are costly, a step renders only a
        // few stretches: stopping at the place alone would redo up to a stretch in every step.
        auto place = std::upper_bound(stops.begin(), stops.end(), complete,
                                      [](std::size_t end, const StopPlace& stop) { return end < stop.end; });
        if (place != stops.begin()) {
            --place;
            return_to(engine.schedule, *place, console);
            engine.segments.clear();
            schedule_samples(engine.schedule, place->end, complete - place->end, console, stream.block_samples,
                             engine.segments);
            rendered = complete;
        }
    }
    tally_samples(engine, rendered);
    stream.samples_done += rendered;
    stream.current_point = engine.schedule.current_point;
    std::memmove(engine.history.get(), engine.history.get() + rendered, engine.history_reach * sizeof(float));
    return rendered;
}

}  // namespace tavrenox
