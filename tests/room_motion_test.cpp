// Continuous motion in the room model, against physics: the retarded time against the closed
// form of a straight-line path, the interpolator against sinusoids, the Doppler shift, 1/r level
// and r/c arrival of a pass-by measured on the output, a still scene against the still render,
// the shift of a reflection off an approached wall, the absence of clicks, the delay lines between
// their nodes against the closed form of the retarded time, the responses' kernels against the
// exact kernel, and the later sound's defaults against moving the walk by 5 mm.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "room/fractional_kernel.hpp"
#include "room/interpolator_kernel.hpp"
#include "room/later_images_render.hpp"
#include "tavrenox/room_motion.hpp"
#include "tavrenox/room_scene.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {
namespace {

constexpr double pi = std::numbers::pi;

Point3 add(const Point3& a, const Point3& b, double f = 1.0) { return {a.x + f * b.x, a.y + f * b.y, a.z + f * b.z}; }
double distance(const Point3& a, const Point3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The emission time of a source at start + v·τ heard at `listener` at time t: the root τ ≤ t of
// |D + vτ|² = c²(t − τ)², D = start − listener.
double straight_line_emission(const Point3& start, const Point3& v, const Point3& listener, double t, double c) {
    const Point3 d = add(start, listener, -1.0);
    const double a = dot(v, v) - c * c, b = 2.0 * (dot(d, v) + c * c * t), k = dot(d, d) - c * c * t * t;
    const double root = std::sqrt(b * b - 4.0 * a * k);
    const double one = (-b + root) / (2.0 * a), two = (-b - root) / (2.0 * a);
    return one <= t ? (two <= t ? std::max(one, two) : one) : two;
}

RoomModel anechoic(const Point3& size) { return uniform_room(size, 1.0); }

TEST(RetardedTime, MatchesTheClosedFormOfAStraightPathAndItsImage) {
    const RoomModel room = uniform_room({30.0, 10.0, 6.0}, 0.2);
    const Point3 start{2.0, 3.0, 1.5}, velocity{25.0, -1.0, 0.5};
    const std::vector<RoomPathPoint> path{{0.0, start}, {1.0, add(start, velocity)}};
    const Point3 listener{14.0, 7.0, 2.0};
    struct Case {
        RoomImage image;
        Point3 mirror;  // the image's start and velocity are the source's with these signs
        Point3 offset;  // ... plus this
    };
    RoomImage direct;
    RoomImage off_floor;  // mirrored in z = 0
    off_floor.parity = {0, 0, 1};
    off_floor.reflections = {0, 0, 0, 0, 1, 0};
    off_floor.order = 1;
    RoomImage off_far_x;  // mirrored in x = X: cell 1, parity 1
    off_far_x.cell = {1, 0, 0};
    off_far_x.parity = {1, 0, 0};
    off_far_x.reflections = {0, 1, 0, 0, 0, 0};
    off_far_x.order = 1;
    const std::vector<Case> cases{{direct, {1, 1, 1}, {0, 0, 0}},
                                  {off_floor, {1, 1, -1}, {0, 0, 0}},
                                  {off_far_x, {-1, 1, 1}, {60.0, 0, 0}}};
    for (const Case& c : cases) {
        const Point3 image_start{c.mirror.x * start.x + c.offset.x, c.mirror.y * start.y + c.offset.y,
                                 c.mirror.z * start.z + c.offset.z};
        const Point3 image_velocity{c.mirror.x * velocity.x, c.mirror.y * velocity.y, c.mirror.z * velocity.z};
        const ImagePath image_path{&room, &c.image, &path};
        double guess = std::nan("");
        for (double t = 0.05; t < 0.95; t += 0.0123) {
            const double expected = straight_line_emission(image_start, image_velocity, listener, t, room.speed_of_sound);
            if (expected < 0.0) continue;  // still before the path starts: not the straight line
            const RetardedArrival arrival = retarded_arrival(image_path, listener, t, room.speed_of_sound, 25.03, guess);
            guess = arrival.emission_seconds;
            EXPECT_NEAR(arrival.emission_seconds, expected, 1e-12) << "order " << c.image.order << " t " << t;
            EXPECT_NEAR(arrival.distance_metres, room.speed_of_sound * (t - expected), 1e-9);
            EXPECT_LE(arrival.iterations, 6);
        }
    }
}

TEST(RetardedTime, PathsNotSlowerThanSoundAreRefusedByName) {
    const std::vector<RoomPathPoint> path{{0.0, {1, 1, 1}}, {1.0, {2, 1, 1}}, {1.001, {2.4, 1, 1}}};
    try {
        check_path_speeds(path, 343.0, "source_path");
        FAIL();
    } catch (const RunError& error) {
        EXPECT_STREQ(error.what(),
                     "Error: source_path segment 2 (from 1 s to 1.001 s) moves at 400 m/s, not below the speed of "
                     "sound 343 m/s\n");
    }
    EXPECT_DOUBLE_EQ(check_path_speeds(std::vector<RoomPathPoint>(path.begin(), path.begin() + 2), 343.0, "x"), 1.0);
    const std::vector<RoomPose> poses{{0.0, {1, 1, 1}}, {0.01, {5, 1, 1}}};
    EXPECT_THROW(check_path_speeds(poses, 343.0, "array_path"), RunError);
}

// The interpolator against sinusoids at fractional positions: the error bounds the header states.
TEST(BandLimitedInterpolator, ErrorOnSinusoidsIsTheStatedOne) {
    struct Case {
        int taps;
        double frequency;  // cycles per sample
        double bound;
    };
    // 17 taps: the kernel of the Doppler render's late part.
    const std::vector<Case> cases{{81, 0.1, 1e-5},   {81, 0.3, 1e-5},  {81, 0.4, 2e-4},   {81, 0.45, 2e-3},
                                  {161, 0.3, 1e-6},  {161, 0.45, 2e-4}, {17, 0.25, 6e-4}, {17, 0.3, 6e-4},
                                  {17, 0.35, 2e-3},  {17, 0.4, 1e-2}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> fraction(-0.5, 0.5);
    for (const Case& c : cases) {
        std::vector<double> x(2000);
        const double phase = 0.3;
        for (std::size_t n = 0; n < x.size(); ++n) x[n] = std::cos(2.0 * pi * c.frequency * n + phase);
        double worst = 0.0;
        for (int trial = 0; trial < 400; ++trial) {
            const long index = 1000;
            const double delay = 100.0 + fraction(random);
            const double value = interpolate_input(x.data(), x.size(), index, delay, c.taps);
            worst = std::max(worst, std::fabs(value - std::cos(2.0 * pi * c.frequency * (index - delay) + phase)));
        }
        EXPECT_LT(worst, c.bound) << c.taps << " taps at " << c.frequency;
    }
    // The tabulated kernel of the moving delay lines: every weight within the stated 1.6e-6.
    const InterpolatorKernel kernel = make_interpolator_kernel(81);
    const KernelTable table = make_kernel_table(kernel, 512);
    std::vector<double> exact(81), tabulated(81);
    double table_error = 0.0;
    for (int trial = 0; trial < 2000; ++trial) {
        const double delay = 50.0 + 3.0 * fraction(random);
        EXPECT_EQ(interpolator_weights(kernel, 500, delay, exact.data()), table_weights(table, 500, delay, tabulated.data()));
        for (int j = 0; j < 81; ++j) table_error = std::max(table_error, std::fabs(exact[j] - tabulated[j]));
    }
    EXPECT_LT(table_error, 1.6e-6);
    // table_dot reads the input with those weights.
    std::vector<double> input(81);
    for (double& v : input) v = fraction(random);
    for (int trial = 0; trial < 200; ++trial) {
        const double delay = 50.0 + 3.0 * fraction(random);
        table_weights(table, 500, delay, tabulated.data());
        double sum = 0.0;
        for (int j = 0; j < 81; ++j) sum += tabulated[j] * input[j];
        const TableRow row = table_row(table, delay);
        EXPECT_NEAR(table_dot(table, row.row, row.below, row.above, input.data()), sum, 1e-14);
    }
    // Outside the input it reads zeros; a whole-sample delay reads the sample.
    std::vector<double> x{1.0, 2.0, 3.0};
    EXPECT_NEAR(interpolate_input(x.data(), 3, 2, 1.0, 81), 2.0, 1e-13);
    EXPECT_EQ(interpolate_input(x.data(), 3, 500, 10.0, 81), 0.0);
}

// The responses' kernels of a run of arrivals (filled in one loop) against the exact formula
// (add_fractional_impulse): by the cubic through four table rows within 1.2e-10 of each arrival
// (1.1e-10 measured at 81 taps), and linearly between two rows (the Doppler render's late part)
// within 6.4e-6.
TEST(BandLimitedInterpolator, KernelsOfARunOfArrivalsAreTheExactKernelsWithinTheirBounds) {
    std::mt19937 random(9);
    std::uniform_real_distribution<double> place(20.0, 60.0);
    for (const int taps : {17, 81}) {
        const KernelTables tables = kernel_tables(taps);
        std::vector<double> delays(300);
        for (double& d : delays) d = place(random);
        delays[0] = 40.0;   // on a sample
        delays[1] = 40.5;   // half-way: rounds to even
        TabledKernelRun run;
        size_kernel_run(run, delays.size());
        tabled_kernel_run(delays.data(), 0, delays.size(), run);
        double cubic = 0.0, linear = 0.0;
        for (std::size_t i = 0; i < delays.size(); ++i) {
            std::vector<double> exact(120, 0.0), by_cubic(120, 0.0), by_line(120, 0.0);
            add_fractional_impulse(exact.data(), exact.size(), delays[i], 1.0, taps);
            const TabledKernel kernel = kernel_of_run(tables, run, i);
            // A run's arrival is the one tabled_kernel gives alone (the dense tail reads its row).
            const TabledKernel alone = tabled_kernel(tables, delays[i]);
            EXPECT_EQ(kernel.first, alone.first);
            EXPECT_EQ(kernel.row, alone.row);
            EXPECT_EQ(kernel.rows, alone.rows);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(kernel.share[k], alone.share[k]) << delays[i];
            add_tabled_kernel(by_cubic.data(), by_cubic.size(), kernel, taps, 1.0);
            add_linear_kernel(by_line.data(), by_line.size(), kernel, run.fraction[i], taps, 1.0);
            for (std::size_t n = 0; n < exact.size(); ++n) {
                cubic = std::max(cubic, std::fabs(by_cubic[n] - exact[n]));
                linear = std::max(linear, std::fabs(by_line[n] - exact[n]));
            }
        }
        EXPECT_LT(cubic, 1.2e-10) << taps << " taps";
        EXPECT_LT(linear, 6.4e-6) << taps << " taps";
        EXPECT_GT(linear, cubic) << taps << " taps";
    }
}

TEST(ArrayPoses, TurnAndRollTheArrayAsARigidBody) {
    const std::vector<Transducer> elements{{{1.0, 0.0, 0.0}, Pattern::cardioid, 0.0, 0.0},
                                           {{0.0, 1.0, 0.0}, Pattern::cardioid, 90.0, 0.0}};
    const RoomPose pose{0.0, {5.0, 5.0, 2.0}, 90.0, 0.0, 90.0};  // facing +y, rolled: left becomes up
    const std::vector<Transducer> placed = array_at_pose(elements, pose);
    EXPECT_NEAR(distance(placed[0].position, {5.0, 6.0, 2.0}), 0.0, 1e-12);
    EXPECT_NEAR(placed[0].azimuth_degrees, 90.0, 1e-9);
    EXPECT_NEAR(distance(placed[1].position, {5.0, 5.0, 3.0}), 0.0, 1e-12);
    EXPECT_NEAR(placed[1].elevation_degrees, 90.0, 1e-9);
    // Halfway between two poses: position and angles halfway.
    const std::vector<RoomPose> path{{0.0, {1, 1, 1}, 0.0, 0.0, 0.0}, {2.0, {3, 1, 1}, 180.0, 0.0, 0.0}};
    const RoomPose half = pose_at(path, 1.0);
    EXPECT_DOUBLE_EQ(half.position.x, 2.0);
    EXPECT_DOUBLE_EQ(half.azimuth_degrees, 90.0);
    EXPECT_DOUBLE_EQ(pose_at(path, 5.0).position.x, 3.0);
}

// ---- Measurements on the output -----------------------------------------------------------------

// Upward zero crossings, each located by bisection on the cubic through the four samples around it.
std::vector<double> upward_crossings(const std::vector<double>& y, std::size_t from, std::size_t to) {
    std::vector<double> times;
    for (std::size_t n = std::max<std::size_t>(from, 1); n + 2 < to; ++n) {
        if (!(y[n] < 0.0 && y[n + 1] >= 0.0)) continue;
        const double p0 = y[n - 1], p1 = y[n], p2 = y[n + 1], p3 = y[n + 2];
        const auto cubic = [&](double u) {  // Lagrange through u = −1, 0, 1, 2
            return -p0 * u * (u - 1) * (u - 2) / 6 + p1 * (u + 1) * (u - 1) * (u - 2) / 2 - p2 * (u + 1) * u * (u - 2) / 2 +
                   p3 * (u + 1) * u * (u - 1) / 6;
        };
        double low = 0.0, high = 1.0;
        for (int k = 0; k < 60; ++k) {
            const double mid = 0.5 * (low + high);
            (cubic(mid) < 0.0 ? low : high) = mid;
        }
        times.push_back(static_cast<double>(n) + 0.5 * (low + high));
    }
    return times;
}

TEST(DopplerRender, PassByFollowsDopplerShiftLevelAndArrivalTime) {
    const double rate = 48000.0, c = 343.0, f = 1000.0, speed = 20.0;
    const RoomModel room = anechoic({60.0, 10.0, 10.0});
    const Point3 microphone{30.0, 5.0, 5.0};
    const Point3 start{10.0, 2.0, 5.0}, velocity{speed, 0.0, 0.0};  // passes 3 m away at t = 1 s
    const std::vector<RoomPathPoint> path{{0.0, start}, {2.0, add(start, velocity, 2.0)}};
    DopplerRenderOptions options;
    options.render.sample_rate = rate;
    options.render.tail = false;
    // Longer than the farthest direct arrival (20.2 m, 59 ms): the length also bounds the delay lines.
    options.render.response.length_seconds = 0.07;
    options.early_order = 0;
    const std::size_t count = static_cast<std::size_t>(2.0 * rate);
    std::vector<double> tone(count);
    for (std::size_t n = 0; n < count; ++n) tone[n] = std::sin(2.0 * pi * f * n / rate);
    const MovingMicrophones microphones{{{microphone}}, {}};
    const RoomRender render = render_room_doppler(room, tone.data(), count, {}, path, microphones, options);
    const std::vector<double> y(render.samples.begin(), render.samples.end());

    const auto emission = [&](double t) { return straight_line_emission(start, velocity, microphone, t, c); };
    const double closest = 1.0 + 3.0 / c;  // reception time of the closest approach
    const std::vector<double> crossings = upward_crossings(y, static_cast<std::size_t>(0.2 * rate), static_cast<std::size_t>(1.9 * rate));
    int checked = 0;
    for (std::size_t k = 0; k + 1 < crossings.size(); ++k) {
        const double a = crossings[k] / rate, b = crossings[k + 1] / rate, t = 0.5 * (a + b);
        if (std::fabs(t - closest) < 0.15) continue;
        const double tau = emission(t);
        const Point3 s = add(start, velocity, tau);
        const double radial = dot(velocity, add(microphone, s, -1.0)) / distance(microphone, s);  // toward the microphone
        const double expected = f * c / (c - radial);
        ASSERT_NEAR((1.0 / (b - a)) / expected, 1.0, 1e-3) << "at " << t << " s";
        // Level: the peak of this period, against 1/(4πr) at the emission time.
        double peak = 0.0;
        for (std::size_t n = static_cast<std::size_t>(crossings[k]); n <= static_cast<std::size_t>(crossings[k + 1]); ++n)
            peak = std::max(peak, std::fabs(y[n]));
        ASSERT_NEAR(peak * 4.0 * pi * distance(microphone, s), 1.0, 0.01) << "at " << t << " s";
        ++checked;
    }
    EXPECT_GT(checked, 1300);

    // Arrival: a short Gaussian pulse emitted at τ0 peaks at τ0 + r(τ0)/c (wide enough for a
    // parabola through three samples to find its peak).
    for (double tau0 : {0.3, 0.9, 1.0, 1.4}) {
        std::vector<double> click(count, 0.0);
        for (std::size_t n = 0; n < count; ++n) click[n] = std::exp(-0.5 * std::pow((n - tau0 * rate) / 4.0, 2.0));
        const RoomRender heard = render_room_doppler(room, click.data(), count, {}, path, microphones, options);
        std::size_t top = 0;
        for (std::size_t n = 0; n < heard.length; ++n)
            if (std::fabs(heard.samples[n]) > std::fabs(heard.samples[top])) top = n;
        const double l = heard.samples[top - 1], m = heard.samples[top], r = heard.samples[top + 1];
        const double peak = static_cast<double>(top) + 0.5 * (l - r) / (l - 2.0 * m + r);
        const double arrival = tau0 + distance(add(start, velocity, tau0), microphone) / c;
        EXPECT_NEAR(peak / rate, arrival, 0.05 / rate) << "click at " << tau0 << " s";
    }
}

// The delay lines evaluate each image exactly at nodes 1 ms apart and by the cubic through four
// nodes between them (at every sample near a vertex of the path or near the microphone): a tone
// from a straight pass-by, a path that turns, and a pass 0.2 m from the microphone, against the
// closed form of the retarded time, sin(2πf·τ(t)) / (4π·c·(t − τ)), sample by sample.
TEST(DopplerRender, DelayLinesBetweenNodesFollowTheClosedFormOfThePath) {
    const double c = 343.0, f = 1000.0;
    const RoomModel room = anechoic({60.0, 10.0, 10.0});
    const Point3 microphone{30.0, 5.0, 5.0};
    struct Case {
        const char* name;
        double rate;
        Point3 start, velocity, turned;  // the velocity after t = 1 s
        double bound;                    // of the error times 4πr
    };
    const std::vector<Case> cases{
        {"pass-by at 3 m, 16 kHz", 16000.0, {10.0, 2.0, 5.0}, {20.0, 0.0, 0.0}, {20.0, 0.0, 0.0}, 2e-5},
        {"pass-by at 3 m, 48 kHz", 48000.0, {10.0, 2.0, 5.0}, {20.0, 0.0, 0.0}, {20.0, 0.0, 0.0}, 2e-5},
        {"a path that turns at 1 s", 16000.0, {10.0, 2.0, 5.0}, {20.0, 0.0, 0.0}, {10.0, 4.0, 2.0}, 2e-5},
        {"pass-by at 0.2 m", 16000.0, {10.0, 4.8, 5.0}, {20.0, 0.0, 0.0}, {20.0, 0.0, 0.0}, 2e-5},
    };
    for (const Case& k : cases) {
        const Point3 corner = add(k.start, k.velocity, 1.0);
        const std::vector<RoomPathPoint> path{{0.0, k.start}, {1.0, corner}, {2.0, add(corner, k.turned, 1.0)}};
        DopplerRenderOptions options;
        options.render.sample_rate = k.rate;
        options.render.tail = false;
        options.render.response.length_seconds = 0.07;
        options.early_order = 0;
        const std::size_t count = static_cast<std::size_t>(2.0 * k.rate);
        std::vector<double> tone(count);
        for (std::size_t n = 0; n < count; ++n) tone[n] = std::sin(2.0 * pi * f * n / k.rate);
        const RoomRender render = render_room_doppler(room, tone.data(), count, {}, path, {{{microphone}}, {}}, options);
        double worst = 0.0;
        for (std::size_t n = static_cast<std::size_t>(0.1 * k.rate); n < static_cast<std::size_t>(1.9 * k.rate); ++n) {
            const double t = static_cast<double>(n) / k.rate;
            // The second segment's root where it lies after the turn, else the first's.
            double tau = straight_line_emission(add(corner, k.turned, -1.0), k.turned, microphone, t, c);
            if (tau < 1.0) tau = straight_line_emission(k.start, k.velocity, microphone, t, c);
            const double r = c * (t - tau);
            const double expected = std::sin(2.0 * pi * f * tau) / (4.0 * pi * r);
            worst = std::max(worst, std::fabs(render.samples[n] - expected) * 4.0 * pi * r);
        }
        EXPECT_LT(worst, k.bound) << k.name;
    }
}

// The largest difference over the largest sample.
double relative_difference(const RoomRender& got, const RoomRender& expected) {
    double largest = 0.0, worst = 0.0;
    for (std::size_t k = 0; k < expected.samples.size(); ++k) {
        largest = std::max(largest, std::fabs(expected.samples[k]));
        worst = std::max(worst, std::fabs(got.samples[k] - expected.samples[k]));
    }
    return worst / largest;
}

TEST(DopplerRender, StillSceneGivesTheStillRender) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise;
    std::vector<double> dry(4000);
    for (double& x : dry) x = noise(random);
    RoomRenderOptions still;
    still.sample_rate = 16000.0;
    still.response.length_seconds = 0.3;
    DopplerRenderOptions options;
    options.render = still;
    options.early_order = 2;
    // Walls of their own absorption (alike in every band: no bank), directional source and
    // microphones, still or as an array at a still pose turned by 90° about z.
    RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.3);
    for (std::size_t wall = 0; wall < room_wall_count; ++wall) room.absorption[wall].fill(0.1 + 0.12 * wall);
    const Transducer source{{1.5, 1.2, 1.4}, Pattern::subcardioid, 30.0, 10.0};
    const std::vector<Transducer> microphones{{{4.0, 3.1, 1.6}, Pattern::cardioid, 200.0, 0.0},
                                              {{4.2, 3.0, 1.6}, Pattern::omni, 0.0, 0.0}};
    const std::vector<RoomPathPoint> path{{0.0, source.position}};
    const RoomRender expected = render_room(room, dry.data(), dry.size(), source, path, microphones, still);
    std::vector<Transducer> in_frame;
    for (const Transducer& m : microphones) {
        Transducer e = m;
        e.position = {m.position.y - 3.0, -(m.position.x - 4.0), m.position.z - 1.6};
        e.azimuth_degrees = m.azimuth_degrees - 90.0;
        in_frame.push_back(e);
    }
    const std::vector<RoomPose> pose{{0.0, {4.0, 3.0, 1.6}, 90.0, 0.0, 0.0}, {1.0, {4.0, 3.0, 1.6}, 90.0, 0.0, 0.0}};
    EXPECT_LT(relative_difference(render_room_doppler(room, dry.data(), dry.size(), source, path, {microphones, {}}, options),
                                  expected), 1e-9);
    EXPECT_LT(relative_difference(render_room_doppler(room, dry.data(), dry.size(), source, path, {in_frame, pose}, options),
                                  expected), 1e-9);
    // A length that cuts off early images (15 ms: 5.1 m, the direct sound travels 3 m) and a
    // max_order below early_order, whose length cuts off some of the first-order images' kernels.
    for (const auto& [length, max_order] : {std::pair{0.015, -1}, std::pair{0.0, 1}}) {
        RoomRenderOptions cut = still;
        cut.response.length_seconds = length;
        cut.response.max_order = max_order;
        DopplerRenderOptions cut_options = options;
        cut_options.render = cut;
        EXPECT_LT(relative_difference(render_room_doppler(room, dry.data(), dry.size(), source, path, {microphones, {}},
                                                          cut_options),
                                      render_room(room, dry.data(), dry.size(), source, path, microphones, cut)),
                  1e-9)
            << "length " << length << " s, max_order " << max_order;
    }
    // Band absorption (the bank), the source 25 m away: the response's kernel and bank of every
    // early image lie after its sample 0, so its linear-phase bank is whole there too.
    RoomModel hall = uniform_room({30.0, 8.0, 6.0}, 0.3);
    for (std::size_t band = 0; band < room_band_count; ++band) hall.absorption[5][band] = 0.1 + 0.1 * band;
    const Transducer far{{2.0, 3.0, 2.0}};
    const std::vector<Transducer> listener{{{27.0, 4.0, 2.5}}};
    still.response.length_seconds = 0.4;
    options.render = still;
    const std::vector<RoomPathPoint> far_path{{0.0, far.position}};
    EXPECT_LT(relative_difference(render_room_doppler(hall, dry.data(), dry.size(), far, far_path, {listener, {}}, options),
                                  render_room(hall, dry.data(), dry.size(), far, far_path, listener, still)),
              1e-9);
}

// Leaving the images of order ≤ k out of the responses takes exactly their render away: with the
// render of those images alone (max_order k, the same length) added back, a moving source's
// crossfading render is whole, with and without the sparse late part, for every k the Doppler
// render uses and one above every image within the length.
TEST(DopplerRender, LaterImagesAndEarlyImagesSumToTheWholeRender) {
    std::mt19937 random(5);
    std::normal_distribution<double> noise;
    std::vector<double> dry(6000);
    for (double& x : dry) x = noise(random);
    const RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.3);
    const Transducer source{{1.0, 1.2, 1.4}, Pattern::cardioid, 20.0, 0.0};
    const std::vector<Transducer> microphones{{{4.5, 3.5, 1.2}}, {{4.6, 3.4, 1.3}, Pattern::figure8, 200.0, 10.0}};
    const std::vector<RoomPathPoint> path{{0.0, {1.0, 1.2, 1.4}}, {0.375, {2.5, 1.6, 1.5}}};  // 4 m/s
    for (const double late_crossfade : {0.0, 0.1})
        for (const int k : {0, 2, 3, 10, 1000}) {
            RoomRenderOptions options;
            options.sample_rate = 16000.0;
            options.crossfade_seconds = 0.02;
            options.late_crossfade_seconds = late_crossfade;
            options.late_after_seconds = 0.01;
            options.response.length_seconds = 0.12;
            const RoomRender whole = render_room(room, dry.data(), dry.size(), source, path, microphones, options);
            RoomRender sum = render_room_later_images(room, dry.data(), dry.size(), source, path, microphones, options, k);
            RoomRenderOptions early = options;
            early.response.max_order = k;
            const RoomRender early_render = render_room(room, dry.data(), dry.size(), source, path, microphones, early);
            ASSERT_EQ(sum.samples.size(), early_render.samples.size());
            double later_energy = 0.0;
            for (std::size_t n = 0; n < sum.samples.size(); ++n) {
                later_energy += sum.samples[n] * sum.samples[n];
                sum.samples[n] += early_render.samples[n];
            }
            EXPECT_LT(relative_difference(sum, whole), 1e-9) << "k " << k << ", late crossfade " << late_crossfade;
            // The split acts: images above k exist within 0.12 s for the small k only.
            if (k <= 3) {
                EXPECT_GT(later_energy, 0.0);
            }
            if (k == 1000) {
                EXPECT_EQ(later_energy, 0.0);
            }
        }
}

