// The emission-side crossfading render of a moving source: the input cut by complementary
// raised-cosine windows centred every crossfade interval (they sum to one at every sample), each
// piece convolved by FFT with the response of the position the source held at its window's
// centre, the convolutions summed. Consecutive windows at one position are merged, so a still
// source is one plain convolution with its response.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>

#include "machine/memory_headroom.hpp"
#include "room/later_images_render.hpp"
#include "room/response_engine.hpp"
#include "room/room_messages.hpp"
#include "streaming/fft_convolution.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

Point3 position_at(const std::vector<RoomPathPoint>& path, double time) {
    if (time <= path.front().time_seconds) return path.front().position;
    if (time >= path.back().time_seconds) return path.back().position;
    const auto after = std::upper_bound(path.begin(), path.end(), time,
                                        [](double t, const RoomPathPoint& point) { return t < point.time_seconds; });
    const RoomPathPoint& b = *after;
    const RoomPathPoint& a = *(after - 1);
    const double f = (time - a.time_seconds) / (b.time_seconds - a.time_seconds);
    return {a.position.x + f * (b.position.x - a.position.x), a.position.y + f * (b.position.y - a.position.y),
            a.position.z + f * (b.position.z - a.position.z)};
}

bool same_point(const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A span of input samples [begin, end) weighted by the windows of one position.
struct RenderPiece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t first_window = 0;  // windows first_window .. last_window share the position
    std::size_t last_window = 0;
    Point3 position;
};

// The windows of one crossfade spacing and the pieces they make.
struct CrossfadePass {
    double step = 0.0;         // samples between window centres
    std::size_t windows = 0;
    std::vector<RenderPiece> pieces;
    std::size_t transform = 0;  // of each piece's convolution
};

// Windows: centre k at k·step samples; between two centres the earlier window falls as
// ½(1 + cos(π u)) and the later rises as its complement, u the fraction of the interval.
CrossfadePass crossfade_pass(const std::vector<RoomPathPoint>& path, std::size_t count, double step, double rate) {
    CrossfadePass pass;
    pass.step = step;
    pass.windows = count == 0 ? 1 : static_cast<std::size_t>(std::ceil(static_cast<double>(count - 1) / step)) + 1;
    for (std::size_t k = 0; k < pass.windows; ++k) {
        const Point3 at = position_at(path, static_cast<double>(k) * step / rate);
        const std::size_t begin = k == 0 ? 0 : static_cast<std::size_t>(std::floor((k - 1) * step)) + 1;
        const std::size_t end = std::min<std::size_t>(count, static_cast<std::size_t>(std::floor((k + 1) * step)) + 1);
        if (!pass.pieces.empty() && same_point(pass.pieces.back().position, at)) {
            pass.pieces.back().last_window = k;
            pass.pieces.back().end = std::max(pass.pieces.back().end, end);
        } else {
            pass.pieces.push_back({begin, std::max(begin, end), k, k, at});
        }
    }
    return pass;
}

std::size_t longest_piece(const CrossfadePass& pass) {
    std::size_t longest = 0;
    for (const RenderPiece& piece : pass.pieces) longest = std::max(longest, piece.end - piece.begin);
    return longest;
}

// The transform for the pass's pieces with responses of `response_length`; 0 when none fits.
std::size_t transform_for(const CrossfadePass& pass, std::size_t response_length) {
    for (std::size_t length : fft_length_candidates())
        if (length >= longest_piece(pass) + response_length) return length;
    return 0;
}

