// Scenes from files, from text and from values, and scene text that reads back exactly.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "scene/parameter_reader.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// %.17g prints every double so that it scans back as the same double (-0 and subnormals included).
void append_numbers(std::string& text, std::initializer_list<double> values) {
    char number[32];
    bool first = true;
    for (double value : values) {
        std::snprintf(number, sizeof number, "%.17g", value);
        if (!first) text += ' ';
        text += number;
        first = false;
    }
    text += '\n';
}

}  // namespace

SceneParameters read_scene_file(const std::string& path) {
    std::vector<std::string> ignored;
    return read_scene_file(path, ignored);
}

SceneParameters read_scene_file(const std::string& path, std::vector<std::string>& warnings) {
    File file(std::fopen(path.c_str(), "r"));
    struct stat status {};
    // A directory opens for reading here but holds no lines: it cannot be opened as a scene.
    if (file && fstat(fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) file.reset();
    if (!file) throw RunError{"Unable to open " + path + " for input\n"};
    return read_parameters(file.get(), &warnings);
}

SceneParameters parse_scene(const std::string& text) {
    std::vector<std::string> ignored;
    return parse_scene(text, ignored);
}

SceneParameters parse_scene(const std::string& text, std::vector<std::string>& warnings) {
    // An empty text is a scene file without lines; fmemopen cannot open a buffer of size 0.
    if (text.empty()) report_parameter_error(0);
    File file(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (!file) throw RunError{"Error: Unable to allocate memory\n"};
    return read_parameters(file.get(), &warnings);
}

std::string scene_to_text(const SceneParameters& scene) {
    std::string text;
    append_numbers(text, {scene.gain});
    text += std::to_string(scene.path_flag) + "\n";
    append_numbers(text, {scene.room.x, scene.room.y, scene.room.z});
    append_numbers(text, {scene.reflectivity});
    text += std::to_string(scene.images_per_dimension) + "\n";
    append_numbers(text, {scene.listener.x, scene.listener.y, scene.listener.z});
    for (const PathPoint& point : scene.path) append_numbers(text, {point.x, point.y, point.z, point.t});
    return text;
}

SceneParameters make_scene(const SceneValues& values) {
    SceneParameters scene;
    scene.gain = values.gain;
    scene.path_flag = values.path_flag;
    scene.room = values.room;
    scene.reflectivity = values.reflectivity;
    scene.images_per_dimension = values.images_per_dimension;
    scene.listener = values.listener;
    scene.path = values.positions;
    // Written out and read back, the values meet every check of a scene file, with its messages.
    return parse_scene(scene_to_text(scene));
}

}  // namespace tavrenox