// The later sound at its defaults (the late part from responses 0.1 s apart, their arrivals
// through the 17-tap kernel) against the Doppler render whose later sound takes every part at
// every 5 ms window with the responses' own kernel: on a 1 m/s walk it must change less than
// moving the whole walk by 5 mm does, as the crossfading render's late part must, and keep the
// level; the late kernel alone changes far less than the spacing.
TEST(DopplerRender, LaterSoundAtItsDefaultsStaysWithinAFewMillimetresOfMotion) {
    const RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.35);
    DopplerRenderOptions exact;
    exact.render.sample_rate = 16000.0;
    exact.render.response.length_seconds = 0.2;
    exact.render.late_crossfade_seconds = 0.0;
    exact.late_taps = 0;
    DopplerRenderOptions fast = exact;
    fast.render.late_crossfade_seconds = RoomRenderOptions{}.late_crossfade_seconds;
    fast.late_taps = DopplerRenderOptions{}.late_taps;
    DopplerRenderOptions spaced = fast;  // the spacing with the responses' kernel
    spaced.late_taps = 0;
    const std::vector<Transducer> microphones = {{{4.5, 3.5, 1.2}}, {{4.6, 3.5, 1.2}}};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> dry(8000);
    for (double& x : dry) x = noise(random);
    const auto walk = [&](double dx, const DopplerRenderOptions& options) {
        const std::vector<RoomPathPoint> path{{0.0, {1.0 + dx, 1.0, 1.5}}, {0.5, {1.5 + dx, 1.0, 1.5}}};
        return render_room_doppler(room, dry.data(), dry.size(), {}, path, {microphones, {}}, options).samples;
    };
    const auto energy = [](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0.0;
        for (std::size_t n = 0; n < a.size(); ++n) sum += (a[n] - (b.empty() ? 0.0 : b[n])) * (a[n] - (b.empty() ? 0.0 : b[n]));
        return sum;
    };
    const std::vector<double> reference = walk(0.0, exact);
    const std::vector<double> approximate = walk(0.0, fast);
    const std::vector<double> moved = walk(0.005, exact);
    ASSERT_EQ(approximate.size(), reference.size());
    const double change = energy(approximate, reference);
    EXPECT_GT(change, 0.0);
    EXPECT_LT(change, energy(moved, reference));
    EXPECT_NEAR(10.0 * std::log10(energy(approximate, {}) / energy(reference, {})), 0.0, 0.1);
    EXPECT_LT(energy(approximate, walk(0.0, spaced)), 0.1 * change);
}

