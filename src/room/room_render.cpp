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

}  // namespace

RoomRender render_room(const RoomModel& room, const double* input, std::size_t count, const Transducer& source,
                       const std::vector<RoomPathPoint>& path, const std::vector<Transducer>& microphones,
                       const RoomRenderOptions& options) {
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
    if (path.empty()) throw RunError{"Error: the source path has no point\n"};
    if (microphones.empty()) throw RunError{"Error: no microphones: give at least one\n"};
    std::vector<Transducer> points;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!std::isfinite(path[i].time_seconds))
            throw RunError{"Error: source_path[" + std::to_string(i) + "] time " + message_number(path[i].time_seconds) +
                           " is not finite\n"};
        if (i > 0 && !(path[i].time_seconds > path[i - 1].time_seconds))
            throw RunError{"Error: source_path[" + std::to_string(i) + "] time " + message_number(path[i].time_seconds) +
                           " s does not come after the previous one (" + message_number(path[i - 1].time_seconds) + " s)\n"};
        Transducer point = source;
        point.position = path[i].position;
        points.push_back(point);
    }
    check_transducers(room, points, "source_path");
    check_transducers(room, microphones, "microphones");
    for (std::size_t n = 0; n < count; ++n)
        if (!std::isfinite(input[n]))
            throw RunError{"Error: dry sample " + std::to_string(n) + " is " + message_number(input[n]) + ", not finite\n"};

    // Windows: centre k at k·step samples; between two centres the earlier window falls as
    // ½(1 + cos(π u)) and the later rises as its complement, u the fraction of the interval.
    const double step = options.crossfade_seconds * options.sample_rate;
    const std::size_t windows = count == 0 ? 1 : static_cast<std::size_t>(std::ceil(static_cast<double>(count - 1) / step)) + 1;
    std::vector<RenderPiece> pieces;
    for (std::size_t k = 0; k < windows; ++k) {
        const Point3 at = position_at(path, static_cast<double>(k) * step / options.sample_rate);
        const std::size_t begin = k == 0 ? 0 : static_cast<std::size_t>(std::floor((k - 1) * step)) + 1;
        const std::size_t end = std::min<std::size_t>(count, static_cast<std::size_t>(std::floor((k + 1) * step)) + 1);
        if (!pieces.empty() && same_point(pieces.back().position, at)) {
            pieces.back().last_window = k;
            pieces.back().end = std::max(pieces.back().end, end);
        } else {
            pieces.push_back({begin, std::max(begin, end), k, k, at});
        }
    }
    for (const RenderPiece& piece : pieces) {
        Transducer at = source;
        at.position = piece.position;
        for (std::size_t m = 0; m < microphones.size(); ++m)
            if (same_point(piece.position, microphones[m].position))
                throw RunError{"Error: the source passes through microphones[" + std::to_string(m) + "] " +
                               message_point(piece.position) + ": the pressure there is infinite\n"};
    }

    const unsigned workers = std::min<unsigned>(worker_count_for(options.response.thread_count),
                                                static_cast<unsigned>(std::min<std::size_t>(pieces.size(), 1u << 16)));
    std::vector<Transducer> sources_seen;
    for (const RenderPiece& piece : pieces) {
        Transducer at = source;
        at.position = piece.position;
        sources_seen.push_back(at);
    }
    const std::size_t response_length = room_response_length(room, sources_seen, microphones, response_options);
    const std::size_t longest_piece = std::max_element(pieces.begin(), pieces.end(), [](const RenderPiece& a, const RenderPiece& b) {
                                          return a.end - a.begin < b.end - b.begin;
                                      })->end -
                                      std::max_element(pieces.begin(), pieces.end(), [](const RenderPiece& a, const RenderPiece& b) {
                                          return a.end - a.begin < b.end - b.begin;
                                      })->begin;
    std::size_t transform = 0;
    for (std::size_t length : fft_length_candidates())
        if (length >= longest_piece + response_length) {
            transform = length;
            break;
        }
    if (transform == 0)
        throw RunError{"Error: a still stretch of " + std::to_string(longest_piece) + " samples with a response of " +
                       std::to_string(response_length) + " is too long to convolve in one transform\n"};

    RoomRender render;
    render.microphone_count = microphones.size();
    render.length = options.tail ? count + response_length - 1 : count;
    const double output_bytes = static_cast<double>(render.length) * static_cast<double>(microphones.size()) * sizeof(double);
    const double per_worker =
        static_cast<double>(response_work_bytes(response_length, room_bands_kept(options.sample_rate), 8192) +
                            fft_workspace_bytes(transform) * 2 + microphones.size() * response_length * sizeof(double)) +
        static_cast<double>(thread_stack_bytes());
    const MemoryHeadroom headroom = memory_headroom();
    const double left = std::min(static_cast<double>(headroom.resident), static_cast<double>(headroom.address_space));
    unsigned fitting = workers;
    while (fitting > 1 && 1.1 * (output_bytes + fitting * per_worker) > left) --fitting;
    if (1.1 * (output_bytes + per_worker) > left)
        throw RunError{"Error: Unable to allocate memory: the room render needs " +
                       message_number(std::ceil((output_bytes + per_worker) / 1048576.0)) + " MiB, " +
                       message_number(std::floor(left / 1048576.0)) + " MiB are left\n"};

    try {
        response_options.length_seconds = static_cast<double>(response_length) / options.sample_rate;
        response_options.max_order = options.response.max_order;
        ResponseEngine engine = prepare_response_engine(room, sources_seen, microphones, response_options, fitting);
        engine.length = response_length;  // the same for every piece, whatever the rounding above
        render.samples.assign(render.length * microphones.size(), 0.0);
        FftSetup convolution = make_fft_setup(transform, fitting);
        std::vector<FftComplex> response_spectra;
        for (unsigned w = 0; w < fitting; ++w) {
            FftComplex spectrum(fftw_alloc_complex(transform / 2 + 1));
            if (!spectrum) throw std::bad_alloc();
            response_spectra.push_back(std::move(spectrum));
        }
        std::vector<std::vector<double>> scratch(fitting);
        std::vector<std::vector<double>> responses(fitting, std::vector<double>(response_length));
        std::mutex output_lock;
        const double pi = std::numbers::pi;
        run_on_workers(fitting, pieces.size(), [&](std::size_t worker, std::size_t index) {
            const RenderPiece& piece = pieces[index];
            FftWorkspace& work = convolution.workspaces[worker];
            double* time = work.time.get();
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
            fftw_execute_dft_r2c(convolution.forward.get(), time, work.spectrum.get());
            const std::size_t bins = transform / 2 + 1;
            std::vector<double> input_spectrum(2 * bins);
            for (std::size_t k = 0; k < bins; ++k) {
                input_spectrum[2 * k] = work.spectrum[k][0];
                input_spectrum[2 * k + 1] = work.spectrum[k][1];
            }
            Transducer at = source;
            at.position = piece.position;
            for (std::size_t m = 0; m < microphones.size(); ++m) {
                pair_response(engine, at, microphones[m], responses[worker].data(), scratch[worker], static_cast<unsigned>(worker));
                std::fill(time, time + transform, 0.0);
                std::copy(responses[worker].begin(), responses[worker].end(), time);
                fftw_execute_dft_r2c(convolution.forward.get(), time, work.spectrum.get());
                const double scale = 1.0 / static_cast<double>(transform);
                for (std::size_t k = 0; k < bins; ++k) {
                    const double a = input_spectrum[2 * k], b = input_spectrum[2 * k + 1];
                    const double c = work.spectrum[k][0] * scale, d = work.spectrum[k][1] * scale;
                    work.spectrum[k][0] = a * c - b * d;
                    work.spectrum[k][1] = a * d + b * c;
                }
                fftw_execute_dft_c2r(convolution.backward.get(), work.spectrum.get(), time);
                const std::size_t produced = std::min(piece.end - piece.begin + response_length - 1, render.length - piece.begin);
                double* out = render.samples.data() + m * render.length + piece.begin;
                const std::lock_guard<std::mutex> guard(output_lock);
                for (std::size_t n = 0; n < produced; ++n) out[n] += time[n];
            }
        });
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    return render;
}

}  // namespace tavrenox
