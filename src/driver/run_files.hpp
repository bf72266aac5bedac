// The three files of a run, opened in an order that lets nothing be destroyed by a run that cannot
// go ahead.
#pragma once

#include <cstdio>
#include <memory>

#include "wave/wave_header.hpp"

namespace tavrenox {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct RunFiles {
    File input;
    File output;  // holds the placeholder, flushed to the file
    File parameters;
    WaveHeader header;  // the input's, checked; the input stream is at its first sample
};

// Opens the input, the parameter file and the output, writes the placeholder and reads the input's
// header. The messages and their order are those of opening input, output and parameter file in
// that order ("Unable to open PATH for input" / "... for output"), but the output is opened only
// once both inputs are open, so a run that cannot read its scene leaves an existing output as it
// was. Before the output is opened, an output that is the same file as the input or the parameter
// file (under any name, of any type but a character device such as /dev/null) is refused:
// "Error: Output file OUT is the same file as PATH; refusing to overwrite it". See
// open_output_file for what an existing output must be. Raises RunError.
RunFiles open_files(const char* input_path, const char* output_path, const char* parameters_path);

}  // namespace tavrenox