// |Σ w[n] y[n] e^{−iωn}| near `around` Hz, maximised: the frequency of the strongest tone there.
double tone_frequency(const std::vector<double>& y, std::size_t from, std::size_t to, double rate, double around) {
    const auto magnitude = [&](double frequency) {
        std::complex<double> sum = 0.0;
        const double w = 2.0 * pi * frequency / rate;
        for (std::size_t n = from; n < to; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * pi * (n - from) / (to - from));
            sum += window * y[n] * std::polar(1.0, -w * static_cast<double>(n));
        }
        return std::abs(sum);
    };
    double best = around - 20.0;
    for (double frequency = around - 20.0; frequency <= around + 20.0; frequency += 0.5)
        if (magnitude(frequency) > magnitude(best)) best = frequency;
    double low = best - 0.5, high = best + 0.5;  // golden section on the peak
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int k = 0; k < 40; ++k) {
        const double a = high - g * (high - low), b = low + g * (high - low);
        (magnitude(a) > magnitude(b) ? high : low) = magnitude(a) > magnitude(b) ? b : a;
    }
    return 0.5 * (low + high);
}

TEST(DopplerRender, ReflectionOffAnApproachedWallShiftsAsItsImage) {
    // Only the wall x = 0 reflects; the source runs toward it, away from the microphone behind:
    // the direct sound recedes (f·c/(c + v)), the image approaches (f·c/(c − v)).
    const double rate = 16000.0, c = 343.0, f = 1000.0, v = 20.0;
    RoomModel room = anechoic({60.0, 10.0, 10.0});
    for (double& a : room.absorption[0]) a = 0.0;
    const std::vector<RoomPathPoint> path{{0.0, {40.0, 5.0, 5.0}}, {1.75, {5.0, 5.0, 5.0}}};
    DopplerRenderOptions options;
    options.render.sample_rate = rate;
    options.render.tail = false;
    options.render.response.length_seconds = 0.3;
    options.early_order = 1;
    const std::size_t count = static_cast<std::size_t>(1.75 * rate);
    std::vector<double> tone(count);
    for (std::size_t n = 0; n < count; ++n) tone[n] = std::sin(2.0 * pi * f * n / rate);
    const MovingMicrophones microphones{{{{50.0, 5.0, 5.0}}}, {}};
    const RoomRender render = render_room_doppler(room, tone.data(), count, {}, path, microphones, options);
    const std::vector<double> y(render.samples.begin(), render.samples.end());
    // After both have arrived (the image's first sound after 90/c) until the input ends there.
    const std::size_t from = static_cast<std::size_t>(0.35 * rate), to = static_cast<std::size_t>(1.7 * rate);
    EXPECT_NEAR(tone_frequency(y, from, to, rate, f * c / (c + v)) / (f * c / (c + v)), 1.0, 1e-4);
    EXPECT_NEAR(tone_frequency(y, from, to, rate, f * c / (c - v)) / (f * c / (c - v)), 1.0, 1e-4);
}

