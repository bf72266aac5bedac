// The physical model's scene file for Python: read (from a file or text) into a dict of plain values
// whose keys are the file's own, and written back from such a dict. The package's room_scene.py
// makes the model's objects from the dict; no TOML is parsed anywhere else.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>

#include "bindings.hpp"
#include "tavrenox/room_scene.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

// The order x, y, z is the one point_of reads back, so a point keeps its coordinates on the way to
// Python and back.
py::tuple tuple_of(const Point3& point) { return py::make_tuple(point.x, point.y, point.z); }

// Both arms are wrapped as py::object because a conditional expression needs one common type. The
// caller decides what counts as given, so a true 0.0 can still be shown as a number.
py::object optional_number(bool given, double value) { return given ? py::object(py::float_(value)) : py::object(py::none()); }

// Holds what microphones and the source have in common. The position is left to values_of, because
// a microphone has one fixed point while the source may have a path instead. The direction pair is
// (azimuth, elevation), in the order read_transducer expects.
py::dict transducer_values(const Transducer& transducer) {
    py::dict values;
    values["pattern"] = pattern_name(transducer.pattern);
    values["direction"] = py::make_tuple(transducer.azimuth_degrees, transducer.elevation_degrees);
    return values;
}

// Builds the nested dict that scene_of can read again: room, microphones, source, render and
// array. Settings that are not given become None instead of being dropped, so every key is present
// and a reader needs no test for missing keys. It creates Python objects throughout, so the GIL
// must be held.
py::dict values_of(const RoomScene& scene) {
    const RoomModel& room = scene.room;
    py::array_t<double> bands({room_wall_count, room_band_count});
    // The unchecked view skips bounds tests on each access. The loops stay inside because they use
    // the same two counts that shaped the array.
    auto table = bands.mutable_unchecked<2>();
    for (std::size_t w = 0; w < room_wall_count; ++w)
        for (std::size_t b = 0; b < room_band_count; ++b) table(w, b) = room.absorption[w][b];

    py::dict room_values;
    room_values["size"] = tuple_of(room.size);
    // Gives absorption back in the form it was entered, not as the full table. With one number,
    // every cell holds the same value, so cell [0][0] stands for all of them: 0.3 comes back as
    // 0.3, not as a table of 0.3s.
    switch (scene.absorption_form) {
        case AbsorptionForm::one: room_values["absorption"] = room.absorption[0][0]; break;
        case AbsorptionForm::per_wall: {
            py::tuple walls(room_wall_count);
            // In the per-wall form all bands of a wall are equal, since read_absorption fills the
            // whole wall with one number, so band 0 is enough.
            for (std::size_t w = 0; w < room_wall_count; ++w) walls[w] = room.absorption[w][0];
            room_values["absorption"] = walls;
            break;
        }
        // A copy, because the same array is also stored below as absorption_bands. Without it,
        // Python code changing one entry in place would change the other too.
        case AbsorptionForm::per_band: room_values["absorption"] = bands.attr("copy")(); break;
        // None here matters on the way back: scene_of refuses a room in which both absorption and
        // rt60 are given.
        case AbsorptionForm::rt60: room_values["absorption"] = py::none(); break;
    }
    const bool rt60 = scene.absorption_form == AbsorptionForm::rt60;
    room_values["rt60"] = optional_number(rt60, scene.rt60_seconds);
    // The method is shown only with the rt60 form. In the other forms it is None even though the
    // scene's member still holds a value.
    room_values["rt60_method"] = rt60 ? py::object(py::str(room_rt60_method_name(scene.rt60_method))) : py::none();
    room_values["rt60_source"] = scene.rt60_source ? py::object(tuple_of(*scene.rt60_source)) : py::none();
    // The full wall by band table, whatever form was entered. scene_of accepts this key so that a
    // dict made here passes its key check, but takes no value from it: editing absorption_bands
    // alone changes nothing in the written scene.
    room_values["absorption_bands"] = bands;
    room_values["speed_of_sound"] = room.speed_of_sound;
    room_values["air_absorption"] = room.air_absorption;
    room_values["temperature"] = room.temperature_celsius;
    room_values["humidity"] = room.humidity_percent;

    py::list microphones;
    for (const Transducer& microphone : scene.microphones) {
        py::dict values = transducer_values(microphone);
        values["position"] = tuple_of(microphone.position);
        microphones.append(values);
    }

    py::dict source = transducer_values(scene.source);
    // One row per point with the columns t, x, y, z. The 4 is spelled as std::size_t because both
    // extents in the braces must have the same type.
    py::array_t<double> path({scene.source_path.size(), std::size_t{4}});
    auto rows = path.mutable_unchecked<2>();
    for (std::size_t i = 0; i < scene.source_path.size(); ++i) {
        const RoomPathPoint& point = scene.source_path[i];
        rows(i, 0) = point.time_seconds;
        rows(i, 1) = point.position.x;
        rows(i, 2) = point.position.y;
        rows(i, 3) = point.position.z;
    }
    // Exactly one of position and path is set, as scene_of requires. A source that stands still
    // must have at least one point in source_path, since element 0 is read for it; a moving one is
    // never indexed here.
    source["position"] = scene.source_moves ? py::object(py::none()) : py::object(tuple_of(scene.source_path[0].position));
    source["path"] = scene.source_moves ? py::object(path) : py::object(py::none());

    const RoomResponseOptions& response = scene.render.response;
    py::dict render;
    // A rate of 0 stands for not given and becomes None. Otherwise the double is shown as a whole
    // number, for example 48000.0 as 48000.
    render["rate"] = scene.sample_rate != 0.0 ? py::object(py::int_(static_cast<long long>(scene.sample_rate)))
                                              : py::object(py::none());
    render["length"] = optional_number(response.length_seconds != 0.0, response.length_seconds);
    // Zero is a real order here, so only negative values mean not given: -1 becomes None and 0
    // stays 0. Length and highpass differ, as they use 0 for that.
    render["max_order"] = response.max_order >= 0 ? py::object(py::int_(response.max_order)) : py::object(py::none());
    render["fractional_taps"] = response.fractional_taps;
    render["highpass"] = optional_number(response.highpass_hz != 0.0, response.highpass_hz);
    render["crossfade"] = scene.render.crossfade_seconds;
    render["late_crossfade"] = scene.render.late_crossfade_seconds;
    render["late_after"] = scene.render.late_after_seconds;
    render["tail"] = scene.render.tail;
    render["motion"] = room_motion_name(scene.motion);
    render["early_order"] = scene.early_order;
    py::dict array;
    if (scene.array_path.empty()) {
        array["path"] = py::none();
    } else {
        // Seven columns in the order time, x, y, z, azimuth, elevation, roll. scene_of reads them
        // by the same positions, so the two must change together.
        py::array_t<double> poses({scene.array_path.size(), std::size_t{7}});
        auto pose_rows = poses.mutable_unchecked<2>();
        for (std::size_t i = 0; i < scene.array_path.size(); ++i) {
            const RoomPose& pose = scene.array_path[i];
            const double row[7] = {pose.time_seconds, pose.position.x, pose.position.y, pose.position.z,
                                   pose.azimuth_degrees, pose.elevation_degrees, pose.roll_degrees};
            for (std::size_t k = 0; k < 7; ++k) pose_rows(i, k) = row[k];
        }
        array["path"] = poses;
    }

    py::dict values;
    values["room"] = room_values;
    values["microphones"] = microphones;
    values["source"] = source;
    values["render"] = render;
    values["array"] = array;
    return values;
}

