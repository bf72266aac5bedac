// Ring sizing from the room diagonal, and the one-time allocation of the run's arrays.
#include "buffer_sizing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "machine/memory_headroom.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/tavrenox.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/speed_of_sound.hpp"

namespace tavrenox {

namespace {

// What a run takes besides its tables and ring, at the least: the buffers of a file run's reads
// and writes (4 MiB), its console text, the allocator's own.
constexpr std::uint64_t run_reserve_bytes = std::uint64_t{16} << 20;

// Path points checked, and bounded, per work item.
constexpr std::size_t check_piece_points = 256;

[[noreturn]] void out_of_memory() { throw RunError{"Error: Unable to allocate memory\n"}; }

[[noreturn]] void reject_coinciding_point(std::size_t point_index, const PathPoint& point) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "Error: Source position %zu (%g, %g, %g) puts the listener on the source or one of its "
                  "reflections\n",
                  point_index + 1, point.x, point.y, point.z);
    throw RunError{line};
}

// Arrays larger than the memory the process may still take could only be filled by swapping, or
// the kernel would kill the process while the tables are written, without a word: such a run is
// refused while its message can still be printed. Anything that fits is allocated, however long
// it takes to render; the fast engine fits what it holds besides into what is left.
bool fits_in_memory(std::int64_t image_count, std::int64_t ring_entries) {
    const long double bytes =
        static_cast<long double>(image_count) * (sizeof(std::int32_t) + sizeof(double)) +
        static_cast<long double>(ring_entries) * sizeof(float);
    const std::uint64_t physical = physical_memory_bytes();
    if (physical > 0 && bytes > static_cast<long double>(physical)) return false;
    const MemoryHeadroom headroom = memory_headroom();
    return bytes <= static_cast<long double>(headroom.resident) && bytes <= static_cast<long double>(headroom.address_space);
}

}  // namespace

std::int64_t compute_history_length(double sample_rate, const Point3& room, int images_per_dimension) {
    const long long half = images_per_dimension / 2;
    const long double x = room.x;
    const long double y = room.y;
    const long double z = room.z;
    const long double diagonal = sqrtl(y * y + z * z + x * x);
    const long double length = static_cast<long double>(half + 1) * diagonal *
                                   static_cast<long double>(reciprocal_speed_of_sound) *
                                   static_cast<long double>(sample_rate) +
                               1.0L;
    if (!(length < 2147483648.0L)) return -1;
    return static_cast<std::int64_t>(length);
}