// The energy of y in [from, to) above `edge` Hz: y through a Blackman-windowed sinc high-pass of
// 1023 taps (stop band below about edge − 300 Hz at 48 kHz, −74 dB), squared and summed.
double energy_above(const std::vector<double>& y, std::size_t from, std::size_t to, double rate, double edge) {
    const int taps = 1023, half = taps / 2;
    std::vector<double> h(taps);
    for (int k = 0; k < taps; ++k) {
        const double u = k - half, cut = 2.0 * edge / rate;
        const double window = 0.42 - 0.5 * std::cos(2.0 * pi * k / (taps - 1)) + 0.08 * std::cos(4.0 * pi * k / (taps - 1));
        h[k] = ((k == half ? 1.0 : 0.0) - (u == 0.0 ? cut : std::sin(pi * cut * u) / (pi * u))) * window;
    }
    double energy = 0.0;
    for (std::size_t n = from; n < to; ++n) {
        double sum = 0.0;
        for (int k = 0; k < taps; ++k) {
            const long m = static_cast<long>(n) + half - k;
            if (m >= 0 && m < static_cast<long>(y.size())) sum += h[k] * y[m];
        }
        energy += sum * sum;
    }
    return energy;
}

struct ClickMeasure {
    double step_ratio = 0.0;     // largest one-sample step over the steady largest
    double worst_high_db = 0.0;  // largest |dB| of the energy above 8 kHz at a switch point against the steady level
    double high_band_db = 0.0;   // the steady energy above 8 kHz against the whole energy
    double loudest_high_db = -1e9;  // the largest energy above 8 kHz at a switch point against the whole energy
};

