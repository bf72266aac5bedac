// The image-source model: ring lengths from the room, the delay and gain of single images, the
// ring sizing for scenes beyond the walls, and the conversion of a sum to an output sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "tavrenox/run_error.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "streaming/output_sample.hpp"
#include "render_model.hpp"

namespace tavrenox {

namespace {

struct HistoryCase {
    const char* name;
    double sample_rate;
    Point3 room;
    int images_per_dimension;
    std::int64_t history_length;
};

TEST(HistoryLength, FollowsTheRoomDiagonalTheImageCountAndTheRate) {
    const HistoryCase cases[] = {
        {"5x4x3 room, 5 images, 8 kHz", 8000.0, {5, 4, 3}, 5, 509},
        {"5x4x3 room, 1 image, 8 kHz", 8000.0, {5, 4, 3}, 1, 170},
        {"10x8x3 room, 3 images, 44.1 kHz", 44100.0, {10, 8, 3}, 3, 3474},
        {"20x15x10 room, 31 images, 44.1 kHz", 44100.0, {20, 15, 10}, 31, 56883},
        {"room of zero size", 44100.0, {0, 0, 0}, 7, 1},
    };
    for (const HistoryCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compute_history_length(row.sample_rate, row.room, row.images_per_dimension), row.history_length);
    }
}

struct ImageCase {
    const char* name;
    std::size_t index;
    std::int32_t delay;
    double gain;  // reflectivity^reflections / distance^2, to 1e-15 relative: only a last-bit slack
};

// Room 5 x 4 x 3, source (1, 1, 1), listener (4, 3, 2), reflectivity 0.8, 8000 samples per second.
TEST(ImageTables, DelaysAndGainsOfSingleImagesInTableOrder) {
    const Point3 room{5, 4, 3};
    const Point3 source{1, 1, 1};
    const Point3 listener{4, 3, 2};

    ImageTables direct_only{std::vector<std::int32_t>(1), std::vector<double>(1)};
    compute_image_tables(direct_only, room, source, listener, 0.8, 8000.0, 1);
    EXPECT_EQ(direct_only.delay[0], 89);
    EXPECT_NEAR(direct_only.gain[0], 1.0 / 14.0, 1e-15 / 14.0);

    ImageTables tables{std::vector<std::int32_t>(27), std::vector<double>(27)};
    compute_image_tables(tables, room, source, listener, 0.8, 8000.0, 3);
    const ImageCase cases[] = {
        {"direct path (0,0,0) at x = 1", 13, 89, 1.0 / 14.0},
        {"image (1,0,0) at x = 9", 22, 131, 0.8 / 30.0},
        {"image (-1,0,0) at x = -1", 4, 131, 0.8 / 30.0},
        {"image (1,1,1) at (9,7,5)", 26, 169, 0.8 * 0.8 * 0.8 / 50.0},
        {"image (-1,-1,-1) at (-1,-1,-1)", 0, 169, 0.8 * 0.8 * 0.8 / 50.0},
        {"image (0,0,1) at z = 5: z varies fastest", 14, 112, 0.8 / 22.0},
        {"image (0,1,0) at y = 7", 16, 122, 0.8 / 26.0},
    };
    for (const ImageCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tables.delay[row.index], row.delay);
        EXPECT_NEAR(tables.gain[row.index], row.gain, 1e-15 * row.gain);
    }
}

struct BoundaryCase {
    const char* name;
    Point3 source;
    std::int32_t delay;
};

// Sources whose delay lies within a last bit of a whole sample (listener at the origin, 44.1 kHz):
// the delay is truncated from the unrounded square root of dx² plus the stored double dz² + dy²,
// where dy² is itself stored as a double first. Each row names the reading it tells apart.
TEST(ImageTables, DelaysAtTruncationBoundariesFollowTheStoredRoundings) {
    const BoundaryCase cases[] = {
        {"from the unrounded root, not the stored distance (460)",
         {1.9984730000988309, 1.4120154932774516, 2.4905236535573287}, 461},
        {"over the stored dy^2 and dz^2 + dy^2, not the unstored sums (728)",
         {4.4387666942925472, 3.1757395301374287, 0.78254312640757351}, 727},
        {"over the stored sums and the unrounded root (549 otherwise)",
         {2.570845704590583, 3.0996275328053033, 1.0352227268361138}, 548},
    };
    for (const BoundaryCase& row : cases) {
        SCOPED_TRACE(row.name);
        ImageTables tables{std::vector<std::int32_t>(1), std::vector<double>(1)};
        compute_image_tables(tables, {10, 10, 10}, row.source, {0, 0, 0}, 0.8, 44100.0, 1);
        EXPECT_EQ(tables.delay[0], row.delay);
    }
}

