// Fuzz target: the scene reader on arbitrary text. A scene is either accepted whole, with every
// value finite, an odd positive mirrored-room count, the listener within the room's far walls and
// a path whose links follow the path flag; or rejected with one of the reader's own lines, naming a
// line the file has. Its warnings are one line each, each naming a line the file has, and reading
// with warnings reads the same scene.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "memory_stream.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/tavrenox.hpp"
#include "scene/parameter_reader.hpp"

using namespace tavrenox;

namespace {

bool finite(const Point3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

void check_accepted(const SceneParameters& scene) {
    if (!std::isfinite(scene.gain) || !std::isfinite(scene.reflectivity) || !finite(scene.room) ||
        !finite(scene.listener))
        fuzz_finding("a fixed value is not finite");
    if (scene.images_per_dimension <= 0 || scene.images_per_dimension % 2 != 1)
        fuzz_finding("an accepted mirrored-room count is not positive and odd");
    if (scene.listener.x > scene.room.x || scene.listener.y > scene.room.y || scene.listener.z > scene.room.z)
        fuzz_finding("an accepted listener is beyond the room");
    if (scene.path.empty()) fuzz_finding("the path is empty");
    for (std::size_t i = 0; i < scene.path.size(); ++i) {
        const PathPoint& point = scene.path[i];
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z) || !std::isfinite(point.t))
            fuzz_finding("a path value is not finite");
        const bool last = i + 1 == scene.path.size();
        if (!last && point.successor != i + 1) fuzz_finding("a path point does not lead to the next");
        if (last && scene.path_flag != 0 && point.successor != std::size_t{0})
            fuzz_finding("a repeating path does not return to its first point");
        if (last && scene.path_flag == 0 && point.successor) fuzz_finding("an ending path does not end");
    }
}

// Every line the reader may end with for a file of `lines` lines.
bool is_reader_message(const std::string& message, int lines) {
    if (message == "Error: The number of reflected rooms per dimension must be odd (for symmetry)\n" ||
        message == "Error: Listener position puts listener outside of room \n")
        return true;
    for (int code = 0; code <= lines; ++code) {
        try {
            report_parameter_error(code);
        } catch (const RunError& error) {
            if (error.message == message) return true;
        }
    }
    return false;
}

void check_warnings(const std::vector<std::string>& warnings, int lines) {
    for (const std::string& warning : warnings) {
        if (warning.find('\n') != std::string::npos) fuzz_finding("a warning is more than one line");
        int line = 0;
        if (std::sscanf(warning.c_str(), "Line %d: ", &line) != 1 || line < 1 || line > lines)
            fuzz_finding("a warning names no line of the file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int lines = static_cast<int>(std::count(data, data + size, '\n')) + 1;
    MemoryStream parameters;
    open_memory_stream(parameters, data, size);
    std::string plain;
    try {
        const SceneParameters scene = read_parameters(parameters.file);
        check_accepted(scene);
        plain = scene_to_text(scene);
    } catch (const RunError& error) {
        if (!is_reader_message(error.message, lines)) fuzz_finding("a scene was rejected with an unknown line");
        plain = error.message;
    }
    close_memory_stream(parameters);

    MemoryStream again;
    open_memory_stream(again, data, size);
    std::vector<std::string> warnings;
    std::string with_warnings;
    try {
        with_warnings = scene_to_text(read_parameters(again.file, &warnings));
        check_warnings(warnings, lines);
    } catch (const RunError& error) {
        with_warnings = error.message;
    }
    close_memory_stream(again);
    if (with_warnings != plain) fuzz_finding("reading with warnings read another scene");
    return 0;
}
