// The render with continuous motion: the early images through variable fractional delay lines
// (each heard at its retarded time, with its gains of that time), the rest of the response by the
// crossfading render of the images above the early order only, with the delay lines' response
// length, so that the two parts join without a step.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <string>

#include "room/interpolator_kernel.hpp"
#include "room/later_images_render.hpp"
#include "room/pattern_axis.hpp"
#include "room/response_engine.hpp"
#include "room/room_messages.hpp"
#include "streaming/fft_convolution.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/room_motion.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr int highest_early_order = 10;
constexpr std::size_t block_samples = 4096;  // output samples of one delay-line work item
constexpr std::size_t kernel_phases = 512;  // rows of the tabulated kernel (weights within 1.6e-6)
constexpr double node_seconds = 0.001;       // the delay lines' nodes (see room_motion.hpp)

Point3 minus(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

bool poses_still(const std::vector<RoomPose>& path) {
    for (const RoomPose& pose : path) {
        const RoomPose& first = path.front();
        if (pose.position.x != first.position.x || pose.position.y != first.position.y ||
            pose.position.z != first.position.z || pose.azimuth_degrees != first.azimuth_degrees ||
            pose.elevation_degrees != first.elevation_degrees || pose.roll_degrees != first.roll_degrees)
            return false;
    }
    return true;
}

void check_array_path(const RoomModel& room, const MovingMicrophones& microphones) {
    const std::vector<RoomPose>& path = microphones.array_path;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const RoomPose& pose = path[i];
        const std::string name = "array_path[" + std::to_string(i) + "]";
        if (!(std::isfinite(pose.time_seconds) && std::isfinite(pose.position.x) && std::isfinite(pose.position.y) &&
              std::isfinite(pose.position.z) && std::isfinite(pose.azimuth_degrees) &&
              std::isfinite(pose.elevation_degrees) && std::isfinite(pose.roll_degrees)))
            throw RunError{"Error: " + name + " has a value that is not finite\n"};
        if (i > 0 && !(pose.time_seconds > path[i - 1].time_seconds))
            throw RunError{"Error: " + name + " time " + message_number(pose.time_seconds) +
                           " s does not come after the previous one (" + message_number(path[i - 1].time_seconds) +
                           " s)\n"};
    }
    for (std::size_t i = 0; i < microphones.elements.size(); ++i) {
        const Point3& p = microphones.elements[i].position;
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
            throw RunError{"Error: microphones[" + std::to_string(i) + "] position " + message_point(p) +
                           " is not finite\n"};
    }
    check_path_speeds(path, room.speed_of_sound, "array_path");
    // Every element inside the room at every pose and between them (a turning array's elements
    // do not move in straight lines): checked at the poses and every late pose interval.
    const double first = path.front().time_seconds, last = path.back().time_seconds;
    const std::size_t steps = static_cast<std::size_t>(std::ceil((last - first) / late_pose_seconds));
    std::vector<double> times;
    for (const RoomPose& pose : path) times.push_back(pose.time_seconds);
    for (std::size_t k = 0; k <= steps; ++k) times.push_back(std::min(last, first + static_cast<double>(k) * late_pose_seconds));
    for (double time : times) {
        const std::vector<Transducer> placed = array_at_pose(microphones.elements, pose_at(path, time));
        try {
            check_transducers(room, placed, "microphones");
        } catch (const RunError& error) {
            std::string line = error.what();
            line.pop_back();
            throw RunError{line + " at " + message_number(time) + " s of the array path\n"};
        }
    }
}

// The crossfading render of the images of order above `early_order` (within the response), for
// still microphones: one pass of responses that leave the early images out, with the response
// length fixed for the whole path so that it is the delay lines' too.
RoomRender late_render(const RoomModel& room, const double* input, std::size_t count, const Transducer& source,
                       const std::vector<RoomPathPoint>& path, const std::vector<Transducer>& microphones,
                       const RoomRenderOptions& options, std::size_t response_length, int early_order, int late_taps) {
    RoomRenderOptions full = options;
    full.response.length_seconds = static_cast<double>(response_length) / options.sample_rate;
    return render_room_later_images(room, input, count, source, path, microphones, full, early_order, late_taps);
}