// Adds the pass's render with the engine's responses into `samples` (microphone m at
// samples[m · total + n]), on `workers` workers. A worker takes a piece and every microphone (one
// transform of the piece serves them all) or, with fewer pieces than four per worker (the late
// part's few long responses), a piece and one microphone, so that every worker has work.
void add_pass(ResponseEngine& engine, const CrossfadePass& pass, const double* input, const Transducer& source,
              const std::vector<Transducer>& microphones, std::vector<double>& samples, std::size_t total, unsigned workers) {
    const std::size_t groups = pass.pieces.size() < 4u * workers ? microphones.size() : 1;
    const std::size_t per_group = microphones.size() / groups;
    const std::size_t transform = pass.transform;
    const std::size_t response_length = engine.length;
    const double step = pass.step;
    const std::size_t windows = pass.windows;
    const std::vector<RenderPiece>& pieces = pass.pieces;
    FftSetup convolution = make_fft_setup(transform, workers);
    std::vector<std::vector<double>> scratch(workers);
    std::vector<std::vector<double>> responses(workers, std::vector<double>(response_length));
    std::vector<std::vector<double>> input_spectra(workers, std::vector<double>(2 * (transform / 2 + 1)));
    std::mutex output_lock;
    const double pi = std::numbers::pi;
    run_on_workers(workers, pieces.size() * groups, [&](std::size_t worker, std::size_t item) {
        const RenderPiece& piece = pieces[item / groups];
        const std::size_t first_microphone = item % groups * per_group;
        FftWorkspace& work = convolution.workspaces[worker];
        double* time = work.time;
        // The piece: input × the sum of its windows.
        std::fill(time, time + transform, 0.0);
        for (std::size_t n = piece.begin; n < piece.end; ++n) {
            const double position = static_cast<double>(n) / step;  // in window intervals
            double weight = 0.0;
            const double lowest = static_cast<double>(piece.first_window), highest = static_cast<double>(piece.last_window);
            if (position >= lowest && position <= highest) {
                weight = 1.0;
            } else if (position < lowest) {
                weight = 0.5 - 0.5 * std::cos(pi * (position - (lowest - 1.0)));  // rising toward the first centre
            } else {
                weight = 0.5 + 0.5 * std::cos(pi * (position - highest));  // falling after the last centre
            }
            if (piece.first_window == 0 && position < lowest) weight = 1.0;
            if (piece.last_window + 1 == windows && position > highest) weight = 1.0;
            time[n - piece.begin] = input[n] * weight;
        }
        forward_real_transform(convolution.real, time, work.spectrum);
        const std::size_t bins = transform / 2 + 1;
        std::vector<double>& input_spectrum = input_spectra[worker];
        for (std::size_t k = 0; k < bins; ++k) {
            input_spectrum[2 * k] = work.spectrum[k][0];
            input_spectrum[2 * k + 1] = work.spectrum[k][1];
        }
        Transducer at = source;
        at.position = piece.position;
        for (std::size_t m = first_microphone; m < first_microphone + per_group; ++m) {
            pair_response(engine, at, microphones[m], responses[worker].data(), scratch[worker], static_cast<unsigned>(worker));
            std::fill(time, time + transform, 0.0);
            std::copy(responses[worker].begin(), responses[worker].end(), time);
            forward_real_transform(convolution.real, time, work.spectrum);
            const double scale = 1.0 / static_cast<double>(transform);
            for (std::size_t k = 0; k < bins; ++k) {
                const double a = input_spectrum[2 * k], b = input_spectrum[2 * k + 1];
                const double c = work.spectrum[k][0] * scale, d = work.spectrum[k][1] * scale;
                work.spectrum[k][0] = a * c - b * d;
                work.spectrum[k][1] = a * d + b * c;
            }
            backward_real_transform(convolution.real, work.spectrum, time);
            const std::size_t produced = std::min(piece.end - piece.begin + response_length - 1, total - piece.begin);
            double* out = samples.data() + m * total + piece.begin;
            const std::lock_guard<std::mutex> guard(output_lock);
            for (std::size_t n = 0; n < produced; ++n) out[n] += time[n];
        }
    });
}

}  // namespace

RoomRender render_room(const RoomModel& room, const double* input, std::size_t count, const Transducer& source,
                       const std::vector<RoomPathPoint>& path, const std::vector<Transducer>& microphones,
                       const RoomRenderOptions& options) {
    return render_room_later_images(room, input, count, source, path, microphones, options, -1);
}

