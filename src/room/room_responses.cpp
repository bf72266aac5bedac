// Responses of S sources at M microphones: each pair's images summed into band buffers through
// the fractional-delay kernel, then combined by the band filter bank, the pairs spread over the
// workers; the memory of the results and work spaces counted before any is taken.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <string>

#include "machine/memory_headroom.hpp"
#include "room/fractional_kernel.hpp"
#include "room/pattern_axis.hpp"
#include "room/response_engine.hpp"
#include "room/room_axis_images.hpp"
#include "room/room_messages.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

double side_of(const Point3& size, int axis) { return axis == 0 ? size.x : axis == 1 ? size.y : size.z; }
double coordinate_of(const Point3& point, int axis) { return axis == 0 ? point.x : axis == 1 ? point.y : point.z; }

constexpr int highest_order = 10000;
constexpr int most_taps = 4095;

void check_options(const RoomResponseOptions& options) {
    if (!(std::isfinite(options.sample_rate) && options.sample_rate > 0.0))
        throw RunError{"Error: rate is " + message_number(options.sample_rate) +
                       ", not a positive finite number of samples per second\n"};
    if (!(std::isfinite(options.length_seconds) && options.length_seconds >= 0.0))
        throw RunError{"Error: length is " + message_number(options.length_seconds) +
                       " s, not a finite duration of 0 (unset) or more\n"};
    if (options.max_order < -1 || options.max_order > highest_order)
        throw RunError{"Error: max_order is " + std::to_string(options.max_order) + ", not -1 (unset) or 0 to " +
                       std::to_string(highest_order) + "\n"};
    if (options.fractional_taps < 1 || options.fractional_taps > most_taps || options.fractional_taps % 2 == 0)
        throw RunError{"Error: fractional_taps is " + std::to_string(options.fractional_taps) + ", not an odd count from 1 to " +
                       std::to_string(most_taps) + "\n"};
}

// The farthest image of order at most `order` from the microphone: per axis the farthest image of
// each order, then the best split of the order between the axes.
double farthest_image(const RoomModel& room, const Point3& source, const Point3& microphone, int order) {
    std::array<std::vector<double>, 3> farthest;  // squared distance per axis order, −1 where none
    for (int axis = 0; axis < 3; ++axis) {
        const double side = side_of(room.size, axis);
        farthest[axis].assign(static_cast<std::size_t>(order) + 1, -1.0);
        const std::vector<AxisImage> images = axis_images(side, coordinate_of(source, axis), coordinate_of(microphone, axis),
                                                          order, 2.0 * side * (order + 2));
        for (const AxisImage& image : images)
            farthest[axis][image.order] = std::max(farthest[axis][image.order], image.distance * image.distance);
        // Best with at most this order.
        for (int o = 1; o <= order; ++o) farthest[axis][o] = std::max(farthest[axis][o], farthest[axis][o - 1]);
    }
    double best = 0.0;
    for (int ox = 0; ox <= order; ++ox)
        for (int oy = 0; ox + oy <= order; ++oy)
            best = std::max(best, farthest[0][ox] + farthest[1][oy] + farthest[2][order - ox - oy]);
    return std::sqrt(best);
}

double diagonal_of(const Point3& size) { return std::sqrt(size.x * size.x + size.y * size.y + size.z * size.z); }