// The later sound heard by a moving array: the input cut by complementary raised-cosine windows
// centred every late_pose_seconds, each piece rendered with the array at its centre's pose.
void add_moving_late(RoomRender& out, const RoomModel& room, const double* input, std::size_t count,
                     const Transducer& source, const std::vector<RoomPathPoint>& path,
                     const MovingMicrophones& microphones, const RoomRenderOptions& options,
                     std::size_t response_length, int early_order, int late_taps) {
    const double step = late_pose_seconds * options.sample_rate;
    const std::size_t windows = count == 0 ? 1 : static_cast<std::size_t>(std::ceil(static_cast<double>(count - 1) / step)) + 1;
    const double pi = std::numbers::pi;
    for (std::size_t k = 0; k < windows; ++k) {
        const std::size_t begin = k == 0 ? 0 : static_cast<std::size_t>(std::floor((k - 1) * step)) + 1;
        const std::size_t end = std::min<std::size_t>(count, static_cast<std::size_t>(std::floor((k + 1) * step)) + 1);
        if (end <= begin) continue;
        std::vector<double> piece(end - begin);
        for (std::size_t n = begin; n < end; ++n) {
            const double u = static_cast<double>(n) / step - static_cast<double>(k);  // −1 .. 1
            double weight = 0.5 + 0.5 * std::cos(pi * u);
            if ((k == 0 && u < 0.0) || (k + 1 == windows && u > 0.0)) weight = 1.0;
            piece[n - begin] = input[n] * weight;
        }
        const double shift = static_cast<double>(begin) / options.sample_rate;
        std::vector<RoomPathPoint> shifted = path;
        for (RoomPathPoint& point : shifted) point.time_seconds -= shift;
        RoomRenderOptions piece_options = options;
        piece_options.tail = true;
        const std::vector<Transducer> placed =
            array_at_pose(microphones.elements, pose_at(microphones.array_path, static_cast<double>(k) * late_pose_seconds));
        const RoomRender part = late_render(room, piece.data(), piece.size(), source, shifted, placed, piece_options,
                                            response_length, early_order, late_taps);
        for (std::size_t m = 0; m < out.microphone_count; ++m)
            for (std::size_t n = 0; n < part.length && begin + n < out.length; ++n)
                out.samples[m * out.length + begin + n] += part.samples[m * part.length + n];
    }
}

// What every delay-line work item shares.
struct DelayLines {
    const RoomModel* room = nullptr;
    const double* input = nullptr;
    std::size_t count = 0;
    Transducer source;
    PatternAxis source_pattern;
    const std::vector<RoomPathPoint>* path = nullptr;
    const MovingMicrophones* microphones = nullptr;
    bool array_moves = false;
    std::vector<RoomImage> images;
    std::vector<BandValues> image_gains;  // per image, per stream
    std::size_t streams = 1;              // band streams (1 where the bands need no bank)
    BandValues air_nepers_per_metre{};
    bool air = false;
    double rate = 0.0;
    double fastest = 0.0;
    // Output samples between two nodes (1: every sample evaluated, as for a moving array), and the
    // cubic's four weights at each sample between them.
    std::size_t node_samples = 1;
    std::vector<std::array<double, 4>> node_weights;
    InterpolatorKernel kernel;
    KernelTable table;  // the kernel tabulated, for delays that change from sample to sample
    std::vector<std::vector<double>> filters;  // per stream; empty: no filtering
    std::size_t filter_length = 0;
    // The responses' length: a tap whose lag (output index less input index) reaches it is left
    // out, as the responses drop what arrives after their end, so that an early image is heard
    // only while its arrival falls within the response and a still scene is the response's
    // convolution with a length set too.
    std::size_t response_length = 0;
};

// One image heard at one output sample: its delay and its amplitude in every stream (1/(4πr),
// the directivities, the walls' and the air's gains), from the retarded time.
struct ImageArrival {
    double emission_seconds = 0.0;
    double distance_metres = 0.0;
    double delay_samples = 0.0;
    BandValues amplitudes{};
};

