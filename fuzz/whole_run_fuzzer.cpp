// Fuzz target: whole runs of the program on tiny inputs. The fuzz input is a 2-byte length, that
// many bytes of wave file (at most a header and 64 samples) and the scene text after them. Every
// run must end with exit code 0 and "done" as its last line, or with exit code 255 and exactly one
// message line after the phase and progress lines; a finished output holds one sample per input
// sample under a header describing it, a failed one the 44-byte placeholder; the inputs are never
// changed. Scenes whose cost is not tiny (many images, a long path, a long history) are skipped.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/run_sequence.hpp"
#include "memory_stream.hpp"
#include "run_error.hpp"
#include "scene/parameter_reader.hpp"
#include "speed_of_sound.hpp"
#include "test_files.hpp"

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

const RunFiles& run_files() {
    static const RunFiles files = [] {
        const std::filesystem::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string name = (base / "tavrenox-fuzz-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) fuzz_finding("no scratch folder");
        std::atexit(remove_run_files);
        const std::filesystem::path folder = name;
        return RunFiles{folder, (folder / "in.wav").string(), (folder / "out.wav").string(),
                        (folder / "scene.txt").string()};
    }();
    return files;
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

// Whether a run of this scene is cheap enough for fuzzing; scenes the reader rejects always are.
bool tiny_scene(const std::string& scene_text, double sample_rate) {
    MemoryStream parameters;
    open_memory_stream(parameters, reinterpret_cast<const std::uint8_t*>(scene_text.data()), scene_text.size());
    bool tiny = true;
    try {
        const SceneParameters scene = read_parameters(parameters.file);
        tiny = scene.images_per_dimension <= largest_images_per_dimension && scene.path.size() <= largest_path;
        for (const PathPoint& point : scene.path)
            if (!(delay_bound(scene, point, sample_rate) < largest_delay)) tiny = false;
    } catch (const RunError&) {
    }
    close_memory_stream(parameters);
    return tiny;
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
    std::size_t wave_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const Bytes wave(data + 2, data + 2 + std::min(wave_size, largest_wave));
    const std::string scene_text(reinterpret_cast<const char*>(data) + 2 + wave_size, size - 2 - wave_size);
    if (!tiny_scene(scene_text, field_at(wave, 24))) return 0;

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
    const int exit_code = run_tavrenox(4, argv, console, diagnostics);
    std::fclose(console);
    std::fclose(diagnostics);
    const std::string transcript(console_text, console_size);
    const std::string notices(diagnostics_text, diagnostics_size);
    std::free(console_text);
    std::free(diagnostics_text);

    check_console(lines_of(transcript), exit_code);
    if (!notices.empty() && (exit_code != 0 || lines_of(notices).size() != 1 || notices.rfind("Warning: ", 0) != 0))
        fuzz_finding("an unexpected line on the error stream");
    check_output(wave, read_file(files.output), exit_code);
    if (read_file(files.input) != wave ||
        read_file(files.scene) != Bytes(scene_text.begin(), scene_text.end()))
        fuzz_finding("a run changed one of its inputs");
    return 0;
}
