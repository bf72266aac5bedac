// Delay and gain tables by the image-source method. All arithmetic is carried in the 80-bit
// extended format; values are rounded to double only where they are stored, because the delays
// are truncations and a last-bit difference moves an image by a whole sample.
#include "compute_image_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "acoustics/image_rows_in_double.hpp"
#include "tavrenox/speed_of_sound.hpp"

namespace tavrenox {

namespace {

// Coordinate of the image with index n on one axis, for room length L and source coordinate s:
// n·L + s for even n, (n + 1)·L − s for odd n, formed as |L·(n rem 2)| + (−1)ⁿ·s + L·n, with
// (−1)ⁿ = `sign`.
long double image_coordinate(long long n, long double sign, double length, double source) {
    return fabsl(static_cast<long double>(length) * static_cast<long double>(n % 2)) +
           sign * static_cast<long double>(source) +
           static_cast<long double>(length) * static_cast<long double>(n);
}

std::vector<long double> axis_offsets(const ImageFactors& factors, double length, double source, double listener) {
    const long long half = factors.images_per_dimension / 2;
    std::vector<long double> offsets;
    offsets.reserve(static_cast<std::size_t>(2 * half + 1));
    for (long long n = -half; n <= half; ++n)
        offsets.push_back(image_coordinate(n, factors.sign[static_cast<std::size_t>(n + half)], length, source) -
                          static_cast<long double>(listener));
    return offsets;
}

}  // namespace

std::int64_t image_count_for(int images_per_dimension) {
    const std::int64_t n = images_per_dimension;
    if (n <= 0) return 0;
    if (n > 2097151) return -1;  // 2097151³ is the largest cube below 2⁶³
    return n * n * n;
}

ImageFactors image_factors_for(double reflectivity, int images_per_dimension) {
    ImageFactors factors;
    factors.images_per_dimension = images_per_dimension;
    const long long half = images_per_dimension / 2;
    factors.sign.reserve(static_cast<std::size_t>(2 * half + 1));
    for (long long n = -half; n <= half; ++n) factors.sign.push_back(powl(-1.0L, static_cast<long double>(n)));
    // 0^0 is 1, so with reflectivity 0 the direct path keeps its gain and every reflection is silent.
    factors.wall_factor.resize(static_cast<std::size_t>(3 * half + 1));
    for (std::size_t e = 0; e < factors.wall_factor.size(); ++e)
        factors.wall_factor[e] = powl(static_cast<long double>(reflectivity), static_cast<long double>(e));
    wall_factors_in_double(factors.wall_factor, factors.wall_factor_split);
    return factors;
}

void image_row_factors(const ImageFactors& factors, const Point3& room, const Point3& source, const Point3& listener,
                       ImageRowFactors& rows) {
    const long long half = factors.images_per_dimension / 2;
    rows.dx = axis_offsets(factors, room.x, source.x, listener.x);
    const std::vector<long double> dy = axis_offsets(factors, room.y, source.y, listener.y);
    const std::vector<long double> dz = axis_offsets(factors, room.z, source.z, listener.z);
    rows.yz.resize(dy.size() * dz.size());
    rows.yz_least = std::numeric_limits<double>::infinity();
    rows.yz_largest = -std::numeric_limits<double>::infinity();
    bool ordered = true;
    std::size_t index = 0;
    for (long long j = -half; j <= half; ++j) {
        const long double y = dy[static_cast<std::size_t>(j + half)];
        const double dy2 = static_cast<double>(y * y);
        for (long long k = -half; k <= half; ++k, ++index) {
            const long double z = dz[static_cast<std::size_t>(k + half)];
            const double yz = static_cast<double>(z * z + dy2);
            rows.yz[index] = yz;
            ordered = ordered && !std::isnan(yz);
            rows.yz_least = std::min(rows.yz_least, yz);
            rows.yz_largest = std::max(rows.yz_largest, yz);
        }
    }
    if (!ordered || rows.yz.empty()) {
        rows.yz_least = std::numeric_limits<double>::quiet_NaN();
        rows.yz_largest = std::numeric_limits<double>::quiet_NaN();
    }
}

namespace {

// The extended chain of one image, for compute_image_rows_extended and image_entry_extended alike.
inline ImageEntry extended_entry(long double dx2, double yz, long double wall_factor, long double rate) {
    constexpr long double delay_limit = 2147483648.0L;  // 2³¹
    const long double r = reciprocal_speed_of_sound;
    ImageEntry entry;
    const long double root = sqrtl(dx2 + yz);
    const double distance = static_cast<double>(root);

    const long double delay = root * r * rate;
    entry.delay = std::numeric_limits<std::int32_t>::max();
    if (delay < delay_limit) entry.delay = static_cast<std::int32_t>(delay);
    else entry.delay_overflows = true;

    if (distance == 0.0) {
        entry.gain = 0.0;
        entry.coincides = true;
        return entry;
    }
    entry.gain = static_cast<double>(
        wall_factor / (static_cast<long double>(distance) * static_cast<long double>(distance)));
    return entry;
}

}  // namespace

ImageEntry image_entry_extended(long double dx2, double yz, long double wall_factor, double sample_rate) {
    return extended_entry(dx2, yz, wall_factor, sample_rate);
}

ImageTableCheck compute_image_rows_extended(std::int32_t* delays, double* gains, const ImageFactors& factors,
                                            const ImageRowFactors& rows, double sample_rate, int first_row,
                                            int end_row) {
    ImageTableCheck check;
    const int images_per_dimension = factors.images_per_dimension;
    const long long half = images_per_dimension / 2;
    const std::vector<long double>& dx = rows.dx;
    const std::vector<long double>& wall_factor = factors.wall_factor;

    const long double rate = sample_rate;
    std::int32_t largest_delay = 0;
    std::int32_t largest_sounding_delay = -1;
    std::size_t index = 0;
    for (long long i = first_row - half; i < end_row - half; ++i) {
        const long double dx2 = dx[static_cast<std::size_t>(i + half)] * dx[static_cast<std::size_t>(i + half)];
        const double* yz = rows.yz.data();
        for (long long j = -half; j <= half; ++j) {
            for (long long k = -half; k <= half; ++k, ++index, ++yz) {
                const auto reflections = static_cast<std::size_t>(std::llabs(i) + std::llabs(j) + std::llabs(k));
                const ImageEntry entry = extended_entry(dx2, *yz, wall_factor[reflections], rate);
                delays[index] = entry.delay;
                gains[index] = entry.gain;
                if (entry.delay_overflows) check.delay_overflows = true;
                if (entry.coincides) check.coincides = true;
                if (entry.delay > largest_delay) largest_delay = entry.delay;
                if (entry.gain != 0.0 && entry.delay > largest_sounding_delay) largest_sounding_delay = entry.delay;
            }
        }
    }
    check.largest_delay = largest_delay;
    check.largest_sounding_delay = largest_sounding_delay;
    return check;
}

ImageTableCheck compute_image_rows(std::int32_t* delays, double* gains, const ImageFactors& factors,
                                   const ImageRowFactors& rows, double sample_rate, int first_row, int end_row) {
    // The double form pays from 9 mirrored rooms a side (81 images a row): below, its set-up and
    // the groups of four that straddle the ends of the rows of y cost more than it saves.
    if (factors.images_per_dimension >= 9)
        return compute_image_rows_in_double(delays, gains, factors, rows, sample_rate, first_row, end_row);
    return compute_image_rows_extended(delays, gains, factors, rows, sample_rate, first_row, end_row);
}

ImageTableCheck compute_image_table_rows(ImageTables& tables, const ImageFactors& factors, const Point3& room,
                                        const Point3& source, const Point3& listener, double sample_rate,
                                        int first_row, int end_row) {
    ImageRowFactors rows;
    image_row_factors(factors, room, source, listener, rows);
    const std::size_t n = static_cast<std::size_t>(std::max(0, factors.images_per_dimension));
    const std::size_t first = static_cast<std::size_t>(first_row) * n * n;
    return compute_image_rows(tables.delay.data() + first, tables.gain.data() + first, factors, rows, sample_rate,
                              first_row, end_row);
}

ImageTableCheck compute_image_table_rows(ImageTables& tables, const Point3& room, const Point3& source,
                                        const Point3& listener, double reflectivity, double sample_rate,
                                        int images_per_dimension, int first_row, int end_row) {
    return compute_image_table_rows(tables, image_factors_for(reflectivity, images_per_dimension), room, source,
                                    listener, sample_rate, first_row, end_row);
}

ImageTableCheck compute_image_tables(ImageTables& tables, const ImageFactors& factors, const Point3& room,
                                     const Point3& source, const Point3& listener, double sample_rate) {
    return compute_image_table_rows(tables, factors, room, source, listener, sample_rate, 0,
                                    factors.images_per_dimension);
}

ImageTableCheck compute_image_tables(ImageTables& tables, const Point3& room, const Point3& source,
                                     const Point3& listener, double reflectivity, double sample_rate,
                                     int images_per_dimension) {
    return compute_image_tables(tables, image_factors_for(reflectivity, images_per_dimension), room, source,
                                listener, sample_rate);
}

namespace {

// An image's distance from its three axis squares, as the tables form it.
long double root_of(long double x2, long double y2, long double z2) {
    const double dy2 = static_cast<double>(y2);
    const double dz2_dy2 = static_cast<double>(z2 + dy2);
    return sqrtl(x2 + dz2_dy2);
}

}  // namespace

void axis_multiples(const ImageFactors& factors, double length, AxisMultiples& multiples) {
    const long long half = factors.images_per_dimension / 2;
    multiples.length = length;
    multiples.of.resize(static_cast<std::size_t>(2 * half + 1));
    for (long long n = -half; n <= half; ++n)
        multiples.of[static_cast<std::size_t>(n + half)] = static_cast<long double>(length) * static_cast<long double>(n);
}

void axis_squares(const ImageFactors& factors, const AxisMultiples& multiples, double source, double listener,
                  AxisSquares& squares) {
    // image_coordinate's first two terms, |L·(n rem 2)| + (−1)ⁿ·s, depend on n only through its
    // parity: (−1)ⁿ is ±1 exactly and |L·(n rem 2)| is 0 or L. Both sums are formed once, as
    // image_coordinate forms them, and each image adds its multiple of L: the same operations on
    // the same operands, in the same order.
    const long long half = factors.images_per_dimension / 2;
    const long double length = multiples.length;
    const long double s = source;
    const long double l = listener;
    const long double* of = multiples.of.data() + half;
    const long double* sign = factors.sign.data() + half;
    const long double even = fabsl(length * 0.0L) + sign[0] * s;
    const long double odd = half > 0 ? fabsl(length * 1.0L) + sign[1] * s : even;
    const auto offset = [&](long long n) { return ((n % 2 == 0 ? even : odd) + of[n]) - l; };
    squares.largest_within.resize(static_cast<std::size_t>(half + 1));
    for (long long m = 0; m <= half; ++m) {
        const long double low = offset(-m);
        const long double high = m == 0 ? low : offset(m);
        const long double least = std::min(low * low, high * high);
        const long double square = std::max(low * low, high * high);
        squares.least = m == 0 ? least : std::min(squares.least, least);
        squares.largest_within[static_cast<std::size_t>(m)] =
            m == 0 ? square : std::max(squares.largest_within[static_cast<std::size_t>(m - 1)], square);
    }
}

void axis_squares(const ImageFactors& factors, double length, double source, double listener, AxisSquares& squares) {
    AxisMultiples multiples;
    axis_multiples(factors, length, multiples);
    axis_squares(factors, multiples, source, listener, squares);
}

AxisSquares axis_squares(const ImageFactors& factors, double length, double source, double listener) {
    AxisSquares squares;
    axis_squares(factors, length, source, listener, squares);
    return squares;
}

// An image's delay and distance are formed from its three axis offsets by squaring each, rounding
// the y square and then the sum of the z square and it to double, adding the x square, taking the
// root, and from the root the distance (rounded to double) and the delay (times r, times the
// rate, truncated). Every one of these steps is monotone (non-decreasing) in its operands, which
// are never negative past the squares, and the offsets of the images on one axis do not depend on
// the other axes. So over all images the longest delay is the delay of the image made of the
// largest square on each axis, and some image's distance is 0 exactly when the distance of the
// image made of the smallest squares is: the same operations, on those three squares only.
ImageTableCheck check_image_positions(const AxisSquares& x, const AxisSquares& y, const AxisSquares& z,
                                      double sample_rate) {
    ImageTableCheck check;
    constexpr long double delay_limit = 2147483648.0L;  // 2³¹
    const long double r = reciprocal_speed_of_sound;
    const long double rate = sample_rate;
    const long double delay = root_of(x.largest_within.back(), y.largest_within.back(), z.largest_within.back()) * r * rate;
    if (delay < delay_limit) {
        check.largest_delay = static_cast<std::int32_t>(delay);
    } else {
        check.largest_delay = std::numeric_limits<std::int32_t>::max();
        check.delay_overflows = true;
    }
    check.coincides = static_cast<double>(root_of(x.least, y.least, z.least)) == 0.0;
    return check;
}

ImageTableCheck check_image_positions(const ImageFactors& factors, const Point3& room, const Point3& source,
                                      const Point3& listener, double sample_rate) {
    if (factors.images_per_dimension <= 0) return ImageTableCheck{};  // no image at all
    return check_image_positions(axis_squares(factors, room.x, source.x, listener.x),
                                 axis_squares(factors, room.y, source.y, listener.y),
                                 axis_squares(factors, room.z, source.z, listener.z), sample_rate);
}

// An image of e reflections at distance d has the gain wall_factor[e] / d², rounded to double;
// d is at least the smallest distance of any image (the steps to it are monotone, see above), and
// the quotient and its rounding are monotone in d. So when wall_factor[e] over the smallest
// squared distance rounds to 0, every image of e reflections is silent. The images of at most
// e_max reflections, the largest count that may sound, hold every sounding image; over them the
// longest delay is, for each x and y index, that of the largest z square the remaining
// reflections allow (monotone again).
std::int64_t sounding_delay_bound(const ImageFactors& factors, const AxisSquares& x, const AxisSquares& y,
                                  const AxisSquares& z, double sample_rate) {
    const long long half = factors.images_per_dimension / 2;
    const auto nearest = static_cast<long double>(static_cast<double>(root_of(x.least, y.least, z.least)));
    const long double nearest_square = nearest * nearest;
    // The largest count that may sound, searched from the most reflections down.
    long long most_reflections = static_cast<long long>(factors.wall_factor.size()) - 1;
    while (most_reflections >= 0 &&
           static_cast<double>(fabsl(factors.wall_factor[static_cast<std::size_t>(most_reflections)]) / nearest_square) ==
               0.0)
        --most_reflections;
    if (most_reflections < 0) return -1;

    const long double r = reciprocal_speed_of_sound;
    const long double rate = sample_rate;
    const auto delay_of = [&](long double x2, long double y2, long double z2) {
        return static_cast<std::int64_t>(root_of(x2, y2, z2) * r * rate);
    };
    const std::vector<long double>& most_x = x.largest_within;
    const std::vector<long double>& most_y = y.largest_within;
    const std::vector<long double>& most_z = z.largest_within;
    if (most_reflections >= 3 * half) return delay_of(most_x[half], most_y[half], most_z[half]);
    std::int64_t largest = 0;
    for (long long i = 0; i <= std::min(half, most_reflections); ++i) {
        for (long long j = 0; j <= std::min(half, most_reflections - i); ++j) {
            const long long k = std::min(half, most_reflections - i - j);
            largest = std::max(largest, delay_of(most_x[static_cast<std::size_t>(i)], most_y[static_cast<std::size_t>(j)],
                                                 most_z[static_cast<std::size_t>(k)]));
        }
    }
    return largest;
}

std::int64_t sounding_delay_bound(const ImageFactors& factors, const Point3& room, const Point3& source,
                                  const Point3& listener, double sample_rate) {
    if (factors.images_per_dimension <= 0) return -1;
    return sounding_delay_bound(factors, axis_squares(factors, room.x, source.x, listener.x),
                                axis_squares(factors, room.y, source.y, listener.y),
                                axis_squares(factors, room.z, source.z, listener.z), sample_rate);
}

}  // namespace tavrenox
