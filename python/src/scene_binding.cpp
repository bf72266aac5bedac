// tavrenox.Scene: a scene accepted by the library (room, walls, listener, source path), read from a
// scene file, from its text or from values, with the checks and message lines of the scene file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "conversions.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

// Shown by Python's help. The defaults named in it (gain 1.0, reflectivity 0.9, 5 images, repeat
// False) are set separately by the arguments in bind_scene, so a change to one needs the same
// change in the other.
constexpr const char* scene_doc = R"doc(A scene: room, wall reflectivity, listener and the source's path.

Scenes are immutable and checked when made: a scene that exists is one
the ``tavrenox`` command accepts in a scene file.

Parameters
----------
room : sequence of 3 float
    The room's dimensions X, Y, Z in metres; it spans 0..X, 0..Y, 0..Z.
listener : sequence of 3 float
    The listener's position; no coordinate may exceed the room's.
path : sequence of (x, y, z, t), optional
    The source's positions in metres, each with the time t in seconds
    it stays there before moving to the next. Empty (the default): the
    source stands at the room's centre.
gain : float, optional
    Factor applied to the input samples (default 1.0).
reflectivity : float, optional
    Wall reflectivity (default 0.9): 0 leaves only the direct sound, a
    negative value flips the sign of odd reflections.
images_per_dimension : int, optional
    Mirrored rooms per dimension, positive and odd (default 5: 125
    image sources). The cost of a render grows with its cube.
repeat : bool or int, optional
    False (the default): the source stays at the last position once
    its path is done; True: the path starts again at its first
    position. An int is taken as the scene file's path flag (0 ends,
    anything else repeats).

Raises
------
tavrenox.Error
    With the scene file's message line, for example
    ``Error: The number of reflected rooms per dimension must be odd
    (for symmetry)`` or ``Error: Line 3 requires 3 parameters (X,Y,Z):
    the room dimensions`` for a room with a value that is not finite.
    The values are checked as the lines of a scene file: line 1 the
    gain, 2 the path flag, 3 the room, 4 the reflectivity, 5 the
    mirrored rooms, 6 the listener, 7 and on the path.

Examples
--------
>>> scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2),
...                        path=[(1, 1, 1, 0.5), (4, 1, 1, 0.5)],
...                        reflectivity=0.8, repeat=True)
>>> tavrenox.Scene.parse(scene.to_text()) == scene
True
)doc";

// Serves both the room and the listener; the name is passed along so that an error can say which
// argument was wrong. The three reads rely on numbers_from being asked for exactly 3 values.
Point3 point_from(const py::handle& value, const char* name) {
    const std::vector<double> xyz = numbers_from(value, 3, name, "(x, y, z)");
    return Point3{xyz[0], xyz[1], xyz[2]};
}

// The time comes last here, unlike the rows of a room scene's path, where it comes first. The
// index only serves the name in errors, so the third point is called path[2]. The successor is
// left unset.
PathPoint path_point_from(const py::handle& value, std::size_t index) {
    const std::vector<double> xyzt = numbers_from(value, 4, "path[" + std::to_string(index) + "]", "(x, y, z, t)");
    return PathPoint{xyzt[0], xyzt[1], xyzt[2], xyzt[3], std::nullopt};
}

// Maps False to 0 and True to 1, and passes any other int on unchanged, so a flag of 2 stays 2.
// Python's bool is a subclass of int, which is why bool is tested first. A float, or None, is
// refused with a TypeError.
int path_flag_from(const py::handle& repeat) {
    if (py::isinstance<py::bool_>(repeat)) return repeat.cast<bool>() ? 1 : 0;
    if (!py::isinstance<py::int_>(repeat)) throw py::type_error("repeat must be a bool or an int (the path flag)");
    // The limits are those of int, which makes the narrowing cast lossless.
    return static_cast<int>(whole_number_from(repeat, "repeat", INT_MIN, INT_MAX));
}

