// The smooth-motion render: every input sample passes through the response of the position the
// source held when it was emitted, so that sound already in the room keeps ringing with the response
// it was emitted into, and the input crossfades between positions at each switch.
//
// By linearity the output is Σ_p h_p ∗ (gain · x · w_p), over the path points p the source visits,
// with w_p the share of each sample that point p receives (see emission_spans.hpp). Each point's
// weighted input is nonzero on its spans only; spans of one point that lie close together form one
// region, and each region is cut into blocks that are convolved with the point's response by FFT
// (or by the direct sum, when that costs less) and added into the output: overlap-add. The blocks
// are rendered on all workers into buffers of their own and added in time order on one thread, so
// the result does not depend on the number of threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "smooth/emission_spans.hpp"
#include "streaming/fft_convolution.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

constexpr std::size_t longest_fft = std::size_t{1} << 24;
// Block outputs held at once before they are added into the output: a few blocks per worker, in
// buffers used again from round to round (fresh pages cost more than the transforms).
constexpr std::size_t round_budget_bytes = std::size_t{128} << 20;
constexpr std::size_t round_blocks_per_worker = 4;
// Responses (tables and spectrum) kept at once; a path with more points computes them again when
// it returns to one.
constexpr std::size_t response_budget_bytes = std::size_t{256} << 20;
// Cost model in nanoseconds on one core (it only picks the faster method): one multiply-add of the
// direct sum, one butterfly-equivalent of a real transform.
constexpr double direct_cost_per_term = 0.5;
constexpr double fft_cost_per_butterfly = 0.5;

// The samples of one point's weighted input that are rendered together.
struct Region {
    std::size_t point = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t first_span = 0;  // its spans: spans_of_point[point][first_span .. end_span)
    std::size_t end_span = 0;
};

struct Block {
    const Region* region = nullptr;
    std::size_t begin = 0;  // input samples begin .. end
    std::size_t end = 0;
    bool by_fft = false;
};

struct PointResponse {
    ImageTables tables;
    bool has_tables = false;
    std::optional<ImpulseSpectrum> spectrum;
};

struct SmoothEngine {
    const SceneParameters* scene = nullptr;
    double sample_rate = 0.0;
    const double* input = nullptr;
    unsigned threads = 1;
    std::size_t image_count = 0;
    ImageFactors image_factors;  // the scene's, for the tables of every point
    std::vector<std::vector<EmissionSpan>> spans_of_point;  // per path point, in time order
    std::vector<std::vector<FullShare>> full_share_of_point;  // the same spans' full-share samples
    std::vector<std::int64_t> largest_delay;               // per path point visited, else -1
    std::int64_t reach = 0;                                 // the largest of them
    std::size_t fft_length = 0;                             // 0: direct sums only
    std::optional<FftSetup> fft;
    std::vector<std::optional<PointResponse>> responses;   // per path point
    std::size_t response_capacity = 1;
    const std::atomic<bool>* stop_request = nullptr;  // the caller's, checked between steps
};

[[noreturn]] void out_of_memory() { throw RunError{"Error: Unable to allocate memory\n"}; }

// A worker that sees the stop request leaves its item undone; the step ends, and the render
// stops between it and the next.
bool stop_requested(const SmoothEngine& engine) {
    return engine.stop_request != nullptr && engine.stop_request->load(std::memory_order_relaxed);
}

void stop_if_requested(const SmoothEngine& engine) {
    if (stop_requested(engine)) throw RenderStopped{};
}

void check_arguments(const double* input, std::size_t count, double sample_rate, const SmoothOptions& options) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate))
        throw RunError{"Error: The sample rate must be a positive, finite number of samples per second\n"};
    if (!(options.crossfade_seconds >= 0.0) || !std::isfinite(options.crossfade_seconds))
        throw RunError{"Error: The crossfade must be a finite number of seconds, 0 or more\n"};
    for (std::size_t n = 0; n < count; ++n) {
        if (!std::isfinite(input[n])) {
            throw RunError{"Error: Input sample " + std::to_string(n) + " is not a finite number\n"};
        }
    }
}

ImageTables empty_tables(std::size_t image_count) {
    ImageTables tables;
    tables.delay.resize(image_count);
    tables.gain.resize(image_count);
    return tables;
}

