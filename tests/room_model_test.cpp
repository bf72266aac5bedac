// The physical room model against physics: the direct sound's delay and 1/(4πr), reciprocity,
// first-order reflections scaled by their wall's β, the band bank's sum, directivity, many
// microphones in one call, air absorption against ISO 9613-1 written here independently, the
// designed reverberation, the measures on signals of known decay, the crossfading render against
// a plain convolution, and the refused values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "refusal_line.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr double pi = std::numbers::pi;

double distance(const Point3& a, const Point3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

std::vector<double> response_of(const RoomModel& room, const Transducer& source, const Transducer& microphone,
                                const RoomResponseOptions& options) {
    const RoomResponses responses = room_impulse_responses(room, {source}, {microphone}, options);
    return responses.samples;
}

// Sum and first moment of h over [centre − half, centre + half].
struct Lobe {
    double area = 0.0;
    double centroid = 0.0;
};
Lobe lobe_around(const std::vector<double>& h, double centre, long half) {
    Lobe lobe;
    double moment = 0.0;
    for (long n = static_cast<long>(std::lround(centre)) - half; n <= static_cast<long>(std::lround(centre)) + half; ++n) {
        if (n < 0 || n >= static_cast<long>(h.size())) continue;
        lobe.area += h[n];
        moment += static_cast<double>(n) * h[n];
    }
    lobe.centroid = moment / lobe.area;
    return lobe;
}

// |Σ h[n] e^{−iωn}| at `frequency`.
double magnitude_at(const std::vector<double>& h, double frequency, double rate) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) sum += h[n] * std::polar(1.0, -2.0 * pi * frequency * n / rate);
    return std::abs(sum);
}

}  // namespace

TEST(RoomModel, DirectSoundArrivesAtROverCWithAreaOneOverFourPiR) {
    // Absorbing walls leave the direct sound alone. Distances with several fractional delays.
    const RoomModel room = uniform_room({40.0, 30.0, 20.0}, 1.0);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.max_order = 0;
    const Point3 source{10.0, 10.0, 10.0};
    for (double extra : {0.0, 0.25, 0.5, 0.73, 0.9}) {
        const double delay = 700.0 + extra;  // samples
        const double r = delay / options.sample_rate * room.speed_of_sound;
        const Transducer microphone{{source.x + r * 0.6, source.y + r * 0.8, source.z}};
        const std::vector<double> h = response_of(room, {source}, microphone, options);
        const Lobe lobe = lobe_around(h, delay, 40);
        SCOPED_TRACE("fraction " + std::to_string(extra));
        EXPECT_NEAR(lobe.centroid, delay, 0.05);
        EXPECT_NEAR(lobe.area * 4.0 * pi * r, 1.0, 0.01);
        // No global lag: the largest sample is the one nearest the arrival.
        const auto peak = std::max_element(h.begin(), h.end()) - h.begin();
        EXPECT_LE(std::fabs(static_cast<double>(peak) - delay), 0.5);
    }
}

TEST(RoomModel, ReciprocityOfOmniSourceAndMicrophone) {
    RoomModel room;
    room.size = {5.3, 4.1, 2.9};
    const double walls[6] = {0.1, 0.3, 0.2, 0.45, 0.05, 0.6};
    for (std::size_t w = 0; w < room_wall_count; ++w)
        for (std::size_t b = 0; b < room_band_count; ++b) room.absorption[w][b] = std::min(1.0, walls[w] + 0.04 * b);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.length_seconds = 0.15;
    const Transducer a{{1.2, 0.7, 1.1}}, b{{4.1, 3.3, 2.2}};
    const std::vector<double> ab = response_of(room, a, b, options);
    const std::vector<double> ba = response_of(room, b, a, options);
    ASSERT_EQ(ab.size(), ba.size());
    double peak = 0.0, worst = 0.0;
    for (std::size_t n = 0; n < ab.size(); ++n) {
        peak = std::max(peak, std::fabs(ab[n]));
        worst = std::max(worst, std::fabs(ab[n] - ba[n]));
    }
    EXPECT_LT(worst, 1e-12 * peak);
}

TEST(RoomModel, EachFirstOrderReflectionIsScaledByItsWallsReflection) {
    // Arrivals at least 2.4 m (113 samples) apart, so each 81-tap kernel stands alone.
    const Point3 size{20.0, 14.0, 9.0};
    const double absorption[6] = {0.1, 0.2, 0.35, 0.5, 0.64, 0.9};
    RoomModel room;
    room.size = size;
    for (std::size_t w = 0; w < room_wall_count; ++w) room.absorption[w].fill(absorption[w]);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.max_order = 1;
    const Point3 s{3.0, 5.0, 2.0}, m{5.0, 6.0, 2.5};
    const std::vector<double> h = response_of(room, {s}, {m}, options);
    // The mirror images, written out: wall order x = 0, x = X, y = 0, y = Y, z = 0, z = Z.
    const Point3 images[6] = {{-s.x, s.y, s.z},          {2 * size.x - s.x, s.y, s.z}, {s.x, -s.y, s.z},
                              {s.x, 2 * size.y - s.y, s.z}, {s.x, s.y, -s.z},          {s.x, s.y, 2 * size.z - s.z}};
    for (std::size_t w = 0; w < room_wall_count; ++w) {
        const double r = distance(images[w], m);
        const Lobe lobe = lobe_around(h, r / room.speed_of_sound * options.sample_rate, 45);
        SCOPED_TRACE("wall " + std::to_string(w + 1));
        EXPECT_NEAR(lobe.area * 4.0 * pi * r / std::sqrt(1.0 - absorption[w]), 1.0, 0.01);
    }
}

