// The physical model's scene file: what it reads, the line of each refusal, and text written from a
// scene that reads back to the identical scene.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tavrenox/room_scene.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// A complete scene, every table present; each bad case replaces one line of it.
const std::string good_scene = R"([room]
size = [6.0, 5.0, 3.0]
absorption = 0.3
speed_of_sound = 343.0

[[microphones]]
position = [3.0, 2.5, 1.5]
pattern = "cardioid"
direction = [90.0, 0.0]

[[microphones]]
position = [3.2, 2.5, 1.5]

[source]
position = [1.0, 1.0, 1.5]

[render]
rate = 16000
length = 0.5
)";

// Swaps only the first place where from occurs, so a piece must be long enough to pick out its
// line: "position = " alone would hit the first microphone, while "position = [1.0, 1.0, 1.5]"
// hits the source. A piece that is not in the text is recorded as a failure that prints the piece.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// Returns the message of the RunError that parsing raises, or "(accepted)", which equals no
// expected refusal, so a scene that wrongly parses fails the comparison and shows why. An
// exception of another type passes through and fails the test by itself.
std::string refusal(const std::string& text) {
    try {
        parse_room_scene(text, "scene.toml");
    } catch (const RunError& error) {
        return error.message;
    }
    return "(accepted)";
}

TEST(RoomSceneFile, ReadsEveryTable) {
    const RoomScene scene = parse_room_scene(good_scene);
    EXPECT_EQ(scene.room.size.x, 6.0);
    EXPECT_EQ(scene.absorption_form, AbsorptionForm::one);
    // The last wall and last band, to show that the single number fills the whole 6 x 7 table and
    // not just its first cell.
    EXPECT_EQ(scene.room.absorption[5][6], 0.3);
    ASSERT_EQ(scene.microphones.size(), 2u);
    EXPECT_EQ(scene.microphones[0].pattern, Pattern::cardioid);
    EXPECT_EQ(scene.microphones[0].azimuth_degrees, 90.0);
    // The second microphone has no pattern key, so this pins the default.
    EXPECT_EQ(scene.microphones[1].pattern, Pattern::omni);
    // A fixed position is held as a path of one point with source_moves false, so position and
    // path share one representation.
    ASSERT_EQ(scene.source_path.size(), 1u);
    EXPECT_FALSE(scene.source_moves);
    EXPECT_EQ(scene.source_path[0].position.z, 1.5);
    EXPECT_EQ(scene.sample_rate, 16000.0);
    EXPECT_EQ(scene.render.response.length_seconds, 0.5);
    // [render] in good_scene sets neither fractional_taps nor tail: 81 and true are the defaults.
    EXPECT_EQ(scene.render.response.fractional_taps, 81);
    EXPECT_TRUE(scene.render.tail);
    EXPECT_EQ(room_scene_source(scene).position.x, 1.0);

    const RoomScene walls = parse_room_scene(replaced(good_scene, "absorption = 0.3", "absorption = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]"));
    EXPECT_EQ(walls.absorption_form, AbsorptionForm::per_wall);
    // Wall 4 takes the fifth number, 0.5, and the first and last bands both hold it: a per-wall
    // value is spread over all 7 bands.
    EXPECT_EQ(walls.room.absorption[4][0], 0.5);
    EXPECT_EQ(walls.room.absorption[4][6], 0.5);
}

TEST(RoomSceneFile, TheRenderOptionsTakeTheInputsRate) {
    const RoomScene scene = parse_room_scene(good_scene);
    // A rate equal to the scene's own render.rate is accepted and handed on to the response
    // options.
    EXPECT_EQ(room_scene_render_options(scene, 16000.0).response.sample_rate, 16000.0);
    try {
        // The scene says 16000, so an input at 48000 must be refused rather than rendered at
        // either rate. FAIL is reached only when nothing was thrown.
        room_scene_render_options(scene, 48000.0);
        FAIL() << "a different rate was accepted";
    } catch (const RunError& error) {
        EXPECT_EQ(error.message, "Error: render.rate = 16000 differs from the input's rate 48000\n");
    }
    // With no render.rate the scene holds 0, which means "not given", and the input's rate is then
    // taken whatever it is. The value cannot be confused with a written one, because "rate = 0" is
    // itself refused in bad_scenes.
    const RoomScene unset = parse_room_scene(replaced(good_scene, "rate = 16000\n", ""));
    EXPECT_EQ(unset.sample_rate, 0.0);
    EXPECT_EQ(room_scene_render_options(unset, 44100.0).sample_rate, 44100.0);
}

