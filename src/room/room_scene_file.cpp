// Reads the physical model's scene file (TOML, by toml++) into the model's records: the types and
// shapes of the values here, table by table, each table with the list of its keys beside the code
// that reads them (a key is added in one place: its list and its line below); the values' rules
// in room_scene_checks.cpp.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

// Header-only, compiled in this file alone: the library and its installed consumers need no
// toml++ library at link time.
#include <toml++/toml.h>

#include "room/room_scene_numbers.hpp"
#include "tavrenox/room_scene.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Turns the text of a scene file into a checked RoomScene, or throws a RunError with a one-line
// message. parse_room_scene drives it: it scans the text for non-ASCII characters, parses it,
// hands each table to its reader, designs the walls' absorption if a reverberation time was given,
// and runs check_room_scene. The readers fill one shared scene and leave the fields of absent keys
// at their defaults. They use small typed accessors that take a node and the key's full name, and
// report a wrong type through refuse. Only where a default value stands for "unset" do the readers
// test ranges themselves.
[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& rule) {
    throw RunError{"Error: " + key + " = " + value + " " + rule + "\n"};
}

// Text of the file as a message shows it, on one line: control characters, quotes and backslashes
// escaped as TOML writes them (a string or quoted key may hold line ends).
std::string printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or more would be negative and fall below 0x20. The
        // cast keeps such bytes out of the control characters, so UTF-8 text is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') shown += "\\n";
        else if (c == '\r') shown += "\\r";
        else if (c == '\t') shown += "\\t";
        else if (c == '"' || c == '\\') shown += std::string("\\") + c;
        else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

// A value as the messages show it: numbers as the file's reader sees them, strings quoted, arrays
// element by element (shortened past a few dozen characters), tables by their kind.
std::string value_text(const toml::node& node) {
    if (const auto* integer = node.as_integer()) return std::to_string(integer->get());
    if (const auto* floating = node.as_floating_point()) return scene_number(floating->get());
    if (const auto* boolean = node.as_boolean()) return boolean->get() ? "true" : "false";
    if (const auto* string = node.as_string()) {
        const std::string& text = string->get();
        std::string quoted = "\"";
        // The text is cut to 40 bytes before it is escaped, so the cut cannot split an escape
        // sequence. The shown text may therefore be longer than 40 characters.
        quoted += printable(text.size() > 40 ? text.substr(0, 40) : text) + (text.size() > 40 ? "...\"" : "\"");
        return quoted;
    }
    if (const auto* array = node.as_array()) {
        std::string text = "[";
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) text += ", ";
            // The length is tested before an element is added, so the text can pass 60 by the
            // length of one element. Nested arrays come through the same function and are
            // shortened on their own before they are added here.
            if (text.size() > 60) return text + "...]";
            text += value_text((*array)[i]);
        }
        return text + "]";
    }
    if (node.is_table()) return "a table";
    // Dates, times and date-times are the only TOML values left at this point.
    return "a date or time";
}

// Throws at the first key that is not in the list, so a misspelled optional key cannot silently
// leave its default in force. A key "siz" in [room] gives "room.siz is not a key of [room]"
// followed by the allowed keys. An empty name stands for the top level of the file.
void refuse_unknown_keys(const toml::table& table, const std::string& name, std::initializer_list<const char*> keys) {
    for (const auto& [key, node] : table) {
        bool known = false;
        for (const char* allowed : keys) known = known || key.str() == allowed;
        if (known) continue;
        std::string list;
        for (const char* allowed : keys) list += (list.empty() ? "" : ", ") + std::string(allowed);
        const std::string shown = printable(std::string(key.str()));
        const std::string full = name.empty() ? shown : name + "." + shown;
        throw RunError{"Error: " + full + " is not a key of " + (name.empty() ? "the scene file" : "[" + name + "]") +
                       " (" + list + ")\n"};
    }
}