ImageArrival image_arrival(const DelayLines& lines, std::size_t i, const Transducer& microphone,
                           const PatternAxis& microphone_pattern, double t, double guess) {
    const RoomModel& room = *lines.room;
    const ImagePath image_path{&room, &lines.images[i], lines.path};
    const RetardedArrival arrival =
        retarded_arrival(image_path, microphone.position, t, room.speed_of_sound, lines.fastest, guess);
    ImageArrival heard;
    heard.emission_seconds = arrival.emission_seconds;
    heard.distance_metres = arrival.distance_metres;
    const double r = arrival.distance_metres;
    heard.delay_samples = r * (lines.rate / room.speed_of_sound);
    double amplitude = 1.0 / (4.0 * std::numbers::pi) / r;
    amplitude *= pattern_gain(microphone_pattern, minus(arrival.image_position, microphone.position));
    if (lines.source.pattern != Pattern::omni)
        amplitude *= pattern_gain(lines.source_pattern,
                                  emission_direction(room, lines.images[i], arrival.source_position, microphone.position));
    const BandValues& gains = lines.image_gains[i];
    for (std::size_t s = 0; s < lines.streams; ++s) {
        double gain = gains[s];
        if (lines.air) gain *= std::exp(-lines.air_nepers_per_metre[s] * r);
        heard.amplitudes[s] = amplitude * gain;
    }
    return heard;
}

// Σ x[j]·w[j] over the taps in four running sums (the order of a floating-point sum is kept as
// written: no reassociation is allowed), so that the sum runs in vector registers.
__attribute__((target_clones("avx2", "default")))
double weights_dot(const double* x, const double* w, int taps) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int j = 0;
    for (; j + 4 <= taps; j += 4)
        for (int lane = 0; lane < 4; ++lane) sums[lane] += x[j + lane] * w[j + lane];
    for (; j < taps; ++j) sums[0] += x[j] * w[j];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// The cubic through four node values at the weights of one sample; where the four are equal (a
// still image) that value itself, so a still scene keeps its delay and gains to the last bit.
double node_cubic(const std::array<double, 4>& weights, double a, double b, double c, double d) {
    if (a == b && b == c && c == d) return b;
    return (weights[0] * a + weights[1] * b) + (weights[2] * c + weights[3] * d);
}

// Whether the arrival is smooth enough over nodes q − 1 .. q + 2 for the cubic: no vertex of the
// source's path (where its velocity jumps) among their emission times, and the image farther
// than 100 node spacings of travel at the path's top speed (the relative change of 1/r between
// nodes below 1 %).
bool nodes_smooth(const DelayLines& lines, const ImageArrival* nodes) {
    const double low = nodes[0].emission_seconds, high = nodes[3].emission_seconds;
    const auto vertex = std::upper_bound(lines.path->begin(), lines.path->end(), low,
                                         [](double t, const RoomPathPoint& point) { return t < point.time_seconds; });
    if (vertex != lines.path->end() && vertex->time_seconds < high) return false;
    const double nearest = 100.0 * lines.fastest * static_cast<double>(lines.node_samples) / lines.rate;
    for (int k = 0; k < 4; ++k)
        if (!(nodes[k].distance_metres > nearest)) return false;
    return true;
}

