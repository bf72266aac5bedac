// The run sequence: argument check, the three files in their fixed order, the phases of a run,
// and the final header.
#include "run_sequence.hpp"

#include <sys/stat.h>

#include <chrono>
#include <new>
#include <string>

#include "acoustics/buffer_sizing.hpp"
#include "driver/console_lines.hpp"
#include "driver/run_files.hpp"
#include "driver/sample_streams.hpp"
#include "driver/stream_files.hpp"
#include "tavrenox/run_error.hpp"
#include "scene/parameter_reader.hpp"
#include "streaming/render_stream.hpp"
#include "tavrenox/tavrenox.hpp"
#include "wave/wave_header.hpp"

namespace tavrenox {

namespace {

// The progress percentage divides by the declared data size; when that is not positive, by the
// bytes the file really holds after its header (0 when there are none, or the size is unknown).
std::int64_t progress_denominator(std::FILE* input, std::int32_t data_size) {
    if (data_size > 0) return data_size;
    struct stat status {};
    if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    const std::int64_t after_header = static_cast<std::int64_t>(status.st_size) - wave_header_bytes;
    return after_header > 0 ? after_header : 0;
}

// Step budget of a run with a console: progress lines keep coming while expensive samples render.
constexpr std::chrono::milliseconds console_step_budget{250};

// The run on the three files, after the argument check: the files in their fixed order, the
// phases, the samples and the final header. Phase and progress lines go to `console` when it has
// a file; a console that fails takes no more lines, and the run goes on.
RenderSummary run_on_files(const char* const* argv, Console& console, const EngineChoice& choice) {
    RunFiles files = open_files(argv[1], argv[2], argv[3]);
    const double sample_rate = static_cast<double>(files.header.format.sample_rate);

    print_console_line(console, "Please wait...\n");
    print_console_line(console, "Inputing parameters\n");
    const SceneParameters scene = read_parameters(files.parameters.get());

    print_console_line(console, "Allocating memory\n");
    RunBuffers buffers = allocate_buffers(sample_rate, scene);

    print_console_line(console, "Calculating first impulse response\n");
    // Sizing checked every point and computed the first point's tables last: they stand.

    RenderStream stream;
    stream.scene = &scene;
    stream.sample_rate = sample_rate;
    stream.buffers = &buffers;
    stream.progress_denominator = progress_denominator(files.input.get(), files.header.data_size);
    stream.choice = choice;
    stream.block_samples = stream_block_samples;
    if (console.file != nullptr) stream.step_budget = console_step_budget;
    SampleReader reader =
        make_sample_reader(files.input.get(), argv[1], files.header.data_size, files.header.reached_end);
    SampleWriter writer{files.output.get(), argv[2]};
    // A file that ended inside its header has no pass at all.
    if (!reader.at_end) {
        ConsoleText text;
        begin_render_stream(stream, console.file != nullptr ? &text : nullptr);
        StreamBuffers samples = make_stream_buffers(stream);
        print_console(console, text.text.data(), text.text.size());
        stream_file_samples(stream, samples, reader, writer, console);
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

int run(int argc, const char* const* argv, Console& console, std::FILE* diagnostics, const EngineChoice& choice,
        EngineReport* report) {
    if (argc != 4) {
        print_console_line(console, "This application requires 3 parameters.\n");
        print_console_line(console, "Usage: tavrenox.exe InputWavefile OutputWavefile InputParametersTextFile\n");
        return 255;
    }
    const RenderSummary summary = run_on_files(argv, console, choice);
    if (report != nullptr) *report = summary.report;
    if (summary.saturated_samples > 0)
        std::fprintf(diagnostics, "%s\n", saturation_warning(summary.saturated_samples).c_str());
    print_console_line(console, "done\n");
    return 0;
}

}  // namespace

int run_tavrenox(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics) {
    return run_tavrenox(argc, argv, console, diagnostics, EngineChoice{}, nullptr);
}

int run_tavrenox(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics,
                 const EngineChoice& choice, EngineReport* report) {
    Console lines{console};
    int code = 255;
    std::string error;
    try {
        code = run(argc, argv, lines, diagnostics, choice, report);
    } catch (const RunError& raised) {
        error = raised.message;
    } catch (const std::bad_alloc&) {
        // Path points and line buffers grow with the parameter file.
        error = "Error: Unable to allocate memory\n";
    }
    print_console(lines, error.data(), error.size());
    flush_console(lines);
    if (lines.failed) {
        // The console went away (or never took a line): the run's own error, when it failed, and
        // the console's failure go where they can still be read, and the exit code says so even
        // though the output may be complete.
        std::fputs(error.c_str(), diagnostics);
        std::fprintf(diagnostics, "%s\n", console_failure_line(lines).c_str());
        code = 255;
    }
    std::fflush(diagnostics);
    return code;
}

RenderSummary render_file(const std::string& input_path, const std::string& output_path,
                          const std::string& scene_path, const EngineChoice& choice) {
    const char* const argv[] = {"tavrenox", input_path.c_str(), output_path.c_str(), scene_path.c_str(), nullptr};
    try {
        Console no_console;
        return run_on_files(argv, no_console, choice);
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
}

}  // namespace tavrenox
