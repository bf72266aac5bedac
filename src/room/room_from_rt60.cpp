// A room designed for a reverberation time: Sabine's or Eyring's formula inverted for one α on
// every wall, or α searched so that the model's own response has that T20 (the formulas do not
// describe an image-source response in a shoebox, whose decay is slower).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "room/response_engine.hpp"
#include "room/room_messages.hpp"
#include "machine/memory_headroom.hpp"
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
std::vector<std::pair<Transducer, Transducer>> typical_pairs(const Point3& size) {
    std::mt19937 random(9613);
    const auto uniform = [&](double side) {
        const double unit = static_cast<double>(random()) / 4294967296.0;
        return side * (0.1 + 0.8 * unit);
    };
    std::vector<std::pair<Transducer, Transducer>> pairs;
    for (int attempt = 0; attempt < 1000 && pairs.size() < 3; ++attempt) {
        const Point3 s{uniform(size.x), uniform(size.y), uniform(size.z)};
        const Point3 m{uniform(size.x), uniform(size.y), uniform(size.z)};
        const double d = std::sqrt((s.x - m.x) * (s.x - m.x) + (s.y - m.y) * (s.y - m.y) + (s.z - m.z) * (s.z - m.z));
        if (d >= 1.0 || attempt >= 900) pairs.push_back({Transducer{s}, Transducer{m}});
    }
    return pairs;
}

// The trial responses of the search: at 16000 samples per second with a 41-tap kernel, as long
// as the time asked (at least 0.05 s) plus the travel over the room's diagonal (the fit changes
// by 0.1 % beyond that).
constexpr double trial_rate = 16000.0;
constexpr int trial_taps = 41;
constexpr double shortest_trial_time = 0.05;

// What one trial may cost, whatever the time asked: the images a response sums (each band buffer
// counted, so 2·10⁷ is about two seconds of one core), the samples it holds (2²¹, 131 s) and the
// trials the search may run (it needs 3 to 6 where the decay is one slope).
constexpr double most_trial_images = 2e7;
constexpr double most_trial_samples = 2097152.0;
constexpr int most_trials = 32;

double diagonal_of(const Point3& s) { return std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z); }

double trial_seconds(const RoomModel& room, double rt60) {
    return std::max(rt60, shortest_trial_time) + diagonal_of(room.size) / room.speed_of_sound;
}

// The farthest image a trial response of `seconds` reaches, and how many images lie within it (one
// per room volume of the sphere), as the responses count them.
double trial_reach(const RoomModel& room, double seconds) {
    const double samples = std::round(seconds * trial_rate);
    return (samples - 1.0 + (trial_taps - 1) / 2 + 1) / trial_rate * room.speed_of_sound;
}
double trial_images(const RoomModel& room, double seconds) {
    const double volume = room.size.x * room.size.y * room.size.z;
    return 4.0 / 3.0 * std::numbers::pi * std::pow(trial_reach(room, seconds), 3.0) / volume;
}

// Band buffers a trial response fills: one, or every kept band where the air absorbs.
std::size_t trial_buffers(const RoomModel& room) { return room.air_absorption ? room_bands_kept(trial_rate) : 1; }

[[noreturn]] void refuse_simulation(const Point3& size, double rt60, const std::string& why) {
    throw RunError{"Error: rt60 " + message_number(rt60) + " s cannot be designed by simulation for the room " +
                   message_point(size) + ": " + why + "; use \"eyring\" or \"sabine\" instead\n"};
}

