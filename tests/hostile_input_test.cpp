// Hostile inputs and extreme scenes: files that are directories, devices or garbage, and scenes at
// the edges of every range. Each run ends with "done" or with exactly one line saying why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_files.hpp"

namespace tavrenox {

namespace {

// Runs the whole program on bad or extreme arguments and checks what a caller can observe: exit
// code, console text and the output file. Both tests walk a table of rows, write the input files
// into a scratch directory, start the program through run_program and compare the result with the
// row. The first varies the kind of file and compares the entire console; the second varies the
// scene text over one good input and compares the last console line, the number of impulse
// response updates and the output size.
const std::string scene_text = "1.0\n0\n5 4 3\n0.8\n1\n4 3 2\n1 1 1 0\n";
const std::string scene_prefix = "Please wait...\nInputing parameters\n";

// The returned line keeps its newline, so expected values must end in one too. The search starts
// at size − 2 to step over the final newline: in "a\ndone\n", 7 characters long, it starts at
// index 5, finds the newline at 1 and returns "done\n".
std::string last_line(const std::string& console) {
    const std::size_t cut = console.empty() ? std::string::npos : console.rfind('\n', console.size() - 2);
    return console.substr(cut == std::string::npos ? 0 : cut + 1);
}

// Counts a match only at the start of the console or right after a newline, so the text inside a
// longer line does not count. The caller passes the newline as part of the line, which rules out
// longer lines that merely begin the same way.
std::size_t count_lines(const std::string& console, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1))
        if (at == 0 || console[at - 1] == '\n') ++count;
    return count;
}

// Bytes without any structure: no RIFF tag, a NUL in the first line, line ends scattered.
Bytes garbage() {
    Bytes bytes(4096);
    // 37 is odd, so each run of 256 bytes holds every byte value exactly once; the first byte is
    // 128 and the first line feed comes at index 66.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 37 + 128) % 256);
    return bytes;
}

// What a failed run leaves at the output path: no file when the input or the scene cannot be
// opened, or 44 zero bytes when both open but the content of one is refused.
enum class OutputLeft { not_created, placeholder };

TEST(HostileFiles, FileThatIsNotAReadableFileGetsItsLine) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string out = dir.file("out.wav");
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    // A good input and a good scene, so that each row fails through the one file it replaces.
    write_file(in, wave_file({1, 2, 3}));
    write_text(scene, scene_text);
    write_file(dir.file("garbage"), garbage());

    struct Row {
        const char* name;
        std::string input;
        std::string parameters;
        std::string console;
        OutputLeft output;
    };
    const std::string not_riff = "Error: File is not a RIFF file\n";
    // The rows also fix the order of the checks: a bad input is reported without scene_prefix, so
    // before the scene is read, while a scene error follows it.
    const Row rows[] = {
        {"input is a directory", folder, scene, "Unable to open " + folder + " for input\n", OutputLeft::not_created},
        {"scene is a directory", in, folder, "Unable to open " + folder + " for input\n", OutputLeft::not_created},
        {"input is /dev/null", "/dev/null", scene, not_riff, OutputLeft::placeholder},
        {"input is /dev/zero", "/dev/zero", scene, not_riff, OutputLeft::placeholder},
        {"input is garbage", dir.file("garbage"), scene, not_riff, OutputLeft::placeholder},
        {"scene is /dev/null", in, "/dev/null", scene_prefix + "Error: EOF reached before all parameters input\n",
         OutputLeft::placeholder},
        // An endless line: read up to the longest line, not until memory runs out.
        {"scene is /dev/zero", in, "/dev/zero", scene_prefix + "Error: Line 1 is longer than 1048576 bytes\n",
         OutputLeft::placeholder},
        // A read error is not an end of file (reading this file at offset 0 always fails).
        {"scene cannot be read", in, "/proc/self/mem",
         scene_prefix + "Error: Unable to read the parameter file: Input/output error\n", OutputLeft::placeholder},
        {"scene is garbage", in, dir.file("garbage"),
         scene_prefix + "Error: Line 1 requires 1 parameter the gain for the input file\n", OutputLeft::placeholder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one output path; a placeholder left by the row before would let this one
        // pass without the program writing anything.
        std::filesystem::remove(out);
        const RunResult run = run_program({row.input, out, row.parameters});
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(run.console, row.console);
        switch (row.output) {
            case OutputLeft::not_created: EXPECT_FALSE(std::filesystem::exists(out)); break;
            case OutputLeft::placeholder: EXPECT_EQ(read_file(out), Bytes(44, 0)); break;
        }
    }
}

