// Image sources of a shoebox by the mirror construction (the image indices of Allen and Berkley):
// per axis, coordinate 2·n·L ± p, with |n − parity| reflections off the wall at 0 and |n| off the
// wall at L; the three axes combine freely.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "machine/memory_headroom.hpp"
#include "room/room_axis_images.hpp"
#include "room/room_messages.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Each request runs in two stages: every axis first gets its own list of mirror images within the
// order and distance limits, then combine joins the three lists into room images and applies the
// limits to the sums. room_images measures distances between two given points, while
// room_images_for_any_position uses the least distance that any two points in the room could have.
// Both check the room and the limits before building lists, since the cell count is derived from
// them. The remaining functions read the cell, parity and wall counts of a finished record to give
// its position, its direction of departure and its gain per band.
double side_of(const RoomModel& room, int axis) { return axis == 0 ? room.size.x : axis == 1 ? room.size.y : room.size.z; }
double coordinate_of(const Point3& point, int axis) { return axis == 0 ? point.x : axis == 1 ? point.y : point.z; }

// Checks the count of images before their records are taken.
void reserve_images(std::vector<RoomImage>& images, double count) {
    // The count stays a double up to here, so a huge product of list sizes cannot wrap round to a
    // small one. The negated comparisons below also refuse a NaN or infinite size.
    const double bytes = count * sizeof(RoomImage);
    const MemoryHeadroom headroom = memory_headroom();
    if (!(bytes < static_cast<double>(headroom.resident)) || !(bytes < static_cast<double>(headroom.address_space)))
        throw RunError{"Error: Unable to allocate memory\n"};
    images.reserve(static_cast<std::size_t>(count));
}

// The axis lists are sorted by distance, so each loop stops at the first entry out of reach.
std::vector<RoomImage> combine(std::array<std::vector<AxisImage>, 3>& axes, int max_order, double max_distance) {
    // The sort is stable, so images at equal distance, such as a mirrored pair, keep their cell
    // order and the result is repeatable. It reorders the caller's lists in place.
    for (std::vector<AxisImage>& axis : axes)
        std::stable_sort(axis.begin(), axis.end(),
                         [](const AxisImage& a, const AxisImage& b) { return a.distance < b.distance; });
    // An infinite distance gives an infinite limit: no loop then stops early, and the order alone
    // bounds the images.
    const double limit = max_distance * max_distance;
    // Counting and filling share this walk, so both visit exactly the same x and y pairs.
    const auto each_pair = [&](const auto& visit) {
        for (const AxisImage& x : axes[0]) {
            if (x.distance * x.distance > limit) break;
            for (const AxisImage& y : axes[1]) {
                const double xy = x.distance * x.distance + y.distance * y.distance;
                if (xy > limit) break;
                // This skips rather than stops, because the lists are sorted by distance and a
                // farther entry may still have a lower order.
                if (max_order >= 0 && x.order + y.order > max_order) continue;
                visit(x, y, xy);
            }
        }
    };
    // An upper bound: each pair is charged the whole z list, though distance and order may cut it.
    // With 3 pairs and 5 z entries, 15 records are reserved, so push_back never has to reallocate.
    double count = 0.0;
    each_pair([&](const AxisImage&, const AxisImage&, double) { count += static_cast<double>(axes[2].size()); });
    std::vector<RoomImage> images;
    reserve_images(images, count);
    each_pair([&](const AxisImage& x, const AxisImage& y, double xy) {
        for (const AxisImage& z : axes[2]) {
            if (xy + z.distance * z.distance > limit) break;
            if (max_order >= 0 && x.order + y.order + z.order > max_order) continue;
            RoomImage image;
            const AxisImage* parts[3] = {&x, &y, &z};
            // Walls are numbered in pairs per axis, the one at 0 first: x takes 0 and 1, y takes 2
            // and 3, z takes 4 and 5. image_band_gains relies on its reflections argument having
            // the same order.
            for (int axis = 0; axis < 3; ++axis) {
                image.cell[axis] = parts[axis]->cell;
                image.parity[axis] = parts[axis]->parity;
                image.reflections[2 * axis] = parts[axis]->low_wall;
                image.reflections[2 * axis + 1] = parts[axis]->high_wall;
            }
            image.order = x.order + y.order + z.order;
            images.push_back(image);
        }
    });
    return images;
}

}  // namespace

namespace {

// The cells n an axis needs: |2nL ± p − q| ≤ D bounds n on both sides (one cell of margin either
// way), and so does the order (|n| ≤ order + 1).
// More cells than a million along one side would be billions of images per order of the reach: a
// call that would never end, refused instead.
double cell_reach(double side, int max_order, double max_distance) {
    // With a distance of 10 and a side of 5 this is floor(1) + 2 = 3, so cells −3 to 3 are tried.
    double reach = std::floor(max_distance / (2.0 * side)) + 2.0;
    // An order of 0 lowers that 3 to 1. It also makes the reach finite when the distance is
    // infinite.
    if (max_order >= 0) reach = std::min(reach, static_cast<double>(max_order) + 1.0);
    // Written negated so that NaN is refused too; past this point the reach fits the casts to long
    // and int.
    if (!(reach <= 1e6))
        throw RunError{"Error: images within " + message_number(max_distance) + " m of a room side of " +
                       message_number(side) + " m need " + message_number(2.0 * reach + 1.0) +
                       " cells along it, more than 2000001: shorten the length or set a max_order\n"};
    return reach;
}

}  // namespace

