// The image rows in double arithmetic against the extended chain: every delay, gain and check
// field bitwise equal, on a table of scenes, on random scenes from a fixed seed, and on rows made
// to sit on the boundaries of its proof (exact squares, midpoints between doubles, delays on a
// whole sample, quotients on a midpoint), where the extended chain must decide.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "acoustics/image_rows_in_double.hpp"

namespace tavrenox {

namespace {

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

struct Tally {
    std::int64_t images = 0;
    std::int64_t extended = 0;  // images the double form left to the extended chain
};

// Both forms over every row of one point, `rows_per_call` rows a call (the last call takes the
// rest): entries compared bit for bit, checks field by field.
void expect_rows_equal(const ImageFactors& factors, const ImageRowFactors& rows, double sample_rate,
                       int rows_per_call, Tally& tally) {
    const int row_count = static_cast<int>(rows.dx.size());
    const std::size_t row_images = rows.yz.size();
    std::vector<std::int32_t> exact_delays(row_images * static_cast<std::size_t>(rows_per_call));
    std::vector<double> exact_gains(exact_delays.size());
    std::vector<std::int32_t> delays(exact_delays.size());
    std::vector<double> gains(exact_delays.size());
    for (int first = 0; first < row_count; first += rows_per_call) {
        const int end = std::min(row_count, first + rows_per_call);
        const ImageTableCheck exact = compute_image_rows_extended(exact_delays.data(), exact_gains.data(), factors,
                                                                  rows, sample_rate, first, end);
        std::int64_t extended = 0;
        const ImageTableCheck check = compute_image_rows_in_double(delays.data(), gains.data(), factors, rows,
                                                                   sample_rate, first, end, &extended);
        SCOPED_TRACE(testing::Message() << "rows " << first << " .. " << end - 1);
        EXPECT_EQ(check.largest_delay, exact.largest_delay);
        EXPECT_EQ(check.largest_sounding_delay, exact.largest_sounding_delay);
        EXPECT_EQ(check.delay_overflows, exact.delay_overflows);
        EXPECT_EQ(check.coincides, exact.coincides);
        const std::size_t count = row_images * static_cast<std::size_t>(end - first);
        int reported = 0;
        for (std::size_t n = 0; n < count && reported < 5; ++n) {
            if (delays[n] != exact_delays[n] || bits_of(gains[n]) != bits_of(exact_gains[n])) {
                ADD_FAILURE() << "image " << n << ": delay " << delays[n] << " against " << exact_delays[n]
                              << ", gain " << std::hexfloat << gains[n] << " against " << exact_gains[n];
                ++reported;
            }
        }
        tally.images += static_cast<std::int64_t>(count);
        tally.extended += extended;
    }
}

void print_tally(const char* what, const Tally& tally) {
    std::printf("[ extended ] %s: %lld of %lld images by the extended chain\n", what,
                static_cast<long long>(tally.extended), static_cast<long long>(tally.images));
}

struct SceneCase {
    const char* name;
    Point3 room;
    Point3 source;
    Point3 listener;
    double reflectivity;
    double sample_rate;
    int images_per_dimension;
};

TEST(ImageRowsInDouble, EqualTheExtendedRowsOnATableOfScenes) {
    const SceneCase cases[] = {
        {"small room", {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 0.8, 8000.0, 31},
        {"large hall at 192 kHz", {120, 80, 40}, {17.3, 61.2, 3.3}, {90.1, 12.7, 35.2}, 0.9, 192000.0, 31},
        {"source and listener a hair from the walls", {6.1, 4.7, 2.9}, {1e-9, 4.7 - 1e-9, 1.45},
         {6.1 - 1e-7, 1e-6, 2.9 - 3e-8}, 0.7, 44100.0, 31},
        {"listener on the source", {5, 4, 3}, {1.3, 2.2, 0.7}, {1.3, 2.2, 0.7}, 0.8, 48000.0, 31},
        {"listener on a mirrored source", {5, 4, 3}, {1, 1, 1}, {-1, 1, 1}, 0.8, 22050.0, 31},
        {"listener outside the room", {3.3, 2.8, 2.4}, {0.4, 2.5, 1.1}, {-7.2, 11.9, 30.5}, 0.6, 11025.0, 31},
        {"reflectivity 0", {4.2, 3.1, 2.7}, {1.1, 0.9, 1.3}, {3.3, 2.2, 0.4}, 0.0, 16000.0, 31},
        {"reflectivity -0", {4.2, 3.1, 2.7}, {1.1, 0.9, 1.3}, {3.3, 2.2, 0.4}, -0.0, 16000.0, 31},
        {"reflectivity 1", {4.2, 3.1, 2.7}, {1.1, 0.9, 1.3}, {3.3, 2.2, 0.4}, 1.0, 96000.0, 31},
        {"reflectivity 0.5", {7.5, 6.25, 3.0}, {1.5, 2.0, 1.25}, {5.0, 4.5, 2.5}, 0.5, 44100.0, 31},
        {"negative reflectivity", {3.7, 2.9, 2.3}, {2.9, 0.45, 1.1}, {0.3, 2.1, 1.7}, -0.83, 22050.0, 31},
        {"tiny reflectivity: subnormal and vanishing gains", {3.7, 2.9, 2.3}, {2.9, 0.45, 1.1}, {0.3, 2.1, 1.7},
         1e-20, 44100.0, 31},
        {"tiny negative reflectivity: gains of -0", {3.7, 2.9, 2.3}, {2.9, 0.45, 1.1}, {0.3, 2.1, 1.7}, -1e-20,
         44100.0, 31},
        {"delays past 2^31 in a huge room", {1e6, 7e5, 3e5}, {1.2e5, 3e5, 1e5}, {9e5, 1e5, 2.5e5}, 0.9, 192000.0,
         31},
        {"a room of millimetres", {1e-3, 2e-3, 1.5e-3}, {2e-4, 1.1e-3, 1e-3}, {9e-4, 3e-4, 2e-4}, 0.95, 8000.0, 31},
        {"distances below the double form's range", {1e-25, 2e-25, 3e-25}, {5e-26, 1e-25, 2e-25},
         {7e-26, 3e-26, 1e-25}, 0.9, 44100.0, 9},
        {"distances above the double form's range", {1e12, 2e12, 3e12}, {5e11, 1e12, 2e12}, {7e11, 3e11, 1e12},
         0.9, 44100.0, 9},
        {"five rooms a side, the fewest the vector loop takes", {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 0.8, 44100.0, 5},
        {"three rooms a side", {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 0.8, 44100.0, 3},
        {"one room", {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 0.8, 44100.0, 1},
        {"151 rooms a side in the bathroom of the walk", {3, 2.5, 2.5}, {0.5, 0.5, 1.2}, {2.2, 1.8, 1.6}, 0.9,
         44100.0, 151},
    };
    Tally total;
    for (const SceneCase& row : cases) {
        SCOPED_TRACE(row.name);
        const ImageFactors factors = image_factors_for(row.reflectivity, row.images_per_dimension);
        ImageRowFactors rows;
        image_row_factors(factors, row.room, row.source, row.listener, rows);
        Tally tally;
        expect_rows_equal(factors, rows, row.sample_rate, 1, tally);
        if (row.images_per_dimension <= 31) expect_rows_equal(factors, rows, row.sample_rate, 7, tally);
        print_tally(row.name, tally);
        total.images += tally.images;
        total.extended += tally.extended;
    }
    print_tally("the table of scenes", total);
}

TEST(ImageRowsInDouble, EqualTheExtendedRowsOnRandomScenes) {
    std::mt19937_64 random(20261222);
    const double rates[] = {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
    const int counts[] = {7, 15, 31, 31};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Tally total;
    for (int scene = 0; scene < 200; ++scene) {
        const Point3 room{0.5 + 59.5 * unit(random), 0.5 + 59.5 * unit(random), 0.5 + 19.5 * unit(random)};
        // Every tenth point a little beyond the walls.
        const auto inside = [&](double length, bool beyond) {
            return beyond ? length * (-0.5 + 2.0 * unit(random)) : length * unit(random);
        };
        const bool beyond = scene % 10 == 9;
        const Point3 source{inside(room.x, beyond), inside(room.y, false), inside(room.z, false)};
        const Point3 listener{inside(room.x, false), inside(room.y, beyond), inside(room.z, beyond)};
        const double reflectivity = -1.0 + 2.0 * unit(random);
        const double rate = rates[random() % std::size(rates)];
        const int images_per_dimension = counts[random() % std::size(counts)];
        SCOPED_TRACE(testing::Message() << "scene " << scene);
        const ImageFactors factors = image_factors_for(reflectivity, images_per_dimension);
        ImageRowFactors rows;
        image_row_factors(factors, room, source, listener, rows);
        expect_rows_equal(factors, rows, rate, 1 + scene % 3, total);
    }
    print_tally("random scenes", total);
}

// Hand-made rows for N rooms a side: every x offset `dx`, and the yz entries of `yz` in turn.
ImageRowFactors hand_made_rows(int images_per_dimension, long double dx, const std::vector<double>& yz) {
    const auto side = static_cast<std::size_t>(images_per_dimension / 2 * 2 + 1);
    ImageRowFactors rows;
    rows.dx.assign(side, dx);
    rows.yz.resize(side * side);
    for (std::size_t n = 0; n < rows.yz.size(); ++n) rows.yz[n] = yz[n % yz.size()];
    return rows;
}

// The 64-bit significand of an extended value.
std::uint64_t significand_of(long double value) {
    std::uint64_t significand = 0;
    std::memcpy(&significand, &value, sizeof significand);  // the low 8 bytes of the x87 format
    return significand;
}

// How far the extended value lies from the nearest midpoint between doubles, in units of its
// last bit: its low 11 bits against 0x400.
int steps_from_midpoint(long double value) {
    return std::abs(static_cast<int>(significand_of(value) & 0x7ff) - 0x400);
}

struct BoundaryCase {
    const char* name;
    ImageRowFactors rows;
    double reflectivity;
    double sample_rate;
    std::int64_t must_fall_back;  // images the proof cannot settle (at least)
};

TEST(ImageRowsInDouble, LeaveTheBoundariesOfItsProofToTheExtendedChain) {
    constexpr int rooms = 31;
    constexpr std::size_t row_images = 31 * 31;

    // Integer offsets: S = i² + n², an exact square wherever (i, n) is a Pythagorean pair, and
    // every d² exact.
    std::vector<double> squares;
    for (int n = 1; squares.size() < row_images; ++n) squares.push_back(static_cast<double>(n) * n);

    // Roots on a midpoint between doubles: dx = m, m with 54 bits, so X = m² rounded to the
    // extended format and Y = 0 put the root within 2⁻⁶⁴ of m.
    const long double midpoint = 1.0L + 0x1p-53L * 0x2aaaab;  // an odd multiple of 2⁻⁵³

    // Delays on a whole sample: 33400 samples a second make 100 a metre (to a last bit), so
    // whole distances land on multiples of 100.
    std::vector<double> whole_distances;
    for (int n = 3; whole_distances.size() < row_images; ++n) whole_distances.push_back(static_cast<double>(n) * n);

    // Distances of k samples at 44.1 kHz, rounded to double and squared: their delays lie within
    // a few last bits of k, on either side.
    std::vector<double> near_whole_delays;
    for (int k = 1000; near_whole_delays.size() < row_images; ++k) {
        const double distance = k * 334.0 / 44100.0;
        near_whole_delays.push_back(distance * distance);
    }

    // Quotients 1/d² within a last extended bit of a midpoint: whole d, d² exact.
    std::vector<double> quotient_midpoints;
    for (long long d = 3; quotient_midpoints.size() < 200 && d < 50000000; ++d) {
        const long double square = static_cast<long double>(d) * d;
        if (steps_from_midpoint(1.0L / square) <= 1) quotient_midpoints.push_back(static_cast<double>(square));
    }
    ASSERT_EQ(quotient_midpoints.size(), 200u);

    // Roots √Y within a last extended bit of a midpoint.
    std::vector<double> root_midpoints;
    for (long long n = 1; root_midpoints.size() < 200 && n < 50000000; ++n) {
        const double y = 2.0 + static_cast<double>(n) * 0x1p-30;
        if (steps_from_midpoint(sqrtl(static_cast<long double>(y))) <= 1) root_midpoints.push_back(y);
    }
    ASSERT_EQ(root_midpoints.size(), 200u);

    const std::int64_t all_rows = static_cast<std::int64_t>(row_images) * rooms;
    // Nudges of 0 and 2⁻⁶² move the root by 2⁻⁶³ at most, inside the margin of the two extended
    // roundings; 2⁻⁶¹ and 2⁻⁶⁰ move it past, where the double form may settle it. The first two
    // take images n with n mod 4 = 0 or 1.
    const std::vector<double> nudges{0.0, 0x1p-62, 0x1p-61, 0x1p-60};
    const std::int64_t nudged_within = static_cast<std::int64_t>((row_images + 3) / 4 + (row_images + 2) / 4) * rooms;
    const BoundaryCase cases[] = {
        {"exact squares and exact d²", hand_made_rows(rooms, 3.0L, squares), 1.0, 44100.0, 0},
        {"roots on a midpoint between doubles", hand_made_rows(rooms, midpoint, {0.0}), 0.9, 44100.0, all_rows},
        {"roots on a midpoint, nudged by a few last bits", hand_made_rows(rooms, midpoint, nudges), 0.9, 44100.0,
         nudged_within},
        {"delays on a whole sample", hand_made_rows(rooms, 0.0L, whole_distances), 0.9, 33400.0, all_rows},
        {"delays on a whole sample at 334 kHz", hand_made_rows(rooms, 0.0L, whole_distances), 0.9, 334000.0,
         all_rows},
        // Rates that are whole multiples of 334 put the delays of whole distances on whole
        // samples in real arithmetic; the roundings of r, of the extended chain and of the double
        // form then fall on either side.
        {"delays on a whole sample at 8016 Hz", hand_made_rows(rooms, 0.0L, whole_distances), 0.9, 8016.0, all_rows},
        {"delays on a whole sample at 44088 Hz", hand_made_rows(rooms, 0.0L, whole_distances), 0.9, 44088.0,
         all_rows},
        {"delays on a whole sample at 192050 Hz", hand_made_rows(rooms, 0.0L, whole_distances), 0.9, 192050.0,
         all_rows},
        {"delays within a few last bits of a whole sample", hand_made_rows(rooms, 0.0L, near_whole_delays), 0.9,
         44100.0, 0},
        {"squares below the double range", hand_made_rows(rooms, 0.0L, {0x1p-1070, 0x1p-1000, 0x1p-600, 4.0}), 0.9,
         44100.0, all_rows},
        {"quotients on a midpoint", hand_made_rows(rooms, 0.0L, quotient_midpoints), 1.0, 44100.0, all_rows},
        {"roots within a last bit of a midpoint", hand_made_rows(rooms, 0.0L, root_midpoints), 0.9, 44100.0,
         all_rows},
    };
    for (const BoundaryCase& row : cases) {
        SCOPED_TRACE(row.name);
        const ImageFactors factors = image_factors_for(row.reflectivity, rooms);
        Tally tally;
        expect_rows_equal(factors, row.rows, row.sample_rate, 1, tally);
        print_tally(row.name, tally);
        if (image_rows_in_double_available()) {
            EXPECT_GE(tally.extended, row.must_fall_back);
        }
    }
}

}  // namespace

}  // namespace tavrenox
