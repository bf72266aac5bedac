// The response gathered straight from the images, without storing their tables, against the
// stored path it stands for: the tables computed, their silent images left out, and gathered with
// the enclosure. Every field must be the same to the last bit, on rooms that make each step count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/gathered_response.hpp"
#include "streaming/gathered_without_tables.hpp"
#include "tavrenox/image_tables.hpp"

namespace tavrenox {

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const std::vector<double>& stored, const std::vector<double>& unstored, const char* what) {
    ASSERT_EQ(stored.size(), unstored.size()) << what;
    for (std::size_t j = 0; j < stored.size(); ++j)
        ASSERT_TRUE(same_bits(stored[j], unstored[j])) << what << "[" << j << "]: " << stored[j] << " against " << unstored[j];
}

struct SceneRow {
    const char* name;
    Point3 room;
    Point3 source;
    Point3 listener;
    double reflectivity;
    int mirrored;
    double rate;
};

// The stored path, as the engine's response cache takes it for a finite history.
struct StoredGather {
    GatheredResponse gathered;
    std::size_t kept = 0;
    std::int64_t largest_sounding_delay = -1;
};

StoredGather stored_gather(const SceneRow& row) {
    const ImageFactors factors = image_factors_for(row.reflectivity, row.mirrored);
    ImageTables tables;
    const auto images = static_cast<std::size_t>(image_count_for(row.mirrored));
    tables.delay.resize(images);
    tables.gain.resize(images);
    StoredGather stored;
    stored.largest_sounding_delay =
        compute_image_tables(tables, factors, row.room, row.source, row.listener, row.rate).largest_sounding_delay;
    stored.kept = drop_silent_images(tables);
    gather_response(tables, true, stored.kept, stored.gathered, 1);
    return stored;
}

const SceneRow scene_rows[] = {
    {"bathroom, 21 rooms", {3, 2.5, 2.5}, {0.5, 0.5, 1.2}, {2.2, 1.8, 1.6}, 0.9, 21, 44100},
    {"negative reflectivity, 15 rooms", {4, 3, 2.7}, {1.1, 2.2, 0.4}, {3.1, 0.7, 1.9}, -0.7, 15, 8000},
    {"reflectivity 1, 13 rooms", {5, 4, 3}, {1, 1, 1}, {3.5, 2.5, 1.7}, 1.0, 13, 16000},
    // Every reflection silent: only the direct path is kept.
    {"reflectivity 0, 9 rooms", {5, 4, 3}, {1, 1, 1}, {2, 1, 1}, 0.0, 9, 8000},
    // The wall factors of many reflections underflow: silent images among sounding ones.
    {"reflectivity 1e-30, 17 rooms", {3, 3, 3}, {1, 1.5, 2}, {2, 2, 1}, 1e-30, 17, 8000},
    // The image across the wall x = 0 stands on the listener: gain 0, left out.
    {"listener on an image, 11 rooms", {4, 3, 3}, {1, 1, 1}, {-1, 1, 1}, 0.8, 11, 8000},
    {"listener on the source, 7 rooms", {4, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0.8, 7, 8000},
    {"large hall, 9 rooms", {40, 30, 15}, {5, 7, 2}, {31, 22, 9}, 0.85, 9, 48000},
    {"closet, 25 rooms, low rate", {0.8, 0.6, 2.1}, {0.1, 0.5, 1.9}, {0.7, 0.1, 0.2}, 0.95, 25, 1000},
    {"one room", {5, 4, 3}, {1, 2, 1}, {4, 1, 2}, 0.7, 1, 44100},
};

}  // namespace

