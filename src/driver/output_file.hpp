// Opening the output wave file without destroying what it must not destroy: another run's output,
// or a file that is not a wave file at all (a scene or a text given in the wrong place).
#pragma once

#include <cstdio>
#include <string>

namespace tavrenox {

// Opens `path` for writing and leaves it empty, ready for the placeholder. A regular file is opened
// without truncating it, locked for this run (an advisory lock held until the stream is closed),
// checked and only then truncated. Raises RunError with
//   "Unable to open PATH for output"                    when it cannot be opened or truncated,
//   "Error: Output file PATH is being written by another run; refusing to overwrite it"
//                                                       when another run holds its lock,
//   "Error: Output file PATH is not a WAV file; refusing to overwrite it"
//                                                       when it holds bytes that are neither a wave
//                                                       file ("RIFF" first) nor the placeholder of an
//                                                       earlier run (44 zero bytes first).
// Devices and pipes are opened as they are: not locked, not examined, not truncated, so any
// number of runs may write to /dev/null.
std::FILE* open_output_file(const char* path);

// Whether `path` could be opened for output, found without creating, opening or changing it: the
// answer used when the run stops before its output is opened.
bool output_could_be_opened(const char* path);

}  // namespace tavrenox
