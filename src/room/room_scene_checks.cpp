// The scene file's checks of its values, each refusal naming the key of the file that holds the
// value: the reader runs them on what it read, the writer before it writes, the Python module on
// scenes made from values.
#include <cmath>
#include <string>

#include "room/room_scene_numbers.hpp"
#include "tavrenox/room_scene.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Refuses a scene whose values break a rule, by throwing a RunError at the first one found.
// check_room_scene runs the helpers in a fixed order: the room's own values, then the microphones
// or the array's path, the source and the render settings. The room comes first because later
// tests compare positions with its size, which must already be finite and positive. The checks
// change nothing in the scene. The last two functions serve a render instead: one gives the
// options at the input's sample rate, the other the source placed at its starting point.
const char* const wall_names[room_wall_count] = {"the wall x = 0", "the wall x = X", "the wall y = 0",
                                                 "the wall y = Y", "the floor",      "the ceiling"};

// Highest rate a WAV header holds.
constexpr double largest_rate = 4294967295.0;

// The rule follows the value directly, so it has to start with a verb, as in "Error:
// render.max_order = -2 is negative".
[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& rule) {
    throw RunError{"Error: " + key + " = " + value + " " + rule + "\n"};
}

// The test is a negated "finite and above 0", so NaN is refused along with 0, negative numbers and
// infinities.
void check_positive(const std::string& key, double value, const char* what) {
    if (!(std::isfinite(value) && value > 0.0)) refuse(key, scene_number(value), std::string("is not a positive finite ") + what);
}

void check_finite(const std::string& key, double value) {
    if (!std::isfinite(value)) refuse(key, scene_number(value), "is not finite");
}

// Walks the full wall x band table whatever form the file used, and uses absorption_form to name
// the key that a user can edit. The forms "one" and "per_wall" also need the table to be as
// uniform as the file can express, which matters for scenes made from values.
void check_absorption(const RoomScene& scene) {
    const auto& alpha = scene.room.absorption;
    for (std::size_t wall = 0; wall < room_wall_count; ++wall)
        for (std::size_t band = 0; band < room_band_count; ++band) {
            const double value = alpha[wall][band];
            std::string key = "room.absorption";
            std::string where;
            switch (scene.absorption_form) {
                case AbsorptionForm::one:
                    // NaN differs from itself, so without the isnan pair a table filled with NaN
                    // would be reported as having different absorptions. With it, the value goes
                    // on to the range test below, which refuses it as outside [0, 1].
                    if (value != alpha[0][0] && !(std::isnan(value) && std::isnan(alpha[0][0])))
                        refuse(key, "one number", "does not hold the walls' different absorptions");
                    break;
                case AbsorptionForm::per_wall:
                    key += '[';
                    key += std::to_string(wall) + "]";
                    where = std::string(" (") + wall_names[wall] + ")";
                    // The wall's band 0 is the reference: 0.2 in band 0 and 0.3 in band 4 of the
                    // same wall cannot be written as one number, while different walls may differ
                    // freely.
                    if (value != alpha[wall][0] && !(std::isnan(value) && std::isnan(alpha[wall][0])))
                        refuse(key, "one number", "does not hold the wall's different absorptions per band");
                    break;
                case AbsorptionForm::per_band:
                    key += '[';
                    key += std::to_string(wall) + "][" + std::to_string(band) + "]";
                    where = std::string(" (") + wall_names[wall] + ", " + scene_number(room_band_centres_hz[band]) +
                            " Hz)";
                    break;
                case AbsorptionForm::rt60:
                    // No key of the file holds these values, so the message names the design
                    // instead of room.absorption.
                    key = "the absorption designed for room.rt60";
                    break;
            }
            if (!(value >= 0.0 && value <= 1.0)) refuse(key, scene_number(value), "is outside [0, 1]" + where);
        }
}

// The target time is tested before the absorptions. Temperature and humidity must be finite even
// when air absorption is off; their narrower spans apply only when it is on.
void check_room_values(const RoomScene& scene) {
    const RoomModel& room = scene.room;
    const double sides[3] = {room.size.x, room.size.y, room.size.z};
    for (int axis = 0; axis < 3; ++axis)
        check_positive("room.size[" + std::to_string(axis) + "]", sides[axis], "length");
    if (scene.absorption_form == AbsorptionForm::rt60) check_positive("room.rt60", scene.rt60_seconds, "time");
    check_absorption(scene);
    check_positive("room.speed_of_sound", room.speed_of_sound, "speed");
    check_finite("room.temperature", room.temperature_celsius);
    check_finite("room.humidity", room.humidity_percent);
    // The air's formula holds in this span; without air absorption the values are not used.
    if (room.air_absorption && !(room.temperature_celsius >= -60.0 && room.temperature_celsius <= 60.0))
        refuse("room.temperature", scene_number(room.temperature_celsius), "is outside [-60, 60] degrees Celsius");
    // Humidity 0 is refused and 100 accepted. The negated form refuses NaN too, though
    // check_finite has caught it by here.
    if (room.air_absorption && !(room.humidity_percent > 0.0 && room.humidity_percent <= 100.0))
        refuse("room.humidity", scene_number(room.humidity_percent), "is outside (0, 100] percent");
}