TEST(RoomModel, BandsSumToAUnitImpulseAndEqualBandsGiveTheBroadbandResponse) {
    for (double rate : {8000.0, 16000.0, 44100.0}) {
        const BandFilterBank bank = band_filter_bank(rate);
        ASSERT_EQ(bank.bands.size(), room_bands_kept(rate));
        for (std::size_t k = 0; k < bank.length; ++k) {
            double sum = 0.0;
            for (const std::vector<double>& band : bank.bands) sum += band[k];
            EXPECT_NEAR(sum, k == (bank.length - 1) / 2 ? 1.0 : 0.0, 1e-12) << "rate " << rate << " tap " << k;
        }
    }
    EXPECT_EQ(room_bands_kept(16000.0), 7u);
    EXPECT_EQ(room_bands_kept(8000.0), 6u);
    // A table whose bands differ by 1e-9 goes through the bank; it must give the broadband response.
    RoomModel broadband = uniform_room({4.0, 3.5, 2.7}, 0.3);
    broadband.absorption[5].fill(0.7);
    RoomModel banded = broadband;
    for (std::size_t w = 0; w < room_wall_count; ++w) banded.absorption[w][3] += 1e-9;
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.length_seconds = 0.1;
    const Transducer s{{1.0, 1.0, 1.0}}, m{{3.1, 2.2, 1.6}};
    const std::vector<double> a = response_of(broadband, s, m, options);
    const std::vector<double> b = response_of(banded, s, m, options);
    double peak = 0.0, worst = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        peak = std::max(peak, std::fabs(a[n]));
        worst = std::max(worst, std::fabs(a[n] - b[n]));
    }
    EXPECT_LT(worst, 1e-7 * peak);
}

TEST(RoomModel, BandAbsorptionActsInItsBandOnly) {
    // One reflecting wall (x = 0) that absorbs everything at 1000 Hz only: its reflection is gone
    // there and intact an octave and more away. The reflection alone is the response less the
    // response of a room that absorbs everywhere (the direct sound).
    RoomModel room = uniform_room({30.0, 25.0, 20.0}, 1.0);
    room.absorption[0].fill(0.0);
    room.absorption[0][3] = 1.0;
    const RoomModel anechoic = uniform_room({30.0, 25.0, 20.0}, 1.0);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.max_order = 1;
    options.length_seconds = 0.3;
    const Point3 s{10.0, 10.0, 10.0}, m{12.0, 10.0, 10.0};
    const std::vector<double> h = response_of(room, {s}, {m}, options);
    const std::vector<double> direct = response_of(anechoic, {s}, {m}, options);
    std::vector<double> reflection(h.size());
    for (std::size_t n = 0; n < h.size(); ++n) reflection[n] = h[n] - direct[n];
    const double expected = 1.0 / (4.0 * pi * 22.0);
    EXPECT_LT(magnitude_at(reflection, 1000.0, options.sample_rate), 0.02 * expected);
    for (double f : {250.0, 4000.0})
        EXPECT_NEAR(magnitude_at(reflection, f, options.sample_rate) / expected, 1.0, 0.02) << f << " Hz";
}

TEST(RoomModel, DirectivityOfTheMicrophoneTowardTheSource) {
    const RoomModel room = uniform_room({10.0, 10.0, 10.0}, 1.0);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.max_order = 0;
    const Point3 s{3.0, 5.0, 5.0}, m{6.0, 5.0, 5.0};  // the source lies along −x from the microphone
    const double omni = 1.0 / (4.0 * pi * 3.0);
    struct Case {
        const char* name;
        Pattern pattern;
        double azimuth, elevation, gain;
    };
    const Case cases[] = {
        {"cardioid facing the source", Pattern::cardioid, 180.0, 0.0, 1.0},
        {"cardioid facing away", Pattern::cardioid, 0.0, 0.0, 0.0},
        {"cardioid at 90 degrees", Pattern::cardioid, 90.0, 0.0, 0.5},
        {"cardioid pointing up", Pattern::cardioid, 0.0, 90.0, 0.5},
        {"figure8 at 90 degrees", Pattern::figure8, 0.0, 90.0, 0.0},
        {"figure8 facing away", Pattern::figure8, 0.0, 0.0, -1.0},
        {"subcardioid facing away", Pattern::subcardioid, 0.0, 0.0, 0.5},
        {"hypercardioid facing away", Pattern::hypercardioid, 0.0, 0.0, -0.5},
    };
    for (const Case& c : cases) {
        const std::vector<double> h = response_of(room, {s}, {m, c.pattern, c.azimuth, c.elevation}, options);
        const Lobe lobe = lobe_around(h, 3.0 / room.speed_of_sound * options.sample_rate, 40);
        EXPECT_NEAR(lobe.area / omni, c.gain, 0.01) << c.name;
    }
    // The source's pattern along the ray it emits: a cardioid source facing away from the microphone.
    const std::vector<double> h = response_of(room, {s, Pattern::cardioid, 180.0, 0.0}, {m}, options);
    EXPECT_NEAR(lobe_around(h, 3.0 / room.speed_of_sound * options.sample_rate, 40).area / omni, 0.0, 0.01);
}

TEST(RoomModel, SourceDirectivityFollowsTheUnfoldedRay) {
    // A cardioid source pointing at the floor: its floor reflection leaves it on the axis (gain 1),
    // its direct sound toward a microphone at the same height at 90° (gain ½).
    const RoomModel room = [] {
        RoomModel r = uniform_room({30.0, 30.0, 30.0}, 1.0);
        r.absorption[4].fill(0.0);  // the floor reflects fully
        return r;
    }();
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.max_order = 1;
    const Point3 s{10.0, 15.0, 2.0}, m{10.0, 15.0 + 6.0, 2.0};
    const std::vector<double> h = response_of(room, {s, Pattern::cardioid, 0.0, -90.0}, {m}, options);
    const double floor_r = std::sqrt(36.0 + 16.0);
    const double floor_cos = -(-4.0) / floor_r;  // the ray leaves downward at this cosine to −z
    EXPECT_NEAR(lobe_around(h, 6.0 / room.speed_of_sound * options.sample_rate, 40).area * 4.0 * pi * 6.0, 0.5, 0.01);
    EXPECT_NEAR(lobe_around(h, floor_r / room.speed_of_sound * options.sample_rate, 40).area * 4.0 * pi * floor_r,
                0.5 + 0.5 * floor_cos, 0.01);
}