// Integers are accepted where a number is wanted, so a size may be written [5, 4, 3]. TOML's inf
// and nan are floating-point values and pass here; the checks refuse them later.
double number_at(const toml::node& node, const std::string& key) {
    if (const auto* integer = node.as_integer()) return static_cast<double>(integer->get());
    if (const auto* floating = node.as_floating_point()) return floating->get();
    refuse(key, value_text(node), "is not a number");
}

// Does not convert: 3.0 is a floating-point value in TOML and is refused, even though it is whole.
long long integer_at(const toml::node& node, const std::string& key) {
    if (const auto* integer = node.as_integer()) return integer->get();
    refuse(key, value_text(node), "is not an integer");
}

// An integer held by an int field: larger magnitudes are refused here, the signs and ranges of
// the field by the checks.
int int_at(const toml::node& node, const std::string& key) {
    const long long value = integer_at(node, key);
    // The span is symmetric, so -2147483648 is refused too. The cast below then cannot change the
    // value.
    if (value < -2147483647LL || value > 2147483647LL) refuse(key, value_text(node), "is out of range");
    return static_cast<int>(value);
}

bool boolean_at(const toml::node& node, const std::string& key) {
    if (const auto* boolean = node.as_boolean()) return boolean->get();
    refuse(key, value_text(node), "is not true or false");
}

std::string string_at(const toml::node& node, const std::string& key) {
    if (const auto* string = node.as_string()) return string->get();
    refuse(key, value_text(node), "is not a string");
}

// A value that is not an array and an array of the wrong length get the same message, with what
// completing "is not ...". The reference points into the parsed document and is valid only as long
// as that lives.
const toml::array& array_at(const toml::node& node, const std::string& key, std::size_t size, const char* what) {
    const auto* array = node.as_array();
    if (!array || array->size() != size) refuse(key, value_text(node), std::string("is not ") + what);
    return *array;
}

Point3 point_at(const toml::node& node, const std::string& key) {
    const toml::array& array = array_at(node, key, 3, "an array of 3 numbers [x, y, z]");
    // Looks at the three elements before converting them, so [1, "a", 3] is shown whole under its
    // own key. The calls to number_at below can then no longer fail.
    for (std::size_t i = 0; i < 3; ++i)
        if (!array[i].is_number()) refuse(key, value_text(node), "is not an array of 3 numbers [x, y, z]");
    return {number_at(array[0], key), number_at(array[1], key), number_at(array[2], key)};
}

// Like array_at, returns a reference into the document, not a copy.
const toml::table& table_at(const toml::node& node, const std::string& key) {
    if (const auto* table = node.as_table()) return *table;
    refuse(key, value_text(node), "is not a table");
}

// ---- [room] ---------------------------------------------------------------------------------------

void read_absorption(const toml::node& node, RoomScene& scene) {
    auto& alpha = scene.room.absorption;
    // Starts with "not" because it is used after "is " in the refusal below.
    const char* const shape = "not a number, an array of 6 numbers (per wall) or 6 arrays of 7 (wall x band)";
    if (node.is_number()) {
        scene.absorption_form = AbsorptionForm::one;
        // A single number fills all 6 x 7 entries, so the model sees the same table whichever form
        // the file used. The form is recorded beside it for the checks' messages.
        const double value = number_at(node, "room.absorption");
        for (BandValues& wall : alpha) wall.fill(value);
        return;
    }
    const auto* walls = node.as_array();
    if (!walls || walls->size() != room_wall_count) refuse("room.absorption", value_text(node), std::string("is ") + shape);
    // The first element alone decides between the two array forms; the length test above
    // guarantees that it exists. In [0.1, [0.2], ...] the second element is then refused as
    // room.absorption[1], "is not a number".
    if ((*walls)[0].is_number()) {
        scene.absorption_form = AbsorptionForm::per_wall;
        for (std::size_t w = 0; w < room_wall_count; ++w) {
            const std::string key = "room.absorption[" + std::to_string(w) + "]";
            alpha[w].fill(number_at((*walls)[w], key));
        }
        return;
    }
    scene.absorption_form = AbsorptionForm::per_band;
    for (std::size_t w = 0; w < room_wall_count; ++w) {
        const std::string key = "room.absorption[" + std::to_string(w) + "]";
        const toml::array& bands = array_at((*walls)[w], key, room_band_count, "an array of 7 numbers (one per band)");
        for (std::size_t b = 0; b < room_band_count; ++b)
            alpha[w][b] = number_at(bands[b], key + "[" + std::to_string(b) + "]");
    }
}