// ---- From values ----------------------------------------------------------------------------------

// A key of a values dict; absent and None are the same.
py::object entry(const py::dict& values, const char* key) {
    // The value found in the dict is borrowed, and reinterpret_borrow takes a reference of its
    // own, so the result stays valid even if the dict changes later.
    return values.contains(key) ? py::reinterpret_borrow<py::object>(values[key]) : py::object(py::none());
}

// A missing table is returned as an empty dict, so callers can look up its keys as usual and find
// each one not given. Anything else that is not a dict is refused by name, for example "render
// must be a dict".
py::dict table_of(const py::dict& values, const char* key) {
    const py::object table = entry(values, key);
    if (table.is_none()) return py::dict();
    if (!py::isinstance<py::dict>(table)) throw py::type_error(std::string(key) + " must be a dict");
    return table.cast<py::dict>();
}

// Turns a misspelt key into an error, where it would otherwise be ignored and a default used in
// its place. It looks at one level only, so scene_of calls it again for each nested table. For the
// room table the key "sise" is reported as "room.sise is not a key of the scene"; at the top level
// the name is empty and the dot is left out.
void refuse_unknown(const py::dict& values, const std::string& name, std::initializer_list<const char*> keys) {
    for (const auto& item : values) {
        const std::string key = py::str(item.first);
        bool known = false;
        for (const char* allowed : keys) known = known || key == allowed;
        if (!known) throw py::key_error(name + (name.empty() ? "" : ".") + key + " is not a key of the scene");
    }
}