// Finiteness has to be tested first: NaN compares false with both bounds, so the second test alone
// would let it through. The walls belong to the room, so in a room of 5 x 4 x 3 the point (5, 4,
// 3) passes and (5, 4, 3.01) does not.
void check_position(const std::string& key, const Point3& position, const Point3& size) {
    if (!(std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z)))
        refuse(key, scene_point(position), "is not finite");
    if (position.x < 0.0 || position.y < 0.0 || position.z < 0.0 || position.x > size.x || position.y > size.y ||
        position.z > size.z)
        refuse(key, scene_point(position), "is outside the room " + scene_point(size));
}

// Angles have no range here: 720 degrees passes, only NaN and infinities are refused.
void check_direction(const std::string& key, const Transducer& transducer) {
    if (!(std::isfinite(transducer.azimuth_degrees) && std::isfinite(transducer.elevation_degrees)))
        refuse(key, "[" + scene_number(transducer.azimuth_degrees) + ", " + scene_number(transducer.elevation_degrees) + "]",
               "is not finite");
}

// The array's poses, and every microphone (given in the array's frame) inside the room at each.
void check_array(const RoomScene& scene) {
    for (std::size_t i = 0; i < scene.array_path.size(); ++i) {
        const RoomPose& pose = scene.array_path[i];
        const std::string row = "array.path[" + std::to_string(i) + "]";
        const double values[7] = {pose.time_seconds, pose.position.x, pose.position.y, pose.position.z,
                                  pose.azimuth_degrees, pose.elevation_degrees, pose.roll_degrees};
        // The seven values are in the order of a row of the file, so index k in the message is the
        // column to correct.
        for (std::size_t k = 0; k < 7; ++k) check_finite(row + "[" + std::to_string(k) + "]", values[k]);
        // Times must strictly increase, so two rows at the same time are refused as well.
        if (i > 0 && !(pose.time_seconds > scene.array_path[i - 1].time_seconds))
            refuse(row + "[0]", scene_number(pose.time_seconds),
                   "is not after the time before it, " + scene_number(scene.array_path[i - 1].time_seconds));
    }
    // These positions are offsets in the array's frame, so negative ones are allowed. They must be
    // finite before the poses are applied, since the outside test below is false for NaN.
    for (std::size_t m = 0; m < scene.microphones.size(); ++m) {
        const std::string table = "microphones[" + std::to_string(m) + "]";
        const Point3& p = scene.microphones[m].position;
        check_finite(table + ".position[0]", p.x);
        check_finite(table + ".position[1]", p.y);
        check_finite(table + ".position[2]", p.z);
        check_direction(table + ".direction", scene.microphones[m]);
    }
    for (std::size_t i = 0; i < scene.array_path.size(); ++i) {
        const std::vector<Transducer> placed = array_at_pose(scene.microphones, scene.array_path[i]);
        // The index m is used for both the placed and the given microphones, so array_at_pose has
        // to keep their order and count. The message gives both positions: the one written in the
        // file and the one it reaches in the room.
        for (std::size_t m = 0; m < placed.size(); ++m) {
            const Point3& p = placed[m].position;
            const Point3& size = scene.room.size;
            if (p.x < 0.0 || p.y < 0.0 || p.z < 0.0 || p.x > size.x || p.y > size.y || p.z > size.z)
                refuse("microphones[" + std::to_string(m) + "].position", scene_point(scene.microphones[m].position),
                       "is at " + scene_point(p) + " at array.path[" + std::to_string(i) + "], outside the room " +
                           scene_point(size));
        }
    }
}

void check_source(const RoomScene& scene) {
    const Point3& size = scene.room.size;
    if (scene.source_path.empty()) throw RunError{"Error: source has neither position nor path: give one\n"};
    if (!scene.source_moves) {
        // A still source is stored as a path too, of one point at time 0. The reader builds it
        // that way; a scene made from values could pair source_moves = false with a longer path.
        if (scene.source_path.size() != 1 || scene.source_path[0].time_seconds != 0.0)
            throw RunError{"Error: source.position: a still source is one point at time 0, not a path of " +
                           std::to_string(scene.source_path.size()) + "\n"};
        check_position("source.position", scene.source_path[0].position, size);
    } else {
        for (std::size_t i = 0; i < scene.source_path.size(); ++i) {
            const RoomPathPoint& point = scene.source_path[i];
            const std::string row = "source.path[" + std::to_string(i) + "]";
            check_finite(row + "[0]", point.time_seconds);
            if (i > 0 && !(point.time_seconds > scene.source_path[i - 1].time_seconds))
                refuse(row + "[0]", scene_number(point.time_seconds),
                       "is not after the time before it, " + scene_number(scene.source_path[i - 1].time_seconds));
            const Point3& p = point.position;
            // The whole row is formatted before the position tests, so that both refusals show it
            // as the file writes it.
            std::string value = "[";
            value += scene_number(point.time_seconds) + ", " + scene_number(p.x) + ", " + scene_number(p.y) + ", " +
                     scene_number(p.z) + "]";
            if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
                refuse(row, value, "has a position that is not finite");
            if (p.x < 0.0 || p.y < 0.0 || p.z < 0.0 || p.x > size.x || p.y > size.y || p.z > size.z)
                refuse(row, value, "has its position outside the room " + scene_point(size));
        }
    }
    check_direction("source.direction", scene.source);
}

