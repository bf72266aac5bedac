// The physical room model for Python: the compiled halves of tavrenox.Room, Microphones,
// room_impulse_responses, render_room and the acoustic measures (python/tavrenox/room.py checks
// and shapes the arguments and documents them). Arrays in and out; the GIL released while the
// library computes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A float64 C-contiguous copy or view of `object` with `dimensions` dimensions whose last extent
// is `last` (0: any); TypeError or ValueError naming `name` otherwise.
Values values_of(const py::object& object, const char* name, int dimensions, py::ssize_t last = 0) {
    // ensure returns an empty array instead of throwing when the conversion fails. The forcecast
    // flag lets lists, integers and float32 through as doubles, and an array that is already
    // float64 and C-contiguous comes back without a copy.
    Values values = Values::ensure(object);
    if (!values) {
        // No Python error may be left pending when a different exception is thrown.
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an array of numbers");
    }
    // The number of dimensions is compared first, so the last extent is read only when it exists.
    // With dimensions 2 and last 3, shape (3,) fails the first test and (4, 2) the second, while
    // (0, 3) passes: an empty set of rows is not refused here.
    if (values.ndim() != dimensions || (last > 0 && values.shape(dimensions - 1) != last))
        throw py::value_error(std::string(name) + " has the wrong shape " + py::str(values.attr("shape")).cast<std::string>());
    return values;
}

// The room record from the arrays the Python Room holds.
RoomModel room_of(const py::object& size, const py::object& absorption, double speed_of_sound, bool air_absorption,
                  double temperature, double humidity) {
    // Only the shapes are checked in this function. Whether the numbers describe a possible room
    // is left to check_room or to the library call that receives the record.
    const Values sides = values_of(size, "size", 1, 3);
    const Values alpha = values_of(absorption, "absorption", 2, static_cast<py::ssize_t>(room_band_count));
    // values_of checks only the last extent, here the bands, so the rows need their own test
    // before the loops below index them. The message spells out 6 and 7 and has to change together
    // with room_wall_count and room_band_count.
    if (alpha.shape(0) != static_cast<py::ssize_t>(room_wall_count))
        throw py::value_error("absorption must have 6 rows (walls) of 7 bands");
    RoomModel room;
    room.size = {sides.at(0), sides.at(1), sides.at(2)};
    // Row w of the array is wall w and column b is band b; absorption_for_rt60 lays its result out
    // the same way, so its table can be passed straight back in.
    for (std::size_t w = 0; w < room_wall_count; ++w)
        for (std::size_t b = 0; b < room_band_count; ++b)
            room.absorption[w][b] = alpha.at(static_cast<py::ssize_t>(w), static_cast<py::ssize_t>(b));
    room.speed_of_sound = speed_of_sound;
    room.air_absorption = air_absorption;
    room.temperature_celsius = temperature;
    room.humidity_percent = humidity;
    return room;
}

// Transducers from positions (N, 3), pattern names (N) and directions (N, 2) in degrees.
std::vector<Transducer> transducers_of(const py::object& positions, const std::vector<std::string>& patterns,
                                       const py::object& directions, const char* name) {
    // Positions and directions are both reported under the same name, so a shape error for either
    // reads, for example, "microphones has the wrong shape".
    const Values where = values_of(positions, name, 2, 3);
    const Values axes = values_of(directions, name, 2, 2);
    const py::ssize_t count = where.shape(0);
    // The three inputs are matched by index and nothing is broadcast: four positions with a single
    // direction row are refused rather than sharing it. The loop below relies on this, since
    // patterns is indexed without a bounds check. Zero of each gives an empty list.
    if (axes.shape(0) != count || static_cast<py::ssize_t>(patterns.size()) != count)
        throw py::value_error(std::string(name) + ": positions, patterns and directions differ in count");
    std::vector<Transducer> list(static_cast<std::size_t>(count));
    for (py::ssize_t i = 0; i < count; ++i) {
        Transducer& item = list[static_cast<std::size_t>(i)];
        item.position = {where.at(i, 0), where.at(i, 1), where.at(i, 2)};
        item.pattern = pattern_named(patterns[static_cast<std::size_t>(i)]);
        item.azimuth_degrees = axes.at(i, 0);
        item.elevation_degrees = axes.at(i, 1);
    }
    return list;
}