// One edit of good_scene and the exact text it must produce. The name is printed with a failed
// check, since the loop runs all cases in one test.
struct BadScene {
    const char* name;
    const char* from;  // a piece of good_scene
    const char* to;    // what replaces it
    // Compared in full, including the final newline.
    const char* line;  // the whole refusal
};

const BadScene bad_scenes[] = {
    {"alpha 1.2 on the ceiling", "absorption = 0.3", "absorption = [0.3, 0.3, 0.3, 0.3, 0.3, 1.2]",
     "Error: room.absorption[5] = 1.2 is outside [0, 1] (the ceiling)\n"},
    {"alpha in a band", "absorption = 0.3",
     "absorption = [[0.1,0.1,0.1,0.1,0.1,0.1,0.1],[0.1,0.1,0.1,0.1,0.1,0.1,0.1],[0.1,0.1,0.1,0.1,0.1,0.1,0.1],"
     "[0.1,0.1,0.1,0.1,0.1,0.1,0.1],[0.1,0.1,0.1,0.1,0.1,0.1,0.1],[0.1,0.1,0.1,-0.5,0.1,0.1,0.1]]",
     "Error: room.absorption[5][3] = -0.5 is outside [0, 1] (the ceiling, 1000.0 Hz)\n"},
    {"band table of the wrong shape", "absorption = 0.3",
     "absorption = [[0.1,0.1],[0.1,0.1],[0.1,0.1],[0.1,0.1],[0.1,0.1],[0.1,0.1]]",
     "Error: room.absorption[0] = [0.1, 0.1] is not an array of 7 numbers (one per band)\n"},
    {"five walls", "absorption = 0.3", "absorption = [0.3, 0.3, 0.3, 0.3, 0.3]",
     "Error: room.absorption = [0.3, 0.3, 0.3, 0.3, 0.3] is not a number, an array of 6 numbers (per wall) or 6 "
     "arrays of 7 (wall x band)\n"},
    {"NaN absorption", "absorption = 0.3", "absorption = nan", "Error: room.absorption = nan is outside [0, 1]\n"},
    {"NaN size", "size = [6.0, 5.0, 3.0]", "size = [6.0, nan, 3.0]",
     "Error: room.size[1] = nan is not a positive finite length\n"},
    {"size of two", "size = [6.0, 5.0, 3.0]", "size = [6.0, 5.0]",
     "Error: room.size = [6.0, 5.0] is not an array of 3 numbers [x, y, z]\n"},
    {"no size", "size = [6.0, 5.0, 3.0]\n", "", "Error: room.size is missing\n"},
    {"negative speed", "speed_of_sound = 343.0", "speed_of_sound = -1",
     "Error: room.speed_of_sound = -1.0 is not a positive finite speed\n"},
    {"both absorption and rt60", "absorption = 0.3", "absorption = 0.3\nrt60 = 0.5",
     "Error: room has both absorption and rt60: give one\n"},
    {"no absorption", "absorption = 0.3\n", "", "Error: room.absorption is missing (or give room.rt60)\n"},
    {"unknown rt60 method", "absorption = 0.3", "rt60 = 0.5\nrt60_method = \"guess\"",
     "Error: room.rt60_method = \"guess\" is not one of simulated, sabine, eyring\n"},
    {"design source without rt60", "absorption = 0.3", "absorption = 0.3\nrt60_source = [1, 1, 1]",
     "Error: room.rt60_source is given without room.rt60\n"},
    {"design source outside", "absorption = 0.3", "rt60 = 0.3\nrt60_source = [1, 9, 1]",
     "Error: design sources[0] position (1, 9, 1) is outside the room (6, 5, 3)\n"},
    {"misspelt key", "absorption = 0.3", "absorption = 0.3\nabsorbtion = 0.4",
     "Error: room.absorbtion is not a key of [room] (size, absorption, rt60, rt60_method, speed_of_sound, "
     "air_absorption, temperature, humidity, rt60_source)\n"},
    {"misspelt table", "[render]", "[rendr]",
     "Error: rendr is not a key of the scene file (room, microphones, source, array, render)\n"},
    {"microphone outside the room", "position = [3.2, 2.5, 1.5]", "position = [7.0, 1.0, 1.0]",
     "Error: microphones[1].position = [7.0, 1.0, 1.0] is outside the room [6.0, 5.0, 3.0]\n"},
    {"microphone with infinite coordinate", "position = [3.2, 2.5, 1.5]", "position = [3.2, inf, 1.5]",
     "Error: microphones[1].position = [3.2, inf, 1.5] is not finite\n"},
    {"microphone pattern misspelt", "pattern = \"cardioid\"", "pattern = \"cardiod\"",
     "Error: microphones[0].pattern = \"cardiod\" is not one of omni, subcardioid, cardioid, hypercardioid, figure8\n"},
    // The parser reads a line end in a multi-line string as \n.
    {"line ends in a string", "pattern = \"cardioid\"", "pattern = \"\"\"car\r\ndi\"oid\"\"\"",
     "Error: microphones[0].pattern = \"car\\ndi\\\"oid\" is not one of omni, subcardioid, cardioid, hypercardioid, "
     "figure8\n"},
    {"line end in a quoted key", "direction = [90.0, 0.0]", "\"dir\\nection\" = [90.0, 0.0]",
     "Error: microphones[0].dir\\nection is not a key of [microphones[0]] (position, pattern, direction)\n"},
    {"microphone direction NaN", "direction = [90.0, 0.0]", "direction = [90.0, nan]",
     "Error: microphones[0].direction = [90.0, nan] is not finite\n"},
    {"microphone key misspelt", "direction = [90.0, 0.0]", "directon = [90.0, 0.0]",
     "Error: microphones[0].directon is not a key of [microphones[0]] (position, pattern, direction)\n"},
    {"source outside the room", "position = [1.0, 1.0, 1.5]", "position = [1.0, 1.0, -0.5]",
     "Error: source.position = [1.0, 1.0, -0.5] is outside the room [6.0, 5.0, 3.0]\n"},
    {"source with position and path", "position = [1.0, 1.0, 1.5]",
     "position = [1.0, 1.0, 1.5]\npath = [[0, 1, 1, 1.5]]", "Error: source has both position and path: give one\n"},
    {"path times not increasing", "position = [1.0, 1.0, 1.5]", "path = [[0, 1, 1, 1.5], [0, 2, 1, 1.5]]",
     "Error: source.path[1][0] = 0.0 is not after the time before it, 0.0\n"},
    {"path row of three", "position = [1.0, 1.0, 1.5]", "path = [[0, 1, 1, 1.5], [1, 2, 1]]",
     "Error: source.path[1] = [1, 2, 1] is not a row of 4 numbers [t, x, y, z]\n"},
    {"path point outside", "position = [1.0, 1.0, 1.5]", "path = [[0, 1, 1, 1.5], [1, 9, 1, 1.5]]",
     "Error: source.path[1] = [1.0, 9.0, 1.0, 1.5] has its position outside the room [6.0, 5.0, 3.0]\n"},
    {"even tap count", "length = 0.5", "length = 0.5\nfractional_taps = 80",
     "Error: render.fractional_taps = 80 is not odd\n"},
    {"taps as a float", "length = 0.5", "length = 0.5\nfractional_taps = 81.0",
     "Error: render.fractional_taps = 81.0 is not an integer\n"},
    {"rate of zero", "rate = 16000", "rate = 0",
     "Error: render.rate = 0 is not a whole number of samples per second from 1 to 4294967295\n"},
    {"negative length", "length = 0.5", "length = -0.5", "Error: render.length = -0.5 is not a positive finite time\n"},
    {"infinite length", "length = 0.5", "length = inf", "Error: render.length = inf is not a positive finite time\n"},
    {"high-pass above Nyquist", "length = 0.5", "length = 0.5\nhighpass = 9000",
     "Error: render.highpass = 9000.0 is not below half the rate, 8000.0\n"},
    {"unknown motion", "length = 0.5", "length = 0.5\nmotion = \"teleport\"",
     "Error: render.motion = \"teleport\" is not one of doppler, crossfade\n"},
    {"tail not boolean", "length = 0.5", "length = 0.5\ntail = 1", "Error: render.tail = 1 is not true or false\n"},
    {"negative late crossfade", "length = 0.5", "length = 0.5\nlate_crossfade = -0.1",
     "Error: render.late_crossfade = -0.1 is not 0 or a positive finite time\n"},
    {"late crossfade not a number", "length = 0.5", "length = 0.5\nlate_crossfade = \"0.1\"",
     "Error: render.late_crossfade = \"0.1\" is not a number\n"},
    {"late part after no finite time", "length = 0.5", "length = 0.5\nlate_after = inf",
     "Error: render.late_after = inf is not 0 or a positive finite time\n"},
    {"huge max_order", "length = 0.5", "max_order = 99999999999",
     "Error: render.max_order = 99999999999 is out of range\n"},
    {"TOML syntax", "rate = 16000", "rate = = 16000",
     "Error: scene.toml line 18, column 8: TOML syntax: Error while parsing value: could not determine value type\n"},
    {"non-ASCII in a name", "pattern = \"cardioid\"", "pattern = \"cardio\xC3\xAF" "d\"",
     "Error: scene.toml line 8, column 18: a character outside ASCII outside a comment (the scene file's keys and "
     "names are ASCII)\n"},
    {"non-ASCII after a table header", "[render]", "[render]\xEF\xBB\xBD",
     "Error: scene.toml line 17, column 9: a character outside ASCII outside a comment (the scene file's keys and "
     "names are ASCII)\n"},
};

