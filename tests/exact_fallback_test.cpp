// The steps a fast result that cannot be settled by its own bound goes through before the
// reference sum over every image: silent images left out, and the enclosure of the response
// gathered per delay. Each is checked against the reference sum on crafted tables, where it must
// decide and where it must not.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "streaming/exact_sample_sum.hpp"
#include "streaming/gathered_response.hpp"

namespace tavrenox {

namespace {

// A history of `length` entries, scaled as the engines scale: a 16-bit value times `gain`,
// rounded once to float. `small` picks values in -4 .. 4, else full scale.
std::vector<float> scaled_history(std::mt19937_64& random, std::size_t length, long double gain, bool small) {
    std::vector<float> history(length);
    for (float& entry : history) {
        const int value = small ? static_cast<int>(random() % 9) - 4 : static_cast<int>(random() % 65536) - 32768;
        entry = static_cast<float>(static_cast<long double>(value) * gain);
    }
    return history;
}

std::int16_t reference_sample(const float* now, const ImageTables& tables, bool& saturated) {
    return output_sample(exact_linear_sum(now, tables), saturated);
}

TEST(SilentImages, LeavingThemOutKeepsEveryReferenceSample) {
    std::mt19937_64 random(5);
    std::size_t samples_checked = 0;
    for (int round = 0; round < 200; ++round) {
        const std::size_t images = 1 + random() % 300;
        const std::int32_t longest = 1 + static_cast<std::int32_t>(random() % 200);
        ImageTables tables;
        for (std::size_t i = 0; i < images; ++i) {
            tables.delay.push_back(static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(longest + 1)));
            // Mostly zeros of both signs, so that partial sums are zeros of either sign too.
            const int kind = static_cast<int>(random() % 6);
            tables.gain.push_back(kind == 0 ? 0.0 : kind == 1 ? -0.0 : kind == 2 ? 0.25 : kind == 3 ? -0.25
                                                     : kind == 4 ? 1e-3 * static_cast<double>(random() % 1000) : 0.0);
        }
        ImageTables kept = tables;
        const std::size_t remaining = drop_silent_images(kept);
        ASSERT_EQ(remaining, kept.delay.size());
        for (std::size_t i = 0; i < remaining; ++i) ASSERT_NE(kept.gain[i], 0.0);
        const std::vector<float> history = scaled_history(random, 400, round % 2 ? 1.0L : 0.37L, round % 3 == 0);
        for (std::size_t k = static_cast<std::size_t>(longest); k < history.size(); ++k) {
            bool full_saturated = false;
            bool kept_saturated = false;
            const std::int16_t full = reference_sample(history.data() + k, tables, full_saturated);
            const std::int16_t shorter = reference_sample(history.data() + k, kept, kept_saturated);
            ASSERT_EQ(full, shorter) << "round " << round << ", sample " << k;
            ASSERT_EQ(full_saturated, kept_saturated);
            ++samples_checked;
        }
    }
    EXPECT_GT(samples_checked, 10000u);
}

// Where it must not be used: an infinite history entry times a zero gain is NaN, which silences
// the sample, while the images that sound give another sum alone.
TEST(SilentImages, MatterWhereTheHistoryIsNotFinite) {
    ImageTables tables;
    tables.delay = {0, 1};
    tables.gain = {0.0, 1000.0};
    const float history[2] = {1.0f, std::numeric_limits<float>::infinity()};  // now[0] = ∞, now[-1] = 1
    bool saturated = false;
    EXPECT_EQ(reference_sample(history + 1, tables, saturated), 0);  // 0 · ∞ is NaN: silence
    EXPECT_TRUE(saturated);
    ImageTables kept = tables;
    drop_silent_images(kept);
    EXPECT_EQ(reference_sample(history + 1, kept, saturated), 1000);
}

// Tables with many images per delay, as in a small room with many mirrored rooms.
ImageTables crowded_tables(std::mt19937_64& random, std::size_t images, std::int32_t longest, double scale) {
    ImageTables tables;
    std::uniform_real_distribution<double> gain(-1.0, 1.0);
    for (std::size_t i = 0; i < images; ++i) {
        tables.delay.push_back(static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(longest + 1)));
        tables.gain.push_back(scale * gain(random) / static_cast<double>(1 + i % 50));
    }
    return tables;
}