struct ExtremeScene {
    const char* name;
    std::string scene;
    int exit_code;
    std::string last_line;
    // Expected count of "Updating impulse response" lines. With the six input samples, a switch at
    // every sample and one in the final pass give 7.
    std::size_t updates;
};

const std::string no_memory = "Error: Unable to allocate memory\n";

// The first row has 100001³, about 1.0e15, images, which at 12 bytes each make the 12 PB; for
// 2147483647 the cube is near 2⁹³, past any 64-bit count. The two rooms of zero size have no
// source line, and the error expected of the second places source position 1 at (0, 0, 0).
std::vector<ExtremeScene> extreme_scenes() {
    return {
        // Tables of 12 PB: refused before any allocation is tried.
        {"100001 mirrored rooms", "1\n0\n5 4 3\n0.8\n100001\n4 3 2\n1 1 1 0\n", 255, no_memory, 0},
        {"largest odd int of mirrored rooms", "1\n0\n5 4 3\n0.8\n2147483647\n4 3 2\n1 1 1 0\n", 255, no_memory, 0},
        // A million images still fit: large counts are slow, not wrong.
        {"101 mirrored rooms render", "1\n0\n5 4 3\n0.8\n101\n4 3 2\n1 1 1 0\n", 0, "done\n", 0},
        {"room of 1e300 m", "1\n0\n1e300 1 1\n0.8\n1\n4 1 1\n1 1 1 0\n", 255, no_memory, 0},
        {"room of 1e8 m", "1\n0\n1e8 1e8 1e8\n0.8\n1\n4 1 1\n1 1 1 0\n", 255, no_memory, 0},
        {"source 1e9 m away", "1\n0\n5 4 3\n0.8\n3\n4 3 2\n1e9 1 1 0\n", 255, no_memory, 0},
        {"room of zero size around an outside listener", "1\n0\n0 0 0\n0.8\n3\n-1 -1 -1\n", 0, "done\n", 0},
        {"room of zero size with the listener on the source", "1\n0\n0 0 0\n0.8\n3\n0 0 0\n", 255,
         "Error: Source position 1 (0, 0, 0) puts the listener on the source or one of its reflections\n", 0},
        {"room of negative size", "1\n0\n-5 -4 -3\n0.8\n3\n-6 -6 -6\n-1 -1 -1 0\n", 0, "done\n", 0},
        // Every pass switches: once per sample and once more in the final pass.
        {"negative dwell times", "1\n1\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 -1\n2 2 2 -1e300\n", 0, "done\n", 7},
        {"dwell times of 1e300 s", "1\n1\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 1e300\n2 2 2 1e300\n", 0, "done\n", 0},
        {"gain and reflectivity of 1e300", "1e300\n1\n5 4 3\n1e300\n5\n4 3 2\n1 1 1 0\n2 2 2 0\n", 0, "done\n", 7},
    };
}

TEST(ExtremeScenes, EachEndsWithDoneOrOneLineSayingWhy) {
    const std::vector<std::int16_t> input{1000, -1000, 500, 0, 0, 0};
    for (const ExtremeScene& row : extreme_scenes()) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        write_file(dir.file("in.wav"), wave_file(input));
        write_text(dir.file("scene.txt"), row.scene);
        const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
        EXPECT_EQ(run.exit_code, row.exit_code);
        EXPECT_EQ(last_line(run.console), row.last_line);
        EXPECT_EQ(count_lines(run.console, "Updating impulse response\n"), row.updates);
        // A finished run holds the 44-byte header and two bytes per input sample, here 44 + 12 =
        // 56, so the output is as long as the input; a refused scene leaves just the 44 bytes.
        EXPECT_EQ(read_file(dir.file("out.wav")).size(), row.exit_code == 0 ? 44 + 2 * input.size() : 44u);
    }
}

}  // namespace

}  // namespace tavrenox