TEST(RoomSceneFile, EachRefusalIsOneLineNamingTheKeyAndValue) {
    for (const BadScene& bad : bad_scenes) {
        // Each case starts again from the untouched good_scene, so the edited piece is the only
        // thing that can be refused.
        const std::string text = replaced(good_scene, bad.from, bad.to);
        const std::string line = refusal(text);
        EXPECT_EQ(line, bad.line) << bad.name;
        // The first newline must also be the last character. This holds the one-line rule even
        // where the refused string or key contains a line end, which has to come out as a
        // backslash and an n. It also fails for "(accepted)", which has no newline.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << bad.name;
    }
}

TEST(RoomSceneFile, CommentsMayHoldAnyText) {
    // Puts a byte order mark at the very start, then non-ASCII text in three comments. The quotes
    // and the second '#' in the absorption comment must not open a string for the character check.
    // good_scene ends inside [render], so the appended motion key belongs to that table. The
    // literal is split before "coute" because its c would otherwise be read as part of the hex
    // escape.
    const std::string commented = "\xEF\xBB\xBF# Salle d'\xC3\xA9" "coute, \xE2\x80\x9Cquoted\xE2\x80\x9D \xEF\xBB\xBD\n" +
                                  replaced(good_scene, "absorption = 0.3", "absorption = 0.3  # \xC3\xBC \"# '") +
                                  "motion = \"crossfade\" # \xC2\xA0\n";
    EXPECT_EQ(parse_room_scene(commented).room.absorption[0][0], 0.3);
    // A '#' inside a string starts no comment: what follows is still checked.
    EXPECT_NE(refusal(replaced(good_scene, "pattern = \"cardioid\"", "pattern = \"#\xC3\xA9\"")).find("outside ASCII"),
              std::string::npos);
    // Two quotes or an escaped one do not close a multi-line string; four close it, one of them inside.
    EXPECT_NE(refusal(good_scene + "motion = '''a'' #\xC3\xA9'''\n").find("outside ASCII"), std::string::npos);
    // The backslash uses up the first of the three quotes, leaving two, so the string is still
    // open at the '#' and the accented letter counts as string content.
    EXPECT_NE(refusal(good_scene + "motion = \"\"\"a\\\"\"\" #\xC3\xA9\"\"\"\n").find("outside ASCII"),
              std::string::npos);
    // The string ends at the fourth quote and its value is a', so the '#' does start a comment and
    // the accented letter passes. The scene is then refused for the value of motion, which proves
    // where the string was taken to end.
    EXPECT_EQ(refusal(good_scene + "motion = '''a''''#\xC3\xA9\n"), "Error: render.motion = \"a'\" is not one of doppler, crossfade\n");
}