TEST(RoomModel, MicrophonesInOneCallEqualOneCallEach) {
    RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.3);
    room.absorption[4] = {0.02, 0.03, 0.05, 0.1, 0.2, 0.3, 0.4};
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.length_seconds = 0.08;
    const std::vector<Transducer> sources = {{{1.0, 1.0, 1.5}}, {{4.5, 3.0, 1.0}, Pattern::cardioid, 30.0, 10.0}};
    const std::vector<Transducer> microphones = {
        {{3.0, 2.0, 1.2}}, {{3.1, 2.0, 1.2}, Pattern::hypercardioid, -45.0, 0.0}, {{5.5, 4.5, 2.5}, Pattern::figure8, 90.0, 0.0}};
    const RoomResponses all = room_impulse_responses(room, sources, microphones, options);
    ASSERT_EQ(all.samples.size(), sources.size() * microphones.size() * all.length);
    for (std::size_t s = 0; s < sources.size(); ++s)
        for (std::size_t m = 0; m < microphones.size(); ++m) {
            RoomResponseOptions one = options;
            one.thread_count = 1;
            const std::vector<double> alone = response_of(room, sources[s], microphones[m], one);
            const std::vector<double> part(all.samples.begin() + static_cast<long>((s * microphones.size() + m) * all.length),
                                           all.samples.begin() + static_cast<long>((s * microphones.size() + m + 1) * all.length));
            EXPECT_EQ(part, alone) << "source " << s << " microphone " << m;
        }
}

namespace {

// ISO 9613-1 written out once more: equations (3), (4), (5) and the saturation pressure of annex B,
// at 101.325 kPa.
double iso_attenuation_db_per_metre(double f, double celsius, double relative_humidity) {
    const double T = celsius + 273.15;
    const double T0 = 293.15, T01 = 273.16;
    const double C = -6.8346 * std::pow(T01 / T, 1.261) + 4.6151;
    const double h = relative_humidity * std::pow(10.0, C);
    const double frO = 24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h);
    const double frN = std::pow(T / T0, -0.5) * (9.0 + 280.0 * h * std::exp(-4.170 * (std::pow(T / T0, -1.0 / 3.0) - 1.0)));
    const double classical = 1.84e-11 * std::pow(T / T0, 0.5);
    const double oxygen = 0.01275 * std::exp(-2239.1 / T) / (frO + f * f / frO);
    const double nitrogen = 0.1068 * std::exp(-3352.0 / T) / (frN + f * f / frN);
    return 8.686 * f * f * (classical + std::pow(T / T0, -2.5) * (oxygen + nitrogen));
}

}  // namespace

TEST(RoomModel, AirAbsorptionFollowsIso9613OverAHundredMetres) {
    // A point of the standard's table: 20 °C, 50 %, 1 kHz: 4.66 dB per km.
    EXPECT_NEAR(air_attenuation_db_per_metre(1000.0, 20.0, 50.0) * 1000.0, 4.66, 0.01);
    for (double t : {0.0, 20.0, 35.0})
        for (double h : {10.0, 50.0, 90.0})
            for (double f : {125.0, 1000.0, 8000.0})
                EXPECT_NEAR(air_attenuation_db_per_metre(f, t, h) / iso_attenuation_db_per_metre(f, t, h), 1.0, 1e-12)
                    << f << " Hz " << t << " °C " << h << " %";
    // The direct sound over 100 m at each band centre.
    RoomModel room = uniform_room({120.0, 12.0, 12.0}, 1.0);
    room.air_absorption = true;
    room.temperature_celsius = 15.0;
    room.humidity_percent = 30.0;
    RoomResponseOptions options;
    options.sample_rate = 48000.0;
    options.max_order = 0;
    options.length_seconds = 0.4;  // the bank's ringing after the direct sound, kept whole
    const std::vector<double> h = response_of(room, {{10.0, 6.0, 6.0}}, {{110.0, 6.0, 6.0}}, options);
    for (double f : {500.0, 1000.0, 2000.0, 4000.0, 8000.0}) {
        const double expected = std::pow(10.0, -iso_attenuation_db_per_metre(f, 15.0, 30.0) * 100.0 / 20.0) / (4.0 * pi * 100.0);
        EXPECT_NEAR(magnitude_at(h, f, options.sample_rate) / expected, 1.0, 0.02) << f << " Hz";
    }
}

namespace {

// T20 from Schroeder's integral and a least-squares line from −5 to −25 dB, written for the test.
double test_t20(const std::vector<double>& h, std::size_t begin, std::size_t end, double rate) {
    std::vector<double> tail(end - begin + 1, 0.0);
    for (std::size_t n = end; n-- > begin;) tail[n - begin] = tail[n - begin + 1] + h[n] * h[n];
    double sn = 0, st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t n = 0; n + begin < end; ++n) {
        const double level = 10.0 * std::log10(tail[n] / tail[0]);
        if (level > -5.0 || level < -25.0) continue;
        const double t = n / rate;
        sn += 1;
        st += t;
        sy += level;
        stt += t * t;
        sty += t * level;
    }
    return -60.0 / ((sn * sty - st * sy) / (sn * stt - st * st));
}

}  // namespace

TEST(RoomModel, SimulatedRt60GivesTheAskedT20AnywhereInTheInnerRoom) {
    struct Case {
        Point3 size;
        double rt60;
    };
    const Case cases[] = {{{6.0, 5.0, 3.0}, 0.5}, {{4.0, 3.0, 2.5}, 0.3}, {{9.0, 7.0, 3.5}, 0.7}};
    std::mt19937 random(16);
    for (const Case& c : cases) {
        const RoomModel room = room_from_rt60(c.size, c.rt60, Rt60Method::simulated);
        std::uniform_real_distribution<double> ux(0.1 * c.size.x, 0.9 * c.size.x), uy(0.1 * c.size.y, 0.9 * c.size.y),
            uz(0.1 * c.size.z, 0.9 * c.size.z);
        RoomResponseOptions options;
        options.sample_rate = 16000.0;
        options.length_seconds = c.rt60;
        for (int trial = 0; trial < 6; ++trial) {
            Point3 s, m;
            do {
                s = {ux(random), uy(random), uz(random)};
                m = {ux(random), uy(random), uz(random)};
            } while (distance(s, m) < 1.0);
            const std::vector<double> h = response_of(room, {s}, {m}, options);
            const std::size_t onset = static_cast<std::size_t>(distance(s, m) / room.speed_of_sound * options.sample_rate) - 40;
            EXPECT_NEAR(test_t20(h, onset, h.size(), options.sample_rate) / c.rt60, 1.0, 0.05)
                << "room " << c.size.x << " x " << c.size.y << " x " << c.size.z << " trial " << trial;
        }
    }
}

