// The retarded time of an image of a moving source, the speed check that makes it unique, and the
// poses of a rigid microphone array along its path.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "room/room_messages.hpp"
#include "tavrenox/room_motion.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

Point3 minus(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double norm(const Point3& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Point3 add(const Point3& a, const Point3& b, double f) { return {a.x + f * b.x, a.y + f * b.y, a.z + f * b.z}; }

// The source's position and velocity at `time`: straight lines between points, still outside.
void source_state(const std::vector<RoomPathPoint>& path, double time, Point3& position, Point3& velocity) {
    velocity = {};
    if (path.size() == 1 || time <= path.front().time_seconds) {
        position = path.front().position;
        return;
    }
    if (time >= path.back().time_seconds) {
        position = path.back().position;
        return;
    }
    const auto after = std::upper_bound(path.begin(), path.end(), time,
                                        [](double t, const RoomPathPoint& point) { return t < point.time_seconds; });
    const RoomPathPoint& b = *after;
    const RoomPathPoint& a = *(after - 1);
    const double span = b.time_seconds - a.time_seconds;
    const double f = (time - a.time_seconds) / span;
    position = {a.position.x + f * (b.position.x - a.position.x), a.position.y + f * (b.position.y - a.position.y),
                a.position.z + f * (b.position.z - a.position.z)};
    velocity = {(b.position.x - a.position.x) / span, (b.position.y - a.position.y) / span,
                (b.position.z - a.position.z) / span};
}

std::string speed_refusal(const char* name, std::size_t segment, double from, double to, double speed, double c) {
    return std::string("Error: ") + name + " segment " + std::to_string(segment) + " (from " + message_number(from) +
           " s to " + message_number(to) + " s) moves at " + message_number(speed) +
           " m/s, not below the speed of sound " + message_number(c) + " m/s\n";
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

}  // namespace

RoomPose pose_at(const std::vector<RoomPose>& path, double time) {
    if (path.size() == 1 || time <= path.front().time_seconds) return path.front();
    if (time >= path.back().time_seconds) return path.back();
    const auto after = std::upper_bound(path.begin(), path.end(), time,
                                        [](double t, const RoomPose& pose) { return t < pose.time_seconds; });
    const RoomPose& b = *after;
    const RoomPose& a = *(after - 1);
    const double f = (time - a.time_seconds) / (b.time_seconds - a.time_seconds);
    const auto mix = [f](double u, double v) { return u + f * (v - u); };
    return {time,
            {mix(a.position.x, b.position.x), mix(a.position.y, b.position.y), mix(a.position.z, b.position.z)},
            mix(a.azimuth_degrees, b.azimuth_degrees),
            mix(a.elevation_degrees, b.elevation_degrees),
            mix(a.roll_degrees, b.roll_degrees)};
}

std::vector<Transducer> array_at_pose(const std::vector<Transducer>& elements, const RoomPose& pose) {
    // The frame's axes in the room: forward along (azimuth, elevation); left and up turned by roll
    // about forward. At roll 0, left is horizontal (azimuth + 90°) and up completes the frame.
    const double az = radians(pose.azimuth_degrees), el = radians(pose.elevation_degrees), roll = radians(pose.roll_degrees);
    const Point3 forward{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
    const Point3 level_left{-std::sin(az), std::cos(az), 0.0};
    const Point3 level_up{-std::sin(el) * std::cos(az), -std::sin(el) * std::sin(az), std::cos(el)};
    const double cr = std::cos(roll), sr = std::sin(roll);
    const Point3 left{cr * level_left.x + sr * level_up.x, cr * level_left.y + sr * level_up.y, cr * level_left.z + sr * level_up.z};
    const Point3 up{cr * level_up.x - sr * level_left.x, cr * level_up.y - sr * level_left.y, cr * level_up.z - sr * level_left.z};
    const auto turn = [&](const Point3& p) {
        return Point3{p.x * forward.x + p.y * left.x + p.z * up.x, p.x * forward.y + p.y * left.y + p.z * up.y,
                      p.x * forward.z + p.y * left.z + p.z * up.z};
    };
    std::vector<Transducer> placed;
    placed.reserve(elements.size());
    for (const Transducer& element : elements) {
        Transducer at = element;
        const Point3 offset = turn(element.position);
        at.position = {pose.position.x + offset.x, pose.position.y + offset.y, pose.position.z + offset.z};
        const Point3 axis = turn(direction_vector(element.azimuth_degrees, element.elevation_degrees));
        at.azimuth_degrees = std::atan2(axis.y, axis.x) * 180.0 / std::numbers::pi;
        at.elevation_degrees = std::asin(std::clamp(axis.z, -1.0, 1.0)) * 180.0 / std::numbers::pi;
        placed.push_back(at);
    }
    return placed;
}

namespace {

// Source path points and array poses both carry a time and a position: one check serves both.
template <typename Point>
double fastest_segment(const std::vector<Point>& path, double speed_of_sound, const char* name) {
    double fastest = 0.0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const double span = path[i].time_seconds - path[i - 1].time_seconds;
        const double speed = norm(minus(path[i].position, path[i - 1].position)) / span;
        if (!(speed < speed_of_sound))
            throw RunError{speed_refusal(name, i, path[i - 1].time_seconds, path[i].time_seconds, speed, speed_of_sound)};
        fastest = std::max(fastest, speed);
    }
    return fastest;
}

}  // namespace

double check_path_speeds(const std::vector<RoomPathPoint>& path, double speed_of_sound, const char* name) {
    return fastest_segment(path, speed_of_sound, name);
}

double check_path_speeds(const std::vector<RoomPose>& path, double speed_of_sound, const char* name) {
    return fastest_segment(path, speed_of_sound, name);
}

RetardedArrival retarded_arrival(const ImagePath& source, const Point3& listener, double time_seconds,
                                 double speed_of_sound, double fastest, double guess) {
    const RoomModel& room = *source.room;
    const RoomImage& image = *source.image;
    const double c = speed_of_sound;
    // The image moves as the source, mirrored per axis (parity 1 flips the axis).
    const Point3 flip{image.parity[0] ? -1.0 : 1.0, image.parity[1] ? -1.0 : 1.0, image.parity[2] ? -1.0 : 1.0};
    RetardedArrival arrival;
    Point3 velocity;
    const auto evaluate = [&](double tau) {
        source_state(*source.path, tau, arrival.source_position, velocity);
        arrival.image_position = image_position(room, image, arrival.source_position);
        arrival.emission_seconds = tau;
        arrival.distance_metres = norm(minus(arrival.image_position, listener));
        return c * (time_seconds - tau) - arrival.distance_metres;  // falls strictly with τ
    };
    const auto newton_step = [&](double g) {
        const Point3 image_velocity{flip.x * velocity.x, flip.y * velocity.y, flip.z * velocity.z};
        const Point3 away = minus(arrival.image_position, listener);
        const double slope = -c - (arrival.distance_metres > 0.0 ? dot(away, image_velocity) / arrival.distance_metres : 0.0);
        return -g / slope;
    };
    // The bracket [low, high] always holds the root: g(t) = −distance ≤ 0, and from any τ' with
    // distance d' the image comes at most v·(t − τ') nearer, so g(t − (d' + v·(t − τ'))/(c − v)) ≥ 0.
    double high = time_seconds;
    double tau = guess;
    if (!(tau <= time_seconds)) {
        const double g_high = evaluate(high);
        arrival.iterations = 1;
        if (g_high == 0.0) return arrival;
        tau = time_seconds - arrival.distance_metres / c;
    }
    const double tolerance = 4.0 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(time_seconds));
    double low = -std::numeric_limits<double>::infinity();
    for (int step = 1; step <= 100; ++step) {
        const double g = evaluate(tau);
        arrival.iterations += 1;
        if (g == 0.0) break;
        if (step == 1) low = time_seconds - (arrival.distance_metres + fastest * (time_seconds - tau)) / (c - fastest);
        if (g > 0.0) low = std::max(low, tau); else high = std::min(high, tau);
        const double delta = newton_step(g);
        // From a close guess (the previous samples' τ extrapolated) one step lands within
        // (v²/r)/(2c)·δ² of the root (a waypoint's kink: within 2v/c·δ): for |δ| ≤ 1e-9 s that is
        // far below the samples' resolution, and the state at the root follows to first order.
        if (step == 1 && std::fabs(delta) <= 1e-9 && tau + delta >= low && tau + delta <= high) {
            const Point3 image_velocity{flip.x * velocity.x, flip.y * velocity.y, flip.z * velocity.z};
            tau += delta;
            arrival.emission_seconds = tau;
            arrival.image_position = add(arrival.image_position, image_velocity, delta);
            arrival.source_position = add(arrival.source_position, velocity, delta);
            // From the geometry, not c·(t − τ): a still image keeps exactly its distance.
            arrival.distance_metres = norm(minus(arrival.image_position, listener));
            break;
        }
        double next = tau + delta;
        // Newton's step may land on an end of the bracket at the root itself (the end was set
        // there): only a step leaving the bracket is replaced by bisection.
        if (!(next >= low && next <= high)) next = 0.5 * (low + high);
        const double moved = std::fabs(next - tau);
        tau = next;
        if (moved <= tolerance || high - low <= tolerance) {
            evaluate(tau);
            break;
        }
    }
    return arrival;
}

}  // namespace tavrenox
