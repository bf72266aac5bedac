// The fast engine's response cache: a slot per path point in use, its tables, the gathered
// response and the spectrum, made on the workers when a chunk needs them.
#include "streaming/fast_engine.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "machine/huge_pages.hpp"
#include "streaming/direct_convolution.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/gathered_without_tables.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

// The images one worker takes at least when a point's tables are computed in parts.
constexpr std::size_t table_images_per_part = std::size_t{1} << 13;

// From this many images on, a response that needs no tables is gathered without them: below, the
// tables stay in the caches and writing and reading them costs little beside computing them.
constexpr std::size_t tableless_gather_images = std::size_t{1} << 18;

// From this many fresh points on, points gathered without their tables are each made by a worker
// of their own even where there are fewer points than workers, the other workers computing rows
// for them: below, storing the tables and making each on several workers costs less than one
// worker adding a point's rows alone.
constexpr std::size_t unstored_owners_at_least = 4;

Point3 point_position(const SceneParameters& scene, std::size_t point) {
    const PathPoint& where = scene.path[point];
    return Point3{where.x, where.y, where.z};
}

// Sizes the tables of a slot to a whole table. A new slot's are written for the first time when
// they are computed next, which takes the system as long as computing them.
void size_tables(const FastEngine& engine, PointResponse& response) {
    resize_on_huge_pages(response.tables.delay, engine.full_image_count);
    resize_on_huge_pages(response.tables.gain, engine.full_image_count);
}

// The whole tables of the response's point on this worker, silent images not yet left out.
void compute_tables(const FastEngine& engine, PointResponse& response) {
    const SceneParameters& scene = *engine.stream->scene;
    size_tables(engine, response);
    compute_image_tables(response.tables, engine.image_factors, scene.room, point_position(scene, response.point),
                         scene.listener, engine.stream->sample_rate);
}

// Into how many parts of its rows a point's tables are computed when `workers` workers share it:
// no more parts than the images give a worker's while (a short render's small tables would cost
// more in waking workers than in computing).
std::size_t table_parts(const FastEngine& engine, std::size_t workers) {
    return std::min<std::size_t>({static_cast<std::size_t>(engine.stream->scene->images_per_dimension),
                                  std::max<std::size_t>(1, workers),
                                  std::max<std::size_t>(1, engine.full_image_count / table_images_per_part)});
}

// The rows of part `part` of `parts` of the response's tables, sized before.
void compute_table_part(const FastEngine& engine, PointResponse& response, std::size_t part, std::size_t parts) {
    const SceneParameters& scene = *engine.stream->scene;
    const auto rows = static_cast<std::size_t>(scene.images_per_dimension);
    compute_image_table_rows(response.tables, engine.image_factors, scene.room, point_position(scene, response.point),
                             scene.listener, engine.stream->sample_rate, static_cast<int>(rows * part / parts),
                             static_cast<int>(rows * (part + 1) / parts));
}

// Gives a slot to `point` with nothing of its previous contents (its arrays are kept).
void empty_slot(PointResponse& slot, std::size_t point) {
    slot.point = point;
    slot.has_tables = false;
    slot.has_enclosure = false;
    slot.has_plain_impulse = false;
    slot.grouped = false;
    slot.has_spectrum = false;
}

}  // namespace

PointResponse* find_response(FastEngine& engine, std::size_t point) {
    for (const std::unique_ptr<PointResponse>& response : engine.responses)
        if (response->point == point) return response.get();
    return nullptr;
}

// A slot for `point`: a new one while the cache has room, else the most recently used slot whose
// point is not among `in_use`. A path visits its points in a cycle: when the cycle does not fit,
// the least recently used point is the next one due, and evicting the newest keeps the others
// until they come round again. Its previous contents are dropped, its arrays kept (sized again to
// a whole table by prepare_responses, on the workers).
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
    empty_slot(*slot, point);
    return *slot;
}

