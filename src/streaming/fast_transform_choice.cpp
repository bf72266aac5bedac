// The fast engine's transforms: the length that costs least per output sample, the choice of FFT
// or direct form per segment, and the planning, offered to a pool thread.
#include "streaming/fast_engine.hpp"

#include <algorithm>
#include <cmath>

namespace tavrenox {

namespace {

double fft_block_cost(const FastEngine& engine) {
    const auto length = static_cast<double>(engine.fft_length);
    return fft_cost_per_butterfly * length * std::log2(length);
}

}  // namespace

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
    SwitchCounter counter{sample_rate};
    for (std::size_t p = 0; p < scene.path.size(); ++p) {
        const PathPoint& point = scene.path[p];
        if (!point.successor || *point.successor == p) continue;
        const std::uint64_t count = samples_until_switch(counter, point.t);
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
    if (!engine.fft) engine.fft = make_fft_setup(engine.fft_length, engine.threads, engine.touched_workspaces);
}

void plan_transforms(const void* context, std::size_t, std::size_t) {
    FastEngine& engine = *static_cast<FastEngine*>(const_cast<void*>(context));
    engine.planning_begun.store(true, std::memory_order_release);
    const RaisedOnExit over{&engine.planning_over};
    ensure_fft_setup(engine);
    engine.plans_made.store(true, std::memory_order_release);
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

}  // namespace tavrenox