TEST(RoomSceneFile, MissingTablesAndFiles) {
    // Empty text is valid TOML, so the refusal comes from the first table required, not from the
    // syntax.
    EXPECT_EQ(refusal(""), "Error: [room] is missing\n");
    EXPECT_EQ(refusal("[room]\nsize = [1, 1, 1]\nabsorption = 0.5\n[source]\nposition = [0, 0, 0]\n"),
              "Error: [[microphones]] is missing: give at least one\n");
    // Single brackets make one table instead of an array of tables, an easy slip, so it gets its
    // own message instead of being reported as missing.
    EXPECT_EQ(refusal("[room]\nsize = [1, 1, 1]\nabsorption = 0.5\n[microphones]\nposition = [0, 0, 0]\n"),
              "Error: microphones = a table is not an array of tables: write a [[microphones]] table for each\n");
    try {
        read_room_scene_file("/nonexistent/scene.toml");
        FAIL();
    } catch (const RunError& error) {
        EXPECT_EQ(error.message, "Unable to open /nonexistent/scene.toml for input\n");
    }
    try {
        // A directory is a separate case from a missing file: on some systems opening it succeeds
        // and only reading fails. Both must end in the same message.
        read_room_scene_file("/");
        FAIL();
    } catch (const RunError& error) {
        EXPECT_EQ(error.message, "Unable to open / for input\n");
    }
}