Rt60Method rt60_method_at(const toml::node& node) {
    const std::string name = string_at(node, "room.rt60_method");
    // Compares with the names that room_rt60_method_name returns, so reading and writing share one
    // spelling. A new method has to be added to this list and to the message below.
    for (Rt60Method method : {Rt60Method::simulated, Rt60Method::sabine, Rt60Method::eyring})
        if (name == room_rt60_method_name(method)) return method;
    refuse("room.rt60_method", value_text(node), "is not one of simulated, sabine, eyring");
}

void read_room(const toml::table& table, RoomScene& scene) {
    refuse_unknown_keys(table, "room",
                        {"size", "absorption", "rt60", "rt60_method", "speed_of_sound", "air_absorption", "temperature",
                         "humidity", "rt60_source"});
    RoomModel& room = scene.room;
    // The size is the one key of [room] required in every scene. Of absorption and rt60 exactly
    // one must be given: both would contradict each other, and neither would leave the walls
    // undefined.
    if (!table.contains("size")) throw RunError{"Error: room.size is missing\n"};
    room.size = point_at(*table.get("size"), "room.size");
    const toml::node* absorption = table.get("absorption");
    const toml::node* rt60 = table.get("rt60");
    if (absorption && rt60) throw RunError{"Error: room has both absorption and rt60: give one\n"};
    if (!absorption && !rt60) throw RunError{"Error: room.absorption is missing (or give room.rt60)\n"};
    if (absorption) read_absorption(*absorption, scene);
    // Only the target time is stored here. The absorption table gets its values in
    // parse_room_scene, once the microphones and the rest of the scene have been read.
    if (rt60) {
        scene.absorption_form = AbsorptionForm::rt60;
        scene.rt60_seconds = number_at(*rt60, "room.rt60");
    }
    // Refused without rt60 instead of being ignored, since the method has no effect on a given
    // absorption. The same holds for rt60_source below.
    if (const toml::node* method = table.get("rt60_method")) {
        if (!rt60) throw RunError{"Error: room.rt60_method is given without room.rt60\n"};
        scene.rt60_method = rt60_method_at(*method);
    }
    if (const toml::node* source = table.get("rt60_source")) {
        if (!rt60) throw RunError{"Error: room.rt60_source is given without room.rt60\n"};
        scene.rt60_source = point_at(*source, "room.rt60_source");
    }
    if (const toml::node* node = table.get("speed_of_sound")) room.speed_of_sound = number_at(*node, "room.speed_of_sound");
    if (const toml::node* node = table.get("air_absorption")) room.air_absorption = boolean_at(*node, "room.air_absorption");
    if (const toml::node* node = table.get("temperature")) room.temperature_celsius = number_at(*node, "room.temperature");
    if (const toml::node* node = table.get("humidity")) room.humidity_percent = number_at(*node, "room.humidity");
}

// ---- [[microphones]] and [source] -----------------------------------------------------------------

Pattern pattern_at(const toml::node& node, const std::string& key) {
    const std::string name = string_at(node, key);
    // The match is exact and case-sensitive, so "Cardioid" is refused.
    for (Pattern pattern : {Pattern::omni, Pattern::subcardioid, Pattern::cardioid, Pattern::hypercardioid, Pattern::figure8})
        if (name == pattern_name(pattern)) return pattern;
    refuse(key, value_text(node), "is not one of omni, subcardioid, cardioid, hypercardioid, figure8");
}