// Refuses, before any trial, a design whose trials would need more work or memory than the
// search may take.
void check_trial_cost(const RoomModel& room, double rt60, std::size_t pairs) {
    const Point3& size = room.size;
    const double seconds = trial_seconds(room, rt60);
    const double samples = std::round(seconds * trial_rate);
    if (!(samples <= most_trial_samples))
        refuse_simulation(size, rt60, "its trial responses would be " + message_number(seconds) +
                                          " s long (the time and the travel over the room's diagonal), more than " +
                                          message_number(most_trial_samples / trial_rate) + " s");
    const double buffers = static_cast<double>(trial_buffers(room));
    const double most_images = most_trial_images / buffers;
    const std::string air = buffers > 1.0 ? " with air absorption (a buffer per band)" : "";
    const double shortest = trial_images(room, trial_seconds(room, shortest_trial_time));
    if (!(shortest <= most_images))
        refuse_simulation(size, rt60, "the room is so small that even its shortest trial responses (" +
                                          message_number(shortest_trial_time) + " s and the travel over its diagonal) sum about " +
                                          message_number(shortest) + " images each, more than " + message_number(most_images) + air);
    const double images = trial_images(room, seconds);
    if (!(images <= most_images)) {
        // The longest time whose trials stay within the limit.
        const double volume = size.x * size.y * size.z;
        const double reach = std::cbrt(3.0 * most_images * volume / (4.0 * std::numbers::pi));
        const double longest = reach / room.speed_of_sound - diagonal_of(size) / room.speed_of_sound - (trial_taps + 1) / 2 / trial_rate;
        refuse_simulation(size, rt60, "its trial responses would sum about " + message_number(images) + " images each, more than " +
                                          message_number(most_images) + air + " (up to " + message_number(longest) +
                                          " s can be simulated in this room)");
    }
    // The responses, each worker's work space and stack, and the decay curve of one response.
    const std::size_t length = static_cast<std::size_t>(samples);
    const std::size_t filter = room.air_absorption ? band_filter_bank(trial_rate).length : 0;
    const double per_worker = static_cast<double>(response_work_bytes(length, trial_buffers(room), filter)) +
                              static_cast<double>(thread_stack_bytes());
    const double bytes = static_cast<double>(pairs + 1) * static_cast<double>(length) * sizeof(double) + per_worker;
    const MemoryHeadroom headroom = memory_headroom();
    const double left = std::min(static_cast<double>(headroom.resident), static_cast<double>(headroom.address_space));
    if (1.1 * bytes > left)
        throw RunError{"Error: Unable to allocate memory: designing rt60 " + message_number(rt60) +
                       " s by simulation for the room " + message_point(size) + " needs " +
                       message_number(std::ceil(bytes / 1048576.0)) + " MiB, " + message_number(std::floor(left / 1048576.0)) +
                       " MiB are left; use \"eyring\" or \"sabine\" instead\n"};
}

// Workers for the trials: one per pair, as many as the memory left holds.
unsigned trial_workers(const RoomModel& room, double rt60, std::size_t pairs) {
    const std::size_t length = static_cast<std::size_t>(std::round(trial_seconds(room, rt60) * trial_rate));
    const std::size_t filter = room.air_absorption ? band_filter_bank(trial_rate).length : 0;
    const double per_worker = static_cast<double>(response_work_bytes(length, trial_buffers(room), filter)) +
                              static_cast<double>(thread_stack_bytes());
    const double shared = static_cast<double>(pairs + 1) * static_cast<double>(length) * sizeof(double);
    const MemoryHeadroom headroom = memory_headroom();
    const double left = std::min(static_cast<double>(headroom.resident), static_cast<double>(headroom.address_space));
    unsigned workers = worker_count_for(static_cast<unsigned>(pairs));
    while (workers > 1 && 1.1 * (shared + workers * per_worker) > left) --workers;
    return workers;
}

// Every source with every microphone, after the positions are checked against the room.
std::vector<std::pair<Transducer, Transducer>> pairs_at(const RoomModel& room, const Rt60DesignPositions& at) {
    if (at.sources.empty()) throw RunError{"Error: the design positions give no source\n"};
    if (at.microphones.empty()) throw RunError{"Error: the design positions give no microphone\n"};
    check_transducers(room, at.sources, "design sources");
    check_transducers(room, at.microphones, "design microphones");
    std::vector<std::pair<Transducer, Transducer>> pairs;
    for (std::size_t s = 0; s < at.sources.size(); ++s)
        for (std::size_t m = 0; m < at.microphones.size(); ++m) {
            const Point3& a = at.sources[s].position;
            const Point3& b = at.microphones[m].position;
            if (a.x == b.x && a.y == b.y && a.z == b.z)
                throw RunError{"Error: design sources[" + std::to_string(s) + "] is on design microphones[" +
                               std::to_string(m) + "] at " + message_point(a) + "\n"};
            pairs.push_back({at.sources[s], at.microphones[m]});
        }
    return pairs;
}