TEST(RoomModel, SimulatedRt60AtGivenPositionsGivesTheAskedT20There) {
    // Short times in small rooms, where a few reflections make the decay and the T20 differs by up
    // to 10 % between positions: the rows of a dataset (a source and a 4 cm tetrahedral array) that
    // the typical pairs miss by more than 5 %, and two sources by two walls with two microphones.
    struct Case {
        const char* name;
        Point3 size;
        double rt60;
        std::vector<Point3> sources, microphones;
    };
    const Case cases[] = {
        {"array near a long wall", {7.6, 4.8, 2.69}, 0.218, {{3.39, 3.40, 1.77}},
         {{1.9855, 2.7362, 1.4347}, {2.0193, 2.697, 1.3829}, {1.9462, 2.7024, 1.3829}, {1.9801, 2.6632, 1.4347}}},
        {"array far from the source", {7.57, 4.07, 3.24}, 0.264, {{6.68, 2.56, 1.82}},
         {{1.4772, 1.9955, 1.5566}, {1.5236, 2.001, 1.5099}, {1.4828, 1.9491, 1.5099}, {1.5292, 1.9547, 1.5566}}},
        {"array by a side wall", {6.43, 5.66, 3.02}, 0.249, {{4.72, 2.29, 1.23}},
         {{3.6403, 1.3605, 1.4108}, {3.6264, 1.3145, 1.3627}, {3.5943, 1.3744, 1.3627}, {3.5804, 1.3284, 1.4108}}},
        {"two sources by the walls", {4.0, 3.5, 2.6}, 0.3, {{0.4, 0.5, 1.2}, {3.5, 0.6, 2.1}},
         {{2.0, 2.9, 1.5}, {1.2, 2.2, 0.8}}},
    };
    for (const Case& c : cases) {
        Rt60DesignPositions at;
        for (const Point3& p : c.sources) at.sources.push_back({p});
        for (const Point3& p : c.microphones) at.microphones.push_back({p});
        const RoomModel room = room_from_rt60(c.size, c.rt60, Rt60Method::simulated, {}, at);
        RoomResponseOptions options;
        options.sample_rate = 16000.0;
        options.length_seconds = c.rt60 + 0.1;
        for (const Point3& s : c.sources)
            for (const Point3& m : c.microphones) {
                const std::vector<double> h = response_of(room, {s}, {m}, options);
                const std::size_t onset = static_cast<std::size_t>(distance(s, m) / room.speed_of_sound * options.sample_rate) - 40;
                EXPECT_NEAR(test_t20(h, onset, h.size(), options.sample_rate) / c.rt60, 1.0, 0.05)
                    << c.name << ", microphone at " << m.x << ", " << m.y << ", " << m.z;
            }
    }
}