// Completes a response whose tables were just computed: the silent images left out where that
// keeps the reference's output samples (see drop_silent_images), the direct form's bound, and the
// gathered response where its enclosure pays.
void finish_response(const FastEngine& engine, PointResponse& response, unsigned threads) {
    response.has_tables = true;
    response.image_count =
        engine.finite_history ? drop_silent_images(response.tables) : response.tables.delay.size();
    response.direct_bound_factor = direct_bound_factor(response.image_count);
    response.has_enclosure = false;
    response.has_plain_impulse = false;
    if (!engine.finite_history || !enclosure_pays(response.image_count, 0)) return;
    // No delay exceeds the history's reach: where the enclosure pays even for that, no scan.
    if (!enclosure_pays(response.image_count, static_cast<std::int64_t>(engine.history_reach))) {
        if (!enclosure_pays(response.image_count, largest_delay_of(response.tables))) return;
    }
    gather_response(response.tables, true, response.image_count, response.gathered, threads);
    response.grouped = false;
    response.has_enclosure = !response.gathered.magnitude.empty();
}

// The response's tables, made by the first worker that asks where the response was gathered
// without them (the others wait for it): the same tables, silent images left out, as
// prepare_responses would have made.
const ImageTables& response_tables(const FastEngine& engine, PointResponse& response) {
    if (!response.has_tables.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> guard(response.tables_lock);
        if (!response.has_tables.load(std::memory_order_relaxed)) {
            compute_tables(engine, response);
            if (engine.finite_history) drop_silent_images(response.tables);
            response.has_tables.store(true, std::memory_order_release);
        }
    }
    return response.tables;
}

// The response's gathered form with its images grouped by delay (or left ungrouped where they
// cannot be), grouped by the first worker that asks; the others wait for it.
const GatheredResponse& grouped_images(const FastEngine& engine, PointResponse& response) {
    if (!response.grouped.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> guard(response.grouping_lock);
        if (!response.grouped.load(std::memory_order_relaxed)) {
            group_images_by_delay(response_tables(engine, response), response.gathered);
            response.grouped.store(true, std::memory_order_release);
        }
    }
    return response.gathered;
}

namespace {

// The impulse spectrum of a response, with the workspace of `worker`.
void make_spectrum(FastEngine& engine, PointResponse& response, std::size_t worker) {
    if (response.has_enclosure || response.has_plain_impulse) {
        make_impulse_spectrum(response.gathered, *engine.fft, engine.fft->workspaces[worker], response.spectrum);
    } else {
        make_impulse_spectrum(response.tables, *engine.fft, engine.fft->workspaces[worker], response.spectrum);
    }
    response.has_spectrum = true;
}

// Computes rows of the responses of `gatherings` still being gathered, ahead of their owners,
// until none has a row left to take.
void help_gatherings(const std::vector<std::unique_ptr<RowGathering>>& gatherings);

// For a worker with no point of its own: waits until each gathering has begun or its owner has
// left (`settled`), then helps as above.
void help_owners(const std::vector<std::unique_ptr<RowGathering>>& gatherings, const std::atomic<bool>* settled) {
    for (std::size_t i = 0; i < gatherings.size(); ++i) {
        const RowGathering& gathering = *gatherings[i];
        while (!settled[i].load(std::memory_order_acquire) && !gathering.open.load(std::memory_order_acquire) &&
               gathering.next_row.load(std::memory_order_acquire) == 0)
            std::this_thread::yield();
    }
    help_gatherings(gatherings);
}

void help_gatherings(const std::vector<std::unique_ptr<RowGathering>>& gatherings) {
    for (;;) {
        bool under_way = false;
        bool helped = false;
        for (const std::unique_ptr<RowGathering>& gathering : gatherings) {
            if (!gathering_has_rows(*gathering)) continue;
            under_way = true;
            helped = help_gathering(*gathering) || helped;
        }
        if (!under_way) return;
        if (!helped) std::this_thread::yield();
    }
}

// Whether a fresh response of `engine` may be gathered without its tables, should its samples
// all go by FFT: large tables, a finite history.
bool tableless_pays(const FastEngine& engine) {
    return engine.finite_history && engine.full_image_count >= tableless_gather_images;
}

// Completes a fresh response, gathered with the enclosure, without computing its tables, as
// finish_response would complete it from them; returns false, leaving the tables to be made, where
// the enclosure does not pay (or cannot be had) and the tables are needed after all.
bool gather_without_stored_tables(const FastEngine& engine, PointResponse& response, RowGathering& shared) {
    const SceneParameters& scene = *engine.stream->scene;
    const std::optional<std::size_t> kept =
        gather_without_tables(engine.image_factors, scene.room, point_position(scene, response.point), scene.listener,
                              engine.stream->sample_rate, engine.history_reach, response.gathered, shared);
    if (!kept || !enclosure_pays(*kept, response.gathered.largest_delay) || response.gathered.magnitude.empty())
        return false;
    response.image_count = *kept;
    response.direct_bound_factor = direct_bound_factor(response.image_count);
    response.grouped = false;
    response.has_enclosure = true;
    return true;
}

// Makes a fresh response whole on this worker: gathered without its tables with `gathering` where
// one is given and that pays, else from its tables.
void make_whole_response(const FastEngine& engine, PointResponse& response, RowGathering* gathering) {
    if (gathering != nullptr && gather_without_stored_tables(engine, response, *gathering)) return;
    compute_tables(engine, response);
    finish_response(engine, response, 1);
}

}  // namespace

