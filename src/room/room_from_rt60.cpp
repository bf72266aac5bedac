// A room designed for a reverberation time: Sabine's or Eyring's formula inverted for one α on
// every wall, or α searched so that the model's own response has that T20 (the formulas do not
// describe an image-source response in a shoebox, whose decay is slower).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "room/response_engine.hpp"
#include "room/room_messages.hpp"
#include "machine/worker_pool.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// 24 ln(10) V / (c T) − 4 m V: the absorption area the time needs from the walls.
double wall_area_needed(const RoomModel& room, double rt60, std::size_t band) {
    const double volume = room.size.x * room.size.y * room.size.z;
    double needed = 24.0 * std::numbers::ln10 * volume / (room.speed_of_sound * rt60);
    if (room.air_absorption)
        needed -= 4.0 * air_attenuation_db_per_metre(room_band_centres_hz[band], room.temperature_celsius, room.humidity_percent) *
                  std::numbers::ln10 / 10.0 * volume;
    return needed;
}

double surface_of(const Point3& size) { return 2.0 * (size.x * size.y + size.x * size.z + size.y * size.z); }

[[noreturn]] void refuse(const Point3& size, double rt60, const char* method, const char* why) {
    throw RunError{"Error: rt60 " + message_number(rt60) + " s is impossible by " + method + " for the room " +
                   message_point(size) + ": " + why + "\n"};
}

// Source–microphone pairs drawn once, with a fixed seed, in the inner 80 % of the room and 1 m
// or more apart (fewer when the room is too small for that): the T20 of a pair varies by about 1 %
// over such positions, while pairs placed symmetrically about the centre can decay a few per cent
// faster, so the mean over typical pairs is matched. The generator's raw output is mapped by hand:
// std::uniform_real_distribution differs between standard libraries.
std::vector<std::pair<Point3, Point3>> typical_pairs(const Point3& size) {
    std::mt19937 random(9613);
    const auto uniform = [&](double side) {
        const double unit = static_cast<double>(random()) / 4294967296.0;
        return side * (0.1 + 0.8 * unit);
    };
    std::vector<std::pair<Point3, Point3>> pairs;
    for (int attempt = 0; attempt < 1000 && pairs.size() < 3; ++attempt) {
        const Point3 s{uniform(size.x), uniform(size.y), uniform(size.z)};
        const Point3 m{uniform(size.x), uniform(size.y), uniform(size.z)};
        const double d = std::sqrt((s.x - m.x) * (s.x - m.x) + (s.y - m.y) * (s.y - m.y) + (s.z - m.z) * (s.z - m.z));
        if (d >= 1.0 || attempt >= 900) pairs.push_back({s, m});
    }
    return pairs;
}

// The T20 the model gives with α everywhere: the mean over the typical pairs, at 16000 samples per
// second, from responses as long as the time asked (the fit changes by 0.1 % beyond that).
double simulated_t20(RoomModel room, double alpha, double rt60_guess) {
    for (BandValues& wall : room.absorption) wall.fill(alpha);
    const Point3 s = room.size;
    const std::vector<std::pair<Point3, Point3>> pairs = typical_pairs(s);
    RoomResponseOptions options;
    options.sample_rate = 16000.0;
    options.fractional_taps = 41;
    const double diagonal = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
    options.length_seconds = rt60_guess + diagonal / room.speed_of_sound;
    std::vector<Transducer> sources, microphones;
    for (const auto& pair : pairs) {
        sources.push_back({pair.first});
        microphones.push_back({pair.second});
    }
    const unsigned workers = worker_count_for(static_cast<unsigned>(pairs.size()));
    ResponseEngine engine = prepare_response_engine(room, sources, microphones, options, workers);
    std::vector<std::vector<double>> responses(pairs.size(), std::vector<double>(engine.length));
    std::vector<std::vector<double>> scratch(workers);
    run_on_workers(workers, pairs.size(), [&](std::size_t worker, std::size_t p) {
        pair_response(engine, sources[p], microphones[p], responses[p].data(), scratch[worker], static_cast<unsigned>(worker));
    });
    double sum = 0.0;
    for (const std::vector<double>& h : responses) {
        try {
            sum += decay_time(h.data(), h.size(), options.sample_rate, 20.0);
        } catch (const RunError&) {
            return std::numeric_limits<double>::infinity();  // no −25 dB within the length: far too long
        }
    }
    return sum / static_cast<double>(pairs.size());
}

}  // namespace