// Positions and angles are compared by their bytes, because == calls -0.0 and 0.0 equal and would
// let a lost sign through.
bool same_transducer(const Transducer& a, const Transducer& b) {
    return std::memcmp(&a.position, &b.position, sizeof a.position) == 0 && a.pattern == b.pattern &&
           std::memcmp(&a.azimuth_degrees, &b.azimuth_degrees, sizeof(double)) == 0 &&
           std::memcmp(&a.elevation_degrees, &b.elevation_degrees, sizeof(double)) == 0;
}

// Bit for bit: −0 and the last digit of every double count.
void expect_same_scene(const RoomScene& a, const RoomScene& b, const char* name) {
    EXPECT_EQ(std::memcmp(&a.room.size, &b.room.size, sizeof a.room.size), 0) << name;
    // The nested arrays lie in one contiguous block, so a single comparison from data() covers all
    // walls and bands.
    EXPECT_EQ(std::memcmp(a.room.absorption.data(), b.room.absorption.data(), sizeof a.room.absorption), 0) << name;
    EXPECT_EQ(a.room.speed_of_sound, b.room.speed_of_sound) << name;
    EXPECT_EQ(a.room.air_absorption, b.room.air_absorption) << name;
    EXPECT_EQ(a.room.temperature_celsius, b.room.temperature_celsius) << name;
    EXPECT_EQ(a.room.humidity_percent, b.room.humidity_percent) << name;
    EXPECT_EQ(a.absorption_form, b.absorption_form) << name;
    EXPECT_EQ(a.rt60_seconds, b.rt60_seconds) << name;
    EXPECT_EQ(a.rt60_method, b.rt60_method) << name;
    // ASSERT and not EXPECT: it leaves this function when the counts differ, so the loop below
    // cannot index past the shorter list. The caller carries on with its next scene.
    ASSERT_EQ(a.microphones.size(), b.microphones.size()) << name;
    for (std::size_t m = 0; m < a.microphones.size(); ++m)
        EXPECT_TRUE(same_transducer(a.microphones[m], b.microphones[m])) << name << " microphone " << m;
    EXPECT_TRUE(same_transducer(a.source, b.source)) << name;
    EXPECT_EQ(a.source_moves, b.source_moves) << name;
    // As with the microphones, differing lengths must stop here before the points are indexed.
    ASSERT_EQ(a.source_path.size(), b.source_path.size()) << name;
    for (std::size_t i = 0; i < a.source_path.size(); ++i) {
        EXPECT_EQ(a.source_path[i].time_seconds, b.source_path[i].time_seconds) << name;
        EXPECT_EQ(std::memcmp(&a.source_path[i].position, &b.source_path[i].position, sizeof(Point3)), 0) << name;
    }
    EXPECT_EQ(a.sample_rate, b.sample_rate) << name;
    const RoomResponseOptions& p = a.render.response;
    const RoomResponseOptions& q = b.render.response;
    EXPECT_EQ(p.length_seconds, q.length_seconds) << name;
    EXPECT_EQ(p.max_order, q.max_order) << name;
    EXPECT_EQ(p.fractional_taps, q.fractional_taps) << name;
    EXPECT_EQ(p.highpass_hz, q.highpass_hz) << name;
    EXPECT_EQ(a.render.crossfade_seconds, b.render.crossfade_seconds) << name;
    EXPECT_EQ(a.render.late_crossfade_seconds, b.render.late_crossfade_seconds) << name;
    EXPECT_EQ(a.render.late_after_seconds, b.render.late_after_seconds) << name;
    EXPECT_EQ(a.render.tail, b.render.tail) << name;
    EXPECT_EQ(a.motion, b.motion) << name;
}

