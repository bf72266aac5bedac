// Opening the three files of a run, and the placeholder that marks an output as unfinished.
#include "run_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "driver/output_file.hpp"
#include "driver/sample_streams.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr std::size_t stream_buffer_bytes = 1 << 20;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A directory opens for reading on this system but holds no bytes to read: it cannot be opened
// as a file. Returns no stream when the file cannot be opened.
File open_for_reading(const char* path, const char* mode) {
    File file(std::fopen(path, mode));
    struct stat status {};
    if (file && fstat(fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) file.reset();
    return file;
}

[[noreturn]] void raise_cannot_open_input(const char* path) {
    throw RunError{"Unable to open " + std::string(path) + " for input\n"};
}

bool status_of(std::FILE* file, const char* path, struct stat& status) {
    return file != nullptr ? fstat(fileno(file), &status) == 0 : stat(path, &status) == 0;
}

// Opening the output empties it, and a run writing into a pipe it reads from waits for itself
// forever: an output that is the input or the parameter file, under any spelling or through a
// link, is refused. Character devices (/dev/null, a terminal) are shared without harm, and a
// directory is no output at all: it cannot be opened as one.
void refuse_output_over_input(std::FILE* input, const char* input_path, std::FILE* parameters,
                              const char* parameters_path, const char* output_path) {
    struct stat output_status {};
    if (stat(output_path, &output_status) != 0 || S_ISCHR(output_status.st_mode) || S_ISDIR(output_status.st_mode))
        return;
    struct stat other {};
    const char* clash = nullptr;
    if (status_of(input, input_path, other) && same_file(output_status, other)) clash = input_path;
    else if (status_of(parameters, parameters_path, other) && same_file(output_status, other)) clash = parameters_path;
    if (clash != nullptr)
        throw RunError{"Error: Output file " + std::string(output_path) + " is the same file as " + clash +
                       "; refusing to overwrite it\n"};
}

}  // namespace

RunFiles open_files(const char* input_path, const char* output_path, const char* parameters_path) {
    RunFiles files;
    files.input = open_for_reading(input_path, "rb");
    if (!files.input) raise_cannot_open_input(input_path);
    files.parameters = open_for_reading(parameters_path, "r");
    refuse_output_over_input(files.input.get(), input_path, files.parameters.get(), parameters_path, output_path);
    if (!files.parameters) {
        if (!output_could_be_opened(output_path))
            throw RunError{"Unable to open " + std::string(output_path) + " for output\n"};
        raise_cannot_open_input(parameters_path);
    }
    files.output.reset(open_output_file(output_path));
    std::setvbuf(files.input.get(), nullptr, _IOFBF, stream_buffer_bytes);
    std::setvbuf(files.output.get(), nullptr, _IOFBF, stream_buffer_bytes);

    errno = 0;
    // Flushed at once: from here on, a run stopped in any way leaves the mark of an unfinished
    // output in the file, never an empty file.
    if (!write_placeholder(files.output.get()) || std::fflush(files.output.get()) != 0)
        raise_write_failure(output_path);
    files.header = read_wave_header(files.input.get());
    return files;
}

}  // namespace tavrenox
