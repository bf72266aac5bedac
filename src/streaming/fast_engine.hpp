// The fast streaming engine's state, and the parts of it that live in files of their own: the
// response cache (fast_response_cache.cpp), the choice and planning of the transforms
// (fast_transform_choice.cpp), the memory plan (fast_engine_memory.cpp); the stepping is in
// fast_convolution.cpp. Internal to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "machine/huge_pages.hpp"
#include "machine/page_touching.hpp"
#include "machine/worker_pool.hpp"
#include "streaming/fft_convolution.hpp"
#include "streaming/gathered_response.hpp"
#include "streaming/gathered_without_tables.hpp"
#include "streaming/render_stream.hpp"
#include "streaming/switch_schedule.hpp"
#include "tavrenox/engine_choice.hpp"

namespace tavrenox {

// A step renders at most one chunk. Its transform blocks are the work items the workers share, and
// the workers wait for one another at the end of every chunk: a chunk gives every worker some
// 2^18 samples (about eight blocks of a 0.75 s segment), in whole units of 2^20 samples, no more
// than 2^22; the memory plan falls back to one unit before it takes workers away.
inline constexpr std::size_t chunk_unit_samples = std::size_t{1} << 20;
inline constexpr std::size_t chunk_samples_per_worker = std::size_t{1} << 18;
inline constexpr std::size_t largest_chunk_samples = std::size_t{1} << 22;
// A chunk ends early once its console lines fill this much (a point switching in every pass prints
// a line per sample), so that the lines held back never take much memory.
inline constexpr std::size_t chunk_text_bytes = std::size_t{4} << 20;
inline constexpr std::size_t text_block_samples = std::size_t{1} << 16;
// A step that stops early on its budget stops at a multiple of this many samples after its start
// (its schedule is then played again from the chunk's start up to there). About one progress
// interval, so that an expensive stretch still shows a line about as often as the arithmetic
// prints one.
inline constexpr std::size_t stop_granularity = 256;
inline constexpr std::size_t direct_piece_samples = 4096;
// Chunks of at least this many samples are scaled through a table of all 65,536 scaled values.
inline constexpr std::size_t scale_table_samples = std::size_t{1} << 17;
// Scaling is spread over the workers in pieces of this many samples.
inline constexpr std::size_t scale_piece_samples = std::size_t{1} << 16;
// Histories longer than this (scenes reaching far outside the room) go to the reference engine,
// which keeps just the ring, rather than to a chunk buffer of the same size again.
inline constexpr std::int64_t longest_fast_history = std::int64_t{1} << 24;
inline constexpr std::size_t longest_fft = std::size_t{1} << 23;
// The response cache's budget: this much, four responses, or one response per worker, whichever
// is more, and never more than half the memory the process may still take beside the rest of the
// engine. Every point of the path is kept when all fit (a path that comes back to its points then
// finds them); otherwise one per worker and at least four, so that every worker has a point's
// tables, gathered response and spectrum to build and a segment to render while the others do the
// same (from about 91 mirrored rooms one response takes the whole of the bytes, and a cache that
// held only a few would leave most workers idle at every switch of a moving source).
inline constexpr std::size_t response_budget_bytes = std::size_t{32} << 20;
inline constexpr std::uint64_t response_budget_count = 4;
inline constexpr std::uint64_t responses_per_worker = 1;

// Cost model, in nanoseconds on one core: one multiply-add pair of the direct form per image and
// sample, and one butterfly-equivalent (length · log2 length) of a real transform. It only picks
// the faster method; either gives the same bytes.
inline constexpr double direct_cost_per_term = 0.6;
inline constexpr double fft_cost_per_butterfly = 0.5;

// Everything the engine keeps for one path point. A slot of the response cache: its arrays are
// reused by the next point that takes the slot, so switching points allocates nothing.
struct PointResponse {
    std::size_t point = 0;
    std::uint64_t last_use = 0;
    ImageTables tables;           // without the silent images where the history is finite
    // Whether `tables` holds this point's tables: a point whose every segment goes by FFT with an
    // enclosure may have its response gathered without them, and they are made when a first sample
    // needs the reference sum (few responses ever meet such a sample), under the lock.
    std::atomic<bool> has_tables{false};
    std::mutex tables_lock;
    std::size_t image_count = 0;  // images in `tables`
    double direct_bound_factor = 0.0;
    bool has_enclosure = false;   // `gathered` holds the second enclosure
    bool has_plain_impulse = false;  // else `gathered` holds the impulse alone, for the spectrum
    GatheredResponse gathered;
    // Whether `gathered` has the images grouped by delay, for the sparse reference sum: made when a
    // first sample asks for that sum (few responses ever meet such a sample), under the lock.
    std::atomic<bool> grouped{false};
    std::mutex grouping_lock;
    bool has_spectrum = false;
    ImpulseSpectrum spectrum;
    // A fresh response whose building prepare_responses left to the job that renders it (see
    // build_deferred_response) is `deferred` until it is built.
    enum : int { not_deferred, deferred, deferred_failed };
    std::atomic<int> deferral{not_deferred};
};

struct WorkItem {
    std::size_t begin = 0;  // first sample of the chunk
    std::size_t end = 0;
    PointResponse* response = nullptr;
    bool by_fft = false;
    std::size_t rendered = 0;  // samples from `begin` on that are done
    // Of the rendered samples: those recomputed exactly, settled by the gathered response, saturated.
    std::size_t exact = 0;
    std::size_t gathered = 0;
    std::size_t saturated = 0;
};

struct WorkerTally {
    EngineReport report;
    // The direct form's sums of one piece, written before they are read. Left uninitialised: a
    // worker that renders by FFT alone (most of a short render's) never touches their pages.
    std::unique_ptr<double[]> value{new double[direct_piece_samples]};
    std::unique_ptr<double[]> magnitude{new double[direct_piece_samples]};
    std::vector<std::uint32_t> active;  // images of a sparse reference sum
};

// Sets `flag` (where there is one) as its scope ends, however it ends: a flag other threads wait
// on is raised even when the work it tells of fails.
struct RaisedOnExit {
    std::atomic<bool>* flag;
    ~RaisedOnExit() {
        if (flag != nullptr) flag->store(true, std::memory_order_release);
    }
};

struct FastEngine {
    RenderStream* stream = nullptr;  // the stream of the step under way
    unsigned threads = 1;
    std::size_t chunk_samples = chunk_unit_samples;  // the most samples a step renders
    std::size_t full_image_count = 0;     // images of a table before silent ones are left out
    std::size_t typical_image_count = 0;  // images the first point's table kept
    bool finite_history = false;          // every scaled input, and so every history entry, is finite
    std::size_t history_reach = 0;  // the longest delay any kept image can have
    std::size_t fft_length = 0;     // 0: no FFT for this run
    unsigned touched_workspaces = 0;  // workspaces the first chunk's transforms are expected to use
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
    HugePageArray<float> history;
    PageTouching history_touching;  // of the part the first chunk scales into, while the plans are made
    std::vector<float> scaled_value;  // by input sample + 32768, once a chunk is long enough
    std::vector<Segment> segments;
    ImageFactors image_factors;  // the scene's, for the tables of every point it moves to
    // The transforms are planned by a pool thread (planning takes milliseconds) while the engine
    // reads, scales and computes tables. `fft` is only touched here once the job is finished, and
    // by the responses built ahead once it has made the plans.
    WorkerJob planning;
    bool planning_started = false;
    std::atomic<bool> plans_made{false};  // set by the planning job once the plans stand
    std::atomic<bool> planning_begun{false};  // a thread has taken up the planning job
    std::atomic<bool> planning_over{false};   // and left it, with the plans made or not
    // Planning began before the first chunk on a pool thread: the idle ones ready the first chunk's
    // responses for their spectra and write through the pages of its history, while the caller may
    // read on. On two workers the one pool thread plans first, and the spectra it and the caller
    // make once the plans stand are gathered in their workspaces, with no impulse arrays.
    bool prepares_beside = false;
    // The responses of the points the first chunk moves to, built by idle pool threads while the
    // engine reads, scales and plans; where the planning is under way beside them, their spectra
    // are made there too, once the plans stand.
    // The first `ahead_built` are built and readied for their spectra; the rest (the first point's,
    // made before) only readied.
    WorkerJob ahead;
    std::vector<PointResponse*> ahead_responses;
    std::size_t ahead_built = 0;
    std::vector<std::unique_ptr<RowGathering>> ahead_gatherings;  // of those gathered without tables
    // Whether each gathering has begun or its builder has left: the pool threads beyond one per
    // response take the job's last items and help the gatherings once they have.
    std::unique_ptr<std::atomic<bool>[]> ahead_settled;
    // Where they keep their tables, each is built in `ahead_parts` items of its rows (on as many pool
    // threads), the first to come sizing the tables and the last to end finishing the response.
    struct AheadBuild {
        std::once_flag sized;
        std::atomic<std::size_t> parts_done{0};
    };
    std::size_t ahead_parts = 1;
    std::unique_ptr<AheadBuild[]> ahead_builds;
    bool ahead_started = false;
};

// The response cache.
PointResponse* find_response(FastEngine& engine, std::size_t point);
PointResponse& claim_response(FastEngine& engine, std::size_t point, const std::vector<std::size_t>& in_use);
void finish_response(const FastEngine& engine, PointResponse& response, unsigned threads);
const ImageTables& response_tables(const FastEngine& engine, PointResponse& response);
const GatheredResponse& grouped_images(const FastEngine& engine, PointResponse& response);
std::vector<PointResponse*> prepare_responses(FastEngine& engine, const std::vector<std::size_t>& points,
                                             const std::vector<bool>& needs_spectrum,
                                             const std::vector<bool>& needs_tables,
                                             const std::vector<bool>& deferrable);
// A deferred response built on this worker, whole and with its spectrum, as prepare_responses
// would have built it; then the items waiting for it go on (also where the building fails).
void build_deferred_response(FastEngine& engine, PointResponse& response, std::size_t worker);
// Waits while the response is deferred; false where its building failed.
bool await_deferred_response(const PointResponse& response);
// Empties the slots of responses still deferred (or failed) after a failure: no later chunk finds
// them.
void drop_deferred_responses(const std::vector<PointResponse*>& deferred);
// Builds the responses of the points the first `samples` samples move to on idle pool threads, and
// readies them and `made` (a response already made, or none) for their spectra.
void start_responses_ahead(FastEngine& engine, std::uint64_t samples, PointResponse* made);
void finish_responses_ahead(FastEngine& engine);

// The transforms: which length, whether a segment goes by FFT, and their planning on the pool.
bool cheaper_by_fft(FastEngine& engine, std::size_t samples, std::size_t point);
std::size_t typical_segment_samples(const SceneParameters& scene, double sample_rate);
std::size_t choose_fft_length(std::size_t reach, std::size_t segment);
void ensure_fft_setup(FastEngine& engine);
bool start_planning(FastEngine& engine);
void finish_planning(FastEngine& engine);

// The chunk for `workers` workers.
std::size_t chunk_samples_for(unsigned workers);

// The memory plan.
bool plan_engine_memory(FastEngine& engine, std::size_t distinct_points);

}  // namespace tavrenox
