// Reading and writing the 44-byte RIFF/WAVE header.
#include "wave_header.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

using Tag = std::array<char, 5>;  // four characters and a terminating zero

// A tag that cannot be read in full stays shorter than four characters and so matches nothing.
Tag read_tag(std::FILE* input) {
    Tag tag{};
    std::size_t got = std::fread(tag.data(), 1, 4, input);
    tag[got] = '\0';
    return tag;
}

bool tag_is(const Tag& tag, const char* expected) { return std::strcmp(tag.data(), expected) == 0; }

// Reads up to `size` bytes; bytes beyond the end of the file read as zero.
void read_field(std::FILE* input, unsigned char* bytes, std::size_t size) {
    std::memset(bytes, 0, size);
    (void)std::fread(bytes, 1, size, input);
}

std::uint16_t little_u16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t little_u32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void put_u16(unsigned char* bytes, std::uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value & 0xff);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(unsigned char* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

// RIFF sizes and rates are 32-bit; a file beyond 4 GiB, or a byte rate beyond 2^32 - 1 (sample
// rates of 2^31 and above), is described by the largest value the field holds.
std::uint32_t size_field(long long bytes) {
    if (bytes < 0) return 0;
    if (bytes > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(bytes);
}

[[noreturn]] void reject(const char* line) { throw RunError{line}; }

}  // namespace

bool write_placeholder(std::FILE* output) {
    const std::array<unsigned char, wave_header_bytes> zeros{};
    return std::fwrite(zeros.data(), 1, zeros.size(), output) == zeros.size();
}

WaveHeader read_wave_header(std::FILE* input) {
    WaveHeader header;
    unsigned char word[4];

    if (!tag_is(read_tag(input), "RIFF")) reject("Error: File is not a RIFF file\n");
    read_field(input, word, 4);  // RIFF size: the file length is what counts
    if (!tag_is(read_tag(input), "WAVE")) reject("Error: File is not a WAVE file\n");
    if (!tag_is(read_tag(input), "fmt ")) reject("Error: Unable to find fmt chunk\n");
    read_field(input, word, 4);  // fmt chunk size: only the 16-byte form is accepted, by position

    unsigned char record[16];
    read_field(input, record, sizeof record);
    header.format.format_tag = little_u16(record + 0);
    header.format.channels = little_u16(record + 2);
    header.format.sample_rate = little_u32(record + 4);
    header.format.byte_rate = little_u32(record + 8);
    header.format.block_align = little_u16(record + 12);
    header.format.bits_per_sample = little_u16(record + 14);

    const Tag data_tag = read_tag(input);
    // The format is judged before the data tag, so a file failing both reports its format.
    if (header.format.channels != 1 || header.format.bits_per_sample != 16 || header.format.format_tag != 1)
        reject("Error: Input file must be a 16 bit mono PCM file\n");
    if (!tag_is(data_tag, "data")) reject("Error: Unable to find data chunk\n");

    read_field(input, word, 4);
    header.data_size = static_cast<std::int32_t>(little_u32(word));
    header.reached_end = std::feof(input) != 0;

    // Every time in a run is a sample count divided by the rate.
    if (header.format.sample_rate == 0) reject("Error: Input file has a sample rate of 0\n");
    return header;
}

bool write_wave_header(std::FILE* output, const PcmFormat& input_format) {
    if (std::fseek(output, 0, SEEK_END) != 0) return false;
    const long long end = ftello(output);
    if (end < 0 || std::fseek(output, 0, SEEK_SET) != 0) return false;

    std::array<unsigned char, wave_header_bytes> bytes{};
    std::memcpy(bytes.data() + 0, "RIFF", 4);
    put_u32(bytes.data() + 4, size_field(end - 8));
    std::memcpy(bytes.data() + 8, "WAVE", 4);
    std::memcpy(bytes.data() + 12, "fmt ", 4);
    put_u32(bytes.data() + 16, 16);
    // The format is built afresh: only the sample rate comes from the input.
    put_u16(bytes.data() + 20, 1);
    put_u16(bytes.data() + 22, 1);
    put_u32(bytes.data() + 24, input_format.sample_rate);
    put_u32(bytes.data() + 28, size_field(2LL * input_format.sample_rate));
    put_u16(bytes.data() + 32, 2);
    put_u16(bytes.data() + 34, 16);
    std::memcpy(bytes.data() + 36, "data", 4);
    put_u32(bytes.data() + 40, size_field(end - wave_header_bytes));
    return std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size();
}

}  // namespace tavrenox