// Sample n's delay-line sum of microphone m into streams[s · block + (n − first)]. Each image is
// evaluated exactly (its retarded time, distance, directivity and gains) at nodes every
// node_samples output samples on a grid fixed in time, and in between by the cubic through the
// four nearest nodes; where that span holds a vertex of the path or comes near the microphone,
// or the array moves, at every sample.
void delay_line_block(const DelayLines& lines, std::size_t m, std::size_t first, std::size_t block,
                      std::vector<double>& streams, std::vector<double>& weights, std::vector<ImageArrival>& nodes) {
    const int taps = lines.kernel.taps;
    const long count = static_cast<long>(lines.count);
    const long reach = static_cast<long>(lines.response_length);
    const std::size_t spacing = lines.node_samples;
    streams.assign(lines.streams * block, 0.0);
    weights.resize(static_cast<std::size_t>(taps));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Nodes q0 − 1 .. q_last + 2 around the block's samples (node q at output sample q·spacing).
    const long q0 = static_cast<long>(first / spacing);
    const long q_last = static_cast<long>((first + block - 1) / spacing);
    const std::size_t node_count = static_cast<std::size_t>(q_last - q0 + 4);
    nodes.resize(node_count);
    const Transducer still_microphone = lines.microphones->elements[m];
    const PatternAxis still_pattern = pattern_axis(still_microphone);
    for (std::size_t i = 0; i < lines.images.size(); ++i) {
        // Per image: the weights of its first sample heard, and the last two retarded times, extrapolated as the next guess (τ changes smoothly with t).
        double weights_delay = nan;  // the delay whose exact kernel `weights` holds
        bool heard_any = false;
        double last = nan, before = nan;
        const auto next_guess = [&] { return std::isnan(before) ? last : 2.0 * last - before; };
        const auto keep_guess = [&](double tau) {
            before = last;
            last = tau;
        };
        // The delay of one sample's arrival heard with its amplitudes into the streams.
        const auto hear = [&](std::size_t n, double delay, const BandValues& amplitudes, double r, double emission,
                              const Transducer& microphone) {
            const std::size_t j = n - first;
            const long first_input = static_cast<long>(n) - static_cast<long>(std::nearbyint(delay)) - lines.kernel.half;
            // Input indices below `lowest` lag the output by the response length or more.
            const long lowest = std::max(0L, static_cast<long>(n) - reach + 1);
            if (first_input >= count || first_input + taps <= lowest) return;
            if (!(r > 0.0))
                throw RunError{"Error: the source reaches microphones[" + std::to_string(m) + "] " +
                               message_point(microphone.position) + " at " + message_number(emission) +
                               " s: the pressure there is infinite\n"};
            // The first sample heard takes the exact kernel, and a delay that has not changed
            // since (a still image) keeps it, so a still scene is the response's convolution; a
            // changing one reads the tabulated kernel.
            if (!heard_any) {
                interpolator_weights(lines.kernel, static_cast<long>(n), delay, weights.data());
                weights_delay = delay;
                heard_any = true;
            }
            const bool exact = delay == weights_delay;
            double value = 0.0;
            if (first_input >= lowest && first_input + taps <= count) {
                const double* x = lines.input + first_input;
                if (exact) {
                    value = weights_dot(x, weights.data(), taps);
                } else {
                    const TableRow row = table_row(lines.table, delay);
                    value = table_dot(lines.table, row.row, row.below, row.above, x);
                }
            } else {
                if (!exact) {
                    table_weights(lines.table, static_cast<long>(n), delay, weights.data());
                    weights_delay = nan;  // the buffer no longer holds an exact kernel
                }
                for (int k = 0; k < taps; ++k) {
                    const long index = first_input + k;
                    if (index >= lowest && index < count) value += lines.input[index] * weights[static_cast<std::size_t>(k)];
                }
            }
            for (std::size_t s = 0; s < lines.streams; ++s) streams[s * block + j] += value * amplitudes[s];
        };
        // The exact evaluation at every sample of [from, to).
        const auto exact_samples = [&](std::size_t from, std::size_t to) {
            for (std::size_t n = from; n < to; ++n) {
                const double t = static_cast<double>(n) / lines.rate;
                Transducer microphone = still_microphone;
                PatternAxis pattern = still_pattern;
                if (lines.array_moves) {
                    const std::vector<Transducer> one{lines.microphones->elements[m]};
                    microphone = array_at_pose(one, pose_at(lines.microphones->array_path, t)).front();
                    pattern = pattern_axis(microphone);
                }
                const ImageArrival heard = image_arrival(lines, i, microphone, pattern, t, next_guess());
                keep_guess(heard.emission_seconds);
                hear(n, heard.delay_samples, heard.amplitudes, heard.distance_metres, heard.emission_seconds, microphone);
            }
        };
        if (spacing == 1) {
            exact_samples(first, first + block);
            continue;
        }
        for (std::size_t k = 0; k < node_count; ++k) {
            const long q = q0 - 1 + static_cast<long>(k);
            const double t = static_cast<double>(q) * static_cast<double>(spacing) / lines.rate;
            nodes[k] = image_arrival(lines, i, still_microphone, still_pattern, t, next_guess());
            keep_guess(nodes[k].emission_seconds);
        }
        // The guesses of exact samples start again from the nodes around them.
        for (long q = q0; q <= q_last; ++q) {
            const ImageArrival* around = nodes.data() + (q - q0);  // nodes q − 1 .. q + 2
            const std::size_t from = std::max(first, static_cast<std::size_t>(q) * spacing);
            const std::size_t to = std::min(first + block, static_cast<std::size_t>(q + 1) * spacing);
            if (!nodes_smooth(lines, around)) {
                last = around[1].emission_seconds;
                before = nan;
                exact_samples(from, to);
                continue;
            }
            for (std::size_t n = from; n < to; ++n) {
                const std::array<double, 4>& w = lines.node_weights[n - static_cast<std::size_t>(q) * spacing];
                const double delay = node_cubic(w, around[0].delay_samples, around[1].delay_samples,
                                                around[2].delay_samples, around[3].delay_samples);
                BandValues amplitudes{};
                for (std::size_t s = 0; s < lines.streams; ++s)
                    amplitudes[s] = node_cubic(w, around[0].amplitudes[s], around[1].amplitudes[s], around[2].amplitudes[s],
                                               around[3].amplitudes[s]);
                const double r = node_cubic(w, around[0].distance_metres, around[1].distance_metres,
                                            around[2].distance_metres, around[3].distance_metres);
                hear(n, delay, amplitudes, r, around[1].emission_seconds, still_microphone);
            }
        }
    }
}

}  // namespace