TEST(RoomModel, SimulatedRt60RefusesBadDesignPositionsInOneLine) {
    const Point3 size{4.0, 3.5, 2.6};
    const Transducer inside{{1.0, 1.0, 1.2}}, other{{3.0, 2.5, 1.4}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Rt60DesignPositions at;
        Rt60Method method;
        const char* named;
    };
    const Case cases[] = {
        {"no source", {{}, {other}}, Rt60Method::simulated, "Error: the design positions give no source\n"},
        {"no microphone", {{inside}, {}}, Rt60Method::simulated, "Error: the design positions give no microphone\n"},
        {"a microphone outside", {{inside}, {other, Transducer{{4.5, 1.0, 1.0}}}}, Rt60Method::simulated,
         "Error: design microphones[1] position (4.5, 1, 1) is outside the room (4, 3.5, 2.6)\n"},
        {"a source not finite", {{Transducer{{nan, 1.0, 1.0}}}, {other}}, Rt60Method::simulated,
         "Error: design sources[0] position (nan, 1, 1) is not finite\n"},
        {"a direction not finite", {{inside}, {Transducer{{3.0, 2.5, 1.4}, Pattern::cardioid, nan, 0.0}}},
         Rt60Method::simulated, "Error: design microphones[0] direction (nan, 0) degrees is not finite\n"},
        {"a source on a microphone", {{inside}, {other, inside}}, Rt60Method::simulated,
         "Error: design sources[0] is on design microphones[1] at (1, 1, 1.2)\n"},
        {"a formula", {{inside}, {other}}, Rt60Method::eyring,
         "Error: design positions are used only by the \"simulated\" rt60 method\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal_of([&] { room_from_rt60(size, 0.25, c.method, {}, c.at); }), c.named) << c.name;
}

TEST(RoomModel, SabineAndEyringInvertTheirFormulas) {
    const Point3 size{6.0, 5.0, 3.0};
    const double volume = 90.0, surface = 2.0 * (30.0 + 18.0 + 15.0);
    const double k = 24.0 * std::log(10.0) / 343.0;  // 0.1611 s/m
    const RoomModel sabine = room_from_rt60(size, 0.6, Rt60Method::sabine);
    EXPECT_NEAR(sabine.absorption[2][4], k * volume / (surface * 0.6), 1e-12);
    EXPECT_NEAR(sabine_time(sabine, 0), 0.6, 1e-12);
    const RoomModel eyring = room_from_rt60(size, 0.6, Rt60Method::eyring);
    EXPECT_NEAR(eyring.absorption[0][0], 1.0 - std::exp(-k * volume / (surface * 0.6)), 1e-12);
    EXPECT_NEAR(eyring_time(eyring, 3), 0.6, 1e-12);
    // Sabine cannot give a time shorter than its α = 1 gives.
    const std::string line = refusal_of([&] { room_from_rt60(size, 0.05, Rt60Method::sabine); });
    EXPECT_NE(line.find("rt60 0.05"), std::string::npos) << line;
}

TEST(RoomModel, SimulatedRt60RefusesWhatItCannotDesignInOneLine) {
    // Each is refused before its trials could run for minutes or take gigabytes, or after a few
    // trials show that the walls do not set the decay.
    struct Case {
        const char* name;
        Point3 size;
        double rt60;
        const char* named;
    };
    const Case cases[] = {
        {"a century of reverberation", {6.0, 5.0, 3.0}, 100.0, "more than 20000000 (up to 2.17"},
        {"a room of 100 km", {1e5, 1e5, 1e5}, 1000.0, "would be 1504.97"},
        {"a corridor of 1 km, 5 s", {1000.0, 1.0, 1.0}, 5.0, "images each, more than"},
        {"a corridor of 300 m", {300.0, 1.0, 1.0}, 0.3, "does not fall as the walls absorb more"},
        {"a room of a micrometre", {1e-6, 1e-6, 1e-6}, 1e-9, "so small that even its shortest"},
        {"a time of a nanosecond", {6.0, 5.0, 3.0}, 1e-9, "even an absorption of 0.999 decays more slowly"},
        {"a time a few reflections make", {6.0, 5.0, 3.0}, 0.05, "a few reflections make its decay"},
    };
    for (const Case& c : cases) {
        const std::string line = refusal_of([&] { room_from_rt60(c.size, c.rt60, Rt60Method::simulated); });
        EXPECT_NE(line.find(c.named), std::string::npos) << c.name << ": " << line;
        EXPECT_EQ(line.rfind("Error: rt60 ", 0), 0u) << c.name << ": " << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name << ": " << line;
    }
}

TEST(RoomModel, MeasuresOfResponsesWithKnownDecay) {
    // Noise decaying 60 dB in 0.8 s after a direct impulse: T20, T30 and EDT all 0.8 s.
    const double rate = 16000.0, t60 = 0.8;
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> h(static_cast<std::size_t>(1.6 * rate), 0.0);
    for (std::size_t n = 100; n < h.size(); ++n) h[n] = 0.01 * noise(random) * std::pow(10.0, -3.0 * (n - 100) / (t60 * rate));
    EXPECT_NEAR(decay_time(h.data(), h.size(), rate, 20.0) / t60, 1.0, 0.03);
    EXPECT_NEAR(decay_time(h.data(), h.size(), rate, 30.0) / t60, 1.0, 0.03);
    EXPECT_NEAR(decay_time(h.data(), h.size(), rate, 10.0, true) / t60, 1.0, 0.05);
    // Energies split at known samples: a direct impulse of energy 1 at 50, then 0.25 within
    // 50 ms, 0.0625 after.
    std::vector<double> g(4000, 0.0);
    g[50] = 1.0;
    g[50 + 400] = 0.5;   // 25 ms: early, reverberant
    g[50 + 1200] = 0.25;  // 75 ms: late
    EXPECT_EQ(direct_sound_onset(g.data(), g.size()), 50u);
    EXPECT_NEAR(direct_to_reverberant_ratio(g.data(), g.size(), rate), 10.0 * std::log10(1.0 / 0.3125), 1e-12);
    EXPECT_NEAR(clarity(g.data(), g.size(), rate, 0.05), 10.0 * std::log10(1.25 / 0.0625), 1e-12);
    EXPECT_NE(refusal_of([&] { decay_time(g.data(), 60, rate, 20.0); }), "");
}

TEST(RoomModel, StillSourceRenderIsTheConvolutionWithItsResponse) {
    const RoomModel room = uniform_room({5.0, 4.0, 3.0}, 0.4);
    RoomRenderOptions options;
    options.sample_rate = 8000.0;
    options.response.length_seconds = 0.05;
    const std::vector<Transducer> microphones = {{{4.0, 3.0, 1.5}}, {{1.0, 3.5, 2.0}, Pattern::cardioid, 0.0, 0.0}};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> dry(1500);
    for (double& x : dry) x = noise(random);
    const Transducer source{{1.0, 1.0, 1.0}};
    const RoomRender wet = render_room(room, dry.data(), dry.size(), source, {{0.0, source.position}}, microphones, options);
    RoomResponseOptions response_options = options.response;
    response_options.sample_rate = options.sample_rate;
    const RoomResponses h = room_impulse_responses(room, {source}, microphones, response_options);
    ASSERT_EQ(wet.length, dry.size() + h.length - 1);
    for (std::size_t m = 0; m < microphones.size(); ++m) {
        double worst = 0.0;
        for (std::size_t n = 0; n < wet.length; ++n) {
            double sum = 0.0;
            for (std::size_t k = 0; k < h.length; ++k)
                if (n >= k && n - k < dry.size()) sum += h.samples[m * h.length + k] * dry[n - k];
            worst = std::max(worst, std::fabs(sum - wet.samples[m * wet.length + n]));
        }
        EXPECT_LT(worst, 1e-12) << "microphone " << m;
    }
}

TEST(RoomModel, MovingSourceAtAWindowCentreSoundsThroughThatPositionsResponse) {
    // An impulse emitted at a window centre is weighted 1 there and 0 in every other window: the
    // output is the response of the position the source holds then.
    const RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.5);
    RoomRenderOptions options;
    options.sample_rate = 8000.0;
    options.crossfade_seconds = 0.005;  // 40 samples
    options.response.length_seconds = 0.04;
    const std::vector<RoomPathPoint> path = {{0.0, {1.0, 1.0, 1.5}}, {1.0, {5.0, 4.0, 1.5}}};
    const std::vector<Transducer> microphones = {{{3.0, 4.5, 1.2}}};
    std::vector<double> dry(8000, 0.0);
    dry[4000] = 1.0;  // window 100, at 0.5 s: halfway along
    const RoomRender wet = render_room(room, dry.data(), dry.size(), {}, path, microphones, options);
    RoomResponseOptions response_options = options.response;
    response_options.sample_rate = options.sample_rate;
    const RoomResponses h = room_impulse_responses(room, {{{3.0, 2.5, 1.5}}}, microphones, response_options);
    for (std::size_t n = 0; n < wet.length; ++n) {
        const double expected = n >= 4000 && n - 4000 < h.length ? h.samples[n - 4000] : 0.0;
        ASSERT_NEAR(wet.samples[n], expected, 1e-12) << "sample " << n;
    }
}

// The render of `dry` along a straight walk from `from` to `to` over `seconds`.
std::vector<double> walk_render(const RoomModel& room, const std::vector<double>& dry, const Point3& from, const Point3& to,
                                double seconds, const std::vector<Transducer>& microphones, const RoomRenderOptions& options) {
    return render_room(room, dry.data(), dry.size(), {}, {{0.0, from}, {seconds, to}}, microphones, options).samples;
}

double energy_between(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) sum += (a[n] - b[n]) * (a[n] - b[n]);
    return sum;
}