std::size_t length_for(const RoomModel& room, const std::vector<Transducer>& sources,
                       const std::vector<Transducer>& microphones, const RoomResponseOptions& options) {
    const double rate = options.sample_rate;
    const double half = (options.fractional_taps - 1) / 2;
    double samples = 0.0;
    if (options.length_seconds > 0.0) {
        samples = std::round(options.length_seconds * rate);
        if (samples < 1.0)
            throw RunError{"Error: length is " + message_number(options.length_seconds) + " s, less than one sample at rate " +
                           message_number(rate) + "\n"};
    } else if (options.max_order >= 0) {
        double distance = 0.0;
        for (const Transducer& source : sources)
            for (const Transducer& microphone : microphones)
                distance = std::max(distance, farthest_image(room, source.position, microphone.position, options.max_order));
        samples = std::floor(distance / room.speed_of_sound * rate) + half + 1.0;
    } else {
        double longest = 0.0;
        for (std::size_t band = 0; band < room_bands_kept(rate); ++band) longest = std::max(longest, eyring_time(room, band));
        if (!std::isfinite(longest))
            throw RunError{"Error: the room does not absorb (every absorption is 0 in some band): give a length or a max_order\n"};
        samples = std::ceil((2.0 * longest + diagonal_of(room.size) / room.speed_of_sound) * rate) + half + 1.0;
    }
    if (!(samples < 2147483647.0))
        throw RunError{"Error: a response of " + message_number(samples) + " samples is too long\n"};
    return static_cast<std::size_t>(samples);
}

std::size_t transform_length_for(std::size_t needed) {
    for (std::size_t length : fft_length_candidates())
        if (length >= needed) return length;
    throw RunError{"Error: a response of " + std::to_string(needed) + " samples is too long for the band filter bank\n"};
}

[[noreturn]] void refuse_memory(double bytes, double left) {
    throw RunError{"Error: Unable to allocate memory: the room responses need " + message_number(std::ceil(bytes / 1048576.0)) +
                   " MiB, " + message_number(std::floor(left / 1048576.0)) + " MiB are left\n"};
}

}  // namespace

void check_transducers(const RoomModel& room, const std::vector<Transducer>& list, const char* role) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Transducer& item = list[i];
        const std::string name = std::string(role) + "[" + std::to_string(i) + "]";
        const Point3& p = item.position;
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
            throw RunError{"Error: " + name + " position " + message_point(p) + " is not finite\n"};
        if (p.x < 0.0 || p.y < 0.0 || p.z < 0.0 || p.x > room.size.x || p.y > room.size.y || p.z > room.size.z)
            throw RunError{"Error: " + name + " position " + message_point(p) + " is outside the room " +
                           message_point(room.size) + "\n"};
        if (!(std::isfinite(item.azimuth_degrees) && std::isfinite(item.elevation_degrees)))
            throw RunError{"Error: " + name + " direction (" + message_number(item.azimuth_degrees) + ", " +
                           message_number(item.elevation_degrees) + ") degrees is not finite\n"};
    }
}

std::vector<Transducer> checked_source_path(const RoomModel& room, const Transducer& source,
                                            const std::vector<RoomPathPoint>& path) {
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
    return points;
}

std::size_t response_work_bytes(std::size_t length, std::size_t bands, std::size_t filter_length) {
    std::size_t bytes = bands * length * sizeof(double) + 4096 * sizeof(double);
    // A block of the dense tail's cells per buffer, and the (x, y) pairs' places.
    bytes += bands * dense_tail_block_cells * dense_cell_values * sizeof(double) + most_dense_tail_pairs * sizeof(int);
    if (filter_length > 0) {
        const std::size_t transform = transform_length_for(length + filter_length - 1);
        bytes += fft_workspace_bytes(transform) + (transform / 2 + 1) * sizeof(fftw_complex);
    }
    return bytes;
}

