// The physical model's scene as TOML text that reads back to the identical scene: every double in
// its shortest round-trip form, the absorption in the form the scene holds, every key written.
#include <string>

#include "room/room_scene_numbers.hpp"
#include "tavrenox/room_scene.hpp"

namespace tavrenox {

namespace {

// The name goes between the quotes unescaped, so it must hold no quote, backslash or control
// character for the result to be a valid TOML string.
std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

// Separators go in front of every element but the first, so {0.5, 2} gives [0.5, 2.0] and a count
// of zero gives []. The caller must pass a count no larger than the array behind the pointer.
std::string number_list(const double* values, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? ", " : "") + scene_number(values[i]);
    return text + "]";
}

// The absorption table is indexed by wall, then band, and the form decides how much of it is
// written. The two shorter forms read a single representative entry, so they lose nothing only
// while the entries they skip equal the one they read.
std::string absorption_text(const RoomScene& scene) {
    const auto& alpha = scene.room.absorption;
    switch (scene.absorption_form) {
        case AbsorptionForm::one: return "absorption = " + scene_number(alpha[0][0]) + "\n";
        case AbsorptionForm::per_wall: {
            double walls[room_wall_count];
            // Band 0 stands for the whole wall in this form.
            for (std::size_t w = 0; w < room_wall_count; ++w) walls[w] = alpha[w][0];
            return "absorption = " + number_list(walls, room_wall_count) + "\n";
        }
        case AbsorptionForm::per_band: {
            std::string text = "absorption = [\n";
            // One row per wall, in index order. TOML allows the comma after the last row, so no
            // row needs special treatment.
            for (std::size_t w = 0; w < room_wall_count; ++w)
                text += "    " + number_list(alpha[w].data(), room_band_count) + ",\n";
            return text + "]\n";
        }
        // The reverberation time and its method are written in place of the coefficients, so the
        // table is not read here.
        case AbsorptionForm::rt60:
        {
            std::string text = "rt60 = " + scene_number(scene.rt60_seconds) + "\nrt60_method = " +
                               quoted(room_rt60_method_name(scene.rt60_method)) + "\n";
            if (scene.rt60_source) {
                const double at[3] = {scene.rt60_source->x, scene.rt60_source->y, scene.rt60_source->z};
                text += "rt60_source = " + number_list(at, 3) + "\n";
            }
            return text;
        }
    }
    // Reached only if the form holds a value outside the enumerators above.
    return "";
}

std::string transducer_text(const Transducer& transducer) {
    const double direction[2] = {transducer.azimuth_degrees, transducer.elevation_degrees};
    return "pattern = " + quoted(pattern_name(transducer.pattern)) + "\ndirection = " + number_list(direction, 2) + "\n";
}

}  // namespace

// Builds the text from top to bottom. A TOML key belongs to the nearest header above it, so each
// table's keys must all be appended before the next header.
std::string room_scene_to_text(const RoomScene& scene) {
    check_room_scene(scene);
    const RoomModel& room = scene.room;
    std::string text = "[room]\nsize = " + scene_point(room.size) + "\n" + absorption_text(scene);
    text += "speed_of_sound = " + scene_number(room.speed_of_sound) + "\n";
    text += std::string("air_absorption = ") + (room.air_absorption ? "true" : "false") + "\n";
    text += "temperature = " + scene_number(room.temperature_celsius) + "\n";
    text += "humidity = " + scene_number(room.humidity_percent) + "\n";

    // Each microphone opens its own array-of-tables entry, which keeps their order in the text.
    for (const Transducer& microphone : scene.microphones)
        text += "\n[[microphones]]\nposition = " + scene_point(microphone.position) + "\n" + transducer_text(microphone);

    text += "\n[source]\n";
    // The single-position form writes no time and reads element 0 directly, so the path must hold
    // at least one point.
    if (!scene.source_moves) {
        text += "position = " + scene_point(scene.source_path[0].position) + "\n";
    } else {
        text += "path = [\n";
        for (const RoomPathPoint& point : scene.source_path) {
            const double row[4] = {point.time_seconds, point.position.x, point.position.y, point.position.z};
            text += "    " + number_list(row, 4) + ",\n";
        }
        text += "]\n";
    }
    // Appended after either branch, while [source] is still the open table.
    text += transducer_text(scene.source);

    if (!scene.array_path.empty()) {
        text += "\n[array]\npath = [\n";
        for (const RoomPose& pose : scene.array_path) {
            const double row[7] = {pose.time_seconds, pose.position.x, pose.position.y, pose.position.z,
                                   pose.azimuth_degrees, pose.elevation_degrees, pose.roll_degrees};
            text += "    " + number_list(row, 7) + ",\n";
        }
        text += "]\n";
    }

    const RoomResponseOptions& response = scene.render.response;
    text += "\n[render]\n";
    // Zero marks a rate that is not set, and its key is left out. A rate of 48000.0 is written as
    // 48000, without a point.
    if (scene.sample_rate != 0.0) text += "rate = " + scene_whole_number(scene.sample_rate) + "\n";
    if (response.length_seconds != 0.0) text += "length = " + scene_number(response.length_seconds) + "\n";
    // Zero is a real order and is written; only a negative value leaves the key out.
    if (response.max_order >= 0) text += "max_order = " + std::to_string(response.max_order) + "\n";
    text += "fractional_taps = " + std::to_string(response.fractional_taps) + "\n";
    if (response.highpass_hz != 0.0) text += "highpass = " + scene_number(response.highpass_hz) + "\n";
    text += "crossfade = " + scene_number(scene.render.crossfade_seconds) + "\n";
    text += "late_crossfade = " + scene_number(scene.render.late_crossfade_seconds) + "\n";
    text += "late_after = " + scene_number(scene.render.late_after_seconds) + "\n";
    text += std::string("tail = ") + (scene.render.tail ? "true" : "false") + "\n";
    text += "motion = " + quoted(room_motion_name(scene.motion)) + "\n";
    text += "early_order = " + std::to_string(scene.early_order) + "\n";
    return text;
}

}  // namespace tavrenox