TEST(RoomSceneFile, WrittenTextReadsBackIdentically) {
    // Values whose shortest decimal form has 17 digits, a subnormal, −0 and every form of absorption.
    RoomScene made;
    made.room.size = {6.123456789012345, 50.0 / 9.0, 3.0};
    made.absorption_form = AbsorptionForm::per_band;
    // Gives all 42 cells different values, so swapped walls or bands would show. The band part
    // adds at most 0.002, less than the 0.01 between walls: wall 1, band 3 gets 0.1 + 0.01 + 0.001
    // = 0.111.
    for (std::size_t w = 0; w < room_wall_count; ++w)
        for (std::size_t b = 0; b < room_band_count; ++b) made.room.absorption[w][b] = 0.1 + 0.01 * w + 0.001 * b / 3.0;
    // The smallest positive double. A writer or reader that flushed it to zero would change the
    // bytes of the table.
    made.room.absorption[2][3] = 4.9e-324;
    made.room.speed_of_sound = 340.29;
    made.room.air_absorption = true;
    made.room.temperature_celsius = -0.0;
    made.room.humidity_percent = 37.5;
    // The second microphone sits exactly in a corner, so this also shows that a point on the walls
    // counts as inside the room.
    made.microphones = {{{1.0 / 7.0, 1.0, 1.5}, Pattern::figure8, -45.0, 1e-300},
                        {{0.0, 0.0, 0.0}, Pattern::hypercardioid, 0.1, 0.2}};
    // The source's own position stays zero while a path is given. It is compared as well, so
    // reading a path must leave it untouched.
    made.source = {{}, Pattern::subcardioid, 180.0, -90.0};
    made.source_moves = true;
    // Times have to increase from row to row. The sum 0.1 + 0.2 is 0.30000000000000004, and the
    // last z is the largest double below the ceiling at 3.0; dropping a digit of either would give
    // a different number.
    made.source_path = {{0.0, {1.0, 1.0, 1.0}}, {0.1 + 0.2, {2.0, 1.0, 1.0}}, {2.5, {5.0, 4.0, 2.9999999999999996}}};
    made.sample_rate = 44100.0;
    made.render.response.max_order = 12;
    made.render.response.fractional_taps = 17;
    made.render.response.highpass_hz = 20.5;
    made.render.crossfade_seconds = 0.0125;
    made.render.late_crossfade_seconds = 0.1 + 0.2;
    // Still a positive finite time, so the reader has to accept it, however small.
    made.render.late_after_seconds = 4.9e-324;
    made.render.tail = false;

    const std::string text = room_scene_to_text(made);
    expect_same_scene(parse_room_scene(text), made, "table of bands");

    // Here the scene comes from the reader, so its defaults, such as the tap count and the second
    // microphone's pattern, must survive being written and read again.
    const RoomScene read = parse_room_scene(good_scene);
    expect_same_scene(parse_room_scene(room_scene_to_text(read)), read, "the good scene");
    // Takes in both ends of the allowed range, 0 and 1, and a repeated value.
    const RoomScene walls = parse_room_scene(replaced(good_scene, "absorption = 0.3", "absorption = [0, 1, 0.25, 0.5, 0.5, 0.75]"));
    expect_same_scene(parse_room_scene(room_scene_to_text(walls)), walls, "per wall");
    // The integers 0 and 1 come back out as 0.0 and 1.0, and the table stays six numbers instead
    // of growing to 6 x 7.
    EXPECT_NE(room_scene_to_text(walls).find("absorption = [0.0, 1.0, 0.25, 0.5, 0.5, 0.75]\n"), std::string::npos);
}