// Accepts whatever numpy can turn into three doubles, such as a tuple, a list or an integer array:
// (5, 4, 3) gives 5.0, 4.0, 3.0. None is tested first so that an absent key is reported as missing
// and not as a wrong shape.
Point3 point_of(const py::object& value, const std::string& key) {
    if (value.is_none()) throw py::key_error(key + " is missing");
    const py::array_t<double, py::array::c_style | py::array::forcecast> array(value);
    if (array.ndim() != 1 || array.shape(0) != 3) throw py::value_error(key + " must hold three numbers (x, y, z)");
    return {array.at(0), array.at(1), array.at(2)};
}

// Overwrites only what is given, so a missing pattern or direction keeps the value the transducer
// already had. The position is not read here; scene_of handles it, as its place differs between
// microphones and source.
void read_transducer(const py::dict& values, const std::string& name, Transducer& transducer) {
    const py::object pattern = entry(values, "pattern");
    if (!pattern.is_none()) transducer.pattern = pattern_named(pattern.cast<std::string>());
    const py::object direction = entry(values, "direction");
    if (!direction.is_none()) {
        const py::array_t<double, py::array::c_style | py::array::forcecast> array(direction);
        if (array.ndim() != 1 || array.shape(0) != 2)
            throw py::value_error(name + ".direction must hold two numbers (azimuth, elevation)");
        transducer.azimuth_degrees = array.at(0);
        transducer.elevation_degrees = array.at(1);
    }
}

// Chooses the form from the shape alone and records it, so that values_of can give the same form
// back. The table is always filled completely, whichever form comes in. A flat list with one
// number per band matches no branch and is refused.
void read_absorption(const py::object& value, RoomScene& scene) {
    const py::array_t<double, py::array::c_style | py::array::forcecast> array(value);
    auto& alpha = scene.room.absorption;
    if (array.ndim() == 0) {
        scene.absorption_form = AbsorptionForm::one;
        // A plain number becomes an array without dimensions, which has no index to use, so its
        // single element is read through the data pointer.
        for (BandValues& wall : alpha) wall.fill(*array.data());
    } else if (array.ndim() == 1 && array.shape(0) == room_wall_count) {
        scene.absorption_form = AbsorptionForm::per_wall;
        // One number per wall is spread over all bands of that wall: if the first entry is 0.2,
        // alpha[0] holds 0.2 in each band.
        for (std::size_t w = 0; w < room_wall_count; ++w) alpha[w].fill(array.at(w));
    } else if (array.ndim() == 2 && array.shape(0) == room_wall_count && array.shape(1) == room_band_count) {
        scene.absorption_form = AbsorptionForm::per_band;
        for (std::size_t w = 0; w < room_wall_count; ++w)
            for (std::size_t b = 0; b < room_band_count; ++b) alpha[w][b] = array.at(w, b);
    } else {
        throw py::value_error("room.absorption must be one number, 6 (per wall) or 6 x 7 (wall x band)");
    }
}