// A 1 kHz tone from a source moving at 0.1 m/s in a room (slowly enough that the steady field
// hardly changes, so that any step is the render's): the largest one-sample step against the
// largest of the still renders at the path's start, middle and end, and the energy above 8 kHz
// within ±5 ms of the crossfading render's window centres against its mean over the steady part.
ClickMeasure measure_clicks(RoomMotion motion) {
    const double rate = 48000.0;
    const RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.5);
    const double seconds = 0.7;
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    std::vector<double> tone(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double t = n / rate;
        tone[n] = std::min(1.0, t / 0.05) * std::sin(2.0 * pi * 1000.0 * t);
    }
    const Point3 a{1.5, 2.5, 1.5}, velocity{0.1, 0.0, 0.0};
    const Point3 microphone{4.5, 3.0, 1.5};
    DopplerRenderOptions options;
    options.render.sample_rate = rate;
    options.render.tail = false;
    options.render.response.length_seconds = 0.15;
    options.early_order = 2;
    const auto render = [&](const std::vector<RoomPathPoint>& path) {
        if (motion == RoomMotion::doppler)
            return render_room_doppler(room, tone.data(), count, {}, path, {{{microphone}}, {}}, options).samples;
        return render_room(room, tone.data(), count, {}, path, {{microphone}}, options.render).samples;
    };
    const std::vector<double> moving = render({{0.0, a}, {seconds, add(a, velocity, seconds)}});
    const auto largest_step = [](const std::vector<double>& y, std::size_t from, std::size_t to) {
        double step = 0.0;
        for (std::size_t n = from; n < to; ++n) step = std::max(step, std::fabs(y[n] - y[n - 1]));
        return step;
    };
    ClickMeasure measure;
    const std::size_t from = static_cast<std::size_t>(0.25 * rate);
    double steady_step = 0.0;
    for (double t : {0.0, 0.5 * seconds, seconds})
        steady_step = std::max(steady_step, largest_step(render({{0.0, add(a, velocity, t)}}), from, count));
    measure.step_ratio = largest_step(moving, from, count) / steady_step;
    const std::size_t half = static_cast<std::size_t>(0.005 * rate);
    // (Not up to the end: the output stops there without a tail, a step to the high-pass.)
    const std::size_t to = count - static_cast<std::size_t>(0.03 * rate);
    const double steady = energy_above(moving, from, to, rate, 8000.0) / static_cast<double>(to - from);
    for (double t = 0.3; t < 0.65; t += 0.0525) {
        const std::size_t s = static_cast<std::size_t>(std::round(t / 0.005) * 0.005 * rate);
        const double here = energy_above(moving, s - half, s + half, rate, 8000.0) / static_cast<double>(2 * half);
        measure.worst_high_db = std::max(measure.worst_high_db, std::fabs(10.0 * std::log10(here / steady)));
        measure.loudest_high_db = std::max(measure.loudest_high_db, 10.0 * std::log10(here / steady) + 0.0);
    }
    double total = 0.0;
    for (std::size_t n = from; n < to; ++n) total += moving[n] * moving[n];
    measure.high_band_db = 10.0 * std::log10(steady * static_cast<double>(to - from) / total);
    measure.loudest_high_db += measure.high_band_db;
    return measure;
}

