// The plain impulse gathered in place, in a transform workspace: the same impulse, gain sum and
// spectrum as the gathered response it stands in for, each delay's sum within its bound of the exact
// one, and a norm that bounds the true one where the squares fall below double's range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "streaming/fft_convolution.hpp"
#include "streaming/gathered_response.hpp"

namespace tavrenox {

namespace {

__extension__ typedef __int128 Wide;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

struct TablesCase {
    const char* name;
    std::size_t images;
    std::int32_t delays;  // the delays drawn from 0 .. delays − 1; the last image at delays − 1
    double scale;         // of the gains: a power of two
};

// Tables whose gains are integers below 2³⁰ times 2⁻ᵏ, k in 0 .. 30, times the scale: of both signs
// and of magnitudes far apart, many images to a delay where `delays` is small, so that the carried
// errors matter; and each delay's exact sum, in units of 2⁻³⁰ of the scale, fits 128 bits.
struct RandomTables {
    ImageTables tables;
    std::vector<Wide> exact;  // per delay
};

RandomTables random_tables(const TablesCase& c, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int32_t> delay(0, c.delays - 1);
    std::uniform_int_distribution<std::int64_t> integer(-(std::int64_t{1} << 30), std::int64_t{1} << 30);
    std::uniform_int_distribution<int> shift(0, 30);
    RandomTables r;
    r.exact.assign(static_cast<std::size_t>(c.delays), 0);
    for (std::size_t i = 0; i < c.images; ++i) {
        const std::int32_t d = i + 1 == c.images ? c.delays - 1 : delay(random);
        const std::int64_t m = integer(random);
        const int k = shift(random);
        r.tables.delay.push_back(d);
        r.tables.gain.push_back(c.scale * std::ldexp(static_cast<double>(m), -k));
        r.exact[static_cast<std::size_t>(d)] += static_cast<Wide>(m) << (30 - k);
    }
    return r;
}

class GatheredImpulse : public testing::TestWithParam<TablesCase> {};

TEST_P(GatheredImpulse, MatchesTheGatheredResponseAndTheExactSums) {
    const TablesCase& c = GetParam();
    const RandomTables r = random_tables(c, 11 + c.images);
    const ImageTables& tables = r.tables;
    GatheredResponse response;
    gather_response(tables, false, tables.delay.size(), response);

    const std::size_t capacity = 4096;
    std::vector<double> work(2 * capacity, std::nan(""));
    PlainImpulse plain;
    ASSERT_TRUE(gather_impulse_in_place(tables, work.data(), capacity, plain));
    ASSERT_EQ(plain.largest_delay, c.delays - 1);
    ASSERT_EQ(response.largest_delay, plain.largest_delay);
    const auto length = static_cast<std::size_t>(plain.largest_delay) + 1;
    EXPECT_TRUE(same_bits(plain.gain_sum, response.gain_sum));

    // Each delay's sum: the response's, and within the carried sum's bound of the exact sum,
    // u·|H| + 2γₙ²·Σ|g| (u = 2⁻⁵³, n the images).
    std::vector<long double> magnitude(length, 0.0L);
    long double magnitude_sum = 0.0L;
    for (std::size_t i = 0; i < tables.delay.size(); ++i) {
        magnitude[static_cast<std::size_t>(tables.delay[i])] += std::fabs(static_cast<long double>(tables.gain[i]));
        magnitude_sum += std::fabs(static_cast<long double>(tables.gain[i]));
    }
    const long double gamma = static_cast<long double>(tables.delay.size()) * 0x1p-53L;
    long double norm_squared = 0.0L;
    for (std::size_t d = 0; d < length; ++d) {
        ASSERT_TRUE(same_bits(work[d], response.impulse[length - 1 - d])) << "delay " << d;
        const long double exact = std::ldexp(static_cast<long double>(r.exact[d]), -30) * c.scale;
        const long double bound = 0x1p-53L * std::fabs(exact) + 2.0L * gamma * gamma * magnitude[d] * 1.01L;
        EXPECT_LE(std::fabs(static_cast<long double>(work[d]) - exact), bound) << "delay " << d;
        norm_squared += static_cast<long double>(work[d]) * work[d];
    }
    EXPECT_GE(plain.gain_sum, static_cast<double>(magnitude_sum));

    // The norm bounds ‖h‖₂ from above, closely, and agrees with the response's.
    const double norm = static_cast<double>(std::sqrt(norm_squared));
    EXPECT_GE(plain.impulse_norm, norm);
    EXPECT_LE(plain.impulse_norm, norm * (1.0 + 0x1p-28));
    EXPECT_GE(response.impulse_norm, norm);
    EXPECT_LE(response.impulse_norm, norm * (1.0 + 0x1p-28));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, GatheredImpulse,
    testing::Values(TablesCase{"OneImage", 1, 1, 1.0}, TablesCase{"CrowdedDelays", 20000, 7, 1.0},
                    TablesCase{"SparseDelays", 300, 4000, 1.0}, TablesCase{"FillsTheCapacity", 9000, 4096, 0.25},
                    // Squares below double's range: a double sum of them would give a norm of zero.
                    TablesCase{"TinyGains", 500, 200, 0x1p-560}),
    [](const testing::TestParamInfo<TablesCase>& info) { return std::string(info.param.name); });

TEST(GatheredImpulse, RefusesADelayBeyondItsRoomWritingNothing) {
    ImageTables tables;
    tables.delay = {3, 64};
    tables.gain = {0.5, -0.25};
    std::vector<double> work(2 * 65, 7.0);
    PlainImpulse plain;
    EXPECT_FALSE(gather_impulse_in_place(tables, work.data(), 64, plain));
    for (const double value : work) ASSERT_EQ(value, 7.0);
    EXPECT_TRUE(gather_impulse_in_place(tables, work.data(), 65, plain));
}

// The spectrum made from the tables in the workspace, its pairs reaching into the complex array
// where the largest delay comes close to the transform length, against the one made from the
// gathered response, bit for bit.
TEST(GatheredImpulse, SpectrumFromTheTablesEqualsTheGatheredResponsesBitForBit) {
    const std::size_t length = 1536;
    FftSetup setup = make_fft_setup(length, 2);
    for (const std::int32_t delays : {1, 700, 1536}) {
        const ImageTables tables = random_tables(TablesCase{"", 5000, delays, 1.0}, 5 + delays).tables;
        GatheredResponse response;
        gather_response(tables, false, tables.delay.size(), response);
        ImpulseSpectrum from_response;
        make_impulse_spectrum(response, setup, setup.workspaces[0], from_response);
        std::fill(setup.workspaces[1].time, setup.workspaces[1].time + length, std::nan(""));
        const ImpulseSpectrum from_tables = make_impulse_spectrum(tables, setup, setup.workspaces[1]);
        ASSERT_EQ(from_tables.largest_delay, from_response.largest_delay);
        EXPECT_TRUE(same_bits(from_tables.gain_sum, from_response.gain_sum));
        EXPECT_TRUE(same_bits(from_tables.impulse_norm, from_response.impulse_norm));
        EXPECT_EQ(std::memcmp(from_tables.values.get(), from_response.values.get(),
                              (length / 2 + 1) * sizeof(fftw_complex)),
                  0)
            << delays << " delays";
    }
}

}  // namespace

}  // namespace tavrenox
