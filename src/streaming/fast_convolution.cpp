// The fast streaming engine. It reads the input in large chunks, plays the progress and switching
// steps of every pass ahead (they do not depend on sample values), and renders the samples of
// each stretch with fixed tables by FFT or by the direct form, whichever costs less, on all
// worker threads. Every fast result comes with a bound on its distance from the reference sum;
// where the bound does not pin down the output sample, that sample is recomputed with the
// reference sum. The bytes written are therefore those of the per-sample engine, for any number
// of threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/convolution.hpp"
#include "streaming/direct_convolution.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/fft_convolution.hpp"
#include "streaming/gathered_response.hpp"
#include "machine/memory_headroom.hpp"
#include "streaming/switch_schedule.hpp"
#include "streaming/worker_threads.hpp"
#include "run_error.hpp"
#include "tavrenox.hpp"

namespace {

// Input and output move in the reference engine's blocks, and each block's console lines are
// printed just before its output is written, as there: a failing read or write then leaves the
// same lines and the same output. Rendering takes a chunk of several blocks at once.
constexpr std::size_t io_block_samples = std::size_t{1} << 16;
constexpr std::size_t chunk_blocks = 16;
constexpr std::size_t chunk_samples = io_block_samples * chunk_blocks;
// A chunk ends early once its console lines fill this much (a point switching in every pass prints
// a line per sample), so that the lines held back never take much memory.
constexpr std::size_t chunk_text_bytes = std::size_t{4} << 20;
constexpr std::size_t direct_piece_samples = 4096;
// Chunks of at least this many samples are scaled through a table of all 65,536 scaled values.
constexpr std::size_t scale_table_samples = std::size_t{1} << 17;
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
};

struct WorkerTally {
    EngineReport report;
    std::uint64_t saturated = 0;
    std::vector<double> value = std::vector<double>(direct_piece_samples);
    std::vector<double> magnitude = std::vector<double>(direct_piece_samples);
};

struct FastEngine {
    ConvolutionRun* run = nullptr;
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
    // The transforms are planned on a thread of their own (the planner is not thread-safe, and
    // planning takes milliseconds) while the engine reads, scales and computes tables. `fft` is
    // only touched here once the planner has been joined. Last, so that it is joined first.
    std::exception_ptr planning_failure;
    std::jthread planner;
};

PointResponse* find_response(FastEngine& engine, std::size_t point) {
    for (const std::unique_ptr<PointResponse>& response : engine.responses)
        if (response->point == point) return response.get();
    return nullptr;
}