// The array takes the vector's memory over instead of a copy of it.
py::array_t<double> array_of(std::vector<double>&& samples, std::vector<py::ssize_t> shape) {
    // The vector is moved to the heap so that its buffer can outlive this function. The capsule
    // then owns it and deletes it when the last array that refers to it is gone, views included.
    auto* held = new std::vector<double>(std::move(samples));
    const py::capsule owner(held, [](void* vector) { delete static_cast<std::vector<double>*>(vector); });
    // Passing owner as the base is what makes NumPy refer to the memory; without a base pybind11
    // would copy it. Nothing compares the shape with the vector's size, so each caller must give
    // extents whose product is the number of values, such as 2 by 7 for 14 values.
    return py::array_t<double>(shape, held->data(), owner);
}

py::array_t<double> impulse_responses(const py::object& size, const py::object& absorption, double speed_of_sound,
                                      bool air_absorption, double temperature, double humidity,
                                      const py::object& source_positions, const std::vector<std::string>& source_patterns,
                                      const py::object& source_directions, const py::object& microphone_positions,
                                      const std::vector<std::string>& microphone_patterns,
                                      const py::object& microphone_directions, double rate, double length, int max_order,
                                      int fractional_taps, double highpass, const py::object& threads) {
    // Every Python argument is converted into C++ records before the GIL is released, so shape and
    // name errors are raised while Python objects can still be used.
    const RoomModel room = room_of(size, absorption, speed_of_sound, air_absorption, temperature, humidity);
    const std::vector<Transducer> sources = transducers_of(source_positions, source_patterns, source_directions, "sources");
    const std::vector<Transducer> microphones =
        transducers_of(microphone_positions, microphone_patterns, microphone_directions, "microphones");
    RoomResponseOptions options;
    options.sample_rate = rate;
    options.length_seconds = length;
    options.max_order = max_order;
    options.fractional_taps = fractional_taps;
    options.highpass_hz = highpass;
    // Only the thread count is taken from the engine choice; its stop request is not passed on.
    options.thread_count = engine_choice_for_threads(threads).thread_count;
    RoomResponses responses;
    {
        // The records built above are copies that hold no reference to the NumPy arrays, so the
        // library can work on them while other Python threads run.
        py::gil_scoped_release released;
        responses = room_impulse_responses(room, sources, microphones, options);
    }
    // The last extent varies fastest: with 2 sources, 3 microphones and length 100, the response
    // of source 1 at microphone 2 starts at value (1 * 3 + 2) * 100 = 500. The three extents are
    // separate fields, so moving the samples out leaves them readable.
    return array_of(std::move(responses.samples),
                    {static_cast<py::ssize_t>(responses.source_count), static_cast<py::ssize_t>(responses.microphone_count),
                     static_cast<py::ssize_t>(responses.length)});
}