const char* room_motion_name(RoomMotion motion) { return motion == RoomMotion::doppler ? "doppler" : "crossfade"; }

RoomMotion room_motion_named(const std::string& name) {
    if (name == "doppler") return RoomMotion::doppler;
    if (name == "crossfade") return RoomMotion::crossfade;
    // The name quoted on one line: control and non-ASCII characters as '?'.
    std::string shown;
    for (char c : name) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    throw RunError{"Error: render.motion = \"" + shown + "\" is not one of doppler, crossfade\n"};
}

RoomRender render_room_doppler(const RoomModel& room, const double* input, std::size_t count, const Transducer& source,
                               const std::vector<RoomPathPoint>& path, const MovingMicrophones& microphones,
                               const DopplerRenderOptions& options) {
    check_room(room);
    const RoomRenderOptions& render_options = options.render;
    const double rate = render_options.sample_rate;
    if (!(std::isfinite(rate) && rate > 0.0))
        throw RunError{"Error: rate is " + message_number(rate) + ", not a positive finite number of samples per second\n"};
    if (options.early_order < 0 || options.early_order > highest_early_order)
        throw RunError{"Error: early_order is " + std::to_string(options.early_order) + ", not 0 to " +
                       std::to_string(highest_early_order) + "\n"};
    if (options.late_taps < 0 || (options.late_taps != 0 && options.late_taps % 2 == 0) || options.late_taps > 4095)
        throw RunError{"Error: late_taps is " + std::to_string(options.late_taps) + ", not 0 or an odd count 1 to 4095\n"};
    if (path.empty()) throw RunError{"Error: the source path has no point\n"};
    if (microphones.elements.empty()) throw RunError{"Error: no microphones: give at least one\n"};
    const std::vector<Transducer> vertices = checked_source_path(room, source, path);
    const double fastest = check_path_speeds(path, room.speed_of_sound, "source_path");
    const bool array_moves = !microphones.array_path.empty() && !poses_still(microphones.array_path);
    std::vector<Transducer> still_microphones = microphones.elements;
    if (!microphones.array_path.empty()) {
        check_array_path(room, microphones);
        still_microphones = array_at_pose(microphones.elements, microphones.array_path.front());
    }
    check_transducers(room, still_microphones, "microphones");
    for (std::size_t n = 0; n < count; ++n)
        if (!std::isfinite(input[n]))
            throw RunError{"Error: dry sample " + std::to_string(n) + " is " + message_number(input[n]) + ", not finite\n"};

    // One response length for the delay lines and the crossfading render: from the path's vertices (a moving
    // source's farthest image lies at a vertex, the distance being convex along each segment).
    RoomResponseOptions response_options = render_options.response;
    response_options.sample_rate = rate;
    // The later sound spaced as render_room spaces a whole response: its arrivals within the
    // room's diagonal plus late_after at every crossfade window, the rest at late_crossfade, with
    // the late part's own kernel (a still source is the same either way).
    const RoomRenderOptions& late_options = render_options;
    std::vector<Transducer> listeners = still_microphones;
    if (array_moves)
        for (const RoomPose& pose : microphones.array_path)
            for (const Transducer& placed : array_at_pose(microphones.elements, pose)) listeners.push_back(placed);
    const std::size_t response_length = room_response_length(room, vertices, listeners, response_options);

    RoomRender render;
    if (!array_moves) {
        render = late_render(room, input, count, source, path, still_microphones, late_options, response_length,
                             options.early_order, options.late_taps);
    } else {
        render.microphone_count = microphones.elements.size();
        render.length = render_options.tail ? count + response_length - 1 : count;
        render.samples.assign(render.microphone_count * render.length, 0.0);
        add_moving_late(render, room, input, count, source, path, microphones, late_options, response_length,
                        options.early_order, options.late_taps);
    }

    try {
        DelayLines lines;
        lines.room = &room;
        lines.input = input;
        lines.count = count;
        lines.source = source;
        lines.source_pattern = pattern_axis(source);
        lines.path = &path;
        MovingMicrophones placed_microphones = microphones;
        if (!array_moves) {
            placed_microphones.elements = still_microphones;
            placed_microphones.array_path.clear();
        }
        lines.microphones = &placed_microphones;
        lines.array_moves = array_moves;
        lines.rate = rate;
        lines.fastest = fastest;
        lines.node_samples = array_moves ? 1 : std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(node_seconds * rate)));
        for (std::size_t j = 0; j < lines.node_samples; ++j) {
            // Lagrange's cubic through the nodes −1, 0, 1, 2 at x = j / node_samples.
            const double x = static_cast<double>(j) / static_cast<double>(lines.node_samples);
            lines.node_weights.push_back({-x * (x - 1.0) * (x - 2.0) / 6.0, (x + 1.0) * (x - 1.0) * (x - 2.0) / 2.0,
                                          -(x + 1.0) * x * (x - 2.0) / 2.0, (x + 1.0) * x * (x - 1.0) / 6.0});
        }
        lines.kernel = make_interpolator_kernel(response_options.fractional_taps);
        lines.table = make_kernel_table(lines.kernel, kernel_phases);
        const int order = response_options.max_order >= 0 ? std::min(response_options.max_order, options.early_order)
                                                          : options.early_order;
        // Every image of order k lies within (2k + 3) room diagonals of any point of the room (per
        // axis |2nL ± p − q| ≤ (2|n| + 1)·L with |n| ≤ k + 1): a finite bound that takes them all.
        const double diagonal = std::sqrt(room.size.x * room.size.x + room.size.y * room.size.y + room.size.z * room.size.z);
        lines.images = room_images_for_any_position(room, order, (2.0 * order + 3.0) * diagonal);
        // The streams and the bank as the responses use them: one stream where every wall
        // reflects every band alike and the air is still (the bank sums to an impulse then).
        const std::size_t kept = room_bands_kept(rate);
        const std::array<BandValues, room_wall_count> beta = wall_reflections(room);
        bool uniform = !room.air_absorption;
        for (const BandValues& wall : beta)
            for (std::size_t band = 1; band < kept; ++band) uniform = uniform && wall[band] == wall[0];
        lines.streams = uniform ? 1 : kept;
        for (const RoomImage& image : lines.images) lines.image_gains.push_back(image_band_gains(beta, image));
        lines.air = room.air_absorption;
        for (std::size_t band = 0; band < room_band_count; ++band)
            lines.air_nepers_per_metre[band] =
                lines.air ? air_attenuation_db_per_metre(room_band_centres_hz[band], room.temperature_celsius,
                                                         room.humidity_percent) *
                                std::numbers::ln10 / 20.0
                          : 0.0;
        const BandFilterBank bank = band_filter_bank(rate, response_options.highpass_hz);
        if (lines.streams > 1) {
            lines.filters = bank.bands;
        } else if (response_options.highpass_hz > 0.0) {
            std::vector<double> sum(bank.length, 0.0);
            for (const std::vector<double>& band : bank.bands)
                for (std::size_t k = 0; k < bank.length; ++k) sum[k] += band[k];
            lines.filters.push_back(std::move(sum));
        }
        lines.filter_length = lines.filters.empty() ? 0 : bank.length;
        lines.response_length = response_length;

        const std::size_t blocks = (render.length + block_samples - 1) / block_samples;
        const std::size_t items = blocks * render.microphone_count;
        const unsigned workers = static_cast<unsigned>(
            std::min<std::size_t>(worker_count_for(render_options.response.thread_count), std::max<std::size_t>(1, items)));
        FftSetup transforms;
        std::vector<FftComplex> filter_spectra, sums;
        if (!lines.filters.empty()) {
            std::size_t transform = 0;
            for (std::size_t length : fft_length_candidates())
                if (length >= block_samples + lines.filter_length - 1) {
                    transform = length;
                    break;
                }
            if (transform == 0) throw RunError{"Error: the band filter bank is too long to apply\n"};
            transforms = make_fft_setup(transform, workers);
            FftWorkspace& work = transforms.workspaces.front();
            const double scale = 1.0 / static_cast<double>(transform);
            for (const std::vector<double>& filter : lines.filters) {
                std::fill(work.time, work.time + transform, 0.0);
                std::copy(filter.begin(), filter.end(), work.time);
                forward_real_transform(transforms.real, work.time, work.spectrum);
                FftComplex spectrum(fftw_alloc_complex(transform / 2 + 1));
                if (!spectrum) throw std::bad_alloc();
                for (std::size_t k = 0; k < transform / 2 + 1; ++k) {
                    spectrum[k][0] = work.spectrum[k][0] * scale;
                    spectrum[k][1] = work.spectrum[k][1] * scale;
                }
                filter_spectra.push_back(std::move(spectrum));
            }
            for (unsigned w = 0; w < workers; ++w) {
                FftComplex sum(fftw_alloc_complex(transform / 2 + 1));
                if (!sum) throw std::bad_alloc();
                sums.push_back(std::move(sum));
            }
        }
        std::vector<std::vector<double>> streams(workers), weights(workers);
        std::vector<std::vector<ImageArrival>> nodes(workers);
        std::mutex output_lock;
        run_on_workers(workers, items, [&](std::size_t worker, std::size_t item) {
            const std::size_t m = item / blocks;
            const std::size_t first = (item % blocks) * block_samples;
            const std::size_t block = std::min(block_samples, render.length - first);
            delay_line_block(lines, m, first, block, streams[worker], weights[worker], nodes[worker]);
            double* out = render.samples.data() + m * render.length;
            if (lines.filters.empty()) {
                for (std::size_t j = 0; j < block; ++j) out[first + j] += streams[worker][j];
                return;
            }
            // Each stream through its band's filter, summed as spectra; the filters are centred,
            // so stream sample j lands on output first + j − centre + (filter tap).
            const std::size_t transform = transforms.length;
            const std::size_t bins = transform / 2 + 1;
            FftWorkspace& work = transforms.workspaces[worker];
            fftw_complex* sum = sums[worker].get();
            for (std::size_t k = 0; k < bins; ++k) sum[k][0] = sum[k][1] = 0.0;
            double* time = work.time;
            for (std::size_t s = 0; s < lines.streams; ++s) {
                std::copy(streams[worker].begin() + static_cast<long>(s * block),
                          streams[worker].begin() + static_cast<long>((s + 1) * block), time);
                std::fill(time + block, time + transform, 0.0);
                forward_real_transform(transforms.real, time, work.spectrum);
                const fftw_complex* filter = filter_spectra[s].get();
                for (std::size_t k = 0; k < bins; ++k) {
                    const double a = work.spectrum[k][0], b = work.spectrum[k][1];
                    sum[k][0] += a * filter[k][0] - b * filter[k][1];
                    sum[k][1] += a * filter[k][1] + b * filter[k][0];
                }
            }
            backward_real_transform(transforms.real, sum, time);
            const long centre = static_cast<long>((lines.filter_length - 1) / 2);
            const long produced = static_cast<long>(block + lines.filter_length - 1);
            const std::lock_guard<std::mutex> guard(output_lock);
            for (long j = 0; j < produced; ++j) {
                const long n = static_cast<long>(first) + j - centre;
                if (n >= 0 && n < static_cast<long>(render.length)) out[n] += time[j];
            }
        });
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    return render;
}

}  // namespace tavrenox