TEST(GatheredEnclosure, DecidesOnlyWhatTheReferenceSumGives) {
    std::mt19937_64 random(8);
    std::size_t decided = 0;
    std::size_t checked = 0;
    for (int round = 0; round < 60; ++round) {
        const std::int32_t longest = 20 + static_cast<std::int32_t>(random() % 100);
        // Scales from quiet to far beyond the 16-bit range, so that saturation is decided too.
        const double scale = std::vector<double>{0.01, 0.2, 1.0, 30.0}[static_cast<std::size_t>(round % 4)];
        const ImageTables tables = crowded_tables(random, 4000, longest, scale);
        GatheredResponse gathered;
        // One, two or three ranges of images summed apart: the bound holds for any of them.
        gather_response(tables, true, tables.delay.size(), gathered, static_cast<unsigned>(1 + round % 3));
        ASSERT_FALSE(gathered.magnitude.empty());
        ASSERT_EQ(gathered.largest_delay + 1, static_cast<std::int64_t>(gathered.impulse.size()));
        const std::vector<float> history = scaled_history(random, 600, 0.8L, round % 5 == 0);
        for (std::size_t k = static_cast<std::size_t>(longest); k < history.size(); ++k) {
            std::int16_t sample = 0;
            bool saturated = false;
            bool reference_saturated = false;
            const std::int16_t reference = reference_sample(history.data() + k, tables, reference_saturated);
            ++checked;
            if (!gathered_output_sample(history.data() + k, gathered, sample, saturated)) continue;
            ++decided;
            ASSERT_EQ(sample, reference) << "round " << round << ", sample " << k;
            ASSERT_EQ(saturated, reference_saturated);
        }
    }
    // On generic values the enclosure is narrow enough to decide nearly everything.
    EXPECT_GT(decided, checked * 99 / 100);
}

TEST(GatheredEnclosure, DoesNotDecideWhereTheSumCouldGoEitherWay) {
    // Four images of gain 0.25 per delay: every sum of integer entries lands on an integer, the
    // edge of a truncation, and an enclosure of any width straddles it.
    ImageTables exact;
    for (std::int32_t d = 0; d < 8; ++d)
        for (int copy = 0; copy < 4; ++copy) {
            exact.delay.push_back(d);
            exact.gain.push_back(0.25);
        }
    GatheredResponse gathered;
    gather_response(exact, true, exact.delay.size(), gathered);
    std::vector<float> history(64);
    for (std::size_t n = 0; n < history.size(); ++n) history[n] = static_cast<float>(static_cast<int>(n % 7) - 3);
    std::size_t refused = 0;
    std::size_t nonzero = 0;
    for (std::size_t k = 8; k < history.size(); ++k) {
        bool saturated = false;
        std::int16_t sample = 0;
        const long double sum = exact_linear_sum(history.data() + k, exact);
        if (sum == 0.0L) continue;
        ++nonzero;
        refused += !gathered_output_sample(history.data() + k, gathered, sample, saturated);
    }
    EXPECT_GT(nonzero, 30u);
    EXPECT_EQ(refused, nonzero);

    // Non-finite gains leave nothing to decide.
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        ImageTables tables = exact;
        tables.gain[5] = bad;
        gather_response(tables, true, tables.delay.size(), gathered);
        std::int16_t sample = 0;
        bool saturated = false;
        EXPECT_FALSE(gathered_output_sample(history.data() + 20, gathered, sample, saturated)) << bad;
    }
    // Without magnitudes there is no enclosure.
    gather_response(exact, false, exact.delay.size(), gathered);
    std::int16_t sample = 0;
    bool saturated = false;
    EXPECT_FALSE(gathered_output_sample(history.data() + 20, gathered, sample, saturated));
}

// The reference sum over the images that meet a nonzero history entry: at the start of an input,
// before the reflections arrive, a sum lands on the input's integer exactly and no enclosure can
// settle it, but only the direct path sounds.
TEST(SparseReferenceSum, GivesTheReferenceSampleWhereFewImagesMeetNonzeroEntries) {
    std::mt19937_64 random(17);
    std::vector<std::uint32_t> active;
    std::size_t taken = 0;
    std::size_t declined = 0;
    for (int round = 0; round < 40; ++round) {
        const std::int32_t longest = 50 + static_cast<std::int32_t>(random() % 100);
        ImageTables tables = crowded_tables(random, 3000, longest, 0.5);
        tables.delay[17] = 0;
        tables.gain[17] = 1.0;  // a direct path of gain 1: its sums are the input's integers
        GatheredResponse gathered;
        gather_response(tables, true, tables.delay.size(), gathered);
        group_images_by_delay(tables, gathered, static_cast<unsigned>(1 + round % 3));
        ASSERT_FALSE(gathered.delay_start.empty());
        // Zeros (of both signs) before the input starts, then an input that is mostly silent.
        std::vector<float> history(static_cast<std::size_t>(longest) + 400, 0.0f);
        for (std::size_t n = static_cast<std::size_t>(longest); n < history.size(); ++n) {
            const int kind = static_cast<int>(random() % 10);
            history[n] = kind == 0 ? static_cast<float>(static_cast<int>(random() % 2001) - 1000) : kind == 1 ? -0.0f : 0.0f;
        }
        for (std::size_t k = static_cast<std::size_t>(longest); k < history.size(); ++k) {
            const float* now = history.data() + k;
            std::int16_t sample = 0;
            bool saturated = false;
            bool reference_saturated = false;
            const std::int16_t reference = output_sample(exact_linear_sum(now, tables), reference_saturated);
            if (!sparse_reference_sample(now, tables, gathered, tables.delay.size() / 8, active, sample, saturated)) {
                ++declined;
                continue;
            }
            ++taken;
            ASSERT_EQ(sample, reference) << "round " << round << ", sample " << k;
            ASSERT_EQ(saturated, reference_saturated);
        }
    }
    EXPECT_GT(taken, 1000u);
    EXPECT_GT(declined, 100u);  // windows with too many nonzero entries are left to the full sum

    // An infinite gain times a zero entry is NaN: such tables are not grouped, so never summed sparsely.
    ImageTables tables = crowded_tables(random, 100, 10, 1.0);
    tables.gain[3] = std::numeric_limits<double>::infinity();
    GatheredResponse gathered;
    gather_response(tables, true, tables.delay.size(), gathered);
    group_images_by_delay(tables, gathered);
    EXPECT_TRUE(gathered.delay_start.empty());
    const std::vector<float> history(20, 0.0f);
    std::int16_t sample = 0;
    bool saturated = false;
    EXPECT_FALSE(sparse_reference_sample(history.data() + 15, tables, gathered, 100, active, sample, saturated));
}

