// The fast engine's response cache: a slot per path point in use, its tables, the gathered
// response and the spectrum, made on the workers when a chunk needs them.
#include "streaming/fast_engine.hpp"

#include <algorithm>
#include <exception>

#include "streaming/direct_convolution.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

// The images one worker takes at least when a point's tables are computed in parts.
constexpr std::size_t table_images_per_part = std::size_t{1} << 13;

}  // namespace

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
            // No more parts than the images give a worker's while (a short render's small tables
            // would cost more in waking workers than in computing).
            const std::size_t parts = std::min<std::size_t>(
                {static_cast<std::size_t>(rows), std::max<std::size_t>(1, engine.threads / fresh.size()),
                 std::max<std::size_t>(1, engine.full_image_count / table_images_per_part)});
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

}  // namespace tavrenox