TEST(ImageTables, ReflectivityZeroKeepsTheDirectPathOnly) {
    ImageTables tables{std::vector<std::int32_t>(27), std::vector<double>(27)};
    compute_image_tables(tables, {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 0.0, 8000.0, 3);
    for (std::size_t i = 0; i < 27; ++i) {
        SCOPED_TRACE(i);
        if (i == 13) EXPECT_NEAR(tables.gain[i], 1.0 / 14.0, 1e-15 / 14.0);
        else EXPECT_EQ(tables.gain[i], 0.0);
    }
}

TEST(ImageTables, NegativeReflectivityFlipsImagesWithAnOddNumberOfReflections) {
    ImageTables positive{std::vector<std::int32_t>(125), std::vector<double>(125)};
    ImageTables negative = positive;
    compute_image_tables(positive, {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 0.7, 8000.0, 5);
    compute_image_tables(negative, {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, -0.7, 8000.0, 5);
    std::size_t index = 0;
    for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j)
            for (int k = -2; k <= 2; ++k, ++index) {
                SCOPED_TRACE(index);
                const bool odd = (std::abs(i) + std::abs(j) + std::abs(k)) % 2 == 1;
                EXPECT_EQ(negative.delay[index], positive.delay[index]);
                EXPECT_EQ(negative.gain[index], odd ? -positive.gain[index] : positive.gain[index]);
            }
}

TEST(ImageTables, MatchThePlainModelForEveryImage) {
    TestScene scene;
    scene.room = {3.7, 2.9, 2.3};
    scene.listener = {0.3, 2.1, 1.7};
    scene.reflectivity = -0.83;
    scene.images_per_dimension = 9;
    const SourceStop source{2.9, 0.45, 1.1, 0.0};
    const ModelResponse expected = model_response(scene, source, 22050.0);
    ImageTables tables{std::vector<std::int32_t>(729), std::vector<double>(729)};
    compute_image_tables(tables, scene.room, {source.x, source.y, source.z}, scene.listener, scene.reflectivity,
                         22050.0, 9);
    for (std::size_t i = 0; i < 729; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tables.delay[i], expected.delay[i]);
        EXPECT_EQ(tables.gain[i], expected.gain[i]);
    }
}

SceneParameters scene_with_points(const std::vector<Point3>& points) {
    SceneParameters scene;
    scene.gain = 1.0;
    scene.room = {5, 4, 3};
    scene.reflectivity = 0.8;
    scene.images_per_dimension = 5;
    scene.listener = {4, 3, 2};
    for (const Point3& p : points) scene.path.push_back(PathPoint{p.x, p.y, p.z, 0.1, std::nullopt});
    return scene;
}

// What allocate_buffers at 8 kHz says of `scene`: its error line, or "rendered".
std::string allocation_message(const SceneParameters& scene) {
    try {
        allocate_buffers(8000.0, scene);
    } catch (const RunError& error) {
        return std::string(error.what());
    }
    return std::string("rendered");
}

std::int64_t largest_delay(const SceneParameters& scene, const Point3& source) {
    ImageTables tables{std::vector<std::int32_t>(125), std::vector<double>(125)};
    compute_image_tables(tables, scene.room, source, scene.listener, scene.reflectivity, 8000.0, 5);
    std::int64_t largest = 0;
    for (std::int32_t delay : tables.delay) largest = std::max<std::int64_t>(largest, delay);
    return largest;
}

// The check from the extreme squares of each axis against the check of the full tables, on
// crafted positions where an image falls on the listener, offsets whose squares vanish in double
// but not in extended, delays past 32 bits, and random scenes inside and outside the room.
TEST(ImageTables, PositionCheckEqualsTheCheckOfTheFullTables) {
    struct PositionCase {
        const char* name;
        Point3 room, source, listener;
        double rate;
        int count;
    };
    std::vector<PositionCase> cases = {
        {"listener on the source", {5, 4, 3}, {1, 1, 1}, {1, 1, 1}, 8000, 5},
        {"listener on a first reflection", {5, 4, 3}, {1, 1, 1}, {-1, 1, 1}, 8000, 3},
        {"listener on a reflection beyond the images", {5, 4, 3}, {1, 1, 1}, {-1, 1, 1}, 8000, 1},
        {"y offset whose square is 0 in double", {5, 4, 3}, {1, 1e-170, 1}, {1, 0, 1}, 8000, 3},
        {"all offsets tiny but the x square", {5, 4, 3}, {1e-170, 1e-170, 1e-170}, {0, 0, 0}, 8000, 1},
        {"subnormal offsets", {5, 4, 3}, {5e-324, 5e-324, 5e-324}, {0, 0, 0}, 8000, 1},
        {"delays past 32 bits", {20, 15, 10}, {3, 3, 1.5}, {6, 4, 1.7}, 1e10, 31},
        {"a high rate", {5, 4, 3}, {1, 1, 1}, {4, 3, 2}, 2.4e8, 3},
        {"room of zero size", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 8000, 3},
    };
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = 0; n < 300; ++n) {
        const Point3 room{0.5 + 20 * unit(random), 0.5 + 15 * unit(random), 0.5 + 8 * unit(random)};
        // Sources and listeners up to a room beyond the walls on every side.
        const auto inside = [&](double length) { return length * (3 * unit(random) - 1); };
        cases.push_back({"random", room, {inside(room.x), inside(room.y), inside(room.z)},
                         {inside(room.x), inside(room.y), inside(room.z)}, 8000 + 200000 * unit(random),
                         1 + 2 * static_cast<int>(unit(random) * 9)});
    }
    for (const PositionCase& row : cases) {
        SCOPED_TRACE(row.name);
        const ImageFactors factors = image_factors_for(0.8, row.count);
        ImageTables tables;
        tables.delay.resize(static_cast<std::size_t>(image_count_for(row.count)));
        tables.gain.resize(tables.delay.size());
        const ImageTableCheck full = compute_image_tables(tables, factors, row.room, row.source, row.listener, row.rate);
        const ImageTableCheck quick = check_image_positions(factors, row.room, row.source, row.listener, row.rate);
        EXPECT_EQ(quick.coincides, full.coincides);
        EXPECT_EQ(quick.delay_overflows, full.delay_overflows);
        EXPECT_EQ(quick.largest_delay, full.largest_delay);
    }
    // The crafted cases meant to fire do fire.
    EXPECT_TRUE(check_image_positions(image_factors_for(0.8, 3), {5, 4, 3}, {1, 1, 1}, {-1, 1, 1}, 8000).coincides);
    EXPECT_TRUE(check_image_positions(image_factors_for(0.8, 3), {5, 4, 3}, {1, 1e-170, 1}, {1, 0, 1}, 8000).coincides);
    EXPECT_TRUE(check_image_positions(image_factors_for(0.8, 31), {20, 15, 10}, {3, 3, 1.5}, {6, 4, 1.7}, 1e10)
                    .delay_overflows);
}