// Converts the arguments one by one and hands them to make_scene, which builds the scene. The
// conversions follow the line order of a scene file (gain, flag, room, reflectivity, images,
// listener, path) and not the order of the parameters. With several unusable arguments, the first
// in that order is the one reported.
SceneParameters scene_from_values(const py::object& room, const py::object& listener, const py::object& path,
                                  const py::object& gain, const py::object& reflectivity,
                                  const py::object& images_per_dimension, const py::object& repeat) {
    SceneValues values;
    values.gain = number_from(gain, "gain");
    values.path_flag = path_flag_from(repeat);
    values.room = point_from(room, "room");
    values.reflectivity = number_from(reflectivity, "reflectivity");
    // Only the range of int is enforced at this point. An even count such as 4 passes this line
    // and goes on to make_scene with the other values.
    values.images_per_dimension =
        static_cast<int>(whole_number_from(images_per_dimension, "images_per_dimension", INT_MIN, INT_MAX));
    values.listener = point_from(listener, "listener");
    // A str is iterable too, so it is excluded by name; otherwise its characters would be taken
    // for points. Any other iterable will do, including a generator, since the path is walked
    // once.
    if (!py::isinstance<py::iterable>(path) || py::isinstance<py::str>(path))
        throw py::type_error("path must be a sequence of (x, y, z, t), not " +
                             py::str(py::type::of(path).attr("__name__")).cast<std::string>());
    std::size_t index = 0;
    for (const py::handle point : path) values.positions.push_back(path_point_from(point, index++));
    return make_scene(values);
}

// Lives in the unnamed namespace, so it does not clash with the function of the same name in the
// room scene binding.
py::tuple tuple_of(const Point3& point) { return py::make_tuple(point.x, point.y, point.z); }

// Builds a new tuple on each call, and therefore on each read of scene.path from Python. Code that
// loops over the points should read the property once and keep the result.
py::tuple path_of(const SceneParameters& scene) {
    py::tuple path(scene.path.size());
    for (std::size_t i = 0; i < scene.path.size(); ++i) {
        const PathPoint& point = scene.path[i];
        path[i] = py::make_tuple(point.x, point.y, point.z, point.t);
    }
    return path;
}

// The path as an n x 4 array of (x, y, z, t): what scene.path holds, without a tuple per point.
py::array_t<double> path_array(const SceneParameters& scene) {
    // Both extents are py::ssize_t because the braces that give the shape need one type. Row i is
    // path point i, the same order as path_of.
    const auto count = static_cast<py::ssize_t>(scene.path.size());
    py::array_t<double> path({count, static_cast<py::ssize_t>(4)});
    auto values = path.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < count; ++i) {
        const PathPoint& point = scene.path[static_cast<std::size_t>(i)];
        values(i, 0) = point.x;
        values(i, 1) = point.y;
        values(i, 2) = point.z;
        values(i, 3) = point.t;
    }
    return path;
}