std::vector<AxisImage> axis_images(double side, double source, double microphone, int max_order, double max_distance) {
    std::vector<AxisImage> images;
    if (!(max_distance >= 0.0)) return images;
    const double reach = cell_reach(side, max_order, max_distance);
    const long lowest = -static_cast<long>(reach);
    const long highest = static_cast<long>(reach);
    for (long n = lowest; n <= highest; ++n)
        for (int parity = 0; parity < 2; ++parity) {
            // For n = 1 and parity 1 this gives 0 and 1: a single reflection off the far wall.
            // With a side of 5 and the source at 2, that image lies at 10 − 2 = 8.
            const int low_wall = static_cast<int>(std::labs(n - parity));
            const int high_wall = static_cast<int>(std::labs(n));
            if (max_order >= 0 && low_wall + high_wall > max_order) continue;
            const double position = 2.0 * static_cast<double>(n) * side + (parity == 0 ? source : -source);
            const double offset = position - microphone;
            // An image exactly at the limit is kept, as in combine.
            if (std::fabs(offset) > max_distance) continue;
            images.push_back({static_cast<int>(n), parity, low_wall, high_wall, low_wall + high_wall, offset,
                              std::fabs(offset)});
        }
    return images;
}

std::vector<AxisImage> axis_images_for_any_position(double side, int max_order, double max_distance) {
    std::vector<AxisImage> images;
    if (!(max_distance >= 0.0)) return images;
    const double reach = cell_reach(side, max_order, max_distance);
    for (long n = -static_cast<long>(reach); n <= static_cast<long>(reach); ++n)
        for (int parity = 0; parity < 2; ++parity) {
            const int low_wall = static_cast<int>(std::labs(n - parity));
            const int high_wall = static_cast<int>(std::labs(n));
            if (max_order >= 0 && low_wall + high_wall > max_order) continue;
            // The image spans [2nL, 2nL + L] (parity 0) or [2nL − L, 2nL] (parity 1) as the source
            // moves; the microphone spans [0, L]: the nearest they come.
            const double low = 2.0 * static_cast<double>(n) * side - (parity == 0 ? 0.0 : side);
            const double high = low + side;
            // With a side of 5, cell 1 with parity 0 spans 10 to 15, so its nearest distance is 5;
            // with parity 1 it spans 5 to 10 and touches the room, giving 0. The signed offset has
            // no single value here and is stored as 0.
            const double nearest = high < 0.0 ? -high : low > side ? low - side : 0.0;
            if (nearest > max_distance) continue;
            images.push_back({static_cast<int>(n), parity, low_wall, high_wall, low_wall + high_wall, 0.0, nearest});
        }
    return images;
}

Point3 image_position(const RoomModel& room, const RoomImage& image, const Point3& source) {
    double coordinates[3];
    for (int axis = 0; axis < 3; ++axis) {
        const double p = coordinate_of(source, axis);
        coordinates[axis] = 2.0 * image.cell[axis] * side_of(room, axis) + (image.parity[axis] == 0 ? p : -p);
    }
    return {coordinates[0], coordinates[1], coordinates[2]};
}

Point3 emission_direction(const RoomModel& room, const RoomImage& image, const Point3& source,
                          const Point3& microphone) {
    // The result is not normalised. With the source at 2 and odd parity in cell 0, the image is at
    // −2; a microphone at 3 gives 5, flipped to −5, so the sound leaves toward the wall at 0.
    const Point3 at = image_position(room, image, source);
    // Unfolding the path mirrors each axis with odd parity once more.
    return {(image.parity[0] ? -1.0 : 1.0) * (microphone.x - at.x), (image.parity[1] ? -1.0 : 1.0) * (microphone.y - at.y),
            (image.parity[2] ? -1.0 : 1.0) * (microphone.z - at.z)};
}

BandValues image_band_gains(const std::array<BandValues, room_wall_count>& reflections, const RoomImage& image) {
    BandValues gains;
    // A wall that is not hit contributes a power of 0, which is 1 even for a factor of 0. Two hits
    // at 0.9 and one at 0.8 give 0.648.
    gains.fill(1.0);
    for (std::size_t wall = 0; wall < room_wall_count; ++wall)
        for (std::size_t band = 0; band < room_band_count; ++band)
            gains[band] *= std::pow(reflections[wall][band], image.reflections[wall]);
    return gains;
}

namespace {

void check_image_limits(int max_order, double max_distance_metres) {
    if (std::isnan(max_distance_metres) || max_distance_metres < 0.0)
        throw RunError{"Error: image distance limit is " + message_number(max_distance_metres) +
                       " m, not 0 or more\n"};
    // A negative order means no order limit, so the distance must then be finite or the
    // enumeration would have no bound.
    if (max_order > 10000 || (max_order < 0 && !std::isfinite(max_distance_metres)))
        throw RunError{"Error: images up to order " + std::to_string(max_order) + " within " +
                       message_number(max_distance_metres) + " m: give an order of 0 to 10000 or a finite distance\n"};
}

}  // namespace

std::vector<RoomImage> room_images(const RoomModel& room, const Point3& source, const Point3& microphone,
                                   int max_order, double max_distance_metres) {
    check_room(room);
    check_image_limits(max_order, max_distance_metres);
    std::array<std::vector<AxisImage>, 3> axes;
    for (int axis = 0; axis < 3; ++axis)
        axes[axis] = axis_images(side_of(room, axis), coordinate_of(source, axis), coordinate_of(microphone, axis),
                                 max_order, max_distance_metres);
    return combine(axes, max_order, max_distance_metres);
}

std::vector<RoomImage> room_images_for_any_position(const RoomModel& room, int max_order, double max_distance_metres) {
    check_room(room);
    check_image_limits(max_order, max_distance_metres);
    std::array<std::vector<AxisImage>, 3> axes;
    for (int axis = 0; axis < 3; ++axis)
        axes[axis] = axis_images_for_any_position(side_of(room, axis), max_order, max_distance_metres);
    return combine(axes, max_order, max_distance_metres);
}

}  // namespace tavrenox