// Fills `tables` for `point`; returns the longest delay among them.
std::int64_t compute_tables(const SmoothEngine& engine, std::size_t point, ImageTables& tables) {
    const SceneParameters& scene = *engine.scene;
    const PathPoint& where = scene.path[point];
    return compute_image_tables(tables, engine.image_factors, scene.room, Point3{where.x, where.y, where.z},
                                scene.listener, engine.sample_rate)
        .largest_delay;
}

// The longest delay of every point the input reaches, computed on all workers. The tables of the
// first points are kept for the render, as many as the response budget holds.
void find_largest_delays(SmoothEngine& engine) {
    std::vector<std::size_t> visited;
    for (std::size_t p = 0; p < engine.spans_of_point.size(); ++p)
        if (!engine.spans_of_point[p].empty()) visited.push_back(p);
    engine.largest_delay.assign(engine.spans_of_point.size(), -1);
    engine.responses.resize(engine.spans_of_point.size());
    const std::size_t table_bytes = engine.image_count * (sizeof(std::int32_t) + sizeof(double));
    const std::size_t kept = std::min(visited.size(), response_budget_bytes / std::max<std::size_t>(table_bytes, 1));
    for (std::size_t item = 0; item < kept; ++item) {
        engine.responses[visited[item]].emplace();
        engine.responses[visited[item]]->tables = empty_tables(engine.image_count);
    }
    std::vector<ImageTables> scratch(std::min<std::size_t>(engine.threads, std::max<std::size_t>(visited.size(), 1)));
    if (kept < visited.size())
        for (ImageTables& table : scratch) table = empty_tables(engine.image_count);
    run_on_workers(static_cast<unsigned>(scratch.size()), visited.size(), [&](std::size_t worker, std::size_t item) {
        if (stop_requested(engine)) return;
        ImageTables& tables = item < kept ? engine.responses[visited[item]]->tables : scratch[worker];
        engine.largest_delay[visited[item]] = compute_tables(engine, visited[item], tables);
        if (item < kept) engine.responses[visited[item]]->has_tables = true;
    });
    stop_if_requested(engine);
    for (std::int64_t delay : engine.largest_delay) engine.reach = std::max(engine.reach, delay);
}

// Merges the spans of each point into regions: spans closer than `gap` samples share a region, so
// that a point visited in many short stays close together is rendered in few blocks.
std::vector<Region> regions_of(const SmoothEngine& engine, std::size_t gap) {
    std::vector<Region> regions;
    for (std::size_t p = 0; p < engine.spans_of_point.size(); ++p) {
        const std::vector<EmissionSpan>& spans = engine.spans_of_point[p];
        for (std::size_t s = 0; s < spans.size(); ++s) {
            if (s > 0 && spans[s].begin < regions.back().end + gap) {
                regions.back().end = std::max(regions.back().end, spans[s].end);
                regions.back().end_span = s + 1;
            } else {
                regions.push_back(Region{p, spans[s].begin, spans[s].end, s, s + 1});
            }
        }
    }
    return regions;
}

double fft_block_cost(std::size_t length) {
    const auto n = static_cast<double>(length);
    return 2.0 * fft_cost_per_butterfly * n * std::log2(n);
}

double direct_block_cost(std::size_t samples, std::size_t image_count) {
    return direct_cost_per_term * static_cast<double>(samples) * static_cast<double>(image_count);
}

// The cheaper way to render a block of `samples` samples with transforms of `length`.
bool block_by_fft(std::size_t samples, std::size_t length, std::size_t image_count) {
    return length > 0 && fft_block_cost(length) < direct_block_cost(samples, image_count);
}

// Work of rendering every region in blocks of length − reach samples (length 0: direct sums in
// blocks of `direct_block` samples).
double total_cost(const SmoothEngine& engine, std::size_t length, std::size_t direct_block) {
    const std::size_t hop = length > 0 ? length - static_cast<std::size_t>(engine.reach) : direct_block;
    double cost = 0.0;
    std::size_t points = 0;
    for (const std::vector<EmissionSpan>& spans : engine.spans_of_point) points += !spans.empty();
    if (length > 0) cost += static_cast<double>(points) * fft_block_cost(length) / 2.0;  // the spectra
    for (const Region& region : regions_of(engine, hop)) {
        for (std::size_t begin = region.begin; begin < region.end; begin += hop) {
            const std::size_t samples = std::min(hop, region.end - begin);
            cost += block_by_fft(samples, length, engine.image_count) ? fft_block_cost(length)
                                                                      : direct_block_cost(samples, engine.image_count);
        }
    }
    return cost;
}