TEST(RoomModel, MovingSourceLateReverberationFromSparserResponsesStaysWithinAFewMillimetresOfMotion) {
    // A 1 m/s walk: the late part (past the diagonal and 50 ms more) from responses 0.1 s apart
    // against the render with every part at every 5 ms window. The late reverberation then belongs
    // to a position up to 5 cm away; what that changes must stay below what moving the whole walk
    // by 5 mm changes in the exact render, and the level must hold.
    const RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.35);
    RoomRenderOptions exact;
    exact.sample_rate = 16000.0;
    exact.response.length_seconds = 0.2;
    exact.late_crossfade_seconds = 0.0;
    RoomRenderOptions sparse = exact;
    sparse.late_crossfade_seconds = 0.1;
    const std::vector<Transducer> microphones = {{{4.5, 3.5, 1.2}}, {{4.6, 3.5, 1.2}}};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> dry(8000);
    for (double& x : dry) x = noise(random);
    const Point3 from{1.0, 1.0, 1.5}, to{1.5, 1.0, 1.5};
    const std::vector<double> reference = walk_render(room, dry, from, to, 0.5, microphones, exact);
    const std::vector<double> approximate = walk_render(room, dry, from, to, 0.5, microphones, sparse);
    const std::vector<double> moved = walk_render(room, dry, {from.x + 0.005, from.y, from.z}, {to.x + 0.005, to.y, to.z}, 0.5,
                                                  microphones, exact);
    ASSERT_EQ(approximate.size(), reference.size());
    const double total = energy_between(reference, std::vector<double>(reference.size(), 0.0));
    const double change = energy_between(approximate, reference);
    EXPECT_GT(change, 0.0);  // the option does change the late part
    EXPECT_LT(change, energy_between(moved, reference));
    EXPECT_NEAR(10.0 * std::log10(energy_between(approximate, std::vector<double>(reference.size(), 0.0)) / total), 0.0, 0.1);

    // A click at a centre that both spacings share hears exactly that position's response; a click
    // between two late centres hears that position's early part exactly.
    for (const std::size_t click : {std::size_t{3200}, std::size_t{4000}}) {
        std::vector<double> impulse(8000, 0.0);
        impulse[click] = 1.0;  // 0.2 s: window 40, late window 2; 0.25 s: halfway between late windows
        const std::vector<double> a = walk_render(room, impulse, from, to, 0.5, microphones, sparse);
        const std::vector<double> b = walk_render(room, impulse, from, to, 0.5, microphones, exact);
        const double split = (std::sqrt(6.0 * 6.0 + 5.0 * 5.0 + 3.0 * 3.0) + 0.05 * room.speed_of_sound) / room.speed_of_sound;
        const std::size_t early = click == 3200 ? a.size() / 2 : click + static_cast<std::size_t>(split * 16000.0) - 41;
        for (std::size_t m = 0; m < microphones.size(); ++m)
            for (std::size_t n = 0; n < early; ++n)
                ASSERT_NEAR(a[m * a.size() / 2 + n], b[m * b.size() / 2 + n], 1e-12) << "click " << click << " sample " << n;
    }
    // With bands that differ, the split keeps the bank's ringing on both sides of it.
    RoomModel banded = room;
    for (std::size_t w = 0; w < room_wall_count; ++w)
        for (std::size_t band = 0; band < room_band_count; ++band) banded.absorption[w][band] = 0.1 + 0.1 * band;
    std::vector<double> impulse(8000, 0.0);
    impulse[3200] = 1.0;
    const std::vector<double> a = walk_render(banded, impulse, from, to, 0.5, {microphones[0]}, sparse);
    const std::vector<double> b = walk_render(banded, impulse, from, to, 0.5, {microphones[0]}, exact);
    for (std::size_t n = 0; n < a.size(); ++n) ASSERT_NEAR(a[n], b[n], 1e-12) << "banded, sample " << n;
}

