// Scratch files and in-process runs for the tests.
#include "test_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "driver/run_sequence.hpp"

namespace tavrenox {

namespace {

// Low byte first, as WAV stores its numbers, whatever the host's byte order: 0x1234 becomes 34 12.
void put_u16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<unsigned char>(value & 0xff));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
}

void put_u32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
}

// Writes exactly four bytes: a shorter tag is padded with spaces and a longer one cut, so "fmt"
// comes out as "fmt ".
void put_tag(Bytes& bytes, const std::string& tag) {
    for (std::size_t i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(i < tag.size() ? tag[i] : ' '));
}

}  // namespace

// Rewinding lets a stream that was just written be read from its start; afterwards its position is
// at the end.
std::string contents_of(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

ScratchDir::ScratchDir() {
    // Seeded once per process and then advanced, so each further directory gets a new name.
    static std::mt19937_64 names{std::random_device{}()};
    path = std::filesystem::temp_directory_path() / ("tavrenox-test-" + std::to_string(names()));
    std::filesystem::create_directories(path);
}

ScratchDir::~ScratchDir() {
    // The error_code overloads keep the destructor from throwing. Owner permissions come back
    // first, since a directory a test had made read-only could not be emptied.
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
}

ScratchCache::ScratchCache() {
    // `had` tells an unset variable from one set to an empty string, so the destructor can restore
    // either state.
    if (const char* value = std::getenv("XDG_CACHE_HOME")) {
        had = true;
        saved = value;
    }
    setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
}

ScratchCache::~ScratchCache() {
    if (had) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers it too.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

// A file that cannot be opened reads as empty bytes, not as an error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the 44 header bytes from the fields as given, without checking that they agree, so
// inconsistent headers can be built too.
Bytes header_bytes(const HeaderFields& f) {
    Bytes bytes;
    put_tag(bytes, f.riff);
    put_u32(bytes, f.riff_size);
    put_tag(bytes, f.wave);
    put_tag(bytes, f.fmt);
    put_u32(bytes, f.fmt_size);
    put_u16(bytes, f.format_tag);
    put_u16(bytes, f.channels);
    put_u32(bytes, f.sample_rate);
    put_u32(bytes, f.byte_rate);
    put_u16(bytes, f.block_align);
    put_u16(bytes, f.bits_per_sample);
    put_tag(bytes, f.data);
    put_u32(bytes, static_cast<std::uint32_t>(f.data_size));
    return bytes;
}

Bytes wave_file(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate) {
    HeaderFields fields;
    fields.sample_rate = sample_rate;
    fields.byte_rate = sample_rate * 2;
    fields.data_size = static_cast<std::int32_t>(samples.size() * 2);
    // 36 is the 44-byte header less the tag and size field that open it: 100 samples give 200 data
    // bytes and a RIFF size of 236.
    fields.riff_size = 36 + static_cast<std::uint32_t>(samples.size() * 2);
    Bytes bytes = header_bytes(fields);
    for (std::int16_t sample : samples) put_u16(bytes, static_cast<std::uint16_t>(sample));
    return bytes;
}

// Takes the samples to start at byte 44 without reading the header. A shorter file gives none, and
// an odd last byte is dropped.
std::vector<std::int16_t> samples_of(const Bytes& file) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 44; i + 1 < file.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(file[i] | (file[i + 1] << 8))));
    return samples;
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    // `at` throws if fewer than four bytes remain. Each byte is widened before its shift, so a
    // high byte of 0x80 or more cannot overflow an int.
    return static_cast<std::uint32_t>(bytes.at(offset)) | (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8) |
           (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16) |
           (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

RunResult run_program(const std::vector<std::string>& arguments) { return run_program(arguments, EngineChoice{}); }

RunResult run_program(const std::vector<std::string>& arguments, const EngineChoice& choice, EngineReport* report) {
    // Holds pointers into the strings of `arguments`, which must outlive the call.
    std::vector<const char*> argv{"tavrenox"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::FILE* console = std::tmpfile();
    std::FILE* diagnostics = std::tmpfile();
    RunResult result;
    result.exit_code =
        run_tavrenox(static_cast<int>(argv.size()), argv.data(), console, diagnostics, choice, report);
    // Both streams are read before they are closed, because closing a tmpfile deletes it.
    result.console = contents_of(console);
    result.diagnostics = contents_of(diagnostics);
    std::fclose(console);
    std::fclose(diagnostics);
    return result;
}

}  // namespace tavrenox