// The transform length (2^k times 1, 3, 5, 9, 15 or 45, past the longest delay) with the least
// total work for these regions, or 0 when direct sums cost less (or the delays are too long).
std::size_t choose_fft_length(const SmoothEngine& engine) {
    constexpr std::size_t direct_block = 4096;
    std::size_t best = 0;
    double best_cost = total_cost(engine, 0, direct_block);
    const auto reach = static_cast<std::size_t>(engine.reach);
    for (std::size_t power = 256; power <= longest_fft; power *= 2) {
        for (std::size_t length :
             {power, 3 * power / 2, 5 * power / 4, 9 * power / 8, 15 * power / 8, 45 * power / 32}) {
            if (length <= reach + 16 || length > longest_fft || length > 8 * (reach + 1) + (std::size_t{1} << 20))
                continue;
            const double cost = total_cost(engine, length, direct_block);
            if (cost < best_cost) {
                best = length;
                best_cost = cost;
            }
        }
    }
    return best;
}

// The blocks of every region, in order of their first sample.
std::vector<Block> blocks_of(const SmoothEngine& engine, const std::vector<Region>& regions, std::size_t hop) {
    std::vector<Block> blocks;
    for (const Region& region : regions) {
        for (std::size_t begin = region.begin; begin < region.end; begin += hop) {
            const std::size_t end = std::min(region.end, begin + hop);
            const bool by_fft = block_by_fft(end - begin, engine.fft_length, engine.image_count);
            blocks.push_back(Block{&region, begin, end, by_fft});
        }
    }
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.begin < b.begin; });
    return blocks;
}

// The weighted input of one block: gain · x[m] · (share of m at the block's point).
void weighted_input(const SmoothEngine& engine, const Block& block, double* values) {
    const std::size_t count = block.end - block.begin;
    std::fill(values, values + count, 0.0);
    const std::vector<EmissionSpan>& spans = engine.spans_of_point[block.region->point];
    const double gain = engine.scene->gain;
    const FullShare* full = engine.full_share_of_point[block.region->point].data();
    // Spans of one point follow each other without overlap: the first that reaches into the block
    // is found by bisection (a point visited in every other sample has as many spans as samples).
    const auto first_span = std::partition_point(
        spans.begin() + static_cast<std::ptrdiff_t>(block.region->first_span),
        spans.begin() + static_cast<std::ptrdiff_t>(block.region->end_span),
        [&](const EmissionSpan& span) { return span.end <= block.begin; });
    for (auto s = static_cast<std::size_t>(first_span - spans.begin()); s < block.region->end_span; ++s) {
        const EmissionSpan& span = spans[s];
        if (span.end <= block.begin) continue;
        if (span.begin >= block.end) break;
        const std::size_t first = std::max(span.begin, block.begin);
        const std::size_t last = std::min(span.end, block.end);
        // Between the ramps the share is 1: the same values without computing it.
        const std::size_t full_first = std::clamp(full[s].first, first, last);
        const std::size_t full_end = std::clamp(full[s].end, full_first, last);
        for (std::size_t m = first; m < full_first; ++m)
            values[m - block.begin] += gain * engine.input[m] * emission_share(span, m);
        for (std::size_t m = full_first; m < full_end; ++m) values[m - block.begin] += gain * engine.input[m];
        for (std::size_t m = full_end; m < last; ++m)
            values[m - block.begin] += gain * engine.input[m] * emission_share(span, m);
    }
}