// The two elements are read under their own keys, so a wrong type is reported as, for example,
// source.direction[1].
void read_direction(const toml::node& node, const std::string& key, Transducer& transducer) {
    const toml::array& array = array_at(node, key, 2, "an array of 2 numbers [azimuth, elevation] in degrees");
    transducer.azimuth_degrees = number_at(array[0], key + "[0]");
    transducer.elevation_degrees = number_at(array[1], key + "[1]");
}

void read_microphones(const toml::node& node, RoomScene& scene) {
    const auto* list = node.as_array();
    // toml++ reports an empty array as not homogeneous, so "microphones = []" is refused here as
    // well. The test also guarantees that as_table() in the loop below is not null, which the
    // dereference there relies on.
    if (!list || !list->is_homogeneous(toml::node_type::table))
        refuse("microphones", value_text(node), "is not an array of tables: write a [[microphones]] table for each");
    for (std::size_t m = 0; m < list->size(); ++m) {
        const std::string name = "microphones[" + std::to_string(m) + "]";
        const toml::table& table = *(*list)[m].as_table();
        refuse_unknown_keys(table, name, {"position", "pattern", "direction"});
        // A new record for each table, so a pattern or direction given for one microphone does not
        // carry over to the next.
        Transducer microphone;
        if (!table.contains("position")) throw RunError{"Error: " + name + ".position is missing\n"};
        microphone.position = point_at(*table.get("position"), name + ".position");
        if (const toml::node* pattern = table.get("pattern")) microphone.pattern = pattern_at(*pattern, name + ".pattern");
        if (const toml::node* direction = table.get("direction")) read_direction(*direction, name + ".direction", microphone);
        scene.microphones.push_back(microphone);
    }
}

// Both ways of placing the source end in source_path. A position becomes a single point at time 0
// and leaves source_moves alone; a path sets it, even with just one row.
void read_source(const toml::table& table, RoomScene& scene) {
    refuse_unknown_keys(table, "source", {"position", "path", "pattern", "direction"});
    const toml::node* position = table.get("position");
    const toml::node* path = table.get("path");
    if (position && path) throw RunError{"Error: source has both position and path: give one\n"};
    if (!position && !path) throw RunError{"Error: source.position is missing (or give source.path)\n"};
    if (position) scene.source_path = {RoomPathPoint{0.0, point_at(*position, "source.position")}};
    if (path) {
        scene.source_moves = true;
        const auto* rows = path->as_array();
        if (!rows || rows->empty()) refuse("source.path", value_text(*path), "is not an array of rows [t, x, y, z]");
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const std::string key = "source.path[" + std::to_string(i) + "]";
            const toml::array& row = array_at((*rows)[i], key, 4, "a row of 4 numbers [t, x, y, z]");
            RoomPathPoint point;
            // The first column is the time and the other three the position. Whether the times
            // increase and the points lie in the room is left to check_source.
            point.time_seconds = number_at(row[0], key + "[0]");
            point.position = {number_at(row[1], key + "[1]"), number_at(row[2], key + "[2]"), number_at(row[3], key + "[3]")};
            scene.source_path.push_back(point);
        }
    }
    if (const toml::node* pattern = table.get("pattern")) scene.source.pattern = pattern_at(*pattern, "source.pattern");
    if (const toml::node* direction = table.get("direction")) read_direction(*direction, "source.direction", scene.source);
}

// ---- [render] -------------------------------------------------------------------------------------