ResponseEngine prepare_response_engine(const RoomModel& room, const std::vector<Transducer>& sources,
                                       const std::vector<Transducer>& microphones, const RoomResponseOptions& options,
                                       unsigned workers) {
    check_room(room);
    check_options(options);
    const BandFilterBank bank = band_filter_bank(options.sample_rate, options.highpass_hz);
    ResponseEngine engine;
    engine.room = room;
    engine.sample_rate = options.sample_rate;
    engine.max_order = options.max_order;
    engine.taps = options.fractional_taps;
    engine.kernel = kernel_tables(engine.taps);
    engine.kernel_columns = kernel_columns(engine.kernel);
    engine.length = length_for(room, sources, microphones, options);
    engine.max_distance = (static_cast<double>(engine.length - 1) + (engine.taps - 1) / 2 + 1) / engine.sample_rate *
                          room.speed_of_sound;
    // Images per pair: the lattice points within the reach (one per room volume), or of order at
    // most max_order ((4/3)K³ and fewer terms). Past 10¹¹ (hours per pair) the call is refused.
    const double volume = room.size.x * room.size.y * room.size.z;
    double images = 4.0 / 3.0 * std::numbers::pi * std::pow(engine.max_distance, 3.0) / volume;
    if (engine.max_order >= 0) {
        const double k = engine.max_order;
        images = std::min(images, (4.0 * k * k * k + 6.0 * k * k + 8.0 * k + 3.0) / 3.0);
    }
    if (!(images <= 1e11))
        throw RunError{"Error: responses of " + std::to_string(engine.length) + " samples in this room sum about " +
                       message_number(images) + " images each, more than 1e11: shorten the length or " +
                       (engine.max_order >= 0 ? "lower the" : "set a") + " max_order\n"};
    const std::size_t kept = room_bands_kept(options.sample_rate);
    const std::array<BandValues, room_wall_count> beta = wall_reflections(room);
    bool uniform = !room.air_absorption;
    for (const BandValues& wall : beta)
        for (std::size_t band = 1; band < kept; ++band) uniform = uniform && wall[band] == wall[0];
    engine.bands = uniform ? 1 : kept;
    engine.reflections = beta;
    for (std::size_t band = 0; band < room_band_count; ++band)
        engine.air_nepers_per_metre[band] =
            room.air_absorption ? air_attenuation_db_per_metre(room_band_centres_hz[band], room.temperature_celsius,
                                                               room.humidity_percent) *
                                      std::numbers::ln10 / 20.0
                                : 0.0;
    // With one buffer the bank's sum is all that is left: a unit impulse (nothing to do) or the
    // high-pass.
    std::vector<std::vector<double>> filters;
    if (engine.bands > 1) {
        filters = bank.bands;
    } else if (options.highpass_hz > 0.0) {
        std::vector<double> sum(bank.length, 0.0);
        for (const std::vector<double>& band : bank.bands)
            for (std::size_t k = 0; k < bank.length; ++k) sum[k] += band[k];
        filters.push_back(std::move(sum));
    }
    engine.filtered = !filters.empty();
    engine.filter_length = engine.filtered ? bank.length : 0;
    if (engine.filtered) {
        const std::size_t transform = transform_length_for(engine.length + bank.length - 1);
        engine.transforms = make_fft_setup(transform, std::max(1u, workers));
        FftWorkspace& first = engine.transforms.workspaces.front();
        const double scale = 1.0 / static_cast<double>(transform);
        for (const std::vector<double>& filter : filters) {
            double* time = first.time;
            std::fill(time, time + transform, 0.0);
            std::copy(filter.begin(), filter.end(), time);
            forward_real_transform(engine.transforms.real, time, first.spectrum);
            FftComplex spectrum(fftw_alloc_complex(transform / 2 + 1));
            if (!spectrum) throw std::bad_alloc();
            for (std::size_t k = 0; k < transform / 2 + 1; ++k) {
                spectrum[k][0] = first.spectrum[k][0] * scale;
                spectrum[k][1] = first.spectrum[k][1] * scale;
            }
            engine.filter_spectra.push_back(std::move(spectrum));
        }
        for (unsigned w = 0; w < std::max(1u, workers); ++w) {
            FftComplex sum(fftw_alloc_complex(transform / 2 + 1));
            if (!sum) throw std::bad_alloc();
            engine.sums.push_back(std::move(sum));
        }
    }
    return engine;
}