// The T20 the model gives with α everywhere: the mean over the pairs, and the least and
// greatest of them (all infinite when a response does not reach −25 dB: far too long).
struct TrialDecay {
    double mean = 0.0;
    double lowest = 0.0;
    double highest = 0.0;
};

TrialDecay simulated_t20(RoomModel room, double alpha, double rt60, unsigned workers,
                         const std::vector<std::pair<Transducer, Transducer>>& pairs) {
    for (BandValues& wall : room.absorption) wall.fill(alpha);
    RoomResponseOptions options;
    options.sample_rate = trial_rate;
    options.fractional_taps = trial_taps;
    options.length_seconds = trial_seconds(room, rt60);
    std::vector<Transducer> sources, microphones;
    for (const auto& pair : pairs) {
        sources.push_back(pair.first);
        microphones.push_back(pair.second);
    }
    ResponseEngine engine = prepare_response_engine(room, sources, microphones, options, workers);
    std::vector<std::vector<double>> responses(pairs.size(), std::vector<double>(engine.length));
    std::vector<std::vector<double>> scratch(workers);
    run_on_workers(workers, pairs.size(), [&](std::size_t worker, std::size_t p) {
        pair_response(engine, sources[p], microphones[p], responses[p].data(), scratch[worker], static_cast<unsigned>(worker));
    });
    constexpr double infinite = std::numeric_limits<double>::infinity();
    TrialDecay decay{0.0, infinite, 0.0};
    for (const std::vector<double>& h : responses) {
        double t20 = infinite;
        try {
            t20 = decay_time(h.data(), h.size(), options.sample_rate, 20.0);
        } catch (const RunError&) {
            return {infinite, infinite, infinite};
        }
        decay.mean += t20 / static_cast<double>(pairs.size());
        decay.lowest = std::min(decay.lowest, t20);
        decay.highest = std::max(decay.highest, t20);
    }
    return decay;
}

// The search runs on A = −ln(1 − α), the walls' absorption in Eyring's formula, where the time
// falls about as 1/A.
double alpha_of_area(double log_area) { return -std::expm1(-std::exp(log_area)); }
double log_area_of(double alpha) { return std::log(-std::log1p(-alpha)); }

}  // namespace

Rt60Method rt60_method_named(const std::string& name) {
    if (name == "sabine") return Rt60Method::sabine;
    if (name == "eyring") return Rt60Method::eyring;
    if (name == "simulated") return Rt60Method::simulated;
    throw RunError{"Error: unknown rt60 method " + name + ", not one of sabine, eyring, simulated\n"};
}

