// The image-source model: delay and gain of every mirrored copy of the source, for one source
// position.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "tavrenox/image_tables.hpp"
#include "tavrenox/point3.hpp"

namespace tavrenox {

// What a table computation found that would make the tables unusable for streaming.
struct ImageTableCheck {
    std::int64_t largest_delay = 0;  // the longest delay of any image, in samples
    std::int64_t largest_sounding_delay = -1;  // the same among images whose gain is not 0; -1: none
    bool delay_overflows = false;    // some delay does not fit a signed 32-bit count
    bool coincides = false;          // the listener stands on the source or one of its images
};

// Number of images for `images_per_dimension` mirrored rooms per axis (its cube), or -1 when
// the count does not fit 64 bits.
std::int64_t image_count_for(int images_per_dimension);

// What every table of a scene shares, whatever the source position: the sign (−1)ⁿ of each image
// index n on an axis, and reflectivity^e for every reflection count e an image can have. A scene
// whose source moves computes them once instead of at every move.
struct ImageFactors {
    int images_per_dimension = 0;
    std::vector<long double> sign;         // by n + half, for n = −half .. half
    std::vector<long double> wall_factor;  // by e, for e = 0 .. 3·half
    // wall_factor split for the double form of the rows (wall_factors_in_double in
    // acoustics/image_rows_in_double.hpp); factors without it have it made at every call.
    std::vector<double> wall_factor_split;
};

ImageFactors image_factors_for(double reflectivity, int images_per_dimension);

// Fills every entry of `tables` (already sized to the image count) for the source at `source`.
// An image at distance 0 gets gain 0 and is reported; a delay beyond 32 bits is stored as the
// largest 32-bit count and reported.
ImageTableCheck compute_image_tables(ImageTables& tables, const Point3& room, const Point3& source,
                                     const Point3& listener, double reflectivity, double sample_rate,
                                     int images_per_dimension);

// The same for the rows of x index first_row − h .. end_row − 1 − h only (table indices
// first_row·N² .. end_row·N² − 1), so that one table can be filled by several threads. Every entry
// is bitwise the one compute_image_tables stores; the check covers those rows only.
ImageTableCheck compute_image_table_rows(ImageTables& tables, const Point3& room, const Point3& source,
                                        const Point3& listener, double reflectivity, double sample_rate,
                                        int images_per_dimension, int first_row, int end_row);

// The same two, with the factors of the scene computed before (image_factors_for with the
// scene's reflectivity and count): every entry is bitwise the one the forms above store.
ImageTableCheck compute_image_tables(ImageTables& tables, const ImageFactors& factors, const Point3& room,
                                     const Point3& source, const Point3& listener, double sample_rate);
ImageTableCheck compute_image_table_rows(ImageTables& tables, const ImageFactors& factors, const Point3& room,
                                        const Point3& source, const Point3& listener, double sample_rate,
                                        int first_row, int end_row);

// What every row of one point's table shares (a row: the N² images of one x index, for N
// mirrored rooms per axis): the image offsets on x, and for each y and z index the square of the
// y offset rounded to double, plus the square of the z offset, rounded to double again, by
// (j + half)·N + (k + half). An image's entry takes the root of its x square plus that sum.
struct ImageRowFactors {
    std::vector<long double> dx;  // by i + half
    std::vector<double> yz;
    // The smallest and largest entry of yz, for the ranges of the double form of the rows; NaN
    // (rows made otherwise, or an entry is NaN): found at every call.
    double yz_least = std::numeric_limits<double>::quiet_NaN();
    double yz_largest = std::numeric_limits<double>::quiet_NaN();
};

void image_row_factors(const ImageFactors& factors, const Point3& room, const Point3& source, const Point3& listener,
                       ImageRowFactors& rows);

// The rows of x index first_row − h .. end_row − 1 − h written from delays[0] and gains[0] on, for
// a caller that keeps a few rows at a time rather than a whole table: every entry bitwise the one
// compute_image_table_rows stores. From 9 mirrored rooms a side computed by
// compute_image_rows_in_double (acoustics/image_rows_in_double.hpp), whose entries and check are
// bitwise those of the extended form below; by the extended form with fewer.
ImageTableCheck compute_image_rows(std::int32_t* delays, double* gains, const ImageFactors& factors,
                                   const ImageRowFactors& rows, double sample_rate, int first_row, int end_row);

// The same rows with every image in the extended arithmetic. Per image, for X = dx² (extended),
// Y = its entry of yz (double), wf = wall_factor[|i| + |j| + |k|], r = reciprocal_speed_of_sound:
// root = sqrt(X + Y) and the delay root·r·rate, each step rounded to extended; the delay is
// truncated, or the largest 32-bit count when it reaches 2³¹; the distance is root rounded to
// double, and the gain wf / (distance·distance) in extended, rounded to double (0 where the
// distance is 0).
ImageTableCheck compute_image_rows_extended(std::int32_t* delays, double* gains, const ImageFactors& factors,
                                            const ImageRowFactors& rows, double sample_rate, int first_row,
                                            int end_row);

// One image's entry as compute_image_rows_extended forms it, from its dx², its yz entry and its
// wall factor.
struct ImageEntry {
    std::int32_t delay = 0;
    double gain = 0.0;
    bool delay_overflows = false;  // the delay reached 2³¹ and is stored as the largest 32-bit count
    bool coincides = false;        // the distance is 0 (and the gain too)
};

ImageEntry image_entry_extended(long double dx2, double yz, long double wall_factor, double sample_rate);

// The check compute_image_tables would return for the source at `source` (its coincidence,
// overflow and longest delay, not largest_sounding_delay), without computing the tables: in a
// few operations per mirrored room instead of one per image.
ImageTableCheck check_image_positions(const ImageFactors& factors, const Point3& room, const Point3& source,
                                      const Point3& listener, double sample_rate);

// At least the longest delay of an image whose gain is not 0 with the source at `source` (-1 when
// no image can sound), without computing the tables, for a scene whose check above found no image
// on the listener and no delay past 32 bits. Exact where every reflection count can sound (the
// longest delay of any image, as above); where the wall factors of many reflections leave every
// gain 0 (a reflectivity of 0 or close to it), the longest delay among the images of fewer
// reflections. In about N² operations for N mirrored rooms per axis.
std::int64_t sounding_delay_bound(const ImageFactors& factors, const Point3& room, const Point3& source,
                                  const Point3& listener, double sample_rate);

// What the two functions above take from one axis: the squares of the image offsets on it, for
// one source coordinate. A path whose source keeps a coordinate from one point to the next (a
// walk along a wall, at one height) keeps that axis's squares too.
struct AxisSquares {
    long double least = 0.0L;  // the smallest square
    // By m = 0 .. half: the largest square over the image indices n with |n| ≤ m (m reflections
    // at most); the last is the largest of all.
    std::vector<long double> largest_within;
};

AxisSquares axis_squares(const ImageFactors& factors, double length, double source, double listener);
// The same into `squares`, whose array is reused.
void axis_squares(const ImageFactors& factors, double length, double source, double listener, AxisSquares& squares);

// The multiples n·L of an axis's length, for n = −half .. half, in extended precision: what the
// image coordinates on that axis share at every source position.
struct AxisMultiples {
    double length = 0.0;
    std::vector<long double> of;
};
void axis_multiples(const ImageFactors& factors, double length, AxisMultiples& multiples);
// axis_squares from the axis's multiples, for many source positions on one axis: the same squares.
void axis_squares(const ImageFactors& factors, const AxisMultiples& multiples, double source, double listener,
                  AxisSquares& squares);

// The same two from the squares of each axis (for a scene with at least one mirrored room): the
// same results as the forms above.
ImageTableCheck check_image_positions(const AxisSquares& x, const AxisSquares& y, const AxisSquares& z,
                                      double sample_rate);
std::int64_t sounding_delay_bound(const ImageFactors& factors, const AxisSquares& x, const AxisSquares& y,
                                  const AxisSquares& z, double sample_rate);

}  // namespace tavrenox