Rt60Method rt60_method_named(const std::string& name) {
    if (name == "sabine") return Rt60Method::sabine;
    if (name == "eyring") return Rt60Method::eyring;
    if (name == "simulated") return Rt60Method::simulated;
    throw RunError{"Error: unknown rt60 method " + name + ", not one of sabine, eyring, simulated\n"};
}

RoomModel room_from_rt60(const Point3& size, double rt60_seconds, Rt60Method method, const RoomModel& air) {
    RoomModel room = air;
    room.size = size;
    for (BandValues& wall : room.absorption) wall.fill(0.5);
    check_room(room);
    if (!(std::isfinite(rt60_seconds) && rt60_seconds > 0.0))
        throw RunError{"Error: rt60 is " + message_number(rt60_seconds) + " s, not a positive finite time\n"};
    const double surface = surface_of(size);
    if (method != Rt60Method::simulated) {
        // One α for every band: the band whose air absorbs most decides (with air off all agree).
        for (std::size_t band = 0; band < room_band_count; ++band) {
            const double needed = wall_area_needed(room, rt60_seconds, band);
            if (needed <= 0.0) refuse(size, rt60_seconds, method == Rt60Method::sabine ? "Sabine" : "Eyring", "the air alone decays faster");
            const double alpha = method == Rt60Method::sabine ? needed / surface : -std::expm1(-needed / surface);
            if (alpha > 1.0) refuse(size, rt60_seconds, "Sabine", "it needs an absorption above 1");
            for (BandValues& wall : room.absorption) wall[band] = alpha;
        }
        if (!room.air_absorption)
            for (BandValues& wall : room.absorption) wall.fill(wall[0]);
        check_room(room);
        return room;
    }
    // Simulated: T20 falls as α grows; search log α by bisection with a secant step, starting from
    // Eyring's α for a time 1.6 times shorter (about how much slower the model decays).
    const double start_needed = wall_area_needed(room, rt60_seconds / 1.6, 0);
    double alpha = std::clamp(start_needed > 0.0 ? -std::expm1(-start_needed / surface) : 0.01, 1e-4, 0.99);
    double low = 1e-4, high = 0.999;  // α bracket
    double t_low = 0.0, t_high = 0.0;
    bool have_low = false, have_high = false;
    for (int step = 0; step < 40; ++step) {
        const double t20 = simulated_t20(room, alpha, std::max(rt60_seconds, 0.05));
        const double error = std::log(t20 / rt60_seconds);
        if (std::fabs(error) < 0.005) {
            for (BandValues& wall : room.absorption) wall.fill(alpha);
            return room;
        }
        if (error > 0.0) {  // too long: more absorption
            low = alpha;
            t_low = error;
            have_low = true;
        } else {
            high = alpha;
            t_high = error;
            have_high = true;
        }
        if (have_low && have_high && !std::isfinite(t_low)) {
            alpha = std::sqrt(low * high);
        } else if (have_low && have_high) {
            // Secant in log α between the bracket ends, kept inside it.
            const double a = std::log(low), b = std::log(high);
            double next = a + (b - a) * t_low / (t_low - t_high);
            const double margin = 0.05 * (b - a);
            next = std::clamp(next, a + margin, b - margin);
            alpha = std::exp(next);
        } else if (have_low) {
            if (low >= 0.999) refuse(size, rt60_seconds, "simulation", "even an absorption of 0.999 decays more slowly");
            alpha = std::min(0.999, 1.0 - (1.0 - alpha) * 0.5 > alpha * 2.0 ? alpha * 2.0 : 1.0 - (1.0 - alpha) * 0.5);
        } else {
            if (high <= 1e-4) refuse(size, rt60_seconds, "simulation", "even an absorption of 0.0001 decays faster");
            alpha = std::max(1e-4, alpha / 2.0);
        }
    }
    for (BandValues& wall : room.absorption) wall.fill(alpha);
    return room;
}

}  // namespace tavrenox