namespace {

// One pair's images, from which the loops below take what each adds.
struct PairImages {
    std::array<std::vector<AxisImage>, 3> axes;
    // Per axis image, the product of its two walls' β in each buffer's band.
    std::array<std::vector<BandValues>, 3> gains;
    bool directional = false;
};

// Where the dense tail's cells of one block lie: `cells` (null: add every image directly), with
// `stride` doubles per buffer.
struct CellBlock {
    double* cells = nullptr;
    std::size_t stride = 0;
    DenseTail starts;
};

// The z axis's images in arrays, and the per-image values of one run of them, which the image loop
// fills in vector registers.
struct ZRun {
    std::vector<double> offsets, signs, distances, amplitudes, delays;
    TabledKernelRun kernels;
};

ZRun z_run_for(const std::vector<AxisImage>& z_axis) {
    ZRun run;
    const std::size_t count = z_axis.size();
    run.offsets.resize(count);
    run.signs.resize(count);
    run.distances.resize(count);
    run.amplitudes.resize(count);
    run.delays.resize(count);
    size_kernel_run(run.kernels, count);
    for (std::size_t iz = 0; iz < count; ++iz) {
        run.offsets[iz] = z_axis[iz].offset;
        run.signs[iz] = z_axis[iz].parity ? 1.0 : -1.0;
    }
    return run;
}

// Visits, for each (x, y) image pair, its z images from next[x · ny + y] on (from the nearest when
// `next` is empty) while their kernel starts before `end`, and leaves next at the first one not
// visited: z images come in order of distance, so their kernels' starts never fall, and blocks of
// starts taken in order visit each image once. Per run of z images of one (x, y), their distances,
// amplitudes and kernels are computed in loops without branches (vector registers) before the
// kernels are added image by image; each value is the same expression as image by image. Each
// image is added to the band buffers directly, or gathered into the block's cells where its kernel
// starts within them. The loop adds a kernel of `taps` doubles per image: built for AVX2 as well as
// the baseline, picked when the program loads (the kernel's adds take half the time in 256-bit
// registers). No contraction into fused multiply-adds (-ffp-contract=off holds in every clone).
__attribute__((target_clones("avx2", "default")))
void visit_images(const ResponseEngine& engine, const PairImages& images, const Transducer& source,
                  const Transducer& microphone, std::vector<int>& next, long end, double* bands, const CellBlock& block,
                  ZRun& z_run) {
    const RoomModel& room = engine.room;
    const std::size_t length = engine.length;
    const std::size_t buffers = engine.bands;
    const std::array<std::vector<AxisImage>, 3>& axes = images.axes;
    const PatternAxis microphone_pattern = pattern_axis(microphone);
    const PatternAxis source_pattern = pattern_axis(source);
    const bool air = room.air_absorption;
    const double nearest = engine.min_distance * engine.min_distance;
    const double samples_per_metre = engine.sample_rate / room.speed_of_sound;
    const double spreading = 1.0 / (4.0 * std::numbers::pi);
    const int taps = engine.taps;
    // Images whose kernel starts at or after `end` lie beyond (end + (taps − 1)/2 + 1) / rate · c:
    // the runs stop there (the exact test on each kernel's start follows).
    const double reach = (static_cast<double>(end) + (taps - 1) / 2 + 1.0) / samples_per_metre;
    const double limit = std::min(engine.max_distance * engine.max_distance,
                                  end == std::numeric_limits<long>::max() ? std::numeric_limits<double>::infinity()
                                                                          : reach * reach);
    const std::size_t y_count = axes[1].size();
    const std::size_t z_count = axes[2].size();
    const double* zo = z_run.offsets.data();
    const double* zs = z_run.signs.data();
    double* r_of = z_run.distances.data();
    double* amplitude_of = z_run.amplitudes.data();
    double* delay_of = z_run.delays.data();
    for (std::size_t ix = 0; ix < axes[0].size(); ++ix) {
        const AxisImage& x = axes[0][ix];
        const double xx = x.offset * x.offset;
        if (xx > limit) break;
        for (std::size_t iy = 0; iy < y_count; ++iy) {
            const AxisImage& y = axes[1][iy];
            const double xy = xx + y.offset * y.offset;
            if (xy > limit) break;
            if (engine.max_order >= 0 && x.order + y.order > engine.max_order) continue;
            const std::size_t first = next.empty() ? 0 : static_cast<std::size_t>(next[ix * y_count + iy]);
            // The z images within the limit: a run from `first`, the axis being sorted by distance.
            std::size_t run = first;
            while (run < z_count && xy + zo[run] * zo[run] <= limit) ++run;
            for (std::size_t iz = first; iz < run; ++iz) {
                const double r = std::sqrt(xy + zo[iz] * zo[iz]);
                r_of[iz] = r;
                amplitude_of[iz] = spreading / r;
            }
            if (images.directional) {
                // From the microphone toward the image; the source emits along the unfolded ray.
                // |toward| is r itself (the same sum in the same order).
                const double mic_a = microphone_pattern.omni_share, source_a = source_pattern.omni_share;
                const Point3 mic_axis = microphone_pattern.axis, source_axis = source_pattern.axis;
                const double ex = (x.parity ? 1.0 : -1.0) * x.offset, ey = (y.parity ? 1.0 : -1.0) * y.offset;
                for (std::size_t iz = first; iz < run; ++iz) {
                    const double r = r_of[iz];
                    const double ez = zs[iz] * zo[iz];
                    const double mic_gain =
                        mic_a == 1.0 ? 1.0
                                     : mic_a + (1.0 - mic_a) * ((mic_axis.x * x.offset + mic_axis.y * y.offset + mic_axis.z * zo[iz]) / r);
                    const double source_gain =
                        source_a == 1.0 ? 1.0
                                        : source_a + (1.0 - source_a) * ((source_axis.x * ex + source_axis.y * ey + source_axis.z * ez) / r);
                    amplitude_of[iz] = amplitude_of[iz] * (mic_gain * source_gain);
                }
            }
            for (std::size_t iz = first; iz < run; ++iz) delay_of[iz] = r_of[iz] * samples_per_metre;
            tabled_kernel_run(delay_of, first, run, z_run.kernels);
            std::size_t iz = first;
            for (; iz < run; ++iz) {
                const AxisImage& z = axes[2][iz];
                const TabledKernel kernel = kernel_of_run(engine.kernel, z_run.kernels, iz);
                if (kernel.first >= end) break;
                if (engine.max_order >= 0 && x.order + y.order + z.order > engine.max_order) continue;
                if (xy + zo[iz] * zo[iz] <= nearest) continue;
                if (x.order + y.order + z.order <= engine.excluded_order) continue;
                const double r = r_of[iz];
                const double amplitude = amplitude_of[iz];
                const BandValues& gx = images.gains[0][ix];
                const BandValues& gy = images.gains[1][iy];
                const BandValues& gz = images.gains[2][iz];
                const bool gathered =
                    block.cells != nullptr && static_cast<std::size_t>(kernel.first - block.starts.begin) < block.starts.cells;
                for (std::size_t band = 0; band < buffers; ++band) {
                    double gain = amplitude * gx[band] * gy[band] * gz[band];
                    if (air) gain *= std::exp(-engine.air_nepers_per_metre[band] * r);
                    if (gathered)
                        gather_arrival(block.cells + band * block.stride, block.starts, kernel, gain);
                    else if (engine.linear_kernel)
                        add_linear_kernel(bands + band * length, length, kernel, z_run.kernels.fraction[iz], taps, gain);
                    else
                        add_tabled_kernel(bands + band * length, length, kernel, taps, gain);
                }
            }
            if (!next.empty()) next[ix * y_count + iy] = static_cast<int>(iz);
        }
    }
}

}  // namespace