// Makes sure every point of `points` (no more than the cache holds) has its response, its spectrum
// where `needs_spectrum` says so, and its tables where `needs_tables` does (or where the response
// cannot be had without them): about as many new points as workers, or more, each on a worker of
// its own; fewer, the rows of each on several workers. Where new points each go on a worker of
// their own from their tables, those `deferrable` says may wait are claimed and left deferred, to
// be built in the job that renders them (whose items need not wait for the slowest of them); they
// are returned.
std::vector<PointResponse*> prepare_responses(FastEngine& engine, const std::vector<std::size_t>& points,
                                             const std::vector<bool>& needs_spectrum,
                                             const std::vector<bool>& needs_tables,
                                             const std::vector<bool>& deferrable) {
    std::vector<PointResponse*> deferred;
    std::vector<bool> fresh_deferrable;
    std::vector<PointResponse*> targets;
    std::vector<PointResponse*> fresh;
    std::vector<bool> fresh_spectrum;
    std::vector<bool> fresh_tables;
    for (std::size_t i = 0; i < points.size(); ++i) {
        PointResponse* response = find_response(engine, points[i]);
        if (response == nullptr) {
            response = &claim_response(engine, points[i], points);
            fresh.push_back(response);
            fresh_spectrum.push_back(needs_spectrum[i]);
            fresh_tables.push_back(needs_tables[i]);
            fresh_deferrable.push_back(deferrable[i] && needs_spectrum[i] && !needs_tables[i]);
        }
        response->last_use = ++engine.use_clock;
        targets.push_back(response);
    }
    const bool spectrum_wanted = std::find(needs_spectrum.begin(), needs_spectrum.end(), true) != needs_spectrum.end();
    const std::size_t parts = fresh.empty() ? 0 : table_parts(engine, engine.threads / fresh.size());
    // The fresh points that may be gathered without their tables: large tables, every segment by FFT.
    const bool tableless = tableless_pays(engine);
    std::vector<bool> unstored(fresh.size());
    for (std::size_t item = 0; item < fresh.size(); ++item)
        unstored[item] = tableless && fresh_spectrum[item] && !fresh_tables[item];
    const bool all_unstored = std::find(unstored.begin(), unstored.end(), false) == unstored.end();
    // Fewer fresh points than workers that may all be built in the job rendering them: each on a
    // worker of its own there too, beside the blocks of the points already made, rather than each
    // on several workers here before any block.
    const bool all_deferrable = !tableless && fresh.size() > 1 &&
                                std::find(fresh_deferrable.begin(), fresh_deferrable.end(), false) == fresh_deferrable.end();
    if ((parts == 1 && fresh.size() > 1) || (all_unstored && fresh.size() >= unstored_owners_at_least) || all_deferrable) {
        // Each worker makes whole responses, spectrum included, one after another: the transforms
        // are planned first (or waited for, when planning began before the first chunk). Large
        // tables of a point whose samples all go by FFT are left unmade: at about as many points
        // as workers, writing and reading them back is what bounds the batch, not computing them.
        if (spectrum_wanted) {
            finish_planning(engine);
            ensure_fft_setup(engine);
        }
        if (!tableless && engine.fft) {
            std::vector<PointResponse*> now;
            for (std::size_t item = 0; item < fresh.size(); ++item) {
                if (fresh_deferrable[item]) {
                    fresh[item]->deferral.store(PointResponse::deferred, std::memory_order_relaxed);
                    deferred.push_back(fresh[item]);
                } else {
                    now.push_back(fresh[item]);
                    fresh_spectrum[now.size() - 1] = fresh_spectrum[item];
                }
            }
            fresh_spectrum.resize(now.size());
            fresh = std::move(now);
        }
        // A worker done with its response while others are still being gathered computes their
        // rows ahead of them, so that a batch does not wait long for its slowest worker; with
        // fewer points than workers, the workers without a point do so from the start.
        std::vector<std::unique_ptr<RowGathering>> gatherings;
        if (tableless)
            for (std::size_t item = 0; item < fresh.size(); ++item) gatherings.push_back(std::make_unique<RowGathering>());
        const std::unique_ptr<std::atomic<bool>[]> settled(new std::atomic<bool>[fresh.size()]);
        // A point made with its tables never opens its gathering: nobody waits for it.
        for (std::size_t item = 0; item < fresh.size(); ++item) settled[item].store(!unstored[item], std::memory_order_relaxed);
        const std::size_t items = tableless ? std::max<std::size_t>(fresh.size(), engine.threads) : fresh.size();
        std::atomic<std::size_t> started{0};
        run_on_workers(engine.threads, items, [&](std::size_t worker, std::size_t item) {
            if (item >= fresh.size()) {
                help_owners(gatherings, settled.get());
                return;
            }
            // Its gathering, should it never begin, no longer holds back the workers waiting for it.
            const RaisedOnExit leaving{&settled[item]};
            started.fetch_add(1, std::memory_order_relaxed);
            PointResponse& response = *fresh[item];
            make_whole_response(engine, response, unstored[item] ? gatherings[item].get() : nullptr);
            if (fresh_spectrum[item]) make_spectrum(engine, response, worker);
            if (started.load(std::memory_order_relaxed) == fresh.size()) help_gatherings(gatherings);
        });
    } else if (parts > 0) {
        // One point, or fewer points than workers: the transforms are planned while the workers
        // compute the tables, unless planning began before the first chunk.
        if (spectrum_wanted && !engine.planning_started && !engine.fft && !start_planning(engine))
            ensure_fft_setup(engine);  // no thread to be had: plan here, before the tables
        std::exception_ptr tables_failure;
        try {
            // The rows of each point on several workers, then each point's share of the workers
            // gathers its response.
            run_on_workers(engine.threads, fresh.size(),
                           [&](std::size_t, std::size_t item) { size_tables(engine, *fresh[item]); });
            run_on_workers(engine.threads, fresh.size() * parts, [&](std::size_t, std::size_t item) {
                compute_table_part(engine, *fresh[item / parts], item % parts, parts);
            });
            const auto share = static_cast<unsigned>(parts);
            run_on_workers(engine.threads, fresh.size(),
                           [&](std::size_t, std::size_t item) { finish_response(engine, *fresh[item], share); });
        } catch (...) {
            tables_failure = std::current_exception();
        }
        if (spectrum_wanted) {
            try {
                finish_planning(engine);
            } catch (...) {
                if (!tables_failure) throw;
            }
        }
        if (tables_failure) std::rethrow_exception(tables_failure);
    }
    // A point gathered without its tables that now has a segment by the direct form: its tables
    // on the workers here, rather than on the first worker to reach that segment.
    std::vector<PointResponse*> untabled;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (needs_tables[i] && !targets[i]->has_tables) untabled.push_back(targets[i]);
    if (!untabled.empty())
        run_on_workers(engine.threads, untabled.size(),
                       [&](std::size_t, std::size_t item) { response_tables(engine, *untabled[item]); });
    std::vector<PointResponse*> spectra;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (needs_spectrum[i] && !targets[i]->has_spectrum &&
            targets[i]->deferral.load(std::memory_order_relaxed) == PointResponse::not_deferred)
            spectra.push_back(targets[i]);
    if (spectra.empty()) return deferred;
    finish_planning(engine);
    ensure_fft_setup(engine);
    run_on_workers(engine.threads, spectra.size(),
                   [&](std::size_t worker, std::size_t item) { make_spectrum(engine, *spectra[item], worker); });
    return deferred;
}