void read_render(const toml::table& table, RoomScene& scene) {
    refuse_unknown_keys(table, "render",
                        {"rate", "length", "max_order", "fractional_taps", "highpass", "crossfade", "late_crossfade",
                         "late_after", "tail", "motion", "early_order"});
    RoomRenderOptions& render = scene.render;
    if (const toml::node* node = table.get("rate")) {
        const long long rate = integer_at(*node, "render.rate");
        // 0 is the record's "unset": a rate of 0 written in the file is refused as any other.
        if (rate <= 0) refuse("render.rate", value_text(*node), "is not a whole number of samples per second from 1 to 4294967295");
        scene.sample_rate = static_cast<double>(rate);
    }
    if (const toml::node* node = table.get("length")) {
        // The checks read a length of 0 as unset, so a 0 written in the file has to be caught
        // here, where it is still known that the key was given. NaN fails this test too; infinity
        // passes it and is refused by the checks.
        render.response.length_seconds = number_at(*node, "render.length");
        if (!(render.response.length_seconds > 0.0)) refuse("render.length", value_text(*node), "is not a positive finite time");
    }
    if (const toml::node* node = table.get("max_order")) {
        render.response.max_order = int_at(*node, "render.max_order");
        // The same for the order: -1 passes the checks as unset, but no negative order may be
        // written in the file.
        if (render.response.max_order < 0) refuse("render.max_order", value_text(*node), "is negative");
    }
    if (const toml::node* node = table.get("fractional_taps"))
        render.response.fractional_taps = int_at(*node, "render.fractional_taps");
    if (const toml::node* node = table.get("highpass")) {
        render.response.highpass_hz = number_at(*node, "render.highpass");
        if (!(render.response.highpass_hz > 0.0)) refuse("render.highpass", value_text(*node), "is not a positive finite frequency");
    }
    // No value of these fields means unset to the checks, so their ranges need no test here.
    if (const toml::node* node = table.get("crossfade")) render.crossfade_seconds = number_at(*node, "render.crossfade");
    if (const toml::node* node = table.get("late_crossfade"))
        render.late_crossfade_seconds = number_at(*node, "render.late_crossfade");
    if (const toml::node* node = table.get("late_after")) render.late_after_seconds = number_at(*node, "render.late_after");
    if (const toml::node* node = table.get("tail")) render.tail = boolean_at(*node, "render.tail");
    if (const toml::node* node = table.get("motion")) scene.motion = room_motion_named(string_at(*node, "render.motion"));
    if (const toml::node* node = table.get("early_order")) scene.early_order = int_at(*node, "render.early_order");
}

// ---- [array] --------------------------------------------------------------------------------------

void read_array(const toml::table& table, RoomScene& scene) {
    refuse_unknown_keys(table, "array", {"path"});
    const toml::node* path = table.get("path");
    if (!path) throw RunError{"Error: array.path is missing\n"};
    const auto* rows = path->as_array();
    // An empty path has to be refused here: an empty array_path means still microphones to the
    // checks, and the [array] table would go unnoticed.
    if (!rows || rows->empty())
        refuse("array.path", value_text(*path), "is not an array of rows [t, x, y, z, azimuth, elevation, roll]");
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const std::string key = "array.path[" + std::to_string(i) + "]";
        const toml::array& row = array_at((*rows)[i], key, 7, "a row of 7 numbers [t, x, y, z, azimuth, elevation, roll]");
        double values[7];
        for (std::size_t k = 0; k < 7; ++k) values[k] = number_at(row[k], key + "[" + std::to_string(k) + "]");
        // The braces follow the order of RoomPose's fields: time, position, azimuth, elevation,
        // roll. It is also the order of the columns.
        scene.array_path.push_back({values[0], {values[1], values[2], values[3]}, values[4], values[5], values[6]});
    }
}