TEST(DopplerRender, NoClicksOnASteadyToneBesideTheCrossfadingRender) {
    const ClickMeasure doppler = measure_clicks(RoomMotion::doppler);
    const ClickMeasure crossfade = measure_clicks(RoomMotion::crossfade);
    RecordProperty("doppler_step_ratio", std::to_string(doppler.step_ratio));
    RecordProperty("doppler_high_band_db", std::to_string(doppler.worst_high_db));
    RecordProperty("crossfade_step_ratio", std::to_string(crossfade.step_ratio));
    RecordProperty("crossfade_high_band_db", std::to_string(crossfade.worst_high_db));
    std::printf("step ratio: doppler %.4f, crossfade %.4f; energy above 8 kHz at switch points: doppler %.3f dB, "
                "crossfade %.3f dB, of steady levels %.1f dB and %.1f dB of the whole; loudest %.1f dB and %.1f dB\n",
                doppler.step_ratio, crossfade.step_ratio, doppler.worst_high_db, crossfade.worst_high_db,
                doppler.high_band_db, crossfade.high_band_db, doppler.loudest_high_db, crossfade.loudest_high_db);
    // A pure tone has next to nothing above 8 kHz: its steady level there is the measuring
    // filter's floor (about −145 dB of the whole), which wobbles by a few dB with the tone's
    // level, so "within 1 dB of it" is below what can be measured. A click would stand far above
    // that floor (a step of 1e-4 of the tone: about −80 dB): the switch points stay below −120 dB.
    EXPECT_LT(doppler.step_ratio, 1.1);
    EXPECT_LT(crossfade.step_ratio, 2.0);
    EXPECT_LT(doppler.loudest_high_db, -120.0);
    EXPECT_LT(crossfade.loudest_high_db, -120.0);
}