void build_deferred_response(FastEngine& engine, PointResponse& response, std::size_t worker) {
    int outcome = PointResponse::deferred_failed;
    struct Settled {
        PointResponse& response;
        const int& outcome;
        ~Settled() {
            response.deferral.store(outcome, std::memory_order_release);
            response.deferral.notify_all();
        }
    } settled{response, outcome};
    make_whole_response(engine, response, nullptr);
    make_spectrum(engine, response, worker);
    outcome = PointResponse::not_deferred;
}

bool await_deferred_response(const PointResponse& response) {
    for (;;) {
        const int state = response.deferral.load(std::memory_order_acquire);
        if (state != PointResponse::deferred) return state == PointResponse::not_deferred;
        response.deferral.wait(state, std::memory_order_acquire);
    }
}

void drop_deferred_responses(const std::vector<PointResponse*>& deferred) {
    for (PointResponse* response : deferred) {
        if (response->deferral.load(std::memory_order_acquire) == PointResponse::not_deferred) continue;
        response->deferral.store(PointResponse::not_deferred, std::memory_order_relaxed);
        empty_slot(*response, ~std::size_t{0});  // no point's
        response->last_use = 0;
    }
}

namespace {

// Readies a response made before the plans for its spectrum: the impulse it is made from, where the
// response has no enclosure, and where idle threads prepare beside the planning, the spectrum's
// array, its pages written through.
void prepare_for_spectrum(const FastEngine& engine, PointResponse& response) {
    if (engine.fft_length == 0) return;
    // Without an enclosure, the impulse the spectrum is made from (where the memory plan counts
    // room for a gathered response).
    if (!response.has_enclosure && !response.has_plain_impulse && engine.finite_history) {
        gather_response(response.tables, false, response.image_count, response.gathered);
        response.has_plain_impulse = true;
    }
    if (engine.prepares_beside) make_spectrum_array(response.spectrum, engine.fft_length);
}

// Makes the spectrum of a response built ahead where the planning is under way beside it (on a
// pool thread, so it ends): waits for the plans, then gathers the impulse and transforms it with the
// builder's own workspace, which no other work uses until the job is finished (the plans' check
// used the first, and their touching of the others is over before the plans stand), with no array
// of the impulse's length. Before the planning is taken up (or where it failed), the response is
// readied for its spectrum, which is made here should the planning have begun meanwhile, else left
// to the first chunk.
void spectrum_ahead(FastEngine& engine, PointResponse& response, std::size_t worker) {
    const auto await_plans = [&] {
        if (!engine.prepares_beside || response.has_spectrum || !engine.planning_begun.load(std::memory_order_acquire))
            return false;
        // The spectrum's pages while the plans are made, rather than in its transform after.
        if (!engine.planning_over.load(std::memory_order_acquire))
            make_spectrum_array(response.spectrum, engine.fft_length);
        while (!engine.planning_over.load(std::memory_order_acquire)) std::this_thread::yield();
        return engine.plans_made.load(std::memory_order_acquire);
    };
    if (await_plans()) {
        make_spectrum(engine, response, worker);
        return;
    }
    prepare_for_spectrum(engine, response);
    if (await_plans()) make_spectrum(engine, response, worker);
}

// One part of the rows of a response built ahead with its tables; the part that ends last
// finishes the response and readies it for its spectrum.
void build_part_ahead(FastEngine& engine, PointResponse& response, FastEngine::AheadBuild& build, std::size_t part,
                      std::size_t worker) {
    std::call_once(build.sized, [&] { size_tables(engine, response); });
    const std::size_t parts = engine.ahead_parts;
    compute_table_part(engine, response, part, parts);
    if (build.parts_done.fetch_add(1, std::memory_order_acq_rel) + 1 < parts) return;
    finish_response(engine, response, static_cast<unsigned>(parts));
    spectrum_ahead(engine, response, worker);
}

// The job's items: `ahead_parts` for each response built, then one for each response only readied
// (the first point's), then, with gatherings, one for each pool thread beyond those.
void build_response_ahead(const void* work, std::size_t worker, std::size_t item) {
    FastEngine& engine = *static_cast<FastEngine*>(const_cast<void*>(work));
    const std::size_t built_items = engine.ahead_built * engine.ahead_parts;
    if (item >= built_items + (engine.ahead_responses.size() - engine.ahead_built)) {
        help_owners(engine.ahead_gatherings, engine.ahead_settled.get());
        return;
    }
    if (item < built_items && engine.ahead_parts > 1) {
        const std::size_t index = item / engine.ahead_parts;
        build_part_ahead(engine, *engine.ahead_responses[index], engine.ahead_builds[index], item % engine.ahead_parts,
                         worker);
        return;
    }
    if (item >= built_items) item = engine.ahead_built + (item - built_items);
    PointResponse& response = *engine.ahead_responses[item];
    if (item < engine.ahead_built) {
        const RaisedOnExit leaving{engine.ahead_gatherings.empty() ? nullptr : &engine.ahead_settled[item]};
        // Large tables, where the run goes by FFT, are left unmade as in prepare_responses: made
        // there, or when a sample needs them, should a segment of the point go by the direct form.
        // A thread done with its own computes rows of the others.
        RowGathering* gathering = engine.ahead_gatherings.empty() ? nullptr : engine.ahead_gatherings[item].get();
        make_whole_response(engine, response, gathering);
        if (gathering != nullptr && engine.ahead.next.load(std::memory_order_relaxed) >= engine.ahead.item_count)
            help_gatherings(engine.ahead_gatherings);
    }
    spectrum_ahead(engine, response, worker);
}

}  // namespace

