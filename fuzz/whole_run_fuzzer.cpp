// Fuzz target: whole runs of the program on tiny inputs. The fuzz input is a 2-byte little-endian
// word, that many bytes of wave file (at most a header and 64 samples) and the scene text after
// them; the word's low 14 bits are the wave file's length, its top bit picks the per-sample engine
// and the next one a second worker thread for the fast engine. Every
// run must end with exit code 0 and "done" as its last line, or with exit code 255 and exactly one
// message line after the phase and progress lines; a finished output holds one sample per input
// sample under a header describing it, a failed one the 44-byte placeholder; the inputs are never
// changed. Where the tests' plain model of a run applies, the transcript and every output sample
// must be the model's. Scenes whose cost is not tiny (many images, a long path, a long history) are
// skipped.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/run_sequence.hpp"
#include "memory_stream.hpp"
#include "render_model.hpp"
#include "tavrenox/run_error.hpp"
#include "scene/parameter_reader.hpp"
#include "tavrenox/speed_of_sound.hpp"
#include "test_files.hpp"

using namespace tavrenox;

namespace {

constexpr std::size_t largest_wave = 44 + 2 * 64;
constexpr int largest_images_per_dimension = 9;
constexpr std::size_t largest_path = 32;
constexpr double largest_delay = 1 << 20;  // samples, so the ring stays below 4 MB

struct RunFiles {
    std::filesystem::path folder;
    std::string input, output, scene;
};

void remove_run_files();

// The scratch files of this process, in a folder of their own that is removed at exit. The record
// is never destroyed, so that it is still there when the exit handler runs.
const RunFiles& run_files() {
    static const RunFiles* const files = [] {
        const std::filesystem::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string name = (base / "tavrenox-fuzz-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) fuzz_finding("no scratch folder");
        const std::filesystem::path folder = name;
        const auto* made = new RunFiles{folder, (folder / "in.wav").string(), (folder / "out.wav").string(),
                                        (folder / "scene.txt").string()};
        std::atexit(remove_run_files);
        return made;
    }();
    return *files;
}

void remove_run_files() {
    std::error_code ignored;
    std::filesystem::remove_all(run_files().folder, ignored);
}

// The 32-bit field at `offset`, with bytes beyond the end read as 0.
std::uint32_t field_at(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(offset + i < bytes.size() ? bytes[offset + i] : 0) << (8 * i);
    return value;
}

// An upper bound of any image's delay for this point: every image coordinate lies within
// (half + 1) room lengths plus the source coordinate of the origin.
double delay_bound(const SceneParameters& scene, const PathPoint& point, double sample_rate) {
    const double reach = scene.images_per_dimension / 2 + 1;
    const double span = reach * (std::fabs(scene.room.x) + std::fabs(scene.room.y) + std::fabs(scene.room.z)) +
                        std::fabs(point.x) + std::fabs(point.y) + std::fabs(point.z) + std::fabs(scene.listener.x) +
                        std::fabs(scene.listener.y) + std::fabs(scene.listener.z);
    return span * reciprocal_speed_of_sound * sample_rate + 1.0;
}

// The scene as the program reads it, or none when the reader rejects it.
std::optional<SceneParameters> scene_of(const std::string& scene_text) {
    MemoryStream parameters;
    open_memory_stream(parameters, reinterpret_cast<const std::uint8_t*>(scene_text.data()), scene_text.size());
    std::optional<SceneParameters> scene;
    try {
        scene = read_parameters(parameters.file);
    } catch (const RunError&) {
    }
    close_memory_stream(parameters);
    return scene;
}

// Whether a run of this scene is cheap enough for fuzzing; scenes the reader rejects always are.
bool tiny_scene(const std::optional<SceneParameters>& scene, double sample_rate) {
    if (!scene) return true;
    if (scene->images_per_dimension > largest_images_per_dimension || scene->path.size() > largest_path) return false;
    for (const PathPoint& point : scene->path)
        if (!(delay_bound(*scene, point, sample_rate) < largest_delay)) return false;
    return true;
}

// Whether the tests' plain model gives the program's bits for this scene. It forms an odd image
// coordinate as (n + 1)·L − s, the program as (|L| − s) + n·L: the same value, rounded once, when L
// is positive and L − s is exact in extended precision (s is 0 or within a factor 512 of L).
bool model_applies(const SceneParameters& scene) {
    const auto axis = [](double length, double source) {
        const double ratio = std::fabs(source) / length;
        return length > 0.0 && (source == 0.0 || (ratio >= 1.0 / 512 && ratio <= 512));
    };
    for (const PathPoint& point : scene.path)
        if (!axis(scene.room.x, point.x) || !axis(scene.room.y, point.y) || !axis(scene.room.z, point.z)) return false;
    return true;
}

std::vector<std::string> lines_of(const std::string& console) {
    if (!console.empty() && console.back() != '\n') fuzz_finding("the console does not end with a line end");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = console.find('\n'); end != std::string::npos; end = console.find('\n', start)) {
        lines.push_back(console.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const char* const phase_lines[] = {"Please wait...", "Inputing parameters", "Allocating memory",
                                   "Calculating first impulse response"};

// The progress percentage of a line "N percent done", or -1 for any other line.
long long percent_of(const std::string& line) {
    const std::string suffix = " percent done";
    if (line.size() <= suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string number = line.substr(0, line.size() - suffix.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(number);
}

// Checks the transcript: phase lines in their order, progress and update lines only once streaming
// has begun, percentages never falling, and the last line "done" or one message.
void check_console(const std::vector<std::string>& lines, int exit_code) {
    if (lines.empty()) fuzz_finding("a run printed nothing");
    std::size_t phases = 0;
    long long last_percent = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        const long long percent = percent_of(line);
        if (phases < 4 && line == phase_lines[phases]) {
            ++phases;
        } else if (phases == 4 && percent >= 0) {
            if (percent < last_percent) fuzz_finding("the progress percentage fell");
            last_percent = percent;
        } else if (phases == 4 && line == "Updating impulse response") {
        } else {
            fuzz_finding("an unexpected line before the last one");
        }
    }
    const std::string& last = lines.back();
    if (exit_code == 0) {
        if (last != "done" || phases != 4) fuzz_finding("a successful run does not end with all phases and done");
    } else if (exit_code == 255) {
        if (last.rfind("Error: ", 0) != 0 && last.rfind("Unable to open ", 0) != 0)
            fuzz_finding("a failed run does not end with one message line");
    } else {
        fuzz_finding("an exit code other than 0 and 255");
    }
}

// The samples a finished run must have written: up to the end of the data chunk when its declared
// size is positive and within the file, otherwise up to the end of the file.
std::size_t expected_samples(const Bytes& wave) {
    if (wave.size() < 44) return 0;
    const std::size_t after_header = wave.size() - 44;
    const auto declared = static_cast<std::int32_t>(field_at(wave, 40));
    const std::size_t data_bytes =
        declared > 0 && static_cast<std::size_t>(declared) <= after_header ? static_cast<std::size_t>(declared)
                                                                           : after_header;
    return data_bytes / 2;
}

// The samples of the input as the program reads them.
std::vector<std::int16_t> input_samples(const Bytes& wave) {
    std::vector<std::int16_t> samples(expected_samples(wave));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(wave[44 + 2 * i] | (wave[45 + 2 * i] << 8)));
    return samples;
}

// A finished run against the plain model: the whole transcript, the notice and every sample.
void check_against_model(const SceneParameters& scene, const Bytes& wave, const std::string& transcript,
                         const std::string& notices, const Bytes& output) {
    TestScene model_scene;
    model_scene.gain = scene.gain;
    model_scene.path_flag = scene.path_flag;
    model_scene.room = scene.room;
    model_scene.reflectivity = scene.reflectivity;
    model_scene.images_per_dimension = scene.images_per_dimension;
    model_scene.listener = scene.listener;
    for (const PathPoint& point : scene.path) model_scene.stops.push_back({point.x, point.y, point.z, point.t});
    const auto declared = static_cast<std::int32_t>(field_at(wave, 40));
    const std::int64_t progress_bytes = declared > 0 ? declared : static_cast<std::int64_t>(wave.size()) - 44;
    const ModelRun model = model_run(model_scene, field_at(wave, 24), input_samples(wave), progress_bytes);
    if (transcript != model.console) fuzz_finding("the transcript differs from the model's");
    if (notices != model.diagnostics) fuzz_finding("the saturation notice differs from the model's");
    if (samples_of(output) != model.output) fuzz_finding("an output sample differs from the model's");
}

void check_output(const Bytes& wave, const Bytes& output, int exit_code) {
    if (exit_code != 0) {
        if (output != Bytes(44, 0)) fuzz_finding("a failed run left more than the placeholder");
        return;
    }
    const std::size_t samples = expected_samples(wave);
    if (output.size() != 44 + 2 * samples) fuzz_finding("the output does not hold one sample per input sample");
    const std::uint32_t rate = field_at(wave, 24);
    const std::uint32_t expected[] = {0x46464952u, static_cast<std::uint32_t>(36 + 2 * samples), 0x45564157u,
                                      0x20746d66u, 16u, 0x00010001u, rate, rate * 2u, 0x00100002u, 0x61746164u,
                                      static_cast<std::uint32_t>(2 * samples)};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        if (field_at(output, 4 * i) != expected[i]) fuzz_finding("the final header does not describe the output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t wave_size = std::min<std::size_t>(data[0] | ((data[1] & 0x3f) << 8), size - 2);
    EngineChoice choice;
    choice.engine = (data[1] & 0x80) != 0 ? ConvolutionEngine::per_sample : ConvolutionEngine::fast;
    choice.thread_count = (data[1] & 0x40) != 0 ? 2 : 1;
    const Bytes wave(data + 2, data + 2 + std::min(wave_size, largest_wave));
    const std::string scene_text(reinterpret_cast<const char*>(data) + 2 + wave_size, size - 2 - wave_size);
    const std::optional<SceneParameters> scene = scene_of(scene_text);
    if (!tiny_scene(scene, field_at(wave, 24))) return 0;

    const RunFiles& files = run_files();
    write_file(files.input, wave);
    write_text(files.scene, scene_text);
    std::filesystem::remove(files.output);

    char* console_text = nullptr;
    std::size_t console_size = 0;
    char* diagnostics_text = nullptr;
    std::size_t diagnostics_size = 0;
    std::FILE* console = open_memstream(&console_text, &console_size);
    std::FILE* diagnostics = open_memstream(&diagnostics_text, &diagnostics_size);
    const char* argv[] = {"tavrenox", files.input.c_str(), files.output.c_str(), files.scene.c_str()};
    const int exit_code = run_tavrenox(4, argv, console, diagnostics, choice, nullptr);
    std::fclose(console);
    std::fclose(diagnostics);
    const std::string transcript(console_text, console_size);
    const std::string notices(diagnostics_text, diagnostics_size);
    std::free(console_text);
    std::free(diagnostics_text);

    check_console(lines_of(transcript), exit_code);
    if (!notices.empty() && (exit_code != 0 || lines_of(notices).size() != 1 || notices.rfind("Warning: ", 0) != 0))
        fuzz_finding("an unexpected line on the error stream");
    const Bytes output = read_file(files.output);
    check_output(wave, output, exit_code);
    // A file ending inside its header makes no pass at all; the model always makes one.
    if (exit_code == 0 && wave.size() >= 44 && model_applies(*scene))
        check_against_model(*scene, wave, transcript, notices, output);
    if (read_file(files.input) != wave ||
        read_file(files.scene) != Bytes(scene_text.begin(), scene_text.end()))
        fuzz_finding("a run changed one of its inputs");
    return 0;
}