TEST(DopplerRender, RefusesWhatItCannotRender) {
    const RoomModel room = uniform_room({6.0, 5.0, 3.0}, 0.3);
    std::vector<double> dry(100, 0.1);
    DopplerRenderOptions options;
    options.render.response.length_seconds = 0.05;
    const MovingMicrophones microphones{{{{3.0, 2.0, 1.5}}}, {}};
    struct Case {
        std::vector<RoomPathPoint> path;
        MovingMicrophones microphones;
        int early_order;
        const char* line;
    };
    const std::vector<Case> cases{
        {{{0.0, {1, 1, 1}}, {0.01, {5, 1, 1}}}, microphones, 3,
         "Error: source_path segment 1 (from 0 s to 0.01 s) moves at 400 m/s, not below the speed of sound 343 m/s\n"},
        {{{0.0, {1, 1, 1}}}, microphones, 11, "Error: early_order is 11, not 0 to 10\n"},
        {{{0.0, {1, 1, 1}}}, {{{{0.0, 0.0, 0.0}}}, {{0.0, {1, 1, 1}}, {1.0, {5.9, 1, 1}}, {2.0, {7.0, 1, 1}}}}, 3,
         "Error: microphones[0] position (7, 1, 1) is outside the room (6, 5, 3) at 2 s of the array path\n"},
        {{{0.0, {1, 1, 1}}}, {{{{0.0, 0.0, 0.0}}}, {{0.0, {1, 1, 1}}, {0.0, {2, 1, 1}}}}, 3,
         "Error: array_path[1] time 0 s does not come after the previous one (0 s)\n"},
    };
    for (const Case& c : cases) {
        options.early_order = c.early_order;
        try {
            render_room_doppler(room, dry.data(), dry.size(), {}, c.path, c.microphones, options);
            ADD_FAILURE() << c.line;
        } catch (const RunError& error) {
            EXPECT_STREQ(error.what(), c.line);
        }
    }
    EXPECT_EQ(room_motion_named("doppler"), RoomMotion::doppler);
    EXPECT_THROW(room_motion_named("warp"), RunError);
}

}  // namespace
}  // namespace tavrenox