void pair_response(ResponseEngine& engine, const Transducer& source, const Transducer& microphone, double* out,
                   std::vector<double>& bands, unsigned worker) {
    const RoomModel& room = engine.room;
    const std::size_t length = engine.length;
    const std::size_t buffers = engine.bands;
    PairImages images;
    for (int axis = 0; axis < 3; ++axis) {
        images.axes[axis] = axis_images(side_of(room.size, axis), coordinate_of(source.position, axis),
                                        coordinate_of(microphone.position, axis), engine.max_order, engine.max_distance);
        std::sort(images.axes[axis].begin(), images.axes[axis].end(),
                  [](const AxisImage& a, const AxisImage& b) { return a.distance < b.distance; });
        for (const AxisImage& image : images.axes[axis]) {
            BandValues g;
            for (std::size_t band = 0; band < buffers; ++band)
                g[band] = std::pow(engine.reflections[2 * axis][band], image.low_wall) *
                          std::pow(engine.reflections[2 * axis + 1][band], image.high_wall);
            images.gains[axis].push_back(g);
        }
    }
    images.directional = source.pattern != Pattern::omni || microphone.pattern != Pattern::omni;
    ZRun z_run = z_run_for(images.axes[2]);
    // Where arrivals fall densely on every sample they are gathered per table row, in blocks of
    // kernel starts whose cells stay in the cache (dense_tail.hpp); the (x, y) pairs' places in
    // their z images are kept between blocks.
    DenseTail tail = dense_tail_plan(room.size.x * room.size.y * room.size.z, room.speed_of_sound, engine.sample_rate,
                                     length, engine.taps);
    const double pairs = static_cast<double>(images.axes[0].size()) * static_cast<double>(images.axes[1].size());
    // (The cells hold the cubic's four shares per table row: a linear kernel adds directly.)
    if (pairs > static_cast<double>(most_dense_tail_pairs) || engine.linear_kernel) tail.cells = 0;
    const std::size_t block_cells = std::min(tail.cells, dense_tail_block_cells);
    bands.assign(buffers * (length + block_cells * dense_cell_values), 0.0);
    std::vector<int> next;
    if (tail.cells > 0) next.assign(static_cast<std::size_t>(pairs), 0);
    CellBlock none;
    visit_images(engine, images, source, microphone, next, tail.cells > 0 ? tail.begin : std::numeric_limits<long>::max(),
                 bands.data(), none, z_run);
    const long tail_end = tail.begin + static_cast<long>(tail.cells);
    for (long begin = tail.begin; tail.cells > 0 && begin < tail_end; begin += static_cast<long>(block_cells)) {
        CellBlock block;
        block.cells = bands.data() + buffers * length;
        block.stride = block_cells * dense_cell_values;
        block.starts = {begin, std::min(block_cells, static_cast<std::size_t>(tail_end - begin))};
        std::fill(block.cells, block.cells + buffers * block.stride, 0.0);
        visit_images(engine, images, source, microphone, next, begin + static_cast<long>(block.starts.cells),
                     bands.data(), block, z_run);
        for (std::size_t band = 0; band < buffers; ++band)
            add_dense_tail(bands.data() + band * length, length, block.cells + band * block.stride, block.starts,
                           engine.kernel_columns, engine.taps);
    }
    if (!engine.filtered) {
        std::copy(bands.begin(), bands.begin() + static_cast<long>(length), out);
        return;
    }
    // The bank: every buffer convolved with its band's filter, summed in the frequency domain; the
    // filters are centred, so output sample n is the convolution's sample n + (filter length − 1)/2.
    const std::size_t transform = engine.transforms.length;
    const std::size_t bins = transform / 2 + 1;
    FftWorkspace& work = engine.transforms.workspaces[worker];
    fftw_complex* sum = engine.sums[worker].get();
    for (std::size_t k = 0; k < bins; ++k) sum[k][0] = sum[k][1] = 0.0;
    double* time = work.time;
    for (std::size_t band = 0; band < buffers; ++band) {
        std::copy(bands.begin() + static_cast<long>(band * length), bands.begin() + static_cast<long>((band + 1) * length), time);
        std::fill(time + length, time + transform, 0.0);
        forward_real_transform(engine.transforms.real, time, work.spectrum);
        const fftw_complex* filter = engine.filter_spectra[band].get();
        for (std::size_t k = 0; k < bins; ++k) {
            const double a = work.spectrum[k][0], b = work.spectrum[k][1];
            sum[k][0] += a * filter[k][0] - b * filter[k][1];
            sum[k][1] += a * filter[k][1] + b * filter[k][0];
        }
    }
    backward_real_transform(engine.transforms.real, sum, time);
    const std::size_t centre = (engine.filter_length - 1) / 2;
    std::copy(time + centre, time + centre + length, out);
}