// Makes sure every point of `points` has its tables, and its spectrum when `spectrum` says so;
// responses not among them are dropped first when the budget is full.
void prepare_responses(SmoothEngine& engine, const std::vector<std::size_t>& points,
                       const std::vector<bool>& spectrum) {
    std::size_t held = 0;
    for (const auto& response : engine.responses) held += response.has_value();
    if (held + points.size() > engine.response_capacity) {
        for (std::size_t p = 0; p < engine.responses.size(); ++p)
            if (std::find(points.begin(), points.end(), p) == points.end()) engine.responses[p].reset();
    }
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::optional<PointResponse>& response = engine.responses[points[i]];
        if (!response) {
            response.emplace();
            response->tables = empty_tables(engine.image_count);
        }
        if (!response->has_tables || (spectrum[i] && !response->spectrum)) fresh.push_back(i);
    }
    run_on_workers(engine.threads, fresh.size(), [&](std::size_t worker, std::size_t item) {
        if (stop_requested(engine)) return;
        PointResponse& response = *engine.responses[points[fresh[item]]];
        if (!response.has_tables) {
            compute_tables(engine, points[fresh[item]], response.tables);
            response.has_tables = true;
        }
        if (spectrum[fresh[item]] && !response.spectrum)
            response.spectrum = make_impulse_spectrum(response.tables, *engine.fft, engine.fft->workspaces[worker]);
    });
    stop_if_requested(engine);
}

// Renders one block into `out` (block samples + the point's longest delay).
void render_block(SmoothEngine& engine, const Block& block, std::vector<double>& values, double* out,
                  std::size_t worker) {
    const PointResponse& response = *engine.responses[block.region->point];
    const std::size_t count = block.end - block.begin;
    const auto reach = static_cast<std::size_t>(engine.largest_delay[block.region->point]);
    if (block.by_fft) {
        FftWorkspace& workspace = engine.fft->workspaces[worker];
        double* time = workspace.time;
        weighted_input(engine, block, time);
        std::fill(time + count, time + engine.fft_length, 0.0);
        fftw_complex* bins = workspace.spectrum;
        const ImpulseSpectrum& spectrum = *response.spectrum;
        convolve_by_real_transforms(engine.fft->real, time, bins, spectrum.values.get());
        std::copy(time, time + count + reach, out);
        return;
    }
    values.resize(count);
    weighted_input(engine, block, values.data());
    std::fill(out, out + count + reach, 0.0);
    const ImageTables& tables = response.tables;
    for (std::size_t i = 0; i < tables.delay.size(); ++i) {
        const double gain = tables.gain[i];
        double* target = out + tables.delay[i];
        for (std::size_t k = 0; k < count; ++k) target[k] += gain * values[k];
    }
}

// Adds the outputs of blocks first .. last − 1 into `output`. The workers take stripes of the
// output, and each adds the blocks into its stripe in block order: every output sample receives its
// terms in the same order whatever the number of threads.
void add_block_outputs(const SmoothEngine& engine, const std::vector<Block>& blocks, std::size_t first,
                       std::size_t last, const std::vector<std::vector<double>>& outputs, std::vector<double>& output) {
    std::size_t begin = output.size();
    std::size_t end = 0;
    for (std::size_t item = 0; item < last - first; ++item) {
        begin = std::min(begin, blocks[first + item].begin);
        end = std::max(end, blocks[first + item].begin + outputs[item].size());
    }
    end = std::min(end, output.size());
    if (begin >= end) return;
    const std::size_t stripes = std::min<std::size_t>(4 * engine.threads, (end - begin + 4095) / 4096);
    run_on_workers(engine.threads, stripes, [&](std::size_t, std::size_t stripe) {
        const std::size_t stripe_begin = begin + (end - begin) * stripe / stripes;
        const std::size_t stripe_end = begin + (end - begin) * (stripe + 1) / stripes;
        for (std::size_t item = 0; item < last - first; ++item) {
            const std::size_t at = blocks[first + item].begin;
            const std::size_t from = std::max(at, stripe_begin);
            const std::size_t to = std::min(at + outputs[item].size(), stripe_end);
            const double* values = outputs[item].data();
            for (std::size_t n = from; n < to; ++n) output[n] += values[n - at];
        }
    });
}