// Serves both ways of rendering a moving source: the arguments are gathered into one set of
// options, and the motion name decides at the end which library function gets them.
py::array_t<double> render(const py::object& size, const py::object& absorption, double speed_of_sound, bool air_absorption,
                           double temperature, double humidity, const py::object& dry, double rate,
                           const py::object& source_path, const py::object& microphone_positions,
                           const std::vector<std::string>& microphone_patterns, const py::object& microphone_directions,
                           double crossfade, bool tail, const py::object& threads, const std::string& motion,
                           int early_order, const py::object& array_path, double late_crossfade,
                           const std::string& source_pattern, const py::object& source_direction, double length,
                           int max_order, int fractional_taps, double highpass, double late_after) {
    const RoomModel room = room_of(size, absorption, speed_of_sound, air_absorption, temperature, humidity);
    const RoomMotion chosen = room_motion_named(motion);
    const std::vector<Transducer> microphones =
        transducers_of(microphone_positions, microphone_patterns, microphone_directions, "microphones");
    const Values axis = values_of(source_direction, "source_direction", 1, 2);
    // The position is left at its default, because where the source is comes from the path; only
    // its pattern and direction are set here.
    Transducer source;
    source.pattern = pattern_named(source_pattern);
    source.azimuth_degrees = axis.at(0);
    source.elevation_degrees = axis.at(1);
    const Values input = values_of(dry, "dry", 1);
    // Each row holds one leading number followed by the three coordinates of the point, in the
    // order RoomPathPoint is filled below.
    const Values rows = values_of(source_path, "source_path", 2, 4);
    std::vector<RoomPathPoint> path(static_cast<std::size_t>(rows.shape(0)));
    for (py::ssize_t i = 0; i < rows.shape(0); ++i)
        path[static_cast<std::size_t>(i)] = {rows.at(i, 0), {rows.at(i, 1), rows.at(i, 2), rows.at(i, 3)}};
    RoomRenderOptions options;
    options.sample_rate = rate;
    options.crossfade_seconds = crossfade;
    // late_crossfade negative: the default.
    if (late_crossfade >= 0.0) options.late_crossfade_seconds = late_crossfade;
    options.late_after_seconds = late_after;
    options.tail = tail;
    options.response.length_seconds = length;
    options.response.max_order = max_order;
    options.response.fractional_taps = fractional_taps;
    options.response.highpass_hz = highpass;
    options.response.thread_count = engine_choice_for_threads(threads).thread_count;
    // input may be the caller's own array rather than a copy, and it is read below with the GIL
    // released. The local keeps the memory alive, but another Python thread must not change the
    // values during the render.
    const double* samples = input.data();
    const auto count = static_cast<std::size_t>(input.size());
    // The path starts empty and stays so when array_path is None.
    MovingMicrophones moving{microphones, {}};
    if (!array_path.is_none()) {
        // The seven columns split into one leading number, three coordinates and three further
        // numbers. Their order must match the Python side, since only the count of columns is
        // checked.
        const Values poses = values_of(array_path, "array_path", 2, 7);
        for (py::ssize_t i = 0; i < poses.shape(0); ++i)
            moving.array_path.push_back({poses.at(i, 0),
                                         {poses.at(i, 1), poses.at(i, 2), poses.at(i, 3)},
                                         poses.at(i, 4),
                                         poses.at(i, 5),
                                         poses.at(i, 6)});
    }
    DopplerRenderOptions doppler;
    // This is a copy of the options, so any option set after this line would reach the plain
    // render but not the Doppler one.
    doppler.render = options;
    doppler.early_order = early_order;
    RoomRender wet;
    {
        py::gil_scoped_release released;
        // Only the Doppler branch receives the array path and early_order. Any other motion
        // renders with the microphones as first given and with the plain options.
        if (chosen == RoomMotion::doppler)
            wet = render_room_doppler(room, samples, count, source, path, moving, doppler);
        else
            wet = render_room(room, samples, count, source, path, microphones, options);
    }
    return array_of(std::move(wet.samples), {static_cast<py::ssize_t>(wet.microphone_count), static_cast<py::ssize_t>(wet.length)});
}

// Without design sources (None) the design's typical pairs; with them, every source at every microphone.
py::array_t<double> absorption_for_rt60(const py::object& size, double rt60, const std::string& method, double speed_of_sound,
                                        bool air_absorption, double temperature, double humidity,
                                        const py::object& source_positions, const std::vector<std::string>& source_patterns,
                                        const py::object& source_directions, const py::object& microphone_positions,
                                        const std::vector<std::string>& microphone_patterns,
                                        const py::object& microphone_directions) {
    // Only the three extents are needed from the size; the absorption is the result, so room_of,
    // which demands a table, cannot be used here.
    const Values sides = values_of(size, "size", 1, 3);
    // Carries just the speed of sound and the air settings into the design. Its size and
    // absorption keep their defaults, and the real size is passed separately as extent.
    RoomModel air;
    air.speed_of_sound = speed_of_sound;
    air.air_absorption = air_absorption;
    air.temperature_celsius = temperature;
    air.humidity_percent = humidity;
    const Point3 extent{sides.at(0), sides.at(1), sides.at(2)};
    const Rt60Method chosen = rt60_method_named(method);
    // The source positions alone decide this. When they are None the other position, pattern and
    // direction arguments are not looked at; when they are given, the microphone arrays must be
    // valid too.
    const bool positioned = !source_positions.is_none();
    Rt60DesignPositions at;
    if (positioned) {
        at.sources = transducers_of(source_positions, source_patterns, source_directions, "sources");
        at.microphones = transducers_of(microphone_positions, microphone_patterns, microphone_directions, "microphones");
    }
    RoomModel room;
    {
        py::gil_scoped_release released;
        // Both forms run without the GIL, which is why the transducers were converted beforehand.
        room = positioned ? room_from_rt60(extent, rt60, chosen, air, at) : room_from_rt60(extent, rt60, chosen, air);
    }
    std::vector<double> table;
    // The walls are appended one after another, so wall w and band b end up at index w * 7 + b;
    // wall 2, band 3 is value 17. This is the row order the shape below promises.
    for (const BandValues& wall : room.absorption) table.insert(table.end(), wall.begin(), wall.end());
    return array_of(std::move(table), {static_cast<py::ssize_t>(room_wall_count), static_cast<py::ssize_t>(room_band_count)});
}