namespace tavrenox {
namespace {

const char* array_scene = R"(
[room]
size = [6.0, 5.0, 3.0]
absorption = 0.3

[[microphones]]
position = [0.0, 0.1, 0.0]
pattern = "cardioid"

[[microphones]]
position = [0.0, -0.1, 0.0]

[source]
position = [1.0, 1.0, 1.5]

[array]
path = [[0.0, 3.0, 2.5, 1.5, 0.0, 0.0, 0.0], [2.0, 4.0, 2.5, 1.5, 90.0, 0.0, 0.0]]

[render]
length = 0.2
early_order = 2
)";

TEST(DopplerScene, ArrayPathMotionAndEarlyOrderReadAndWriteBack) {
    const RoomScene scene = parse_room_scene(array_scene);
    EXPECT_EQ(scene.motion, RoomMotion::doppler);  // the default
    EXPECT_EQ(scene.early_order, 2);
    ASSERT_EQ(scene.array_path.size(), 2u);
    EXPECT_EQ(scene.array_path[1].azimuth_degrees, 90.0);
    EXPECT_EQ(scene.microphones[0].position.y, 0.1);  // in the array's frame
    const RoomScene again = parse_room_scene(room_scene_to_text(scene));
    EXPECT_EQ(room_scene_to_text(again), room_scene_to_text(scene));
    ASSERT_EQ(again.array_path.size(), 2u);
    EXPECT_EQ(again.array_path[1].position.x, 4.0);

    const std::string text = array_scene;
    const auto refusal = [](const std::string& scene_text) {
        try {
            parse_room_scene(scene_text);
        } catch (const RunError& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    const auto replaced = [&](const std::string& old, const std::string& now) {
        std::string changed = text;
        changed.replace(changed.find(old), old.size(), now);
        return changed;
    };
    struct Case {
        std::string scene;
        const char* line;
    };
    const std::vector<Case> cases{
        {replaced("early_order = 2", "early_order = 11"), "Error: render.early_order = 11 is not 0 to 10\n"},
        {replaced("early_order = 2", "early_order = 2\nmotion = \"crossfade\""),
         "Error: render.motion = \"crossfade\" cannot move the microphones of [array]: give motion = \"doppler\"\n"},
        {replaced("[2.0, 4.0, 2.5, 1.5, 90.0", "[2.0, 5.95, 2.5, 1.5, 90.0"),
         "Error: microphones[1].position = [0.0, -0.1, 0.0] is at [6.05, 2.5, 1.5] at array.path[1], outside the room "
         "[6.0, 5.0, 3.0]\n"},
        {replaced("[2.0, 4.0", "[0.0, 4.0"), "Error: array.path[1][0] = 0.0 is not after the time before it, 0.0\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.scene), c.line);
    EXPECT_NE(refusal(replaced(", 0.0, 0.0, 0.0]", ", 0.0, 0.0]")).find("array.path[0]"), std::string::npos);
}

}  // namespace
}  // namespace tavrenox