// The reverse of values_of. It starts from a default scene and replaces only the entries that are
// given, checking each table's keys before reading it. Its own tests cover keys, types, shapes and
// entries that exclude each other; it does not test numeric ranges. The room size, one of
// absorption and rt60, and a source position or path are required.
RoomScene scene_of(const py::dict& values) {
    refuse_unknown(values, "", {"room", "microphones", "source", "array", "render"});
    RoomScene scene;
    const py::dict room = table_of(values, "room");
    refuse_unknown(room, "room",
                   {"size", "absorption", "rt60", "rt60_method", "absorption_bands", "speed_of_sound", "air_absorption",
                    "temperature", "humidity", "rt60_source"});
    scene.room.size = point_of(entry(room, "size"), "room.size");
    const py::object rt60 = entry(room, "rt60");
    const py::object absorption = entry(room, "absorption");
    // Tested before either is read, so neither silently wins over the other.
    if (!rt60.is_none() && !absorption.is_none()) throw py::value_error("room has both absorption and rt60: give one");
    if (!rt60.is_none()) {
        scene.absorption_form = AbsorptionForm::rt60;
        scene.rt60_seconds = rt60.cast<double>();
        const py::object method = entry(room, "rt60_method");
        if (!method.is_none()) scene.rt60_method = rt60_method_named(method.cast<std::string>());
        const py::object at = entry(room, "rt60_source");
        if (!at.is_none()) scene.rt60_source = point_of(at, "room.rt60_source");
        // No absorption is worked out from the reverberation time at this point. The table is set
        // to zeros and absorption_form tells readers that rt60_seconds is the value that counts.
        for (BandValues& wall : scene.room.absorption) wall.fill(0.0);
    } else if (!absorption.is_none()) {
        read_absorption(absorption, scene);
    } else {
        throw py::key_error("room.absorption is missing (or give room.rt60)");
    }
    if (!entry(room, "speed_of_sound").is_none()) scene.room.speed_of_sound = room["speed_of_sound"].cast<double>();
    if (!entry(room, "air_absorption").is_none()) scene.room.air_absorption = room["air_absorption"].cast<bool>();
    if (!entry(room, "temperature").is_none()) scene.room.temperature_celsius = room["temperature"].cast<double>();
    if (!entry(room, "humidity").is_none()) scene.room.humidity_percent = room["humidity"].cast<double>();

    const py::object microphones = entry(values, "microphones");
    if (!microphones.is_none())
        for (const py::handle item : microphones) {
            // The number of microphones read so far is the index of the current one, so a fault in
            // the third is reported under microphones[2].
            const std::string name = "microphones[" + std::to_string(scene.microphones.size()) + "]";
            if (!py::isinstance<py::dict>(item)) throw py::type_error(name + " must be a dict");
            const py::dict microphone = py::reinterpret_borrow<py::dict>(item);
            refuse_unknown(microphone, name, {"position", "pattern", "direction"});
            Transducer transducer;
            transducer.position = point_of(entry(microphone, "position"), name + ".position");
            read_transducer(microphone, name, transducer);
            scene.microphones.push_back(transducer);
        }

    const py::dict source = table_of(values, "source");
    refuse_unknown(source, "source", {"position", "path", "pattern", "direction"});
    const py::object path = entry(source, "path");
    if (!path.is_none() && !entry(source, "position").is_none())
        throw py::value_error("source has both position and path: give one");
    // A moving source takes its points from rows of time and position. An empty list is
    // one-dimensional for numpy and is therefore refused by the shape test.
    if (!path.is_none()) {
        scene.source_moves = true;
        const py::array_t<double, py::array::c_style | py::array::forcecast> rows(path);
        if (rows.ndim() != 2 || rows.shape(1) != 4) throw py::value_error("source.path must be rows (t, x, y, z)");
        for (py::ssize_t i = 0; i < rows.shape(0); ++i)
            scene.source_path.push_back({rows.at(i, 0), {rows.at(i, 1), rows.at(i, 2), rows.at(i, 3)}});
    } else {
        // A source at rest is stored as a path of one point at time 0, the form values_of relies
        // on when it reads source_path[0]. With neither position nor path, point_of reports
        // source.position as missing.
        scene.source_path = {{0.0, point_of(entry(source, "position"), "source.position")}};
    }
    read_transducer(source, "source", scene.source);

    const py::dict render = table_of(values, "render");
    refuse_unknown(render, "render",
                   {"rate", "length", "max_order", "fractional_taps", "highpass", "crossfade", "late_crossfade",
                    "late_after", "tail", "motion", "early_order"});
    RoomResponseOptions& response = scene.render.response;
    // From here on, None leaves the member at its default. This is also how values_of's None for a
    // rate, length, order or highpass that was not given comes back as not given.
    if (!entry(render, "rate").is_none()) scene.sample_rate = render["rate"].cast<double>();
    if (!entry(render, "length").is_none()) response.length_seconds = render["length"].cast<double>();
    if (!entry(render, "max_order").is_none()) response.max_order = render["max_order"].cast<int>();
    if (!entry(render, "fractional_taps").is_none()) response.fractional_taps = render["fractional_taps"].cast<int>();
    if (!entry(render, "highpass").is_none()) response.highpass_hz = render["highpass"].cast<double>();
    if (!entry(render, "crossfade").is_none()) scene.render.crossfade_seconds = render["crossfade"].cast<double>();
    if (!entry(render, "late_crossfade").is_none())
        scene.render.late_crossfade_seconds = render["late_crossfade"].cast<double>();
    if (!entry(render, "late_after").is_none()) scene.render.late_after_seconds = render["late_after"].cast<double>();
    if (!entry(render, "tail").is_none()) scene.render.tail = render["tail"].cast<bool>();
    const py::object motion = entry(render, "motion");
    if (!motion.is_none()) scene.motion = room_motion_named(motion.cast<std::string>());
    if (!entry(render, "early_order").is_none()) scene.early_order = render["early_order"].cast<int>();
    const py::dict array = table_of(values, "array");
    refuse_unknown(array, "array", {"path"});
    const py::object poses = entry(array, "path");
    // Without poses array_path stays empty, which values_of shows again as None.
    if (!poses.is_none()) {
        const py::array_t<double, py::array::c_style | py::array::forcecast> rows(poses);
        if (rows.ndim() != 2 || rows.shape(1) != 7)
            throw py::value_error("array.path must be rows (t, x, y, z, azimuth, elevation, roll)");
        for (py::ssize_t i = 0; i < rows.shape(0); ++i)
            scene.array_path.push_back({rows.at(i, 0),
                                        {rows.at(i, 1), rows.at(i, 2), rows.at(i, 3)},
                                        rows.at(i, 4),
                                        rows.at(i, 5),
                                        rows.at(i, 6)});
    }
    return scene;
}

}  // namespace

// Registers the two readers and the writer under names with a leading underscore, for use by the
// package's own Python code. Both readers end in values_of, and the writer starts with scene_of.
void bind_room_scene(py::module_& module) {
    module.def(
        "_read_room_scene",
        [](const std::filesystem::path& path) {
            RoomScene scene;
            {
                // Other Python threads can run while the file is read and parsed, which is plain
                // C++ work. The block ends before values_of because that creates Python objects.
                // If reading throws, leaving the block takes the GIL back before the exception
                // reaches pybind11.
                py::gil_scoped_release release;
                scene = read_room_scene_file(path.string());
            }
            return values_of(scene);
        },
        py::arg("path"));
    module.def(
        "_parse_room_scene",
        [](const std::string& text, const std::string& source_name) {
            RoomScene scene;
            {
                py::gil_scoped_release release;
                scene = parse_room_scene(text, source_name);
            }
            return values_of(scene);
        },
        py::arg("text"), py::arg("source_name") = "scene");
    // The GIL is kept here, since scene_of reads Python objects all the way through.
    module.def(
        "_room_scene_to_text", [](const py::dict& values) { return room_scene_to_text(scene_of(values)); },
        py::arg("values"));
}

}  // namespace tavrenox