TEST(RoomSceneFile, DesignedReverberationReadsBackToTheSameRoom) {
    const RoomScene scene =
        parse_room_scene(replaced(good_scene, "absorption = 0.3", "rt60 = 0.6\nrt60_method = \"eyring\""));
    EXPECT_EQ(scene.absorption_form, AbsorptionForm::rt60);
    EXPECT_EQ(scene.rt60_method, Rt60Method::eyring);
    // Runs the same design directly, with the scene's room supplying the other properties. The
    // cell below must match exactly, so the reader may add no rounding of its own.
    const RoomModel designed = room_from_rt60(scene.room.size, 0.6, Rt60Method::eyring, scene.room);
    EXPECT_EQ(scene.room.absorption[3][2], designed.absorption[3][2]);
    const std::string text = room_scene_to_text(scene);
    EXPECT_NE(text.find("rt60 = 0.6\nrt60_method = \"eyring\"\n"), std::string::npos);
    // Only the rt60 keys may be written, since a room with both absorption and rt60 is refused on
    // reading. The newline in the search ties it to the start of a line, so an air_absorption key
    // does not match.
    EXPECT_EQ(text.find("\nabsorption"), std::string::npos);
    // The text carries no table, so equal absorption here means that the reader repeated the
    // design and reached the same bits.
    expect_same_scene(parse_room_scene(text), scene, "rt60");
}

TEST(RoomSceneFile, DesignSourceMeasuresTheRoomAtItAndTheScenesMicrophones) {
    const RoomScene scene = parse_room_scene(
        replaced(good_scene, "absorption = 0.3", "rt60 = 0.3\nrt60_method = \"simulated\"\nrt60_source = [1.5, 1.25, 1.5]"));
    ASSERT_TRUE(scene.rt60_source.has_value());
    // The design is measured from the rt60_source point to the scene's own microphones; the
    // position in [source] plays no part in it.
    const Rt60DesignPositions at{{Transducer{{1.5, 1.25, 1.5}}}, scene.microphones};
    const RoomModel designed = room_from_rt60(scene.room.size, 0.3, Rt60Method::simulated, scene.room, at);
    EXPECT_EQ(scene.room.absorption[1][3], designed.absorption[1][3]);
    // Without this check the one above would also pass if the positions were ignored: the design
    // made without them has to give another value.
    EXPECT_NE(scene.room.absorption[1][3], room_from_rt60(scene.room.size, 0.3, Rt60Method::simulated, scene.room).absorption[1][3]);
    const std::string text = room_scene_to_text(scene);
    EXPECT_NE(text.find("rt60_source = [1.5, 1.25, 1.5]\n"), std::string::npos) << text;
    expect_same_scene(parse_room_scene(text), scene, "rt60_source");
}

TEST(RoomSceneFile, TheWriterRefusesWhatTheReaderWould) {
    RoomScene scene = parse_room_scene(good_scene);
    // The room is 5.0 along y, so 5.5 lies outside. The writer must refuse with the very line the
    // reader would give, so that no text is produced that cannot be read back.
    scene.microphones[0].position.y = 5.5;
    try {
        room_scene_to_text(scene);
        FAIL();
    } catch (const RunError& error) {
        EXPECT_EQ(error.message, "Error: microphones[0].position = [3.0, 5.5, 1.5] is outside the room [6.0, 5.0, 3.0]\n");
    }
    // Starts again from a valid scene. With the misplaced microphone still there, the check below
    // would pass for the wrong reason.
    scene = parse_room_scene(good_scene);
    // The form still says one number, yet the last cell differs from the other 0.3 values. Writing
    // a single number would lose it, and catching it means looking through the whole table.
    scene.room.absorption[5][6] = 0.4;  // no longer one number
    EXPECT_THROW(room_scene_to_text(scene), RunError);
}

}  // namespace

}  // namespace tavrenox