// The squares of an axis, from the room's multiples as the sizing forms them, against every image
// coordinate formed on its own as the tables form it (|L·(n rem 2)| + (−1)ⁿ·s + L·n, less the
// listener's coordinate, in extended precision), to the bit: sources and listeners inside, on and
// beyond the walls, zeros of both signs, tiny and huge coordinates, and a negative length.
TEST(ImageTables, AxisSquaresAreThoseOfEveryImageOnTheAxis) {
    struct AxisCase {
        double length, source, listener;
    };
    std::vector<AxisCase> cases = {{5, 1, 4},       {5, 0, 0},          {5, -0.0, 0},   {5, 5, 5},
                                   {5, 1e-170, 0},  {3, 1e300, -1e300}, {0, 0, 0},      {-4, 1, 2},
                                   {7.3, -20, 30},  {0.1, 0.3, 0.05},   {2.5, 2.5, -0.0},
                                   // The sum with the multiple rounds, and the listener takes the multiple back.
                                   {3, 1e-10, 6},   {3, 1e-10, -9},     {3, 3 - 1e-12, 12}};
    std::mt19937_64 random(41);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = 0; n < 200; ++n) {
        const double length = 0.1 + 30 * unit(random);
        cases.push_back({length, length * (4 * unit(random) - 1.5), length * (4 * unit(random) - 1.5)});
    }
    for (const int count : {1, 3, 9, 31, 151}) {
        const ImageFactors factors = image_factors_for(0.7, count);
        const long long half = count / 2;
        for (const AxisCase& row : cases) {
            SCOPED_TRACE(testing::Message() << count << " rooms, length " << row.length << ", source " << row.source
                                            << ", listener " << row.listener);
            std::vector<long double> square(static_cast<std::size_t>(2 * half + 1));
            for (long long i = -half; i <= half; ++i) {
                const long double sign = i % 2 == 0 ? 1.0L : -1.0L;
                const long double coordinate =
                    fabsl(static_cast<long double>(row.length) * static_cast<long double>(i % 2)) +
                    sign * static_cast<long double>(row.source) +
                    static_cast<long double>(row.length) * static_cast<long double>(i);
                const long double offset = coordinate - static_cast<long double>(row.listener);
                square[static_cast<std::size_t>(i + half)] = offset * offset;
            }
            AxisMultiples multiples;
            axis_multiples(factors, row.length, multiples);
            AxisSquares shared;
            axis_squares(factors, multiples, row.source, row.listener, shared);
            const AxisSquares alone = axis_squares(factors, row.length, row.source, row.listener);
            ASSERT_EQ(shared.largest_within.size(), static_cast<std::size_t>(half + 1));
            ASSERT_EQ(alone.largest_within.size(), static_cast<std::size_t>(half + 1));
            long double least = square[static_cast<std::size_t>(half)];
            long double largest = least;
            for (long long m = 0; m <= half; ++m) {
                for (const long long i : {-m, m}) {
                    least = std::min(least, square[static_cast<std::size_t>(i + half)]);
                    largest = std::max(largest, square[static_cast<std::size_t>(i + half)]);
                }
                EXPECT_EQ(shared.largest_within[static_cast<std::size_t>(m)], largest) << "m " << m;
                EXPECT_EQ(alone.largest_within[static_cast<std::size_t>(m)], largest) << "m " << m;
            }
            EXPECT_EQ(shared.least, least);
            EXPECT_EQ(alone.least, least);
        }
    }
}

