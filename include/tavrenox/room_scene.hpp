// The physical model's scene file: a TOML document with the tables [room], [[microphones]],
// [source] and [render], read in one place into the model's records (tavrenox/room.hpp), and
// written back from them as text that reads back to the identical scene.
//
// Schema (units and conventions as in tavrenox/room.hpp: metres, seconds, Hz, degrees; walls in
// the order x = 0, x = X, y = 0, y = Y, z = 0 floor, z = Z ceiling; bands 125 .. 8000 Hz):
//
//   [room]            size = [X, Y, Z]                                      required
//                     absorption = α | [6 α] | [6 rows of 7 α]             one of absorption, rt60
//                     rt60 = seconds, rt60_method = "simulated" | "sabine" | "eyring" (default simulated)
//                     speed_of_sound = 343.0, air_absorption = false, temperature = 20.0, humidity = 50.0
//   [[microphones]]   position = [x, y, z]                                  one table each, at least one
//                     pattern = "omni" | "subcardioid" | "cardioid" | "hypercardioid" | "figure8"
//                     direction = [azimuth, elevation]                       default [0, 0]
//   [source]          position = [x, y, z]   or   path = [[t, x, y, z], ...]   (exactly one)
//                     pattern, direction as for a microphone
//   [array]           path = [[t, x, y, z, azimuth, elevation, roll], ...]   optional: the microphones
//                     move together as a rigid array along it (tavrenox/room_motion.hpp's poses), and
//                     their positions and directions are given in the array's frame (x forward,
//                     y left, z up); every microphone must stay inside the room at every pose
//   [render]          rate (integer samples per second), length (s) or max_order, fractional_taps = 81,
//                     highpass (Hz), crossfade = 0.005 (s), late_crossfade = 0.1 (s, 0 or more),
//                     late_after = 0.05 (s, 0 or more: RoomRenderOptions' spacing of a moving
//                     source's late part, for either motion), tail = true, motion = "doppler" |
//                     "crossfade" (default doppler), early_order = 3 (0 to 10: the images heard
//                     through delay lines with motion "doppler")
//                     (every key optional)
//
// Numbers may be written as TOML integers or floats; rate, max_order and fractional_taps must be
// integers. Every key not in the schema is refused: a misspelt key is never silently ignored.
//
// Errors: RunError with one line that names the key by its path in the document, indices from 0
// (microphones[2].position, room.absorption[5][3], source.path[1][0]), its value (numbers as
// doubles in their shortest form, strings quoted), and the rule it breaks, in the form
// "Error: KEY = VALUE RULE", for example
//   "Error: room.absorption[5] = 1.2 is outside [0, 1] (the ceiling)\n"
//   "Error: microphones[1].position = [7.0, 1.0, 1.0] is outside the room [6.0, 5.0, 3.0]\n"
//   "Error: render.fractional_taps = 80 is not odd\n"
// and, where no single value is at fault:
//   "Error: room.absorbtion is not a key of [room] (size, absorption, rt60, ...)\n"
//   "Error: room has both absorption and rt60: give one\n"
//   "Error: room.size is missing\n"
//   "Error: scene.toml line 4, column 12: TOML syntax: ...\n"
// A file that cannot be opened raises "Unable to open PATH for input\n". The checks of the scene
// file are those of its values alone and of the values against each other (positions inside the
// room, path times increasing, a high-pass below half the scene's rate); limits that depend on
// how a scene is used (a high-pass below half the input's rate, a source on a microphone, the
// largest tap counts and orders) are checked by the model's functions when it is used, with
// their own lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavrenox/room.hpp"
#include "tavrenox/room_motion.hpp"

namespace tavrenox {

// How the file gives the walls' absorption; the writer gives it back in the same form.
enum class AbsorptionForm {
    one,       // absorption = α: every wall and band
    per_wall,  // absorption = [6 α]: one α per wall in every band
    per_band,  // absorption = [[7 α] × 6]: wall × band
    rt60,      // rt60 (and rt60_method) instead: the absorption designed by room_from_rt60
};

struct RoomScene {
    // The room with its absorption resolved: for AbsorptionForm::rt60 the room room_from_rt60
    // designs (its speed of sound and air taken from the file's keys).
    RoomModel room;
    AbsorptionForm absorption_form = AbsorptionForm::one;
    double rt60_seconds = 0.0;  // with AbsorptionForm::rt60
    Rt60Method rt60_method = Rt60Method::simulated;
    // room.rt60_source: where the simulated design measures, an omni source there with the scene's
    // microphones (still ones); without it, the design's typical pairs.
    std::optional<Point3> rt60_source;

    std::vector<Transducer> microphones;  // at least one
    // The source's pattern and direction; its position is source_path[0]'s.
    Transducer source;
    // A still source is one point at time 0 (the file's source.position); a moving one the file's
    // source.path, times strictly increasing.
    std::vector<RoomPathPoint> source_path;
    bool source_moves = false;  // whether the file gives source.path rather than source.position

    // [render]: 0 where the file gives no rate. `room` renders at its input's rate, which must be
    // this one when it is given; `rir` needs it.
    double sample_rate = 0.0;
    // Length, max_order, taps, high-pass (response), crossfade, late_crossfade, late_after and
    // tail; its rates are not used
    // (sample_rate above is the scene's).
    RoomRenderOptions render;
    // The motion model (room_motion.hpp) and, with "doppler", the highest order of the images
    // heard through delay lines.
    RoomMotion motion = RoomMotion::doppler;
    int early_order = 3;
    // [array] path: empty for still microphones (positions in the room); otherwise the poses of
    // the rigid array, the microphones given in its frame.
    std::vector<RoomPose> array_path;
};

// The names the file gives them: "simulated", "sabine", "eyring" (motions: room_motion_name).
const char* room_rt60_method_name(Rt60Method method);

// Reads a scene file; "Unable to open PATH for input\n" when it cannot be read. Its syntax errors
// name the path given here.
RoomScene read_room_scene_file(const std::string& path);

// The same from the text of a scene file; syntax errors name `source_name`.
RoomScene parse_room_scene(const std::string& text, const std::string& source_name = "scene");

// The scene as TOML text that parse_room_scene reads back to the identical scene: every double
// printed so that it reads back as the same double, the absorption in its form, keys that hold
// their default written all the same (the text says everything). Raises RunError, as the reader
// would for the text, for a scene whose values the file would refuse.
std::string room_scene_to_text(const RoomScene& scene);

// Checks the scene's values as the reader does, naming the keys of the file: for scenes made from
// values (the Python module, a dataset generator) before they are used or written.
void check_room_scene(const RoomScene& scene);

// The render options of the scene at `sample_rate`: the scene's own rate must be unset or equal
// ("Error: render.rate = 16000 differs from the input's rate 48000\n" otherwise).
RoomRenderOptions room_scene_render_options(const RoomScene& scene, double sample_rate);

// The source as the model's responses take it: the scene's source pattern and direction at the
// first point of its path.
Transducer room_scene_source(const RoomScene& scene);

}  // namespace tavrenox
