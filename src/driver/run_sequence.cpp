// The run sequence: argument check, the three files in their fixed order, the phases of a run,
// and the final header.
#include "run_sequence.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "acoustics/buffer_sizing.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "driver/sample_streams.hpp"
#include "driver/stream_files.hpp"
#include "run_error.hpp"
#include "scene/parameter_reader.hpp"
#include "streaming/render_stream.hpp"
#include "tavrenox.hpp"
#include "wave/wave_header.hpp"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::size_t stream_buffer_bytes = 1 << 20;

struct OpenFiles {
    File input;
    File output;
    File parameters;
    WaveHeader header;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opening the output truncates it, so an output path that names the input or the parameter file,
// under any spelling or through a link, would destroy that file before it is read.
void refuse_output_over_input(std::FILE* input, const char* input_path, const char* output_path,
                              const char* parameters_path) {
    struct stat output_status {};
    if (stat(output_path, &output_status) != 0 || !S_ISREG(output_status.st_mode)) return;
    struct stat other {};
    const char* clash = nullptr;
    if (fstat(fileno(input), &other) == 0 && same_file(output_status, other)) clash = input_path;
    else if (stat(parameters_path, &other) == 0 && same_file(output_status, other)) clash = parameters_path;
    if (clash != nullptr)
        throw RunError{"Error: Output file " + std::string(output_path) + " is the same file as " + clash +
                       "; refusing to overwrite it\n"};
}

// A directory opens for reading on this system but holds no bytes to read: it cannot be opened
// as a file, and is refused before the output is touched.
File open_or_raise(const char* path, const char* mode, const char* purpose) {
    File file(std::fopen(path, mode));
    struct stat status {};
    if (file && fstat(fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) file.reset();
    if (!file) throw RunError{"Unable to open " + std::string(path) + " for " + purpose + "\n"};
    return file;
}

OpenFiles open_files(const char* const* argv) {
    OpenFiles files;
    files.input = open_or_raise(argv[1], "rb", "input");
    refuse_output_over_input(files.input.get(), argv[1], argv[2], argv[3]);
    files.output = open_or_raise(argv[2], "wb", "output");
    files.parameters = open_or_raise(argv[3], "r", "input");
    std::setvbuf(files.input.get(), nullptr, _IOFBF, stream_buffer_bytes);
    std::setvbuf(files.output.get(), nullptr, _IOFBF, stream_buffer_bytes);

    if (!write_placeholder(files.output.get())) raise_write_failure(argv[2]);
    files.header = read_wave_header(files.input.get());
    return files;
}

// The progress percentage divides by the declared data size; when that is not positive, by the
// bytes the file really holds after its header (0 when there are none, or the size is unknown).
std::int64_t progress_denominator(std::FILE* input, std::int32_t data_size) {
    if (data_size > 0) return data_size;
    struct stat status {};
    if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    const std::int64_t after_header = static_cast<std::int64_t>(status.st_size) - wave_header_bytes;
    return after_header > 0 ? after_header : 0;
}

void print_line(std::FILE* console, const char* line) { print_console(console, line, std::strlen(line)); }

// Step budget of a run with a console: progress lines keep coming while expensive samples render.
constexpr std::chrono::milliseconds console_step_budget{250};

// The run on the three files, after the argument check: the files in their fixed order, the
// phases, the samples and the final header. Phase and progress lines go to `console` when given.
RenderSummary run_on_files(const char* const* argv, std::FILE* console, const EngineChoice& choice) {
    OpenFiles files = open_files(argv);
    const double sample_rate = static_cast<double>(files.header.format.sample_rate);

    print_line(console, "Please wait...\n");
    print_line(console, "Inputing parameters\n");
    const SceneParameters scene = read_parameters(files.parameters.get());

    print_line(console, "Allocating memory\n");
    RunBuffers buffers = allocate_buffers(sample_rate, scene);

    print_line(console, "Calculating first impulse response\n");
    const PathPoint& first = scene.path.front();
    compute_image_tables(buffers.tables, scene.room, Point3{first.x, first.y, first.z}, scene.listener,
                         scene.reflectivity, sample_rate, scene.images_per_dimension);

    RenderStream stream;
    stream.scene = &scene;
    stream.sample_rate = sample_rate;
    stream.buffers = &buffers;
    stream.progress_denominator = progress_denominator(files.input.get(), files.header.data_size);
    stream.choice = choice;
    stream.console = console != nullptr;
    stream.block_samples = stream_block_samples;
    if (console != nullptr) stream.step_budget = console_step_budget;
    SampleReader reader =
        make_sample_reader(files.input.get(), argv[1], files.header.data_size, files.header.reached_end);
    SampleWriter writer{files.output.get(), argv[2]};
    // A file that ended inside its header has no pass at all.
    if (!reader.at_end) {
        ConsoleText text;
        begin_render_stream(stream, console != nullptr ? &text : nullptr);
        print_console(console, text.text.data(), text.text.size());
        stream_file_samples(stream, reader, writer, console);
    }

    if (!write_wave_header(files.output.get(), files.header.format)) raise_write_failure(argv[2]);
    // Only a successful close proves the samples reached the file (a full disk shows here).
    const bool flushed = std::fflush(files.output.get()) == 0;
    const bool closed = std::fclose(files.output.release()) == 0;
    if (!flushed || !closed) raise_write_failure(argv[2]);
    files.input.reset();
    files.parameters.reset();

    RenderSummary summary;
    summary.saturated_samples = stream.saturated_samples;
    summary.report = stream.report;
    return summary;
}

int run(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics, const EngineChoice& choice,
        EngineReport* report) {
    if (argc != 4) {
        std::fputs("This application requires 3 parameters.\n", console);
        std::fputs("Usage: tavrenox.exe InputWavefile OutputWavefile InputParametersTextFile\n", console);
        return 255;
    }
    const RenderSummary summary = run_on_files(argv, console, choice);
    if (report != nullptr) *report = summary.report;
    if (summary.saturated_samples > 0)
        std::fprintf(diagnostics, "%s\n", saturation_warning(summary.saturated_samples).c_str());
    std::fputs("done\n", console);
    return 0;
}

}  // namespace

int run_tavrenox(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics) {
    return run_tavrenox(argc, argv, console, diagnostics, EngineChoice{}, nullptr);
}

int run_tavrenox(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics,
                 const EngineChoice& choice, EngineReport* report) {
    int code = 255;
    try {
        code = run(argc, argv, console, diagnostics, choice, report);
    } catch (const RunError& error) {
        std::fputs(error.message.c_str(), console);
    } catch (const std::bad_alloc&) {
        // Path points and line buffers grow with the parameter file.
        std::fputs("Error: Unable to allocate memory\n", console);
    }
    std::fflush(console);
    std::fflush(diagnostics);
    return code;
}

RenderSummary render_file(const std::string& input_path, const std::string& output_path,
                          const std::string& scene_path, const EngineChoice& choice) {
    const char* const argv[] = {"tavrenox", input_path.c_str(), output_path.c_str(), scene_path.c_str(), nullptr};
    try {
        return run_on_files(argv, nullptr, choice);
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
}