namespace {

// The axis squares at consecutive path points: an axis is computed again only where the source's
// coordinate on it changed (bit for bit, so that the squares are those of the point itself).
struct PathAxes {
    AxisSquares x, y, z;
    bool known = false;
    PathPoint last;
};

bool same_coordinate(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The multiples of the room's lengths, shared by every point's squares.
struct RoomMultiples {
    AxisMultiples x, y, z;
};

RoomMultiples room_multiples(const ImageFactors& factors, const Point3& room) {
    RoomMultiples multiples;
    axis_multiples(factors, room.x, multiples.x);
    axis_multiples(factors, room.y, multiples.y);
    axis_multiples(factors, room.z, multiples.z);
    return multiples;
}

void move_axes(PathAxes& axes, const ImageFactors& factors, const RoomMultiples& room, const SceneParameters& scene,
               const PathPoint& point) {
    if (!axes.known || !same_coordinate(point.x, axes.last.x))
        axis_squares(factors, room.x, point.x, scene.listener.x, axes.x);
    if (!axes.known || !same_coordinate(point.y, axes.last.y))
        axis_squares(factors, room.y, point.y, scene.listener.y, axes.y);
    if (!axes.known || !same_coordinate(point.z, axes.last.z))
        axis_squares(factors, room.z, point.z, scene.listener.z, axes.z);
    axes.known = true;
    axes.last = point;
}

struct CheckedSizes {
    std::int64_t history_length = 0;
    std::int64_t largest_sounding_delay = -1;  // when asked for
};

// checked_history_length, and with `sounding` the longest delay that sounds at any point
// (sounding_delay_bound), from the same pass over the path.
CheckedSizes checked_sizes(double sample_rate, const SceneParameters& scene, bool sounding) {
    std::int64_t history_length = compute_history_length(sample_rate, scene.room, scene.images_per_dimension);
    const std::int64_t image_count = image_count_for(scene.images_per_dimension);
    if (history_length < 0 || image_count < 0) out_of_memory();
    if (!fits_in_memory(image_count, history_length)) out_of_memory();

    // The first point at fault in path order is the one reported. A long path is checked in pieces
    // on the workers, as many as leave the tables, the ring and a run's reserve their room.
    const ImageFactors factors = image_factors_for(scene.reflectivity, scene.images_per_dimension);
    const std::size_t pieces = (scene.path.size() + check_piece_points - 1) / check_piece_points;
    const unsigned workers =
        pieces > 1 ? affordable_workers(allowed_cpu_count(),
                                        static_cast<std::uint64_t>(image_count) * 12 +
                                            static_cast<std::uint64_t>(history_length) * 4 + run_reserve_bytes)
                   : 1;
    struct PieceCheck {
        std::size_t first_fault = 0;  // index of the first point at fault, or the path's size
        bool coincides = false;       // at that point
        std::int64_t largest_delay = 0;
        std::int64_t largest_sounding_delay = -1;
    };
    std::vector<PieceCheck> piece_checks(pieces, PieceCheck{scene.path.size(), false, 0, -1});
    const bool has_images = scene.images_per_dimension > 0;
    const RoomMultiples multiples = room_multiples(factors, scene.room);
    run_on_workers(workers, pieces, [&](std::size_t, std::size_t piece) {
        // Kept on the worker's stack and stored once: the checks of neighbouring pieces share
        // cache lines, and a store at every point made the workers take turns at them.
        PieceCheck result{scene.path.size(), false, 0, -1};
        PathAxes axes;
        const std::size_t end = std::min(scene.path.size(), (piece + 1) * check_piece_points);
        for (std::size_t i = piece * check_piece_points; i < end && has_images; ++i) {
            // Without images nothing is at fault, and nothing sounds.
            move_axes(axes, factors, multiples, scene, scene.path[i]);
            const ImageTableCheck check = check_image_positions(axes.x, axes.y, axes.z, sample_rate);
            if (check.coincides || check.delay_overflows) {
                result.first_fault = i;
                result.coincides = check.coincides;
                break;
            }
            result.largest_delay = std::max(result.largest_delay, check.largest_delay);
            if (sounding)
                result.largest_sounding_delay =
                    std::max(result.largest_sounding_delay,
                             sounding_delay_bound(factors, axes.x, axes.y, axes.z, sample_rate));
        }
        piece_checks[piece] = result;
    });
    CheckedSizes sizes;
    std::int64_t largest_delay = 0;
    for (const PieceCheck& result : piece_checks) {
        if (result.first_fault < scene.path.size()) {
            if (result.coincides) reject_coinciding_point(result.first_fault, scene.path[result.first_fault]);
            out_of_memory();
        }
        largest_delay = std::max(largest_delay, result.largest_delay);
        sizes.largest_sounding_delay = std::max(sizes.largest_sounding_delay, result.largest_sounding_delay);
    }
    // A delay of d reaches d entries back, so the ring needs d + 1 of them.
    if (largest_delay + 1 > history_length) {
        if (largest_delay + 1 > 2147483647) out_of_memory();
        history_length = largest_delay + 1;
        if (!fits_in_memory(image_count, history_length)) out_of_memory();
    }
    sizes.history_length = history_length;
    return sizes;
}

}  // namespace

std::int64_t checked_history_length(double sample_rate, const SceneParameters& scene) {
    return checked_sizes(sample_rate, scene, false).history_length;
}

void check_point_alone(double sample_rate, const SceneParameters& scene, std::size_t point) {
    const std::int64_t history_length =
        compute_history_length(sample_rate, scene.room, scene.images_per_dimension);
    const std::int64_t image_count = image_count_for(scene.images_per_dimension);
    if (history_length < 0 || image_count < 0) out_of_memory();
    // Reading the system's accounting costs what the tables of some 50,000 images cost: smaller
    // tables are left to the allocation itself.
    if (image_count >= (std::int64_t{1} << 16) && !fits_in_memory(image_count, 0)) out_of_memory();
    const ImageFactors factors = image_factors_for(scene.reflectivity, scene.images_per_dimension);
    const PathPoint& where = scene.path[point];
    const ImageTableCheck check =
        check_image_positions(factors, scene.room, Point3{where.x, where.y, where.z}, scene.listener, sample_rate);
    if (check.coincides) reject_coinciding_point(point, where);
    if (check.delay_overflows) out_of_memory();
}

RunBuffers allocate_buffers(double sample_rate, const SceneParameters& scene) {
    RunBuffers buffers;
    // Every point's checks, and the longest delay that sounds, from each point's extremes.
    const CheckedSizes sizes = checked_sizes(sample_rate, scene, true);
    buffers.history_length = sizes.history_length;
    buffers.largest_sounding_delay = sizes.largest_sounding_delay;
    const std::int64_t image_count = image_count_for(scene.images_per_dimension);
    try {
        buffers.tables.delay.resize(static_cast<std::size_t>(image_count));
        buffers.tables.gain.resize(static_cast<std::size_t>(image_count));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        out_of_memory();
    }

    // The workers leave the address space the rest of the run needs at least: the ring, and what
    // a run takes besides its arrays (measured only where workers are wanted: the measure reads
    // the system's accounting, which a short render in memory would feel).
    const bool large_tables = image_count >= (std::int64_t{1} << 16);
    const unsigned workers =
        large_tables
            ? affordable_workers(allowed_cpu_count(), static_cast<std::uint64_t>(buffers.history_length) * sizeof(float) +
                                                          run_reserve_bytes)
            : 1;
    const ImageFactors factors = image_factors_for(scene.reflectivity, scene.images_per_dimension);

    // The first point's tables, split by rows over the workers when they are large, for the
    // run's first response.
    const int rows = scene.images_per_dimension;
    const std::size_t parts = large_tables ? std::min<std::size_t>(static_cast<std::size_t>(rows), workers) : 1;
    const PathPoint& first = scene.path.front();
    run_on_workers(static_cast<unsigned>(parts), parts, [&](std::size_t, std::size_t part) {
        const int first_row = static_cast<int>(static_cast<std::size_t>(rows) * part / parts);
        const int end_row = static_cast<int>(static_cast<std::size_t>(rows) * (part + 1) / parts);
        compute_image_table_rows(buffers.tables, factors, scene.room, Point3{first.x, first.y, first.z},
                                 scene.listener, sample_rate, first_row, end_row);
    });

    try {
        buffers.history.entries.assign(static_cast<std::size_t>(buffers.history_length), 0.0f);
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    return buffers;
}

}  // namespace tavrenox