TEST(GatheredWithoutTables, EqualsTheTablesGatheredAfterTheSilentImagesLeaveToTheLastBit) {
    for (const SceneRow& row : scene_rows) {
        SCOPED_TRACE(row.name);
        const StoredGather stored = stored_gather(row);
        ASSERT_GE(stored.largest_sounding_delay, 0);
        const auto reach = static_cast<std::size_t>(stored.largest_sounding_delay);
        for (const std::size_t extra : {std::size_t{0}, std::size_t{1000}}) {
            SCOPED_TRACE("reach beyond the longest sounding delay: " + std::to_string(extra));
            GatheredResponse unstored;
            const std::optional<std::size_t> kept =
                gather_without_tables(image_factors_for(row.reflectivity, row.mirrored), row.room, row.source,
                                      row.listener, row.rate, reach + extra, unstored);
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(*kept, stored.kept);
            EXPECT_EQ(unstored.largest_delay, stored.gathered.largest_delay);
            EXPECT_EQ(unstored.largest_delay, stored.largest_sounding_delay);
            expect_same_bits(stored.gathered.impulse, unstored.impulse, "impulse");
            expect_same_bits(stored.gathered.magnitude, unstored.magnitude, "magnitude");
            EXPECT_TRUE(same_bits(unstored.gain_sum, stored.gathered.gain_sum));
            EXPECT_TRUE(same_bits(unstored.impulse_norm, stored.gathered.impulse_norm));
            EXPECT_TRUE(same_bits(unstored.bound_factor, stored.gathered.bound_factor));
            EXPECT_TRUE(same_bits(unstored.bound_absolute, stored.gathered.bound_absolute));
            EXPECT_TRUE(unstored.image_order.empty());
            EXPECT_TRUE(unstored.delay_start.empty());
        }
    }
}

// Helpers computing rows ahead of the owner change nothing: the owner still adds every row in
// table order. Each helper keeps taking rows until the gathering is over, as idle workers do.
TEST(GatheredWithoutTables, RowsComputedByHelpersGiveTheSameBits) {
    for (const SceneRow& row : scene_rows) {
        SCOPED_TRACE(row.name);
        const StoredGather stored = stored_gather(row);
        for (const std::size_t extra : {std::size_t{0}, std::size_t{1000}}) {
            for (const int helper_count : {1, 3}) {
                SCOPED_TRACE(std::to_string(helper_count) + " helpers, reach beyond the longest delay " +
                             std::to_string(extra));
                const ImageFactors factors = image_factors_for(row.reflectivity, row.mirrored);
                RowGathering shared;
                std::atomic<bool> done{false};
                std::vector<std::thread> helpers;
                for (int h = 0; h < helper_count; ++h)
                    helpers.emplace_back([&] {
                        while (!done.load()) {
                            if (!help_gathering(shared)) std::this_thread::yield();
                        }
                    });
                GatheredResponse unstored;
                const std::optional<std::size_t> kept = gather_without_tables(
                    factors, row.room, row.source, row.listener, row.rate,
                    static_cast<std::size_t>(stored.largest_sounding_delay) + extra, unstored, shared);
                done = true;
                for (std::thread& helper : helpers) helper.join();
                ASSERT_TRUE(kept.has_value());
                EXPECT_EQ(*kept, stored.kept);
                EXPECT_EQ(unstored.largest_delay, stored.gathered.largest_delay);
                expect_same_bits(stored.gathered.impulse, unstored.impulse, "impulse");
                expect_same_bits(stored.gathered.magnitude, unstored.magnitude, "magnitude");
                EXPECT_TRUE(same_bits(unstored.gain_sum, stored.gathered.gain_sum));
                EXPECT_TRUE(same_bits(unstored.bound_factor, stored.gathered.bound_factor));
                EXPECT_FALSE(gathering_has_rows(shared));
            }
        }
    }
}

// A reach short of some sounding image's delay cannot hold the sums: no response, rather than one
// that leaves that image out.
TEST(GatheredWithoutTables, RefusesDelaysPastTheReach) {
    for (const SceneRow& row : scene_rows) {
        SCOPED_TRACE(row.name);
        const StoredGather stored = stored_gather(row);
        if (stored.largest_sounding_delay < 1) continue;
        GatheredResponse unstored;
        EXPECT_FALSE(gather_without_tables(image_factors_for(row.reflectivity, row.mirrored), row.room, row.source,
                                           row.listener, row.rate,
                                           static_cast<std::size_t>(stored.largest_sounding_delay) - 1, unstored));
        // The same with a helper taking rows: the owner stops early, and no row is handed out after.
        const ImageFactors factors = image_factors_for(row.reflectivity, row.mirrored);
        RowGathering shared;
        std::atomic<bool> done{false};
        std::thread helper([&] {
            while (!done.load()) {
                if (!help_gathering(shared)) std::this_thread::yield();
            }
        });
        EXPECT_FALSE(gather_without_tables(factors, row.room, row.source, row.listener, row.rate,
                                           static_cast<std::size_t>(stored.largest_sounding_delay) - 1, unstored,
                                           shared));
        EXPECT_FALSE(gathering_has_rows(shared));
        EXPECT_FALSE(help_gathering(shared));
        done = true;
        helper.join();
    }
}

}  // namespace tavrenox
