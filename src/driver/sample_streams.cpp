// Sample transfers in large blocks: one system call per block, never one per sample.
#include "sample_streams.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr std::size_t bytes_per_sample = 2;

// Gives the reason only when errno is nonzero, so the transfers below clear errno first; otherwise
// a value left by an earlier call would be reported as the cause.
std::string describe_errno() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

}  // namespace

void raise_write_failure(const char* path) {
    throw RunError{"Error: Unable to write to " + std::string(path) + describe_errno() + "\n"};
}

SampleReader make_sample_reader(std::FILE* file, const char* path, std::int32_t data_size, bool at_end) {
    SampleReader reader;
    reader.file = file;
    reader.path = path;
    // A zero or negative declared size turns the byte count off, and only the end of the file then
    // stops the reader.
    reader.bytes_left = data_size > 0 ? data_size : -1;
    reader.at_end = at_end;
    return reader;
}

std::size_t read_samples(SampleReader& reader, std::int16_t* samples, std::size_t capacity) {
    if (reader.at_end || capacity == 0) return 0;
    std::size_t wanted = capacity * bytes_per_sample;
    // Keeps bytes that follow the data chunk from being taken as samples: with 6 bytes left and
    // room for 4 samples, 8 is cut to 6.
    if (reader.bytes_left >= 0 && static_cast<std::uint64_t>(reader.bytes_left) < wanted)
        wanted = static_cast<std::size_t>(reader.bytes_left);

    // On a little-endian machine the file's bytes are the samples' own: read in place.
    std::vector<unsigned char> bytes(std::endian::native == std::endian::little ? 0 : wanted);
    unsigned char* target = bytes.empty() ? reinterpret_cast<unsigned char*>(samples) : bytes.data();
    errno = 0;
    const std::size_t got = std::fread(target, 1, wanted, reader.file);
    // A short read is either an error, which raises and returns none of this call's samples, or
    // the end of the file.
    if (got < wanted) {
        if (std::ferror(reader.file))
            throw RunError{"Error: Unable to read from " + std::string(reader.path) + describe_errno() + "\n"};
        reader.at_end = true;
    }
    if (reader.bytes_left >= 0) {
        reader.bytes_left -= static_cast<std::int64_t>(got);
        // A declared size of 5 leaves 1 byte after two samples, which is no whole sample, so the
        // reader ends here.
        if (reader.bytes_left < static_cast<std::int64_t>(bytes_per_sample)) reader.at_end = true;
    }
    const std::size_t count = got / bytes_per_sample;
    if (bytes.empty()) return count;
    // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xff 0xff gives 65535, which becomes
    // -1.
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return count;
}

void write_samples(SampleWriter& writer, const std::int16_t* samples, std::size_t count) {
    if (count == 0) return;  // an empty block has no buffer, and fwrite must not be given a null one
    errno = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (std::fwrite(samples, bytes_per_sample, count, writer.file) != count) raise_write_failure(writer.path);
        return;
    }
    std::vector<unsigned char> bytes(count * bytes_per_sample);
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned, so the shift yields the plain high byte: -2 is 0xfffe, stored as 0xfe 0xff.
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    // Cleared again because allocating the byte buffer may have set it.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), writer.file) != bytes.size()) raise_write_failure(writer.path);
}

}  // namespace tavrenox