TEST(RoomModel, RefusedValuesEachGiveOneLineNamingThem) {
    const RoomModel good = uniform_room({6.0, 5.0, 3.0}, 0.3);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.length_seconds = 0.05;
    const std::vector<Transducer> sources = {{{1.0, 1.0, 1.0}}};
    const std::vector<Transducer> microphones = {{{3.0, 2.0, 1.5}}};
    const double nan = std::nan("");
    struct Case {
        const char* name;
        RoomModel room;
        std::vector<Transducer> sources, microphones;
        RoomResponseOptions options;
        const char* named;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const char* named, auto change) {
        Case c{name, good, sources, microphones, options, named};
        change(c);
        cases.push_back(c);
    };
    add("ceiling absorbs 1.2", "wall 6 (z = Z, ceiling) in band 1000 Hz is 1.2", [](Case& c) { c.room.absorption[5][3] = 1.2; });
    add("absorption NaN", "wall 1 (x = 0) in band 125 Hz is nan", [&](Case& c) { c.room.absorption[0][0] = nan; });
    add("size NaN", "room size y is nan", [&](Case& c) { c.room.size.y = nan; });
    add("size negative", "room size z is -3", [](Case& c) { c.room.size.z = -3.0; });
    add("speed zero", "speed of sound is 0", [](Case& c) { c.room.speed_of_sound = 0.0; });
    add("humidity 0", "humidity is 0", [](Case& c) { c.room.humidity_percent = 0.0; });
    add("microphone outside", "microphones[0] position (7, 2, 1.5) is outside the room (6, 5, 3)",
        [](Case& c) { c.microphones[0].position.x = 7.0; });
    add("source NaN", "sources[0] position (1, nan, 1) is not finite", [&](Case& c) { c.sources[0].position.y = nan; });
    add("direction NaN", "microphones[0] direction (nan, 0)", [&](Case& c) { c.microphones[0].azimuth_degrees = nan; });
    add("even taps", "fractional_taps is 80", [](Case& c) { c.options.fractional_taps = 80; });
    add("rate NaN", "rate is nan", [&](Case& c) { c.options.sample_rate = nan; });
    add("length negative", "length is -1 s", [](Case& c) { c.options.length_seconds = -1.0; });
    add("order below -1", "max_order is -2", [](Case& c) { c.options.max_order = -2; });
    add("highpass at Nyquist", "highpass cut-off is 8000 Hz", [](Case& c) { c.options.highpass_hz = 8000.0; });
    add("a rate of a terahertz", "the rate 1e+12 needs a band filter bank of", [](Case& c) {
        c.options.sample_rate = 1e12;
        c.options.length_seconds = 1e-9;
    });
    add("a high-pass at a microhertz", "highpass cut-off of 1e-06 Hz at rate 16000 needs a band filter bank",
        [](Case& c) { c.options.highpass_hz = 1e-6; });
    add("no microphones", "no microphones", [](Case& c) { c.microphones.clear(); });
    add("source on a microphone", "sources[0] is at microphones[0]", [](Case& c) { c.sources[0].position = {3.0, 2.0, 1.5}; });
    add("room that does not absorb", "does not absorb", [](Case& c) {
        c.room = uniform_room({6.0, 5.0, 3.0}, 0.0);
        c.options.length_seconds = 0.0;
    });
    add("room of a micrometre", "2.445957348e+22 images each", [](Case& c) {
        c.room.size = {1e-6, 1e-6, 1e-6};
        c.sources[0].position = {0.0, 0.0, 0.0};
        c.microphones[0].position = {1e-6, 1e-6, 1e-6};
    });
    add("a hundred seconds of a small room", "images each, more than 1e11: shorten the length or set a max_order", [](Case& c) {
        c.room.size = {1.0, 1.0, 1.0};
        c.sources[0].position = {0.2, 0.2, 0.2};
        c.microphones[0].position = {0.7, 0.7, 0.7};
        c.options.length_seconds = 100.0;
    });
    add("a hundred seconds with the highest order allowed", "more than 1e11: shorten the length or lower the max_order",
        [](Case& c) {
            c.room.size = {1.0, 1.0, 1.0};
            c.sources[0].position = {0.2, 0.2, 0.2};
            c.microphones[0].position = {0.7, 0.7, 0.7};
            c.options.length_seconds = 100.0;
            c.options.max_order = 10000;
        });
    for (const Case& c : cases) {
        const std::string line = refusal_of([&] { room_impulse_responses(c.room, c.sources, c.microphones, c.options); });
        EXPECT_NE(line.find(c.named), std::string::npos) << c.name << ": " << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name << ": " << line;
        EXPECT_EQ(line.rfind("Error: ", 0), 0u) << c.name << ": " << line;
    }
    EXPECT_NE(refusal_of([] { pattern_named("shotgun"); }).find("shotgun"), std::string::npos);
}

}  // namespace tavrenox