// toml++ 3.3 asks whether a character is whitespace at the start of every token, inside keys and
// values and after a backslash in multi-line strings, and for some non-ASCII characters (U+00A1 ..
// U+0499 among them) its generated tables reach __builtin_unreachable: undefined behaviour, found
// by fuzzing. TOML allows non-ASCII text only in comments and strings, and every key and string of
// the scene file is an ASCII name, so the file refuses non-ASCII text outside comments before the
// parser sees it (a UTF-8 byte-order mark at the start is allowed). The scan follows TOML's strings
// and comments; where it would disagree with the parser, the text has a syntax error before that
// point, where the parser stops.
void refuse_non_ascii_outside_comments(const std::string& text, const std::string& source_name) {
    enum class Lexeme { plain, comment, basic, literal, multi_basic, multi_literal };
    Lexeme state = Lexeme::plain;
    bool escaped = false;  // the previous character of a basic string was a backslash
    std::size_t line = 1;
    std::size_t line_start = 0;
    // The scan starts after the byte-order mark, whose three bytes are outside ASCII and would
    // otherwise be refused.
    const std::size_t begin = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        // This comes before the state is updated, so it judges the character by the state it
        // stands in. Columns count bytes from 1: in a line such as a = "é" the character at offset
        // 5 is reported as column 6.
        if (static_cast<unsigned char>(c) >= 0x80 && state != Lexeme::comment)
            throw RunError{"Error: " + source_name + " line " + std::to_string(line) + ", column " +
                           std::to_string(i - line_start + 1) +
                           ": a character outside ASCII outside a comment (the scene file's keys and names are "
                           "ASCII)\n"};
        // A line end closes a comment, and also a single-line string, which TOML does not let run
        // on. Multi-line strings stay open. Clearing escaped covers a backslash at the end of a
        // line, which must not reach into the next one.
        if (c == '\n') {
            ++line;
            line_start = i + 1;
            escaped = false;
            if (state != Lexeme::multi_basic && state != Lexeme::multi_literal) state = Lexeme::plain;
            continue;
        }
        if (escaped) {  // an escaped character never closes a string
            escaped = false;
            continue;
        }
        // A run of quotes: three open a multi-line string; in one, three to five close it (the
        // last three are the delimiter).
        std::size_t run = 1;
        if (c == '"' || c == '\'')
            while (i + run < text.size() && text[i + run] == c) ++run;
        switch (state) {
            case Lexeme::plain:
                if (c == '#') state = Lexeme::comment;
                if (c == '"' || c == '\'') {
                    const bool multi = run >= 3;
                    state = c == '"' ? (multi ? Lexeme::multi_basic : Lexeme::basic)
                                     : (multi ? Lexeme::multi_literal : Lexeme::literal);
                    if (multi) {
                        // Skips two quotes and the loop's own step the third, so exactly three are
                        // taken as the opening. Six quotes in a row, an empty multi-line string,
                        // then leave a run of three that closes it.
                        i += 2;
                    } else if (run == 2) {  // an empty string
                        // Without this the second quote of "" would be read as opening another
                        // string, and the state would be inverted for the rest of the line.
                        state = Lexeme::plain;
                        i += 1;
                    }
                }
                break;
            case Lexeme::comment: break;
            case Lexeme::basic:
                if (c == '\\') escaped = true;
                else if (c == '"') state = Lexeme::plain;
                break;
            // Literal strings have no escapes, so a backslash is an ordinary character here and
            // cannot protect the closing quote.
            case Lexeme::literal:
                if (c == '\'') state = Lexeme::plain;
                break;
            case Lexeme::multi_basic:
                if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    // One or two quotes are content, three or more end the string. The whole run
                    // is skipped in either case: with """" at the end, the first quote is content
                    // and the other three the delimiter, and none may be read as an opening.
                    if (run >= 3) state = Lexeme::plain;
                    i += run - 1;
                }
                break;
            case Lexeme::multi_literal:
                if (c == '\'') {
                    if (run >= 3) state = Lexeme::plain;
                    i += run - 1;
                }
                break;
        }
    }
}