// Renders the blocks in rounds whose outputs fit the round budget, and adds each round's outputs
// into `output` in block order.
void render_blocks(SmoothEngine& engine, const std::vector<Block>& blocks, std::vector<double>& output) {
    std::vector<std::vector<double>> values(engine.threads);
    std::vector<std::vector<double>> outputs;  // kept from round to round: no fresh pages each time
    std::size_t first = 0;
    while (first < blocks.size()) {
        stop_if_requested(engine);
        std::vector<std::size_t> points;
        std::vector<bool> spectrum;
        std::size_t bytes = 0;
        std::size_t last = first;
        for (; last < blocks.size(); ++last) {
            const Block& block = blocks[last];
            const std::size_t point = block.region->point;
            const std::size_t block_bytes =
                sizeof(double) * (block.end - block.begin + static_cast<std::size_t>(engine.largest_delay[point]));
            if (last > first && (bytes + block_bytes > round_budget_bytes ||
                                 last - first == round_blocks_per_worker * engine.threads))
                break;
            auto known = std::find(points.begin(), points.end(), point);
            if (known == points.end()) {
                if (points.size() == engine.response_capacity) break;
                points.push_back(point);
                spectrum.push_back(false);
                known = points.end() - 1;
            }
            if (block.by_fft) spectrum[static_cast<std::size_t>(known - points.begin())] = true;
            bytes += block_bytes;
        }
        prepare_responses(engine, points, spectrum);
        if (outputs.size() < last - first) outputs.resize(last - first);
        run_on_workers(engine.threads, last - first, [&](std::size_t worker, std::size_t item) {
            if (stop_requested(engine)) return;
            const Block& block = blocks[first + item];
            outputs[item].resize(block.end - block.begin +
                                 static_cast<std::size_t>(engine.largest_delay[block.region->point]));
            render_block(engine, block, values[worker], outputs[item].data(), worker);
        });
        stop_if_requested(engine);
        add_block_outputs(engine, blocks, first, last, outputs, output);
        first = last;
    }
}

std::vector<double> render(const double* input, std::size_t count, double sample_rate, const SceneParameters& scene,
                           const SmoothOptions& options) {
    // The checks and the messages of the exact render: points on an image of the listener, sizes.
    allocate_buffers(sample_rate, scene);

    SmoothEngine engine;
    engine.scene = &scene;
    engine.sample_rate = sample_rate;
    engine.input = input;
    engine.stop_request = options.stop_request;
    stop_if_requested(engine);
    engine.threads = worker_count_for(options.thread_count);
    engine.image_count = static_cast<std::size_t>(image_count_for(scene.images_per_dimension));
    engine.image_factors = image_factors_for(scene.reflectivity, scene.images_per_dimension);
    const double ramp_samples = options.crossfade_seconds * sample_rate;
    engine.spans_of_point.resize(scene.path.size());
    engine.full_share_of_point.resize(scene.path.size());
    for (const EmissionSpan& span : emission_spans(scene, sample_rate, count, ramp_samples)) {
        engine.spans_of_point[span.point].push_back(span);
        engine.full_share_of_point[span.point].push_back(full_share_of(span));
    }
    find_largest_delays(engine);

    std::vector<double> output(count + (options.tail ? static_cast<std::size_t>(engine.reach) : 0), 0.0);
    if (count == 0) return output;

    engine.fft_length = choose_fft_length(engine);
    constexpr std::size_t direct_block = 4096;
    const std::size_t hop = engine.fft_length > 0 ? engine.fft_length - static_cast<std::size_t>(engine.reach)
                                                  : direct_block;
    if (engine.fft_length > 0) engine.fft = make_fft_setup(engine.fft_length, engine.threads);
    const std::size_t response_bytes = engine.image_count * (sizeof(std::int32_t) + sizeof(double)) +
                                       (engine.fft_length / 2 + 1) * sizeof(fftw_complex);
    engine.response_capacity = std::max<std::size_t>(1, response_budget_bytes / response_bytes);

    const std::vector<Region> regions = regions_of(engine, hop);
    render_blocks(engine, blocks_of(engine, regions, hop), output);
    return output;
}

}  // namespace

std::vector<double> render_smooth(const double* input, std::size_t count, double sample_rate,
                                  const SceneParameters& scene, const SmoothOptions& options) {
    check_arguments(input, count, sample_rate, options);
    try {
        return render(input, count, sample_rate, scene, options);
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        out_of_memory();
    }
}

}  // namespace tavrenox