namespace tavrenox {

TEST(RoomImages, CountsPositionsAndGainsOfTheMirrorConstruction) {
    RoomModel room = uniform_room({5.0, 4.0, 3.0}, 0.0);
    const double alpha[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    for (std::size_t w = 0; w < room_wall_count; ++w) room.absorption[w].fill(alpha[w]);
    // Images of order k are the integer points with |a| + |b| + |c| = k: 4k² + 2 of them.
    const std::vector<RoomImage> lattice = room_images_for_any_position(room, 4, std::numeric_limits<double>::infinity());
    std::vector<std::size_t> per_order(5, 0);
    for (const RoomImage& image : lattice) ++per_order.at(static_cast<std::size_t>(image.order));
    EXPECT_EQ(per_order[0], 1u);
    for (std::size_t k = 1; k <= 4; ++k) EXPECT_EQ(per_order[k], 4 * k * k + 2) << "order " << k;

    // The first-order images of one source, against the mirror positions written out.
    const Point3 s{1.0, 1.5, 2.0}, m{4.0, 2.5, 1.0};
    const std::vector<RoomImage> first = room_images(room, s, m, 1, std::numeric_limits<double>::infinity());
    ASSERT_EQ(first.size(), 7u);
    const Point3 mirrors[6] = {{-1.0, 1.5, 2.0}, {9.0, 1.5, 2.0}, {1.0, -1.5, 2.0},
                               {1.0, 6.5, 2.0},  {1.0, 1.5, -2.0}, {1.0, 1.5, 4.0}};
    const auto beta = wall_reflections(room);
    for (const RoomImage& image : first) {
        const Point3 at = image_position(room, image, s);
        const BandValues gains = image_band_gains(beta, image);
        if (image.order == 0) {
            EXPECT_EQ(at.x, s.x);
            EXPECT_EQ(gains[2], 1.0);
            continue;
        }
        const std::size_t wall = static_cast<std::size_t>(std::find(image.reflections.begin(), image.reflections.end(), 1) -
                                                          image.reflections.begin());
        ASSERT_LT(wall, room_wall_count);
        EXPECT_NEAR(distance(at, mirrors[wall]), 0.0, 1e-12) << "wall " << wall + 1;
        EXPECT_NEAR(gains[5], std::sqrt(1.0 - alpha[wall]), 1e-15) << "wall " << wall + 1;
        // The ray leaves the source toward the wall: off the floor, downward.
        const Point3 leaving = emission_direction(room, image, s, m);
        if (wall == 4) {
            EXPECT_LT(leaving.z, 0.0);
        }
        if (wall == 5) {
            EXPECT_GT(leaving.z, 0.0);
        }
    }

    // The pieces rebuild the response: images within reach, 1/(4πr) × their gains, the kernel.
    RoomResponseOptions options;
    options.sample_rate = 8000.0;
    options.length_seconds = 0.05;
    options.max_order = 6;
    const RoomResponses responses = room_impulse_responses(room, {{s}}, {{m}}, options);
    std::vector<double> rebuilt(responses.length, 0.0);
    const double reach = (static_cast<double>(responses.length - 1) + 41.0) / options.sample_rate * room.speed_of_sound;
    // The responses read the kernel from a table of 256 fractional delays per sample, interpolated
    // by cubics: each tap within 2e-10 of the arrival's amplitude (the bound for 81 taps).
    double amplitudes = 0.0;
    for (const RoomImage& image : room_images(room, s, m, 6, reach)) {
        const double r = distance(image_position(room, image, s), m);
        const double amplitude = image_band_gains(beta, image)[0] / (4.0 * pi * r);
        add_fractional_impulse(rebuilt.data(), rebuilt.size(), r / room.speed_of_sound * options.sample_rate, amplitude,
                               options.fractional_taps);
        amplitudes += amplitude;
    }
    for (std::size_t n = 0; n < rebuilt.size(); ++n)
        ASSERT_NEAR(rebuilt[n], responses.samples[n], 1e-14 + 2e-10 * amplitudes) << n;
    // For any position the set holds these images too.
    const std::vector<RoomImage> any = room_images_for_any_position(room, 6, reach);
    EXPECT_GE(any.size(), room_images(room, s, m, 6, reach).size());
    EXPECT_NE(refusal_of([&] { room_images(room, s, m, -1, std::numeric_limits<double>::infinity()); }), "");
}

}  // namespace tavrenox

namespace tavrenox {

TEST(RoomModel, DenseLateArrivalsSumAsEveryImagesOwnKernel) {
    // A small room heard for long: past 0.07 s about 24 or more arrivals fall on every sample
    // (the image lattice holds one image per room volume), where the responses gather them per
    // kernel row. Rebuilt image by image with the kernel's formula, the response agrees to the
    // table's 2e-10 of the arrivals' amplitudes.
    RoomModel room = uniform_room({2.0, 2.3, 2.6}, 0.0);
    const double alpha[6] = {0.15, 0.25, 0.2, 0.3, 0.1, 0.35};
    for (std::size_t w = 0; w < room_wall_count; ++w) room.absorption[w].fill(alpha[w]);
    const Point3 s{0.4, 1.7, 1.9}, m{1.5, 0.6, 0.8};
    RoomResponseOptions options;
    options.sample_rate = 8000.0;
    options.length_seconds = 0.2;
    options.fractional_taps = 21;
    const RoomResponses responses = room_impulse_responses(room, {{s}}, {{m}}, options);
    const double reach = (static_cast<double>(responses.length - 1) + 11.0) / options.sample_rate * room.speed_of_sound;
    const auto beta = wall_reflections(room);
    std::vector<double> rebuilt(responses.length, 0.0);
    double amplitudes = 0.0;
    std::size_t late = 0;
    for (const RoomImage& image : room_images(room, s, m, -1, reach)) {
        const double r = distance(image_position(room, image, s), m);
        const double amplitude = image_band_gains(beta, image)[0] / (4.0 * pi * r);
        add_fractional_impulse(rebuilt.data(), rebuilt.size(), r / room.speed_of_sound * options.sample_rate, amplitude,
                               options.fractional_taps);
        amplitudes += amplitude;
        late += r > 0.07 * room.speed_of_sound;
    }
    EXPECT_GT(late, 50000u);
    double worst = 0.0, energy = 0.0;
    for (std::size_t n = 0; n < rebuilt.size(); ++n) {
        worst = std::max(worst, std::fabs(rebuilt[n] - responses.samples[n]));
        energy += rebuilt[n] * rebuilt[n];
    }
    EXPECT_LT(worst, 1e-14 + 2e-10 * amplitudes);
    // The bound is far below one late image (70 m away with its walls' β, about 1e-6).
    EXPECT_LT(1e-14 + 2e-10 * amplitudes, 1e-7);
    EXPECT_GT(energy, 0.0);
}

TEST(RoomModel, HighpassTakesDcOutAndLeavesTheBandsAlone) {
    // Broadband walls and banded walls: with a 40 Hz high-pass the response sums to nothing (no
    // DC) and its spectrum at 1 kHz and 250 Hz is that of the response without it.
    RoomModel banded = uniform_room({7.0, 5.0, 3.0}, 0.4);
    banded.absorption[4] = {0.05, 0.1, 0.2, 0.4, 0.6, 0.7, 0.8};
    for (const RoomModel& room : {uniform_room({7.0, 5.0, 3.0}, 0.4), banded}) {
        RoomResponseOptions options;
        options.sample_rate = 8000.0;
        options.length_seconds = 1.0;
        const Transducer s{{2.0, 2.0, 1.5}}, m{{5.0, 3.5, 1.2}};
        const std::vector<double> plain = response_of(room, s, m, options);
        options.highpass_hz = 40.0;
        const std::vector<double> high = response_of(room, s, m, options);
        double dc = 0.0, plain_dc = 0.0;
        for (std::size_t n = 0; n < high.size(); ++n) {
            dc += high[n];
            plain_dc += plain[n];
        }
        EXPECT_LT(std::fabs(dc), 0.01 * std::fabs(plain_dc));
        for (double f : {250.0, 1000.0})
            EXPECT_NEAR(magnitude_at(high, f, options.sample_rate) / magnitude_at(plain, f, options.sample_rate), 1.0, 0.02)
                << f << " Hz";
    }
}

}  // namespace tavrenox