// The bound on the longest sounding delay against the full tables, over reflectivities where
// every image sounds, where only the direct path does (0), where the gains of many reflections
// round to 0 in double (1e-3, 1e-12 and a negative one) and above 1, on random scenes: never below
// the tables' figure, equal to it where every reflection count sounds, and the direct path's
// delay alone for an anechoic room.
TEST(ImageTables, SoundingDelayBoundHoldsEverySoundingImage) {
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int tightened = 0;
    for (const double reflectivity : {0.85, 0.0, 1e-3, 1e-12, -0.02, 1.3}) {
        for (int n = 0; n < 40; ++n) {
            const Point3 room{0.5 + 20 * unit(random), 0.5 + 15 * unit(random), 0.5 + 8 * unit(random)};
            const auto inside = [&](double length) { return length * (3 * unit(random) - 1); };
            const Point3 source{inside(room.x), inside(room.y), inside(room.z)};
            const Point3 listener{inside(room.x), inside(room.y), inside(room.z)};
            const double rate = 8000 + 200000 * unit(random);
            const int count = 1 + 2 * static_cast<int>(unit(random) * 40);
            const ImageFactors factors = image_factors_for(reflectivity, count);
            ImageTables tables;
            tables.delay.resize(static_cast<std::size_t>(image_count_for(count)));
            tables.gain.resize(tables.delay.size());
            const ImageTableCheck full = compute_image_tables(tables, factors, room, source, listener, rate);
            if (full.coincides || full.delay_overflows) continue;
            const std::int64_t bound = sounding_delay_bound(factors, room, source, listener, rate);
            SCOPED_TRACE(testing::Message() << "reflectivity " << reflectivity << ", " << count << " rooms");
            EXPECT_GE(bound, full.largest_sounding_delay);
            if (reflectivity == 0.85 || reflectivity == 1.3) {
                EXPECT_EQ(bound, full.largest_sounding_delay);
            }
            if (reflectivity == 0.0) {
                EXPECT_EQ(bound, tables.delay[tables.delay.size() / 2]);  // the direct path
            }
            if (bound < full.largest_delay) ++tightened;
        }
    }
    EXPECT_GT(tightened, 40);  // the silent reflections do shorten the bound
}