RoomRender render_room_later_images(const RoomModel& room, const double* input, std::size_t count,
                                    const Transducer& source, const std::vector<RoomPathPoint>& path,
                                    const std::vector<Transducer>& microphones, const RoomRenderOptions& options,
                                    int excluded_order, int late_taps) {
    check_room(room);
    RoomResponseOptions response_options = options.response;
    response_options.sample_rate = options.sample_rate;
    if (!(std::isfinite(options.sample_rate) && options.sample_rate > 0.0))
        throw RunError{"Error: rate is " + message_number(options.sample_rate) +
                       ", not a positive finite number of samples per second\n"};
    if (!(std::isfinite(options.crossfade_seconds) && options.crossfade_seconds > 0.0))
        throw RunError{"Error: crossfade is " + message_number(options.crossfade_seconds) + " s, not positive and finite\n"};
    // Windows closer than a sample apart would each hold at most one sample: a response per
    // sample, or billions of empty windows.
    if (options.crossfade_seconds * options.sample_rate < 1.0)
        throw RunError{"Error: crossfade is " + message_number(options.crossfade_seconds) + " s, shorter than one sample (" +
                       message_number(1.0 / options.sample_rate) + " s)\n"};
    if (!(std::isfinite(options.late_crossfade_seconds) && options.late_crossfade_seconds >= 0.0))
        throw RunError{"Error: late_crossfade is " + message_number(options.late_crossfade_seconds) +
                       " s, not 0 or more and finite\n"};
    if (!(std::isfinite(options.late_after_seconds) && options.late_after_seconds >= 0.0))
        throw RunError{"Error: late_after is " + message_number(options.late_after_seconds) + " s, not 0 or more and finite\n"};
    if (path.empty()) throw RunError{"Error: the source path has no point\n"};
    if (microphones.empty()) throw RunError{"Error: no microphones: give at least one\n"};
    const std::vector<Transducer> points = checked_source_path(room, source, path);
    check_transducers(room, microphones, "microphones");
    for (std::size_t n = 0; n < count; ++n)
        if (!std::isfinite(input[n]))
            throw RunError{"Error: dry sample " + std::to_string(n) + " is " + message_number(input[n]) + ", not finite\n"};

    const double step = options.crossfade_seconds * options.sample_rate;
    CrossfadePass fine = crossfade_pass(path, count, step, options.sample_rate);
    for (const RenderPiece& piece : fine.pieces)
        for (std::size_t m = 0; m < microphones.size(); ++m)
            if (same_point(piece.position, microphones[m].position))
                throw RunError{"Error: the source passes through microphones[" + std::to_string(m) + "] " +
                               message_point(piece.position) + ": the pressure there is infinite\n"};

    // The late part of every response (arrivals after the split) from responses spaced
    // late_crossfade_seconds apart, where that is longer than the crossfade and the source moves.
    const std::size_t late_every = static_cast<std::size_t>(
        std::max(1.0, std::floor(options.late_crossfade_seconds / options.crossfade_seconds + 1e-9)));
    bool split = late_every > 1 && fine.pieces.size() > 1;
    CrossfadePass late;
    if (split) {
        late = crossfade_pass(path, count, step * static_cast<double>(late_every), options.sample_rate);
        for (const RenderPiece& piece : late.pieces)
            for (std::size_t m = 0; m < microphones.size(); ++m)
                if (same_point(piece.position, microphones[m].position))
                    throw RunError{"Error: the source passes through microphones[" + std::to_string(m) + "] " +
                                   message_point(piece.position) + ": the pressure there is infinite\n"};
    }

    const unsigned workers = std::min<unsigned>(worker_count_for(options.response.thread_count),
                                                static_cast<unsigned>(std::min<std::size_t>(fine.pieces.size(), 1u << 16)));
    std::vector<Transducer> sources_seen;
    for (const RenderPiece& piece : fine.pieces) {
        Transducer at = source;
        at.position = piece.position;
        sources_seen.push_back(at);
    }
    for (const RenderPiece& piece : late.pieces) {
        Transducer at = source;
        at.position = piece.position;
        sources_seen.push_back(at);
    }
    const std::size_t response_length = room_response_length(room, sources_seen, microphones, response_options);
    // The split: arrivals from images farther than the room's diagonal plus late_after_seconds of
    // travel (so the direct sound and the first reflections are always early). The early part
    // keeps the kernel's and the bank's ringing after its last arrival.
    const BandFilterBank bank_shape = band_filter_bank(options.sample_rate, options.response.highpass_hz);
    const double split_distance =
        std::sqrt(room.size.x * room.size.x + room.size.y * room.size.y + room.size.z * room.size.z) +
        options.late_after_seconds * room.speed_of_sound;
    // In doubles first: a late_after of any size stays a valid length.
    const double early_samples = std::ceil(split_distance / room.speed_of_sound * options.sample_rate) +
                                 static_cast<double>((options.response.fractional_taps - 1) / 2 + 1) +
                                 static_cast<double>((bank_shape.length - 1) / 2);
    const std::size_t early_length = split && early_samples < static_cast<double>(response_length)
                                         ? static_cast<std::size_t>(early_samples)
                                         : response_length;
    // Where the whole response is early, one pass renders it.
    if (early_length == response_length) {
        split = false;
        late = CrossfadePass{};
    }
    fine.transform = transform_for(fine, early_length);
    if (split) late.transform = transform_for(late, response_length);
    if (fine.transform == 0 || (split && late.transform == 0))
        throw RunError{"Error: a still stretch of " + std::to_string(std::max(longest_piece(fine), longest_piece(late))) +
                       " samples with a response of " + std::to_string(response_length) +
                       " is too long to convolve in one transform\n"};
    const std::size_t transform = std::max(fine.transform, late.transform);

    RoomRender render;
    render.microphone_count = microphones.size();
    render.length = options.tail ? count + response_length - 1 : count;
    const double output_bytes = static_cast<double>(render.length) * static_cast<double>(microphones.size()) * sizeof(double);
    const double per_worker =
        static_cast<double>(response_work_bytes(response_length, room_bands_kept(options.sample_rate), 8192) +
                            fft_workspace_bytes(transform) * 3 + response_length * sizeof(double)) +
        static_cast<double>(thread_stack_bytes());
    const MemoryHeadroom headroom = memory_headroom();
    const double left = std::min(static_cast<double>(headroom.resident), static_cast<double>(headroom.address_space)) -
                        static_cast<double>(kernel_table_bytes(options.response.fractional_taps)) * 2.0;
    unsigned fitting = workers;
    while (fitting > 1 && 1.1 * (output_bytes + fitting * per_worker) > left) --fitting;
    if (1.1 * (output_bytes + per_worker) > left)
        throw RunError{"Error: Unable to allocate memory: the room render needs " +
                       message_number(std::ceil((output_bytes + per_worker) / 1048576.0)) + " MiB, " +
                       message_number(std::floor(left / 1048576.0)) + " MiB are left\n"};

    try {
        response_options.length_seconds = static_cast<double>(response_length) / options.sample_rate;
        response_options.max_order = options.response.max_order;
        // The late part's own kernel where one is asked (its arrivals only: the early part and an
        // unsplit render keep the responses' kernel).
        RoomResponseOptions late_options = response_options;
        if (split && late_taps > 0) late_options.fractional_taps = late_taps;
        ResponseEngine engine = prepare_response_engine(room, sources_seen, microphones, late_options, fitting);
        engine.linear_kernel = split && late_taps > 0;
        engine.length = response_length;  // the same for every piece, whatever the rounding above
        engine.excluded_order = excluded_order;
        render.samples.assign(render.length * microphones.size(), 0.0);
        if (!split) {
            add_pass(engine, fine, input, source, microphones, render.samples, render.length, fitting);
        } else {
            RoomResponseOptions early_options = response_options;
            early_options.length_seconds = static_cast<double>(early_length) / options.sample_rate;
            ResponseEngine early = prepare_response_engine(room, sources_seen, microphones, early_options, fitting);
            early.length = early_length;
            early.max_distance = std::min(engine.max_distance, split_distance);
            early.excluded_order = excluded_order;
            engine.min_distance = split_distance;
            add_pass(early, fine, input, source, microphones, render.samples, render.length, fitting);
            const unsigned late_workers =
                std::min<unsigned>(fitting, static_cast<unsigned>(late.pieces.size() * microphones.size()));
            add_pass(engine, late, input, source, microphones, render.samples, render.length, std::max(1u, late_workers));
        }
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    return render;
}

}  // namespace tavrenox