// Compares exactly, without a tolerance, which suits scenes whose text form gives back the same
// doubles. As usual for doubles, 0.0 equals -0.0.
bool same_point(const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Two scenes are equal when every stored value is, including the successor of each point, which
// path_of does not show. The path flag is compared as a number: flags 1 and 2 both repeat the
// path, yet scenes that differ in them are unequal.
bool same_scene(const SceneParameters& a, const SceneParameters& b) {
    if (a.gain != b.gain || a.path_flag != b.path_flag || !same_point(a.room, b.room) ||
        a.reflectivity != b.reflectivity || a.images_per_dimension != b.images_per_dimension ||
        !same_point(a.listener, b.listener) || a.path.size() != b.path.size())
        return false;
    // The sizes were found equal above, so the index is valid in both paths.
    for (std::size_t i = 0; i < a.path.size(); ++i) {
        const PathPoint& p = a.path[i];
        const PathPoint& q = b.path[i];
        if (p.x != q.x || p.y != q.y || p.z != q.z || p.t != q.t || p.successor != q.successor) return false;
    }
    return true;
}

// Python's repr of a float: the shortest text that reads back as the same double.
std::string float_text(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// Whole values keep their decimal part because each goes through Python's repr: a room of 5, 4, 3
// reads (5.0, 4.0, 3.0).
std::string point_text(const Point3& point) {
    return "(" + float_text(point.x) + ", " + float_text(point.y) + ", " + float_text(point.z) + ")";
}

// Writes the scene as a constructor call with the argument names of bind_scene, so the text can be
// pasted back into Python. If an argument is renamed there, it must be renamed here too. Numbers
// go through float_text so that no digits are lost.
std::string scene_repr(const SceneParameters& scene) {
    std::string text = "tavrenox.Scene(room=" + point_text(scene.room) + ", listener=" + point_text(scene.listener) +
                       ", path=[";
    for (std::size_t i = 0; i < scene.path.size(); ++i) {
        const PathPoint& point = scene.path[i];
        if (i > 0) text += ", ";
        // Appended piece by piece: GCC 12 misreads a literal added in front of a temporary (-Wrestrict).
        text += '(';
        text += float_text(point.x) + ", " + float_text(point.y) + ", " + float_text(point.z) + ", " +
                float_text(point.t) + ")";
    }
    // The reverse of path_flag_from: 0 and 1 become the bools a user would write, and other flags
    // stay numbers. A flag of 7 gives repeat=7, which the constructor turns into 7 again; writing
    // True would change it to 1.
    const std::string repeat = scene.path_flag == 0   ? "False"
                               : scene.path_flag == 1 ? "True"
                                                      : std::to_string(scene.path_flag);
    return text + "], gain=" + float_text(scene.gain) + ", reflectivity=" + float_text(scene.reflectivity) +
           ", images_per_dimension=" + std::to_string(scene.images_per_dimension) + ", repeat=" + repeat + ")";
}

// Each warning of the library about the scene's text as a UserWarning. Under a filter that turns
// warnings into errors the first one is raised.
void warn_of_scene(const std::vector<std::string>& warnings, const std::string& prefix) {
    // PyErr_WarnEx returns a nonzero value when a filter has made the warning an exception. The
    // Python error is then already set, and error_already_set carries it through the C++ code, so
    // the remaining warnings are not issued. The GIL must be held.
    for (const std::string& warning : warnings)
        if (PyErr_WarnEx(PyExc_UserWarning, (prefix + warning).c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace

// Makes the scene type of the library known to Python as Scene, with three ways to create one: the
// constructor, from_file and parse. The properties have getters only, so Python code cannot assign
// to them.
void bind_scene(py::module_& module) {
    py::class_<SceneParameters> scene(module, "Scene", scene_doc);
    // The package re-exports it: signatures and pickles name it tavrenox.Scene.
    scene.attr("__module__") = "tavrenox";
    // Room, listener and path may be given by position, the rest only by name. The default list is
    // created once and shared by all calls, which works because scene_from_values only iterates
    // over it.
    scene.def(py::init(&scene_from_values), py::arg("room"), py::arg("listener"), py::arg("path") = py::list(),
              py::kw_only(), py::arg("gain") = 1.0, py::arg("reflectivity") = 0.9,
              py::arg("images_per_dimension") = 5, py::arg("repeat") = false);


    scene.def_static(
        "from_file",
        [](const std::filesystem::path& path) {
            std::vector<std::string> warnings;
            // The scene is read completely before a warning goes out. If the reader throws, the
            // warnings gathered so far are dropped and only the error is seen.
            SceneParameters read = read_scene_file(path.string(), warnings);
            // The path in front tells which file a warning belongs to when several are read; parse
            // has no file and passes an empty prefix.
            warn_of_scene(warnings, path.string() + ": ");
            return read;
        },
        py::arg("path"), R"doc(Reads a scene file, with every check of the command.

Parameters
----------
path : str or os.PathLike
    The scene file.

Returns
-------
Scene
    The scene the file describes, checked as the command checks it.

Raises
------
tavrenox.Error
    ``Unable to open PATH for input`` when the file cannot be opened;
    otherwise the message line of the first fault in the file.

Warns
-----
UserWarning
    ``PATH: Line N: ...`` for each line the reader takes otherwise than
    it was likely meant: a number with text stuck to it (``0,85`` reads
    as 0), a source outside the room, a position repeating the one of
    the line before. The scene is read as the command reads it.
)doc");
    scene.def_static(
        "parse",
        [](const std::string& text) {
            std::vector<std::string> warnings;
            SceneParameters read = parse_scene(text, warnings);
            // Issued after parsing and before the scene is returned. When a filter turns a warning
            // into an error, the caller gets the exception and no scene.
            warn_of_scene(warnings, "");
            return read;
        },
        py::arg("text"), R"doc(Reads a scene from the text of a scene file.

Parameters
----------
text : str
    Six fixed lines (gain, path flag, room, reflectivity, mirrored rooms
    per dimension, listener), then one line ``x y z t`` per position.

Returns
-------
Scene
    Equal to ``Scene.from_file`` of a file holding this text.

Raises
------
tavrenox.Error
    The message line of the first fault, as for a scene file.

Warns
-----
UserWarning
    ``Line N: ...``, as `Scene.from_file` warns.
)doc");
    scene.def("to_text", &scene_to_text, R"doc(The scene as scene-file text.

Every number is written so that it reads back as the same double, and
every position of the path (the default point too) has its line, so
``Scene.parse(scene.to_text()) == scene`` always holds.

Returns
-------
str
)doc");

    scene.def_property_readonly(
        "gain", [](const SceneParameters& s) { return s.gain; }, "float: factor applied to the input samples.");
    scene.def_property_readonly(
        "path_flag", [](const SceneParameters& s) { return s.path_flag; },
        "int: the scene file's path flag: 0 ends the path at its last position, anything else repeats it.");
    // Loses detail on purpose compared with path_flag: flags 1, 2 and -1 all read as True here.
    // Use path_flag where the exact number matters.
    scene.def_property_readonly(
        "repeat", [](const SceneParameters& s) { return s.path_flag != 0; },
        "bool: whether the path starts again after its last position.");
    scene.def_property_readonly(
        "room", [](const SceneParameters& s) { return tuple_of(s.room); },
        "tuple of 3 float: the room's dimensions X, Y, Z in metres.");
    scene.def_property_readonly(
        "reflectivity", [](const SceneParameters& s) { return s.reflectivity; }, "float: the wall reflectivity.");
    scene.def_property_readonly(
        "images_per_dimension", [](const SceneParameters& s) { return s.images_per_dimension; },
        "int: mirrored rooms per dimension (positive and odd).");
    scene.def_property_readonly(
        "listener", [](const SceneParameters& s) { return tuple_of(s.listener); },
        "tuple of 3 float: the listener's position.");
    scene.def_property_readonly("path", &path_of, R"doc(tuple of (x, y, z, t): the source's positions.

Never empty: a scene without positions has the default point at the
room's centre with t = 0. Point i of this tuple is path point i of
``image_sources``, ``impulse_response`` and ``switch_samples``.
)doc");

    // A function of the module that takes the scene as its argument, not a method of Scene. It
    // suits numpy code working on long paths.
    module.def("_path_array", &path_array, py::arg("scene"),
               "scene.path as an n x 4 float64 array of (x, y, z, t), without a tuple per point.");

    scene.def("__repr__", &scene_repr);
    scene.def(
        "__eq__",
        [](const SceneParameters& self, const py::object& other) -> py::object {
            // For an object that is not a Scene, Python is told that this comparison is not
            // handled. It then tries the other operand and finally falls back to identity, so
            // scene == 3 is False and not an error.
            if (!py::isinstance<SceneParameters>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // The cast to a const reference compares the existing object without copying its path.
            return py::bool_(same_scene(self, other.cast<const SceneParameters&>()));
        },
        py::is_operator());
    // Equality goes by value, and no hash matching it is defined, so hashing is switched off:
    // hash(scene) raises TypeError, and a scene cannot be a dict key or a member of a set.
    scene.attr("__hash__") = py::none();
    // Scenes travel to other processes (worker pools) as their scene-file text. The package's
    // __reduce__ stores that text for every pickle protocol; __setstate__ reads the state of
    // pickles made with __getstate__ (protocol 2 and later) before it.
    scene.def(py::pickle([](const SceneParameters& s) { return py::make_tuple(scene_to_text(s)); },
                         [](const py::tuple& state) { return parse_scene(state[0].cast<std::string>()); }));
}

}  // namespace tavrenox