TEST(AllocateBuffers, KeepsTheRoomLengthInsideAndGrowsForPointsBeyondTheWalls) {
    const SceneParameters inside = scene_with_points({{1, 1, 1}, {5, 4, 3}, {0, 0, 0}});
    const RunBuffers kept = allocate_buffers(8000.0, inside);
    EXPECT_EQ(kept.history_length, 509);
    EXPECT_EQ(kept.history.entries.size(), 509u);
    EXPECT_EQ(kept.tables.delay.size(), 125u);
    EXPECT_EQ(kept.tables.gain.size(), 125u);
    for (float entry : kept.history.entries) ASSERT_EQ(entry, 0.0f);

    // The far point decides, wherever it stands in the path.
    const Point3 far{-6, 1, 1};
    const std::int64_t reach = largest_delay(inside, far);
    ASSERT_GE(reach, 509);
    for (const auto& points : {std::vector<Point3>{far, {1, 1, 1}}, std::vector<Point3>{{1, 1, 1}, {12, 9, 2}, far}}) {
        const SceneParameters outside = scene_with_points(points);
        std::int64_t longest = 0;
        for (const Point3& p : points) longest = std::max(longest, largest_delay(outside, p));
        const RunBuffers grown = allocate_buffers(8000.0, outside);
        EXPECT_EQ(grown.history_length, longest + 1);
        EXPECT_EQ(grown.history.entries.size(), static_cast<std::size_t>(longest + 1));
    }
}

// A long path is checked in pieces on the workers: the first point at fault in path order is the
// one reported, whichever piece it is in and whatever faults come later, and the ring grows to a
// far point in a late piece.
TEST(AllocateBuffers, ReportsTheFirstFaultOfALongPath) {
    const auto path_with = [](std::vector<std::pair<std::size_t, Point3>> placed) {
        std::vector<Point3> points(3000, Point3{1, 1, 1});
        for (const auto& [index, point] : placed) points[index] = point;
        return scene_with_points(points);
    };
    const Point3 on_listener{4, 3, 2};
    const Point3 too_far{1e12, 1, 1};
    EXPECT_EQ(allocation_message(path_with({{2900, on_listener}, {700, on_listener}})),
              "Error: Source position 701 (4, 3, 2) puts the listener on the source or one of its reflections\n");
    EXPECT_EQ(allocation_message(path_with({{600, on_listener}, {255, too_far}})), "Error: Unable to allocate memory\n");
    EXPECT_EQ(allocation_message(path_with({{256, on_listener}, {2999, too_far}})),
              "Error: Source position 257 (4, 3, 2) puts the listener on the source or one of its reflections\n");
    const Point3 far{-60, 1, 1};
    const RunBuffers grown = allocate_buffers(8000.0, path_with({{2999, far}}));
    EXPECT_EQ(grown.history_length, largest_delay(scene_with_points({far}), far) + 1);
}

