// Fuzz target: the physical model's scene-file reader on arbitrary text. A scene is either accepted
// with every value within the file's rules, and then written as text that reads back and writes the
// same text again; or refused with one line "Error: ..." (or the reader's syntax line).
#include <cmath>
#include <cstdint>
#include <string>

#include "memory_stream.hpp"
#include "tavrenox/room_scene.hpp"
#include "tavrenox/run_error.hpp"

using namespace tavrenox;

namespace {

bool inside(const Point3& p, const Point3& size) {
    return p.x >= 0.0 && p.y >= 0.0 && p.z >= 0.0 && p.x <= size.x && p.y <= size.y && p.z <= size.z;
}

void check_accepted(const RoomScene& scene) {
    const RoomModel& room = scene.room;
    if (!(room.size.x > 0.0 && room.size.y > 0.0 && room.size.z > 0.0 && std::isfinite(room.size.x) &&
          std::isfinite(room.size.y) && std::isfinite(room.size.z)))
        fuzz_finding("an accepted room size is not positive and finite");
    for (const BandValues& wall : room.absorption)
        for (double alpha : wall)
            if (!(alpha >= 0.0 && alpha <= 1.0)) fuzz_finding("an accepted absorption is outside [0, 1]");
    if (scene.microphones.empty()) fuzz_finding("a scene without microphones was accepted");
    for (const Transducer& microphone : scene.microphones)
        if (!inside(microphone.position, room.size)) fuzz_finding("an accepted microphone is outside the room");
    if (scene.source_path.empty()) fuzz_finding("a scene without a source was accepted");
    for (std::size_t i = 0; i < scene.source_path.size(); ++i) {
        if (!inside(scene.source_path[i].position, room.size)) fuzz_finding("an accepted path point is outside the room");
        if (i > 0 && !(scene.source_path[i].time_seconds > scene.source_path[i - 1].time_seconds))
            fuzz_finding("accepted path times do not increase");
    }
    const int taps = scene.render.response.fractional_taps;
    if (taps < 1 || taps % 2 == 0) fuzz_finding("an accepted tap count is not positive and odd");
}

bool is_one_error_line(const std::string& message) {
    const bool open_line = message.rfind("Unable to open ", 0) == 0;
    return (message.rfind("Error: ", 0) == 0 || open_line) && !message.empty() && message.back() == '\n' &&
           message.find('\n') == message.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A designed reverberation (rt60) runs the model's search, whose cost and bounds are the model's
    // and are tested with it; this target is the reader's.
    if (text.find("rt60") != std::string::npos) return 0;
    RoomScene scene;
    try {
        scene = parse_room_scene(text, "scene.toml");
    } catch (const RunError& error) {
        if (!is_one_error_line(error.message)) fuzz_finding("a scene was refused with more or less than one line");
        return 0;
    }
    check_accepted(scene);
    try {
        const std::string written = room_scene_to_text(scene);
        if (room_scene_to_text(parse_room_scene(written, "written.toml")) != written)
            fuzz_finding("written text does not read back to the same scene");
    } catch (const RunError&) {
        fuzz_finding("an accepted scene could not be written and read back");
    }
    return 0;
}