std::string whole_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Opening a directory as a stream can succeed on POSIX systems and fail only when it is read,
    // so directories are recognised by stat and refused with the same message as a file that
    // cannot be opened.
    struct stat status {};
    const bool directory = stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (!file || directory) throw RunError{"Unable to open " + path + " for input\n"};
    std::ostringstream text;
    // For an empty file this sets the fail bit of the string stream, not the bad bit of the file.
    // The result is an empty string, and parse_room_scene then reports that [room] is missing.
    text << file.rdbuf();
    if (file.bad()) throw RunError{"Unable to open " + path + " for input\n"};
    return text.str();
}

}  // namespace

// The inverse of rt60_method_at, which searches these names. The return after the switch is
// reached only by a value that is none of the enumerators.
const char* room_rt60_method_name(Rt60Method method) {
    switch (method) {
        case Rt60Method::sabine: return "sabine";
        case Rt60Method::eyring: return "eyring";
        case Rt60Method::simulated: return "simulated";
    }
    return "simulated";
}

RoomScene parse_room_scene(const std::string& text, const std::string& source_name) {
    refuse_non_ascii_outside_comments(text, source_name);
    toml::table document;
    try {
        document = toml::parse(text, source_name);
    } catch (const toml::parse_error& error) {
        std::string description(error.description());
        // The parser's description may contain line ends, and the message has to stay on one line.
        for (char& c : description)
            if (c == '\n' || c == '\r') c = ' ';
        throw RunError{"Error: " + source_name + " line " + std::to_string(error.source().begin.line) + ", column " +
                       std::to_string(error.source().begin.column) + ": TOML syntax: " + description + "\n"};
    }
    refuse_unknown_keys(document, "", {"room", "microphones", "source", "array", "render"});
    RoomScene scene;
    if (!document.contains("room")) throw RunError{"Error: [room] is missing\n"};
    read_room(table_at(*document.get("room"), "room"), scene);
    if (!document.contains("microphones")) throw RunError{"Error: [[microphones]] is missing: give at least one\n"};
    read_microphones(*document.get("microphones"), scene);
    if (!document.contains("source")) throw RunError{"Error: [source] is missing\n"};
    read_source(table_at(*document.get("source"), "source"), scene);
    // [array] and [render] are optional; [room], [microphones] and [source] above are not.
    if (const toml::node* array = document.get("array")) read_array(table_at(*array, "array"), scene);
    if (const toml::node* render = document.get("render")) read_render(table_at(*render, "render"), scene);
    if (scene.absorption_form == AbsorptionForm::rt60) {
        // The size, speed and air must pass before the design uses them; its own α then too.
        for (BandValues& wall : scene.room.absorption) wall.fill(0.0);
        // The first of two passes for a scene with rt60. The zeros just filled in lie inside [0,
        // 1], so this pass judges everything except the absorption, before the design computes
        // with those values.
        check_room_scene(scene);
        RoomModel designed;
        if (scene.rt60_source) {
            // The design takes the microphones as positions in the room. With an array path they
            // are offsets from a moving array and would mean something else.
            if (!scene.array_path.empty())
                throw RunError{"Error: room.rt60_source needs still microphones, not an [array] path\n"};
            const Rt60DesignPositions at{{Transducer{*scene.rt60_source}}, scene.microphones};
            designed = room_from_rt60(scene.room.size, scene.rt60_seconds, scene.rt60_method, scene.room, at);
        } else {
            designed = room_from_rt60(scene.room.size, scene.rt60_seconds, scene.rt60_method, scene.room);
        }
        // Only the absorption is taken from the designed room; size, speed of sound and air stay
        // as the file gave them.
        scene.room.absorption = designed.absorption;
    }
    // For a designed room this is the second pass, which refuses a designed absorption outside [0,
    // 1]. For the other forms it is the only one.
    check_room_scene(scene);
    return scene;
}

// The path doubles as the source name, so syntax errors name the file.
RoomScene read_room_scene_file(const std::string& path) { return parse_room_scene(whole_file(path), path); }

}  // namespace tavrenox
