// The impulse response of a path point against the image tables it folds: one entry per delay up
// to the largest, each the extended sum of the gains at that delay in table order, rounded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

struct ResponseCase {
    std::string name;
    std::string scene_text;
    double sample_rate;
    std::size_t point;
};

TEST(ImpulseResponse, EachDelayHoldsTheExtendedSumOfItsGains) {
    const ResponseCase cases[] = {
        {"five rooms", "1\n0\n5 4 3\n0.8\n5\n4 3 2\n1 1 1 0.5\n", 8000.0, 0},
        {"negative reflectivity, second point", "2\n1\n3 3 3\n-0.7\n7\n1 1 1\n2 2 2 0.1\n0.5 2.5 1 0.1\n", 11025.0, 1},
        // A symmetric room and a centred listener put many images on the same delay.
        {"coinciding delays", "1\n0\n4 4 4\n0.9\n9\n2 2 2\n1 2 2 1\n", 7919.0, 0},
        {"default point", "1\n1\n5 4 3\n0.5\n3\n4 3 2\n", 44100.0, 0},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SceneParameters scene = parse_scene(c.scene_text);
        const ImageTables tables = image_tables_of(scene, c.sample_rate, c.point);
        std::map<std::int32_t, long double> sums;
        for (std::size_t i = 0; i < tables.delay.size(); ++i) sums[tables.delay[i]] += tables.gain[i];
        const std::vector<double> response = impulse_response_of(scene, c.sample_rate, c.point);
        ASSERT_EQ(response.size(), static_cast<std::size_t>(sums.rbegin()->first) + 1);
        for (std::size_t d = 0; d < response.size(); ++d) {
            const auto found = sums.find(static_cast<std::int32_t>(d));
            const double expected = found == sums.end() ? 0.0 : static_cast<double>(found->second);
            ASSERT_EQ(response[d], expected) << "delay " << d;
        }
    }
}

TEST(ImpulseResponse, RaisesTheTablesErrors) {
    const SceneParameters scene = parse_scene("1\n0\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 0.5\n");
    EXPECT_THROW(impulse_response_of(scene, 8000.0, 1), RunError);
    EXPECT_THROW(impulse_response_of(scene, 0.0, 0), RunError);
    EXPECT_THROW(impulse_response_of(scene, -1.0, 0), RunError);
}

// The tables and response of one point alone are those of the whole scene, and its refusals are
// those of that point: the listener on one of its images (the same line), a bad rate or index;
// another point at fault is not looked at.
TEST(ImpulseResponse, OnePointAloneGivesTheSameTablesAndThatPointsRefusals) {
    const SceneParameters scene =
        parse_scene("2\n1\n5 4 3\n0.8\n5\n4 3 2\n1 1 1 0.5\n4 3 2 0.1\n2 1 1 0.2\n");
    for (const std::size_t point : {std::size_t{0}, std::size_t{2}}) {
        const ImageTables alone = point_image_tables(scene, 8000.0, point);
        SceneParameters good = scene;
        good.path.erase(good.path.begin() + 1);
        const ImageTables whole = image_tables_of(good, 8000.0, point == 0 ? 0 : 1);
        EXPECT_EQ(alone.delay, whole.delay);
        EXPECT_EQ(alone.gain, whole.gain);
        EXPECT_EQ(point_impulse_response(scene, 8000.0, point), impulse_response_of(good, 8000.0, point == 0 ? 0 : 1));
    }
    const auto message_of = [&](auto call) {
        try {
            call();
        } catch (const RunError& error) {
            return error.message;
        }
        return std::string("no error");
    };
    const std::string on_listener =
        "Error: Source position 2 (4, 3, 2) puts the listener on the source or one of its reflections\n";
    EXPECT_EQ(message_of([&] { image_tables_of(scene, 8000.0, 0); }), on_listener);
    EXPECT_EQ(message_of([&] { point_image_tables(scene, 8000.0, 1); }), on_listener);
    EXPECT_EQ(message_of([&] { point_impulse_response(scene, 8000.0, 1); }), on_listener);
    EXPECT_EQ(message_of([&] { point_image_tables(scene, 8000.0, 3); }),
              "Error: The path has 3 points; there is no point 3\n");
    EXPECT_EQ(message_of([&] { point_image_tables(scene, 0.0, 0); }),
              "Error: The sample rate must be a positive, finite number of samples per second\n");
}

}  // namespace

}  // namespace tavrenox