// The points are those the switches of the first `samples` samples reach, in the order they are
// reached, as many as the cache has free slots for; each is a job item of its own, and so is `made`.
void start_responses_ahead(FastEngine& engine, std::uint64_t samples, PointResponse* made) {
    if (engine.threads < 2) return;
    if (engine.responses.size() < engine.response_capacity) {
        const std::size_t room = engine.response_capacity - engine.responses.size();
        const SceneParameters& scene = *engine.stream->scene;
        const std::vector<ScheduledSwitch> switches =
            scheduled_switches(scene, engine.stream->sample_rate, samples, room + engine.responses.size());
        for (const ScheduledSwitch& change : switches) {
            if (engine.ahead_responses.size() == room) break;
            if (find_response(engine, change.point) != nullptr) continue;
            engine.ahead_responses.push_back(&claim_response(engine, change.point, {}));
        }
    }
    engine.ahead_built = engine.ahead_responses.size();
    engine.ahead_parts = 1;
    if (tableless_pays(engine) && engine.fft_length > 0 && engine.ahead_built > 0) {
        engine.ahead_settled.reset(new std::atomic<bool>[engine.ahead_built]);
        for (std::size_t item = 0; item < engine.ahead_built; ++item) {
            engine.ahead_gatherings.push_back(std::make_unique<RowGathering>());
            engine.ahead_settled[item].store(false, std::memory_order_relaxed);
        }
    } else if (engine.ahead_built > 0) {
        // Split as prepare_responses splits them, among the pool threads there are.
        engine.ahead_parts = table_parts(engine, (engine.threads - 1) / engine.ahead_built);
        if (engine.ahead_parts > 1) engine.ahead_builds.reset(new FastEngine::AheadBuild[engine.ahead_built]);
    }
    if (made != nullptr) engine.ahead_responses.push_back(made);
    if (engine.ahead_responses.empty()) return;
    // With gatherings, every pool thread is wanted: those past one per response help them (their
    // items come after every response's, so each gathering they wait for has its builder).
    const std::size_t items = engine.ahead_built * engine.ahead_parts + (engine.ahead_responses.size() - engine.ahead_built);
    engine.ahead.item_count =
        engine.ahead_gatherings.empty() ? items : std::max<std::size_t>(items, engine.threads - 1);
    engine.ahead.helpers_wanted =
        static_cast<unsigned>(std::min<std::size_t>(engine.threads - 1, engine.ahead.item_count));
    engine.ahead.run_item = build_response_ahead;
    engine.ahead.work = &engine;
    start_worker_job(engine.ahead);
    engine.ahead_started = true;
}

// Waits for the responses started ahead (building here those no pool thread took up) and raises
// what their building raised.
void finish_responses_ahead(FastEngine& engine) {
    if (!engine.ahead_started) return;
    engine.ahead_started = false;
    // The pool threads read the lists until the job is finished.
    finish_worker_job(engine.ahead);
    engine.ahead_responses.clear();
    engine.ahead_gatherings.clear();
    engine.ahead_settled.reset();
    engine.ahead_builds.reset();
    engine.ahead_parts = 1;
}

}  // namespace tavrenox