std::size_t room_response_length(const RoomModel& room, const std::vector<Transducer>& sources,
                                 const std::vector<Transducer>& microphones, const RoomResponseOptions& options) {
    check_room(room);
    check_options(options);
    check_transducers(room, sources, "sources");
    check_transducers(room, microphones, "microphones");
    return length_for(room, sources, microphones, options);
}

RoomResponses room_impulse_responses(const RoomModel& room, const std::vector<Transducer>& sources,
                                     const std::vector<Transducer>& microphones, const RoomResponseOptions& options) {
    check_room(room);
    check_options(options);
    if (sources.empty()) throw RunError{"Error: no sources: give at least one\n"};
    if (microphones.empty()) throw RunError{"Error: no microphones: give at least one\n"};
    check_transducers(room, sources, "sources");
    check_transducers(room, microphones, "microphones");
    for (std::size_t s = 0; s < sources.size(); ++s)
        for (std::size_t m = 0; m < microphones.size(); ++m) {
            const Point3 a = sources[s].position, b = microphones[m].position;
            if (a.x == b.x && a.y == b.y && a.z == b.z)
                throw RunError{"Error: sources[" + std::to_string(s) + "] is at microphones[" + std::to_string(m) +
                               "] " + message_point(a) + ": the pressure there is infinite\n"};
        }
    const std::size_t length = length_for(room, sources, microphones, options);
    const std::size_t pairs = sources.size() * microphones.size();
    // Memory first: the results, then as many workers' work spaces as fit beside them.
    const BandFilterBank bank_shape = band_filter_bank(options.sample_rate, options.highpass_hz);
    const std::size_t kept = room_bands_kept(options.sample_rate);
    const double result_bytes = static_cast<double>(pairs) * static_cast<double>(length) * sizeof(double);
    const double work_bytes =
        static_cast<double>(response_work_bytes(length, kept, bank_shape.length)) + static_cast<double>(thread_stack_bytes());
    const MemoryHeadroom headroom = memory_headroom();
    const double left = std::min(static_cast<double>(headroom.resident), static_cast<double>(headroom.address_space));
    unsigned workers = std::min<unsigned>(worker_count_for(options.thread_count), static_cast<unsigned>(std::min<std::size_t>(pairs, 1u << 20)));
    // The bank's spectra and a margin of a tenth for what the allocator keeps.
    const double shared_bytes = static_cast<double>(kept) * static_cast<double>(response_work_bytes(length, 0, bank_shape.length)) +
                                static_cast<double>(kernel_table_bytes(options.fractional_taps));
    while (workers > 1 && 1.1 * (result_bytes + shared_bytes + workers * work_bytes) > left) --workers;
    if (1.1 * (result_bytes + shared_bytes + work_bytes) > left) refuse_memory(result_bytes + shared_bytes + work_bytes, left);

    RoomResponses responses;
    responses.source_count = sources.size();
    responses.microphone_count = microphones.size();
    try {
        ResponseEngine engine = prepare_response_engine(room, sources, microphones, options, workers);
        responses.length = engine.length;
        responses.samples.assign(pairs * engine.length, 0.0);
        std::vector<std::vector<double>> scratch(workers);
        run_on_workers(workers, pairs, [&](std::size_t worker, std::size_t pair) {
            const std::size_t s = pair / microphones.size();
            const std::size_t m = pair % microphones.size();
            pair_response(engine, sources[s], microphones[m], responses.samples.data() + pair * engine.length,
                          scratch[worker], static_cast<unsigned>(worker));
        });
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    return responses;
}

}  // namespace tavrenox
