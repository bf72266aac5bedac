// The run sequence: argument check, the three files in their fixed order, the phases of a run,
// and the final header.
#include "run_sequence.hpp"

#include <sys/stat.h>

#include <new>
#include <string>

#include "acoustics/buffer_sizing.hpp"
#include "acoustics/compute_image_tables.hpp"
#include "streaming/convolution.hpp"
#include "driver/run_files.hpp"
#include "driver/sample_streams.hpp"
#include "run_error.hpp"
#include "scene/parameter_reader.hpp"
#include "wave/wave_header.hpp"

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

int run(int argc, const char* const* argv, std::FILE* console, std::FILE* diagnostics, const EngineChoice& choice,
        EngineReport* report) {
    if (argc != 4) {
        std::fputs("This application requires 3 parameters.\n", console);
        std::fputs("Usage: tavrenox.exe InputWavefile OutputWavefile InputParametersTextFile\n", console);
        return 255;
    }
    RunFiles files = open_files(argv[1], argv[2], argv[3]);
    const double sample_rate = static_cast<double>(files.header.format.sample_rate);

    std::fputs("Please wait...\n", console);
    std::fputs("Inputing parameters\n", console);
    const SceneParameters scene = read_parameters(files.parameters.get());

    std::fputs("Allocating memory\n", console);
    RunBuffers buffers = allocate_buffers(sample_rate, scene);

    std::fputs("Calculating first impulse response\n", console);
    const PathPoint& first = scene.path.front();
    compute_image_tables(buffers.tables, scene.room, Point3{first.x, first.y, first.z}, scene.listener,
                         scene.reflectivity, sample_rate, scene.images_per_dimension);

    ConvolutionRun convolution;
    convolution.scene = &scene;
    convolution.sample_rate = sample_rate;
    convolution.buffers = &buffers;
    convolution.progress_denominator = progress_denominator(files.input.get(), files.header.data_size);
    convolution.console = console;
    convolution.choice = choice;
    SampleReader reader =
        make_sample_reader(files.input.get(), argv[1], files.header.data_size, files.header.reached_end);
    SampleWriter writer{files.output.get(), argv[2]};
    run_convolution(convolution, reader, writer);
    if (report != nullptr) *report = convolution.report;

    if (!write_wave_header(files.output.get(), files.header.format)) raise_write_failure(argv[2]);
    // Only a successful close proves the samples reached the file (a full disk shows here).
    const bool flushed = std::fflush(files.output.get()) == 0;
    const bool closed = std::fclose(files.output.release()) == 0;
    if (!flushed || !closed) raise_write_failure(argv[2]);
    files.input.reset();
    files.parameters.reset();

    if (convolution.saturated_samples > 0)
        std::fprintf(diagnostics, "Warning: output samples saturated at the ends of the 16-bit range: %llu\n",
                     static_cast<unsigned long long>(convolution.saturated_samples));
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
