// Fixtures made in code: scratch folders, crafted wave files and parameter files, and in-process
// runs of the program with their console transcripts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "streaming/render_stream.hpp"

namespace tavrenox {

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary directory, removed with everything in it at the end.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Points XDG_CACHE_HOME at a scratch folder for the object's life: no measured plans are found
// there, and any made there go with it.
struct ScratchCache {
    ScratchDir dir;
    std::string saved;
    bool had = false;
    ScratchCache();
    ~ScratchCache();
    ScratchCache(const ScratchCache&) = delete;
    ScratchCache& operator=(const ScratchCache&) = delete;
};

void write_file(const std::string& path, const Bytes& bytes);
void write_text(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
// Everything written to `file` so far, read from its start.
std::string contents_of(std::FILE* file);

// The fields of a 44-byte header, canonical 16-bit mono PCM unless changed.
struct HeaderFields {
    std::string riff = "RIFF";
    std::uint32_t riff_size = 36;
    std::string wave = "WAVE";
    std::string fmt = "fmt ";
    std::uint32_t fmt_size = 16;
    std::uint16_t format_tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 8000;
    std::uint32_t byte_rate = 16000;
    std::uint16_t block_align = 2;
    std::uint16_t bits_per_sample = 16;
    std::string data = "data";
    std::int32_t data_size = 0;
};

Bytes header_bytes(const HeaderFields& fields);
// A canonical file at `sample_rate` whose header declares exactly the given samples.
Bytes wave_file(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate = 8000);
std::vector<std::int16_t> samples_of(const Bytes& file);  // the samples after a 44-byte header

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset);

struct RunResult {
    int exit_code = -1;
    std::string console;      // standard output of the run
    std::string diagnostics;  // standard error of the run
};

// Runs the program in-process with these arguments (the program name is added in front).
RunResult run_program(const std::vector<std::string>& arguments);
// The same with the streaming engine `choice`; `report` (when given) receives the engine's tallies.
RunResult run_program(const std::vector<std::string>& arguments, const EngineChoice& choice,
                      EngineReport* report = nullptr);

// The console lines every successful run starts with.
inline const std::string phase_lines =
    "Please wait...\nInputing parameters\nAllocating memory\nCalculating first impulse response\n";

}  // namespace tavrenox