namespace {

RoomModel designed_room(const Point3& size, double rt60_seconds, Rt60Method method, const RoomModel& air,
                        const Rt60DesignPositions* at) {
    RoomModel room = air;
    room.size = size;
    for (BandValues& wall : room.absorption) wall.fill(0.5);
    check_room(room);
    if (!(std::isfinite(rt60_seconds) && rt60_seconds > 0.0))
        throw RunError{"Error: rt60 is " + message_number(rt60_seconds) + " s, not a positive finite time\n"};
    if (at && method != Rt60Method::simulated)
        throw RunError{"Error: design positions are used only by the \"simulated\" rt60 method\n"};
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
    // Simulated: the T20 falls as α grows. A Newton step on log A (slope −1) until the time asked
    // is bracketed, then regula falsi kept inside the bracket, with a bisection wherever the
    // bracket has not halved in two steps; at most most_trials trials, each of a bounded cost.
    const std::vector<std::pair<Transducer, Transducer>> pairs = at ? pairs_at(room, *at) : typical_pairs(size);
    check_trial_cost(room, rt60_seconds, pairs.size());
    const unsigned workers = trial_workers(room, rt60_seconds, pairs.size());
    const double least = log_area_of(1e-4), most = log_area_of(0.999);
    const double start_needed = wall_area_needed(room, rt60_seconds / 1.6, 0);
    const double start_alpha = std::clamp(start_needed > 0.0 ? -std::expm1(-start_needed / surface) : 0.01, 1e-4, 0.999);
    struct Tried {
        double x;  // log A
        double t20;
    };
    std::vector<Tried> tried;
    double x = log_area_of(start_alpha);
    double low = least, high = most, error_low = 0.0, error_high = 0.0;  // T20 too long at low, too short at high
    bool have_low = false, have_high = false;
    std::vector<double> widths;  // the bracket's width after each bracketed step
    for (int trial = 0; trial < most_trials; ++trial) {
        const double alpha = alpha_of_area(x);
        const TrialDecay decay = simulated_t20(room, alpha, rt60_seconds, workers, pairs);
        const double error = std::log(decay.mean / rt60_seconds);
        // Where more absorption does not shorten the decay, the walls do not set it (a room far
        // longer than wide, or so large that a few reflections make the response).
        for (const Tried& before : tried) {
            if (std::fabs(x - before.x) < std::log(1.1) || !std::isfinite(decay.mean) || !std::isfinite(before.t20)) continue;
            const bool rises = x > before.x ? decay.mean >= before.t20 : decay.mean <= before.t20;
            if (rises) {
                const bool later = x > before.x;
                refuse_simulation(size, rt60_seconds,
                                  "its T20 does not fall as the walls absorb more (" +
                                      message_number(later ? before.t20 : decay.mean) + " s at absorption " +
                                      message_number(alpha_of_area(later ? before.x : x)) + ", " +
                                      message_number(later ? decay.mean : before.t20) + " s at " +
                                      message_number(alpha_of_area(later ? x : before.x)) +
                                      "): its decay is not set by the walls");
            }
        }
        tried.push_back({x, decay.mean});
        if (std::fabs(error) < 0.005) {
            // The design holds for every pair only where the pairs agree.
            if (decay.highest - decay.lowest > 0.1 * decay.mean)
                refuse_simulation(size, rt60_seconds,
                                  "at the absorption that gives it (" + message_number(alpha) + ") the T20 varies from " +
                                      message_number(decay.lowest) + " s to " + message_number(decay.highest) +
                                      " s over the room: a few reflections make its decay");
            for (BandValues& wall : room.absorption) wall.fill(alpha);
            return room;
        }
        if (error > 0.0) {
            low = x;
            error_low = error;
            have_low = true;
        } else {
            high = x;
            error_high = error;
            have_high = true;
        }
        if (!have_high) {
            if (x >= most) refuse(size, rt60_seconds, "simulation", "even an absorption of 0.999 decays more slowly");
            x = std::min(most, x + (std::isfinite(error) ? std::min(error, std::log(8.0)) : std::log(8.0)));
        } else if (!have_low) {
            if (x <= least) refuse(size, rt60_seconds, "simulation", "even an absorption of 0.0001 decays faster");
            x = std::max(least, x + std::max(error, -std::log(8.0)));
        } else {
            const double width = high - low;
            if (width < 1e-3)
                refuse_simulation(size, rt60_seconds,
                                  "its T20 jumps from " + message_number(rt60_seconds * std::exp(error_low)) +
                                      " s to " + message_number(rt60_seconds * std::exp(error_high)) + " s at absorption " +
                                      message_number(alpha_of_area(low)) + ": a few reflections make its decay");
            widths.push_back(width);
            const bool slow = widths.size() >= 3 && width > 0.5 * widths[widths.size() - 3];
            if (slow || !std::isfinite(error_low)) {
                x = 0.5 * (low + high);
            } else {
                const double margin = 0.05 * width;
                x = std::clamp(low + width * error_low / (error_low - error_high), low + margin, high - margin);
            }
        }
    }
    refuse_simulation(size, rt60_seconds,
                      "its T20 does not settle within 0.5 % of it in " + std::to_string(most_trials) + " trials");
}

}  // namespace

RoomModel room_from_rt60(const Point3& size, double rt60_seconds, Rt60Method method, const RoomModel& air) {
    return designed_room(size, rt60_seconds, method, air, nullptr);
}

RoomModel room_from_rt60(const Point3& size, double rt60_seconds, Rt60Method method, const RoomModel& air,
                         const Rt60DesignPositions& at) {
    return designed_room(size, rt60_seconds, method, air, &at);
}

}  // namespace tavrenox