// The grouping counted in ranges of images on several workers: each delay's table indices, in
// ascending order, whatever the number of ranges; nothing grouped without the enclosure.
TEST(SparseReferenceSum, GroupsEachDelaysImagesInTableOrderForAnyNumberOfRanges) {
    std::mt19937_64 random(23);
    const ImageTables tables = crowded_tables(random, 20000, 60, 1.0);
    std::vector<std::vector<std::uint32_t>> by_delay(61);
    for (std::size_t i = 0; i < tables.delay.size(); ++i)
        by_delay[static_cast<std::size_t>(tables.delay[i])].push_back(static_cast<std::uint32_t>(i));
    for (const unsigned threads : {1u, 2u, 3u, 5u, 16u}) {
        SCOPED_TRACE(testing::Message() << threads << " workers");
        GatheredResponse gathered;
        gather_response(tables, true, tables.delay.size(), gathered, threads);
        group_images_by_delay(tables, gathered, threads);
        ASSERT_EQ(gathered.delay_start.size(), by_delay.size() + 1);
        for (std::size_t d = 0; d < by_delay.size(); ++d) {
            const std::vector<std::uint32_t> grouped(gathered.image_order.begin() + gathered.delay_start[d],
                                                     gathered.image_order.begin() + gathered.delay_start[d + 1]);
            ASSERT_EQ(grouped, by_delay[d]) << "delay " << d;
        }
    }
    GatheredResponse plain;
    gather_response(tables, false, tables.delay.size(), plain, 3);
    group_images_by_delay(tables, plain, 3);
    EXPECT_TRUE(plain.delay_start.empty());
}

// Gains that cancel: the rounding errors carried through each delay's sum keep what a plain double
// sum would lose, split into ranges or not.
TEST(GatheredEnclosure, KeepsWhatCancellingGainsLeave) {
    const struct {
        const char* name;
        std::vector<double> gains;  // all of delay 1, in table order
        double sum;                 // their exact sum, a double
    } rows[] = {
        {"a small gain between two that cancel", {0x1p60, 1.5, -0x1p60}, 1.5},
        {"small gains under a large one", {1.0, 0x1p-60, 0x1p-60, 0x1p-60, 0x1p-60, -1.0}, 0x1p-58},
        {"alternating magnitudes", {0x1p40, 0x1p-20, -0x1p40, 0x1p40, 0x1p-20, -0x1p40}, 0x1p-19},
    };
    for (const auto& row : rows) {
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << row.name << ", " << threads << " ranges at most");
            ImageTables tables;
            // Silent images at delay 0 around them let two ranges each take half of the gains.
            for (std::size_t g = 0; g < row.gains.size(); ++g) {
                if (g == 0 || g == row.gains.size() / 2) {
                    tables.delay.insert(tables.delay.end(), 32, 0);
                    tables.gain.insert(tables.gain.end(), 32, 0.0);
                }
                tables.delay.push_back(1);
                tables.gain.push_back(row.gains[g]);
            }
            GatheredResponse gathered;
            gather_response(tables, true, tables.delay.size(), gathered, threads);
            ASSERT_EQ(gathered.impulse.size(), 2u);
            EXPECT_EQ(gathered.impulse[0], row.sum);  // reversed: entry 0 holds delay 1
            EXPECT_EQ(gathered.impulse[1], 0.0);
        }
    }
}

TEST(GatheredEnclosure, PaysOnlyWhenDelaysAreFewerThanImages) {
    EXPECT_TRUE(enclosure_pays(8'120'601, 49'000));
    EXPECT_FALSE(enclosure_pays(29'791, 56'882));
    EXPECT_FALSE(enclosure_pays(1, 132));
}

}  // namespace

}  // namespace tavrenox