// Sizing keeps an axis's squares while consecutive points share that coordinate: every point
// still gets its own checks and sounding delay (against its full tables), also at a point that
// changes one coordinate only, and where a coordinate flips the sign of a zero.
TEST(AllocateBuffers, WalksThatKeepCoordinatesAreCheckedPointByPoint) {
    // Three legs, each along one axis away from the listener (4, 3, 2): a point's squares left
    // from the one before would shorten the leg's longest delays.
    std::vector<Point3> walk;
    for (int p = 0; p < 700; ++p) {
        const double back = 0.006 * p;
        if (p < 300) walk.push_back({2.3 - back, 1.0, 1.5});
        else if (p < 500) walk.push_back({0.5, 3.8 - back, 1.5});
        else walk.push_back({0.5, 0.8, 4.99 - back});
    }
    walk[640] = {0.5, 0.8, -0.0};
    walk[641] = {0.5, 0.8, 0.0};
    walk[642] = {0.5, -0.0, 0.0};
    for (const auto& [begin, end] : {std::pair{0, 300}, std::pair{300, 500}, std::pair{500, 700}}) {
        const std::vector<Point3> leg(walk.begin() + begin, walk.begin() + end);
        SceneParameters scene = scene_with_points(leg);
        scene.reflectivity = 0.02;  // the factors of many reflections round to 0: bounds below the longest delay
        scene.images_per_dimension = 21;
        const ImageFactors factors = image_factors_for(scene.reflectivity, scene.images_per_dimension);
        ImageTables tables;
        tables.delay.resize(static_cast<std::size_t>(image_count_for(scene.images_per_dimension)));
        tables.gain.resize(tables.delay.size());
        std::int64_t longest = 0;
        std::int64_t sounding = -1;
        for (const Point3& point : leg) {
            const ImageTableCheck full = compute_image_tables(tables, factors, scene.room, point, scene.listener, 8000.0);
            longest = std::max(longest, full.largest_delay);
            sounding = std::max(sounding, sounding_delay_bound(factors, scene.room, point, scene.listener, 8000.0));
        }
        SCOPED_TRACE(testing::Message() << "points " << begin << " to " << end);
        const RunBuffers buffers = allocate_buffers(8000.0, scene);
        EXPECT_EQ(buffers.largest_sounding_delay, sounding);
        EXPECT_EQ(buffers.history_length,
                  std::max(compute_history_length(8000.0, scene.room, scene.images_per_dimension), longest + 1));
    }

    // The listener on an image of a point that moved along one axis only, after a run that kept it.
    std::vector<Point3> onto = walk;
    onto[419] = {4.0, 3.0, 1.5};
    onto[420] = {4.0, 3.0, 2.0};  // the listener itself, one coordinate after the point before
    EXPECT_EQ(allocation_message(scene_with_points(onto)),
              "Error: Source position 421 (4, 3, 2) puts the listener on the source or one of its reflections\n");
}

TEST(AllocateBuffers, ImageCountBeyondThe16BitRange) {
    SceneParameters scene = scene_with_points({{1, 1, 1}});
    scene.images_per_dimension = 33;
    const RunBuffers buffers = allocate_buffers(8000.0, scene);
    EXPECT_EQ(buffers.tables.delay.size(), 35937u);
    EXPECT_EQ(buffers.tables.gain.size(), 35937u);
}

struct OutputCase {
    const char* name;
    long double sum;
    std::int16_t sample;
    bool saturated;
};

TEST(OutputSample, TruncatesTowardZeroAndSaturatesBeyond16Bits) {
    const long double infinity = std::numeric_limits<long double>::infinity();
    const OutputCase cases[] = {
        {"zero", 0.0L, 0, false},
        {"positive fraction", 1234.99L, 1234, false},
        {"negative fraction", -1234.99L, -1234, false},
        {"small negative", -0.9L, 0, false},
        {"largest sample", 32767.0L, 32767, false},
        {"just below the top", 32767.999L, 32767, false},
        {"smallest sample", -32768.0L, -32768, false},
        {"just above the bottom", -32768.999L, -32768, false},
        {"40000.7", 40000.7L, 32767, true},
        {"-40000", -40000.0L, -32768, true},
        {"first value past the top", 32768.0L, 32767, true},
        {"first value past the bottom", -32769.0L, -32768, true},
        {"beyond 64 bits", 1e30L, 32767, true},
        {"beyond a double", 1e400L, 32767, true},
        {"infinity", infinity, 32767, true},
        {"minus infinity", -infinity, -32768, true},
        {"NaN", std::numeric_limits<long double>::quiet_NaN(), 0, true},
        // Rounded once to a double before truncation: 3 − 2⁻⁶⁰ is 3.0 as a double.
        {"rounds up to a whole double first", 3.0L - 0x1p-60L, 3, false},
        {"rounds down to a whole negative double first", -5.0L + 0x1p-60L, -5, false},
    };
    for (const OutputCase& row : cases) {
        SCOPED_TRACE(row.name);
        bool saturated = !row.saturated;
        EXPECT_EQ(output_sample(row.sum, saturated), row.sample);
        EXPECT_EQ(saturated, row.saturated);
    }
}

}  // namespace

}  // namespace tavrenox