// Sabine's and Eyring's times per band, (2, 7).
py::array_t<double> formula_times(const py::object& size, const py::object& absorption, double speed_of_sound,
                                  bool air_absorption, double temperature, double humidity) {
    const RoomModel room = room_of(size, absorption, speed_of_sound, air_absorption, temperature, humidity);
    // Checked before the formulas are evaluated, as room_of has looked only at shapes.
    check_room(room);
    std::vector<double> times;
    // All of Sabine's bands go in before Eyring's: indices 0 to 6 become row 0 and 7 to 13 become
    // row 1. Merging the two loops would interleave them and break the shape given below.
    for (std::size_t band = 0; band < room_band_count; ++band) times.push_back(sabine_time(room, band));
    for (std::size_t band = 0; band < room_band_count; ++band) times.push_back(eyring_time(room, band));
    return array_of(std::move(times), {2, static_cast<py::ssize_t>(room_band_count)});
}

// Returns nothing, so a refusal can reach Python only as an exception, either from the shape
// checks in room_of or from check_room.
void check_room_values(const py::object& size, const py::object& absorption, double speed_of_sound, bool air_absorption,
                       double temperature, double humidity) {
    check_room(room_of(size, absorption, speed_of_sound, air_absorption, temperature, humidity));
}

// One measure of a response (1-D): "t" decay time (parameter: decay dB; negative: from 0 dB),
// "drr" (parameter: direct window, s), "clarity" (parameter: early time, s).
double measure(const py::object& response, double rate, const std::string& which, double parameter) {
    const Values h = values_of(response, "response", 1);
    const double* samples = h.data();
    const auto length = static_cast<std::size_t>(h.size());
    // The meaning of parameter depends on which, so the name has to be settled before the number
    // is used. Any name other than these two falls through to the decay time.
    if (which == "drr") return direct_to_reverberant_ratio(samples, length, rate, parameter);
    if (which == "clarity") return clarity(samples, length, rate, parameter);
    // The sign of parameter is a switch, not part of the amount: -10 asks for a decay of 10 dB
    // with the last argument true, and 30 asks for 30 dB with that argument at its default.
    return parameter < 0.0 ? decay_time(samples, length, rate, -parameter, true) : decay_time(samples, length, rate, parameter);
}

// The diffuse field (M, N) at the microphones from M signals (M, N).
py::array_t<double> diffuse_field(const py::object& signals, double rate, const py::object& microphone_positions,
                                  const std::vector<std::string>& microphone_patterns,
                                  const py::object& microphone_directions, double speed_of_sound) {
    const std::vector<Transducer> microphones =
        transducers_of(microphone_positions, microphone_patterns, microphone_directions, "microphones");
    const Values rows = values_of(signals, "signals", 2);
    // The length is the number of columns, one row being one signal. The number of rows is not
    // compared with the number of microphones here.
    const auto length = static_cast<std::size_t>(rows.shape(1));
    // The signals are copied, so later changes to the caller's array cannot affect the computation
    // that runs without the GIL. The rows lie one after another because Values is C-contiguous.
    std::vector<double> samples(rows.data(), rows.data() + rows.size());
    std::vector<double> field;
    {
        py::gil_scoped_release released;
        field = diffuse_noise_field(microphones, samples, length, rate, speed_of_sound);
    }
    // The row count comes from the microphones, so the field must hold microphones times length
    // values.
    return array_of(std::move(field), {static_cast<py::ssize_t>(microphones.size()), static_cast<py::ssize_t>(length)});
}

}  // namespace

// The functions are bound without argument names, so Python can pass the arguments by position
// only. Reordering parameters in a signature above therefore changes what the Python caller's
// values mean, often without an error where neighbours share a type, as the many doubles do.
void bind_room(py::module_& module) {
    module.def("_room_impulse_responses", &impulse_responses);
    module.def("_render_room", &render);
    module.def("_room_absorption_for_rt60", &absorption_for_rt60);
    module.def("_room_formula_times", &formula_times);
    module.def("_room_check", &check_room_values);
    module.def("_room_measure", &measure);
    module.def("_diffuse_noise_field", &diffuse_field);
    module.def("_air_attenuation_db_per_metre", &air_attenuation_db_per_metre);
    // Copied into a vector first, which pybind11 converts to a Python list of floats. This happens
    // once, when the module is initialised.
    module.attr("_room_band_centres") = py::cast(std::vector<double>(room_band_centres_hz.begin(), room_band_centres_hz.end()));
}

}  // namespace tavrenox
