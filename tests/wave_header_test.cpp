// The input header: what is accepted, the message of each rejected header, and the final header.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tavrenox/run_error.hpp"
#include "test_files.hpp"
#include "wave/wave_header.hpp"

namespace tavrenox {

namespace {

// Owns an anonymous temporary file holding the given bytes, open for reading from byte 0. The
// destructor closes the file, which also deletes it, so a row that ends in an exception cleans up
// as well.
struct OpenedBytes {
    std::FILE* file;
    explicit OpenedBytes(const Bytes& bytes) : file(std::tmpfile()) {
        // An empty vector skips the write and leaves a file of length zero, which is what the
        // "empty file" row needs.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
        // An update stream needs a repositioning call between writing and reading, and the reader
        // must start at the first byte.
        std::rewind(file);
    }
    ~OpenedBytes() { std::fclose(file); }
};

// Starts from the canonical header, so a row differs from an accepted file only in the fields that
// `change` sets.
Bytes with_fields(const std::function<void(HeaderFields&)>& change) {
    HeaderFields fields;
    change(fields);
    return header_bytes(fields);
}

// An 18-byte fmt chunk (the extension-size word) moves every later field by two bytes.
Bytes eighteen_byte_fmt() {
    Bytes bytes = header_bytes(HeaderFields{});
    // Offset 36 is 12 bytes of RIFF header, 8 of chunk head and 16 of format record. The data tag
    // therefore moves from 36 to 38.
    bytes.insert(bytes.begin() + 36, {0, 0});
    // Low byte of the little-endian fmt size at offset 16; its other three bytes are already zero.
    bytes[16] = 18;
    return bytes;
}

// Inserts a whole 12-byte chunk at `at`: four tag characters, the little-endian size 4, and four
// payload bytes. At 12 it takes the place of the fmt chunk, at 36 that of the data chunk. `tag`
// needs at least four characters.
Bytes chunk_between(const char* tag, std::size_t at) {
    Bytes bytes = header_bytes(HeaderFields{});
    const Bytes chunk{static_cast<unsigned char>(tag[0]), static_cast<unsigned char>(tag[1]),
                      static_cast<unsigned char>(tag[2]), static_cast<unsigned char>(tag[3]), 4, 0, 0, 0, 1, 2, 3, 4};
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    return bytes;
}

// Keeps the first `length` bytes of the canonical header. A length above 44 would pad with zeros
// instead of cutting.
Bytes truncated(std::size_t length) {
    Bytes bytes = header_bytes(HeaderFields{});
    bytes.resize(length);
    return bytes;
}

struct RejectedHeader {
    const char* name;
    Bytes bytes;
    const char* message;
};

// Compared as whole strings, final newline included, with both the exception's message and the
// program's console output.
const char* const not_riff = "Error: File is not a RIFF file\n";
const char* const not_wave = "Error: File is not a WAVE file\n";
const char* const no_fmt = "Error: Unable to find fmt chunk\n";
const char* const not_pcm = "Error: Input file must be a 16 bit mono PCM file\n";
const char* const no_data = "Error: Unable to find data chunk\n";

// The truncated rows cut at a field's edge or inside it: 10 bytes end halfway through the form
// type, 30 before the bits-per-sample field at offset 34.
std::vector<RejectedHeader> rejected_headers() {
    return {
        {"empty file", {}, not_riff},
        {"three bytes", truncated(3), not_riff},
        {"lower-case riff", with_fields([](HeaderFields& f) { f.riff = "riff"; }), not_riff},
        {"RIFX byte order", with_fields([](HeaderFields& f) { f.riff = "RIFX"; }), not_riff},
        {"AVI form", with_fields([](HeaderFields& f) { f.wave = "AVI "; }), not_wave},
        {"ends in the form type", truncated(10), not_wave},
        {"LIST chunk before fmt", chunk_between("LIST", 12), no_fmt},
        {"ends before fmt", truncated(12), no_fmt},
        {"stereo", with_fields([](HeaderFields& f) { f.channels = 2; }), not_pcm},
        {"8-bit", with_fields([](HeaderFields& f) { f.bits_per_sample = 8; }), not_pcm},
        {"24-bit", with_fields([](HeaderFields& f) { f.bits_per_sample = 24; }), not_pcm},
        {"float format", with_fields([](HeaderFields& f) { f.format_tag = 3; }), not_pcm},
        {"extensible format", with_fields([](HeaderFields& f) { f.format_tag = 0xfffe; }), not_pcm},
        {"no channels", with_fields([](HeaderFields& f) { f.channels = 0; }), not_pcm},
        {"stereo without data tag",
         with_fields([](HeaderFields& f) {
             // Two defects in one header: expecting the format message pins that the format is
             // judged before the data tag is looked for.
             f.channels = 2;
             f.data = "fact";
         }),
         not_pcm},
        {"ends inside the format record", truncated(30), not_pcm},
        {"fact chunk before data", chunk_between("fact", 36), no_data},
        {"LIST chunk before data", chunk_between("LIST", 36), no_data},
        {"18-byte fmt chunk", eighteen_byte_fmt(), no_data},
        {"ends before data tag", truncated(36), no_data},
        {"upper-case DATA", with_fields([](HeaderFields& f) { f.data = "DATA"; }), no_data},
        {"sample rate 0", with_fields([](HeaderFields& f) { f.sample_rate = 0; }),
         "Error: Input file has a sample rate of 0\n"},
    };
}

TEST(WaveHeaderReader, RejectsEachBrokenHeaderWithItsMessage) {
    for (const RejectedHeader& row : rejected_headers()) {
        SCOPED_TRACE(row.name);
        OpenedBytes input(row.bytes);
        try {
            read_wave_header(input.file);
            // Reached only when the reader returns normally. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const RunError& error) {
            EXPECT_EQ(error.message, row.message);
        }
    }
}

TEST(WaveHeaderReader, RejectedHeaderLeavesThePlaceholderAsTheWholeOutput) {
    for (const RejectedHeader& row : rejected_headers()) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        write_file(dir.file("in.wav"), row.bytes);
        write_text(dir.file("scene.txt"), "1\n0\n5 4 3\n0.8\n1\n4 3 2\n");
        const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
        EXPECT_EQ(run.exit_code, 255);
        // The whole console text is the message, so a bad header must be reported before any of
        // `phase_lines` is printed.
        EXPECT_EQ(run.console, row.message);
        // The 44 zero bytes show that the output file was already created, and that no finished
        // header replaced them.
        EXPECT_EQ(read_file(dir.file("out.wav")), Bytes(44, 0));
    }
}

TEST(WaveHeaderReader, AcceptsCanonicalHeaderAndStopsAtTheFirstSample) {
    Bytes bytes = with_fields([](HeaderFields& f) {
        f.sample_rate = 22050;
        f.byte_rate = 1;  // byte rate, block align and both sizes are not examined
        f.block_align = 7;
        f.riff_size = 0;
        f.fmt_size = 99;
        f.data_size = -123456;
    });
    // One byte of sample data after the header, so the position check below shows that the reader
    // did not consume it.
    bytes.push_back(0x5a);
    OpenedBytes input(bytes);
    const WaveHeader header = read_wave_header(input.file);
    EXPECT_EQ(header.format.sample_rate, 22050u);
    EXPECT_EQ(header.data_size, -123456);
    EXPECT_FALSE(header.reached_end);
    EXPECT_EQ(std::ftell(input.file), 44);
}

TEST(WaveHeaderReader, FileEndingInsideTheDataSizeIsAcceptedWithNothingToRead) {
    // The data size fills offsets 40 to 43, so these lengths leave none, two or three of its four
    // bytes.
    for (std::size_t length : {40u, 42u, 43u}) {
        SCOPED_TRACE(length);
        OpenedBytes input(truncated(length));
        EXPECT_TRUE(read_wave_header(input.file).reached_end);
    }
    // With all 44 bytes present the size field is complete, so the end is not reported although no
    // samples follow.
    OpenedBytes whole(truncated(44));
    EXPECT_FALSE(read_wave_header(whole.file).reached_end);
}

TEST(WaveHeaderWriter, DescribesTheOutputFromItsLength) {
    for (std::size_t samples : {0u, 1u, 1000u}) {
        SCOPED_TRACE(samples);
        std::FILE* file = std::tmpfile();
        // The placeholder takes up the first 44 bytes, so the body written next lands where
        // samples belong. The real header must come last, because it is derived from the file's
        // length.
        ASSERT_TRUE(write_placeholder(file));
        const Bytes body(samples * 2, 0x11);
        if (!body.empty()) std::fwrite(body.data(), 1, body.size(), file);
        PcmFormat input_format;
        input_format.sample_rate = 44100;
        input_format.byte_rate = 3;  // the input's byte rate is not copied
        ASSERT_TRUE(write_wave_header(file, input_format));
        // The writer went back to the start and wrote exactly one header, ending where the body
        // begins.
        EXPECT_EQ(std::ftell(file), 44);
        std::fflush(file);
        std::rewind(file);
        Bytes written(44 + body.size());
        ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
        std::fclose(file);

        HeaderFields expected;
        // For 1000 samples the body is 2000 bytes, giving a RIFF size of 2036 and a data size of
        // 2000.
        expected.riff_size = static_cast<std::uint32_t>(36 + 2 * samples);
        expected.sample_rate = 44100;
        expected.byte_rate = 88200;
        expected.data_size = static_cast<std::int32_t>(2 * samples);
        Bytes expected_file = header_bytes(expected);
        // Comparing the body too shows that writing the header left the samples untouched.
        expected_file.insert(expected_file.end(), body.begin(), body.end());
        EXPECT_EQ(written, expected_file);
    }
}

// The byte rate is twice the sample rate while that fits 32 bits, and 4294967295 beyond (rates of
// 2^31 and above), like the sizes of an output beyond 4 GiB.
TEST(WaveHeaderWriter, ByteRateSaturatesWhereTwiceTheRateDoesNotFit) {
    // The second and third rows sit on either side of the limit: 2147483647 doubles to 4294967294,
    // while doubling 2147483648 in 32 bits would wrap to 0.
    const struct {
        std::uint32_t sample_rate;
        std::uint32_t byte_rate;
    } rows[] = {
        {44100, 88200},
        {2147483647u, 4294967294u},
        {2147483648u, 4294967295u},
        {3000000000u, 4294967295u},
        {4294967295u, 4294967295u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sample_rate);
        std::FILE* file = std::tmpfile();
        ASSERT_TRUE(write_placeholder(file));
        PcmFormat input_format;
        input_format.sample_rate = row.sample_rate;
        ASSERT_TRUE(write_wave_header(file, input_format));
        std::fflush(file);
        std::rewind(file);
        Bytes written(44);
        ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
        std::fclose(file);
        // In the 44-byte header the sample rate sits at offset 24 and the byte rate at 28. The
        // sample rate must come through unchanged even where the byte rate saturates.
        EXPECT_EQ(u32_at(written, 24), row.sample_rate);
        EXPECT_EQ(u32_at(written, 28), row.byte_rate);
    }
}

}  // namespace

}  // namespace tavrenox