void check_render(const RoomScene& scene) {
    const double rate = scene.sample_rate;
    // A rate of 0 means unset and passes. 44100.5 fails the floor comparison, and NaN fails the
    // range.
    if (rate != 0.0 && !(rate >= 1.0 && rate <= largest_rate && std::floor(rate) == rate))
        refuse("render.rate", scene_whole_number(rate), "is not a whole number of samples per second from 1 to 4294967295");
    const RoomResponseOptions& response = scene.render.response;
    if (response.length_seconds != 0.0) check_positive("render.length", response.length_seconds, "time");
    // -1 is accepted as the record's unset order, so the refusal starts at -2.
    if (response.max_order < -1) refuse("render.max_order", std::to_string(response.max_order), "is negative");
    // The sign test comes first because a negative odd count has a remainder of -1, not 0, and
    // would pass the second test. A count of 0 is reported as not positive, 8 as not odd.
    if (response.fractional_taps < 1 || response.fractional_taps % 2 == 0)
        refuse("render.fractional_taps", std::to_string(response.fractional_taps),
               response.fractional_taps < 1 ? "is not a positive count" : "is not odd");
    if (response.highpass_hz != 0.0) check_positive("render.highpass", response.highpass_hz, "frequency");
    // At a rate of 16000 a highpass of 8000 is refused and 7999 passes. An unset rate must skip
    // this, or the limit would be 0 and even an unset highpass would fail.
    if (rate != 0.0 && response.highpass_hz >= rate / 2.0)
        refuse("render.highpass", scene_number(response.highpass_hz),
               "is not below half the rate, " + scene_number(rate / 2.0));
    check_positive("render.crossfade", scene.render.crossfade_seconds, "time");
    // Unlike render.crossfade above, these two times may be 0.
    for (const auto& [key, value] : {std::pair{"render.late_crossfade", scene.render.late_crossfade_seconds},
                                     std::pair{"render.late_after", scene.render.late_after_seconds}})
        if (!(std::isfinite(value) && value >= 0.0)) refuse(key, scene_number(value), "is not 0 or a positive finite time");
    if (scene.early_order < 0 || scene.early_order > 10)
        refuse("render.early_order", std::to_string(scene.early_order), "is not 0 to 10");
}

}  // namespace

void check_room_scene(const RoomScene& scene) {
    check_room_values(scene);
    if (scene.microphones.empty()) throw RunError{"Error: microphones: the scene has none, give at least one\n"};
    // Without an array path the microphones' positions are in the room's coordinates and can be
    // compared with its size directly. With one they are relative to the array, and check_array
    // places them first.
    if (scene.array_path.empty()) {
        for (std::size_t m = 0; m < scene.microphones.size(); ++m) {
            const std::string table = "microphones[" + std::to_string(m) + "]";
            check_position(table + ".position", scene.microphones[m].position, scene.room.size);
            check_direction(table + ".direction", scene.microphones[m]);
        }
    } else {
        check_array(scene);
        if (scene.motion != RoomMotion::doppler)
            refuse("render.motion", std::string("\"") + room_motion_name(scene.motion) + "\"",
                   "cannot move the microphones of [array]: give motion = \"doppler\"");
    }
    check_source(scene);
    check_render(scene);
    // The model's own rules for the room, should they ever be stricter than the file's.
    check_room(scene.room);
}

// A scene with no rate of its own takes the input's; one that names a rate must match it exactly,
// as nothing is resampled here. The rate is then written in both places that hold it, the options
// and their response, which have to agree.
RoomRenderOptions room_scene_render_options(const RoomScene& scene, double sample_rate) {
    if (scene.sample_rate != 0.0 && scene.sample_rate != sample_rate)
        throw RunError{"Error: render.rate = " + scene_whole_number(scene.sample_rate) +
                       " differs from the input's rate " + scene_whole_number(sample_rate) + "\n"};
    RoomRenderOptions options = scene.render;
    options.sample_rate = sample_rate;
    options.response.sample_rate = sample_rate;
    return options;
}

// The reader puts the source's position in source_path and leaves scene.source with its pattern
// and direction, so the position is copied in here. For a moving source this is the start of its
// path. An empty path leaves the position as it was.
Transducer room_scene_source(const RoomScene& scene) {
    Transducer source = scene.source;
    if (!scene.source_path.empty()) source.position = scene.source_path[0].position;
    return source;
}

}  // namespace tavrenox