// A slot for `point`: a new one while the cache has room, else the least recently used slot whose
// point is not among `in_use`. Its previous contents are dropped, its arrays kept.
PointResponse& claim_response(FastEngine& engine, std::size_t point, const std::vector<std::size_t>& in_use) {
    PointResponse* slot = nullptr;
    if (engine.responses.size() < engine.response_capacity) {
        engine.responses.push_back(std::make_unique<PointResponse>());
        slot = engine.responses.back().get();
    } else {
        for (const std::unique_ptr<PointResponse>& response : engine.responses) {
            if (std::find(in_use.begin(), in_use.end(), response->point) != in_use.end()) continue;
            if (slot == nullptr || response->last_use < slot->last_use) slot = response.get();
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
void finish_response(const FastEngine& engine, PointResponse& response) {
    response.image_count =
        engine.finite_history ? drop_silent_images(response.tables) : response.tables.delay.size();
    response.direct_bound_factor = direct_bound_factor(response.image_count);
    response.has_enclosure = false;
    if (!engine.finite_history) return;
    std::int64_t largest = 0;
    for (const std::int32_t delay : response.tables.delay) largest = std::max<std::int64_t>(largest, delay);
    if (!enclosure_pays(response.image_count, largest)) return;
    gather_response(response.tables, true, response.image_count, response.gathered);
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
        {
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
    }
    return best;
}

void ensure_fft_setup(FastEngine& engine) {
    if (!engine.fft) engine.fft = make_fft_setup(engine.fft_length, engine.threads);
}

// Starts planning the transforms on the planner thread; returns false when no thread is to be had.
bool start_planning(FastEngine& engine) {
    try {
        engine.planner = std::jthread([&engine] {
            try {
                ensure_fft_setup(engine);
            } catch (...) {
                engine.planning_failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Waits for the planner, if it runs, and raises what it raised.
void finish_planning(FastEngine& engine) {
    if (!engine.planner.joinable()) return;
    engine.planner.join();
    if (engine.planning_failure) std::rethrow_exception(engine.planning_failure);
}

// Makes sure every point of `points` (no more than the cache holds) has its response, and its
// spectrum where `needs_spectrum` says so; the tables of several points, or the rows of one, are
// computed on all workers.
void prepare_responses(FastEngine& engine, const std::vector<std::size_t>& points,
                       const std::vector<bool>& needs_spectrum) {
    const SceneParameters& scene = *engine.run->scene;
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
    if (spectrum_wanted && !engine.planner.joinable() && !engine.fft && !start_planning(engine))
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
                compute_image_table_rows(fresh[item / parts]->tables, scene.room, Point3{where.x, where.y, where.z},
                                         scene.listener, scene.reflectivity, engine.run->sample_rate,
                                         scene.images_per_dimension, first_row, end_row);
            });
            run_on_workers(engine.threads, fresh.size(),
                           [&](std::size_t, std::size_t item) { finish_response(engine, *fresh[item]); });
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

void render_item(FastEngine& engine, const WorkItem& item, const float* chunk_now, std::int16_t* out,
                 WorkerTally& tally, std::size_t worker) {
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
    for (std::size_t k = 0; k < count; ++k) {
        if (item.by_fft) {
            // The block's samples share one bound: the usual ones settle in a run.
            const std::size_t settled = proven_run_inside_range(value + k, count - k, fft_bound, out + item.begin + k);
            tally.report.proven_samples += settled;
            k += settled;
            if (k == count) break;
        }
        const double bound = item.by_fft ? fft_bound : tally.magnitude[k] * response.direct_bound_factor;
        std::int16_t sample = 0;
        bool saturated = false;
        // Three steps, each taken only where the one before cannot decide: the fast result's
        // bound, the enclosure of the gathered response (a sum over the delays), and the reference
        // sum itself over the images that are not silent.
        if (proven_output_sample(value[k], bound, sample, saturated)) {
            ++tally.report.proven_samples;
        } else if (response.has_enclosure && gathered_output_sample(now + k, response.gathered, sample, saturated)) {
            ++tally.report.gathered_samples;
        } else {
            sample = output_sample(exact_linear_sum(now + k, tables), saturated);
            ++tally.report.exact_samples;
        }
        out[item.begin + k] = sample;
        if (saturated) ++tally.saturated;
    }
}

// Renders the samples of one chunk, segment by segment, in groups of segments whose responses fit
// the response budget together.
void render_chunk(FastEngine& engine, const std::vector<Segment>& segments, const float* chunk_now,
                  std::int16_t* out) {
    std::size_t first = 0;
    while (first < segments.size()) {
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
        run_on_workers(engine.threads, items.size(), [&](std::size_t worker, std::size_t item) {
            render_item(engine, items[item], chunk_now, out, engine.tallies[worker], worker);
        });
        first = last;
    }
}

void print_console_text(std::FILE* console, std::string& text) {
    std::fwrite(text.data(), 1, text.size(), console);
    text.clear();
}

// Workers: as many as asked, never more than the CPUs the process may use (0 asks for all).
unsigned thread_count_of(const EngineChoice& choice) {
    const unsigned allowed = allowed_cpu_count();
    return choice.thread_count > 0 ? std::min(choice.thread_count, allowed) : allowed;
}

// What the engine will hold besides the tables of the first point (already allocated), in bytes.
struct EngineMemory {
    std::uint64_t minimum = 0;         // with one response, on engine.threads workers
    std::uint64_t response_bytes = 0;  // each further response
    std::uint64_t transform_planning = 0;  // what the transform library allocates while planning
};

EngineMemory engine_memory(const FastEngine& engine) {
    constexpr std::uint64_t mib = 1u << 20;
    EngineMemory memory;
    const std::uint64_t reach = engine.history_reach;
    const std::uint64_t length = engine.fft_length;
    const std::uint64_t workers = engine.threads;
    // The chunk buffers (history, input, output), the console text and segments of a chunk held
    // back at once (each bounded by chunk_text_bytes, strings growing by doubling), the items of a
    // chunk and the table of scaled values.
    memory.minimum = 4 * (reach + chunk_samples) + 4 * chunk_samples + 4 * chunk_text_bytes + 4 * mib;
    // Per worker: its direct-form results; a table computation's extended scratch while a gathered
    // response is made (its sums and magnitudes).
    const std::uint64_t gathering = 40 * (reach + 1);
    memory.minimum += workers * (2 * direct_piece_samples * sizeof(double) + gathering);
    const std::uint64_t spectrum = length > 0 ? (length / 2 + 1) * sizeof(fftw_complex) : 0;
    const std::uint64_t enclosure = engine.finite_history ? 16 * (reach + 1) : 0;
    if (length > 0) {
        memory.minimum += workers * fft_workspace_bytes(length);
        // Two plans by estimate: twiddle factors and the plans' own buffers, well above what the
        // library takes for these lengths; execution may take buffers of a transform's size too.
        memory.transform_planning = 64 * length + 4 * mib;
        memory.minimum += memory.transform_planning + workers * 16 * length;
    }
    memory.minimum += spectrum + enclosure;  // the first point's
    memory.response_bytes = engine.full_image_count * (sizeof(std::int32_t) + sizeof(double)) + spectrum + enclosure +
                            sizeof(PointResponse);
    return memory;
}

// Chooses threads, the transform length and the cache size so that everything the engine holds
// fits the memory the process may still take, before any of it is allocated. Returns false when
// even one worker with the direct form does not fit: the per-sample engine, which needs nothing
// beyond the ring and the tables already held, renders then.
bool plan_engine_memory(FastEngine& engine, std::size_t distinct_points) {
    const MemoryHeadroom headroom = memory_headroom();
    // Slack for what is not counted (the library's allocator, small vectors, the stack).
    constexpr std::uint64_t slack = std::uint64_t{16} << 20;
    const std::uint64_t stack = thread_stack_bytes();
    const auto fits = [&](const EngineMemory& memory) {
        const std::uint64_t resident = memory.minimum + memory.minimum / 8 + slack;
        // Each further worker reserves a stack; the planner runs on a thread of its own.
        const std::uint64_t address = resident + (engine.threads + 1) * stack + memory.transform_planning;
        return resident <= headroom.resident && address <= headroom.address_space;
    };
    const unsigned threads = engine.threads;
    EngineMemory memory = engine_memory(engine);
    while (!fits(memory)) {
        if (engine.threads > 1) {
            engine.threads = std::max(1u, engine.threads / 2);
        } else if (engine.fft_length > 0) {
            engine.fft_length = 0;  // the direct form needs no transforms and no workspaces
            engine.threads = threads;
        } else {
            return false;
        }
        memory = engine_memory(engine);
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

}  // namespace

void run_convolution_fast(ConvolutionRun& run, SampleReader& input, SampleWriter& output) {
    // A file that ended inside its header has no pass at all.
    if (input.at_end) return;
    RunBuffers& buffers = *run.buffers;
    const SceneParameters& scene = *run.scene;

    FastEngine engine;
    engine.run = &run;
    engine.threads = thread_count_of(run.choice);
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
    if (engine.history_reach >= static_cast<std::size_t>(longest_fast_history)) {
        run_convolution_per_sample(run, input, output);
        return;
    }
    const std::size_t typical_segment = typical_segment_samples(scene, run.sample_rate);
    engine.fft_length = choose_fft_length(engine.history_reach, typical_segment);
    if (!plan_engine_memory(engine, scene.path.size())) {
        run_convolution_per_sample(run, input, output);
        return;
    }
    engine.tallies.resize(engine.threads);
    // The first point's tables are taken over, not copied: the run holds one set, not two.
    {
        engine.responses.push_back(std::make_unique<PointResponse>());
        PointResponse& first = *engine.responses.back();
        first.point = run.current_point;
        first.tables = std::move(buffers.tables);
        finish_response(engine, first);
        engine.typical_image_count = first.image_count;
    }
    // When the input is long enough for its segments to go by FFT, planning starts now, alongside
    // the first read, rather than when the first chunk is rendered.
    const std::size_t input_samples =
        input.bytes_left >= 0 ? static_cast<std::size_t>(input.bytes_left / 2) : chunk_samples;
    const std::size_t first_segment = typical_segment > 0 ? std::min(typical_segment, input_samples) : input_samples;
    if (cheaper_by_fft(engine, std::min(first_segment, chunk_samples), run.current_point)) start_planning(engine);

    // history[0 .. reach) holds the scaled inputs before the chunk (0.0 before the first sample,
    // as the ring starts), history[reach ..] the chunk's own.
    // The chunk buffers are allocated whole but left uninitialised: the system maps their pages
    // only when they are first written, so a short input touches little of them, and no buffer is
    // ever cleared or copied into a larger one. Every entry past the first `reach` of the history
    // is written before it is read.
    const std::size_t reach = engine.history_reach;
    std::unique_ptr<float[]> history(new float[reach + chunk_samples]);
    std::fill(history.get(), history.get() + reach, 0.0f);
    float* chunk_now = history.get() + reach;
    std::unique_ptr<std::int16_t[]> in(new std::int16_t[chunk_samples]);
    std::unique_ptr<std::int16_t[]> out(new std::int16_t[chunk_samples]);
    std::vector<Segment> segments;
    std::vector<std::string> block_text(chunk_blocks);
    SwitchSchedule schedule = make_switch_schedule(scene, run.sample_rate, buffers.history_length,
                                                   run.progress_denominator, run.current_point);
    std::vector<float> scaled_value;  // by input sample + 32768, once a chunk is long enough

    // The first steps of the first pass come before the first read.
    begin_pass(schedule, block_text[0]);
    print_console_text(run.console, block_text[0]);
    for (;;) {
        std::size_t count = 0;
        std::size_t blocks = 0;
        std::size_t text_bytes = 0;
        std::exception_ptr read_failure;
        segments.clear();
        while (blocks < chunk_blocks && text_bytes < chunk_text_bytes) {
            std::size_t got = 0;
            try {
                got = read_samples(input, in.get() + count, io_block_samples);
            } catch (const RunError&) {
                // The samples before the failing read are rendered and written first.
                read_failure = std::current_exception();
                break;
            }
            if (got == 0) break;
            schedule_samples(schedule, count, got, block_text[blocks], segments);
            text_bytes += block_text[blocks].size();
            count += got;
            ++blocks;
            if (got < io_block_samples) break;
        }
        if (count > 0) {
            // Scaled exactly as the reference engine scales: the product in extended, rounded once.
            // A sample takes one of 65,536 values, so a long chunk looks its scaled values up in a
            // table made once with that same arithmetic, which costs less than a product per sample.
            if (count >= scale_table_samples && scaled_value.empty()) {
                scaled_value.resize(65536);
                for (int value = -32768; value < 32768; ++value)
                    scaled_value[static_cast<std::size_t>(value + 32768)] =
                        static_cast<float>(static_cast<long double>(value) * gain);
            }
            run_on_workers(engine.threads, blocks, [&](std::size_t, std::size_t block) {
                const std::size_t end = std::min(count, (block + 1) * io_block_samples);
                if (scaled_value.empty()) {
                    for (std::size_t k = block * io_block_samples; k < end; ++k)
                        chunk_now[k] = static_cast<float>(static_cast<long double>(in[k]) * gain);
                } else {
                    const float* table = scaled_value.data() + 32768;
                    for (std::size_t k = block * io_block_samples; k < end; ++k) chunk_now[k] = table[in[k]];
                }
            });
            render_chunk(engine, segments, chunk_now, out.get());
        }
        for (std::size_t block = 0; block < blocks; ++block) {
            print_console_text(run.console, block_text[block]);
            const std::size_t first = block * io_block_samples;
            write_samples(output, out.get() + first, std::min(count, first + io_block_samples) - first);
        }
        if (read_failure) std::rethrow_exception(read_failure);
        if (count == 0) break;
        std::memmove(history.get(), history.get() + count, reach * sizeof(float));
    }

    run.current_point = schedule.current_point;
    for (const WorkerTally& tally : engine.tallies) {
        run.report.proven_samples += tally.report.proven_samples;
        run.report.gathered_samples += tally.report.gathered_samples;
        run.report.exact_samples += tally.report.exact_samples;
        run.report.fft_blocks += tally.report.fft_blocks;
        run.report.direct_samples += tally.report.direct_samples;
        run.saturated_samples += tally.saturated;
    }
}
