// The run sequence: argument count, opening the three files and what each failure leaves on disk,
// refusing an output that would overwrite an input, write failures, and whole transcripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "driver/run_sequence.hpp"
#include "tavrenox/run_error.hpp"
#include "tavrenox/tavrenox.hpp"
#include "test_files.hpp"

namespace tavrenox {

namespace {

const std::string usage =
    "This application requires 3 parameters.\n"
    "Usage: tavrenox.exe InputWavefile OutputWavefile InputParametersTextFile\n";

// A room with one image, the direct path only: delay and gain are easy to see in the output.
const std::string one_image_scene = "1.0\n0\n5 4 3\n0.8\n1\n4 3 2\n";

TEST(RunSequence, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    ScratchDir dir;
    const std::vector<std::vector<std::string>> rows = {
        {},
        {dir.file("in.wav")},
        {dir.file("in.wav"), dir.file("out.wav")},
        {dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt"), dir.file("extra")},
    };
    for (const auto& arguments : rows) {
        SCOPED_TRACE(arguments.size());
        const RunResult run = run_program(arguments);
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(run.console, usage);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
}

TEST(RunSequence, FileThatCannotBeOpenedIsNamedAndLeavesTheOutputAsItWas) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string missing = dir.file("missing");
    const std::string unopenable_output = dir.file("no-such-dir/out.wav");
    const std::string folder = dir.path.string();
    write_file(in, wave_file({1, 2, 3}));
    write_text(scene, one_image_scene);
    ASSERT_EQ(run_program({in, dir.file("earlier.wav"), scene}).exit_code, 0);
    const Bytes earlier_render = read_file(dir.file("earlier.wav"));

    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::string console;
        bool output_exists;  // out.wav holds an earlier render before the run, or does not exist
    };
    const Row rows[] = {
        {"a missing input", {missing, out, scene}, "Unable to open " + missing + " for input\n", false},
        {"a missing input, an earlier output", {missing, out, scene}, "Unable to open " + missing + " for input\n",
         true},
        {"an output that cannot be opened", {in, unopenable_output, scene},
         "Unable to open " + unopenable_output + " for output\n", false},
        {"a missing parameter file", {in, out, missing}, "Unable to open " + missing + " for input\n", false},
        {"a missing parameter file, an earlier output", {in, out, missing},
         "Unable to open " + missing + " for input\n", true},
        // Both the output and the parameter file fail: the output's line comes first, as its file
        // comes first on the command line.
        {"output and parameter file both fail", {in, unopenable_output, missing},
         "Unable to open " + unopenable_output + " for output\n", false},
        {"a folder as output, a missing parameter file", {in, folder, missing},
         "Unable to open " + folder + " for output\n", false},
        {"a folder as output and as parameter file", {in, folder, folder},
         "Unable to open " + folder + " for output\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(out);
        if (row.output_exists) write_file(out, earlier_render);
        const RunResult run = run_program(row.arguments);
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(run.console, row.console);
        // The output is neither created nor, when it exists, changed.
        EXPECT_EQ(std::filesystem::exists(out), row.output_exists);
        if (row.output_exists) {
            EXPECT_EQ(read_file(out), earlier_render);
        }
    }
}

// An existing output is overwritten only when it is a wave file or what an earlier run left (its
// placeholder, perhaps followed by samples); anything else, above all a scene or another text given
// in the wrong place, is refused and left as it is.
TEST(RunSequence, OutputHoldingOtherBytesIsRefusedAndLeftAsItWas) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string out = dir.file("out.wav");
    write_file(in, wave_file({100, -200, 300, 400}));
    write_text(scene, one_image_scene);
    ASSERT_EQ(run_program({in, dir.file("fresh.wav"), scene}).exit_code, 0);
    const Bytes fresh_render = read_file(dir.file("fresh.wav"));

    Bytes killed_run(44, 0);
    killed_run.insert(killed_run.end(), {1, 2, 3, 4, 5, 6});
    Bytes not_riff = fresh_render;
    not_riff[3] = 'X';
    struct Row {
        const char* name;
        Bytes existing;
        bool overwritten;
    };
    const Row rows[] = {
        {"an empty file", {}, true},
        {"an earlier render", fresh_render, true},
        {"a wave file that is no render", wave_file({9, 9}, 44100), true},
        {"the placeholder of a failed run", Bytes(44, 0), true},
        {"the placeholder and samples of a killed run", killed_run, true},
        {"a scene file", Bytes(one_image_scene.begin(), one_image_scene.end()), false},
        {"two bytes of a RIFF tag", {'R', 'I'}, false},
        {"43 zero bytes", Bytes(43, 0), false},
        {"a wave file with another first tag", not_riff, false},
        {"44 bytes, the last not zero", [] { Bytes b(44, 0); b[43] = 1; return b; }(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(out, row.existing);
        const RunResult run = run_program({in, out, scene});
        if (row.overwritten) {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(read_file(out), fresh_render);
        } else {
            EXPECT_EQ(run.exit_code, 255);
            EXPECT_EQ(run.console, "Error: Output file " + out + " is not a WAV file; refusing to overwrite it\n");
            EXPECT_EQ(read_file(out), row.existing);
        }
    }
}

// The easy slip `tavrenox in.wav scene.txt out.wav` destroys nothing.
TEST(RunSequence, SwappedSceneAndOutputDestroyNothing) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string out = dir.file("out.wav");
    write_file(in, wave_file({100, -200, 300, 400}));
    write_text(scene, one_image_scene);
    const Bytes scene_bytes = read_file(scene);

    RunResult run = run_program({in, scene, out});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console, "Unable to open " + out + " for input\n");
    EXPECT_EQ(read_file(scene), scene_bytes);
    EXPECT_FALSE(std::filesystem::exists(out));

    ASSERT_EQ(run_program({in, out, scene}).exit_code, 0);
    const Bytes render = read_file(out);
    run = run_program({in, scene, out});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console, "Error: Output file " + scene + " is not a WAV file; refusing to overwrite it\n");
    EXPECT_EQ(read_file(scene), scene_bytes);
    EXPECT_EQ(read_file(out), render);
}

// While one run writes a file, another run naming it as output is refused and leaves it alone;
// devices are never locked, so any number of runs share /dev/null.
TEST(RunSequence, OutputLockedByAnotherRunIsRefusedAndLeftAsItWas) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string out = dir.file("out.wav");
    write_file(in, wave_file({100, -200, 300, 400}));
    write_text(scene, one_image_scene);
    ASSERT_EQ(run_program({in, out, scene}).exit_code, 0);
    const Bytes render = read_file(out);
    // Another run's lock: the one a run takes on its output, held through a descriptor of its own.
    const int holder = open(out.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    write_file(out, Bytes(44, 0));  // what the other run has written so far

    RunResult run = run_program({in, out, scene});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console, "Error: Output file " + out + " is being written by another run; refusing to overwrite it\n");
    EXPECT_EQ(read_file(out), Bytes(44, 0));

    const int null_holder = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_holder, 0);
    ASSERT_EQ(flock(null_holder, LOCK_EX | LOCK_NB), 0);
    run = run_program({in, "/dev/null", scene});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.console.substr(run.console.size() - 5), "done\n");
    close(null_holder);

    close(holder);  // the other run has ended
    EXPECT_EQ(run_program({in, out, scene}).exit_code, 0);
    EXPECT_EQ(read_file(out), render);
}

TEST(RunSequence, SceneErrorLeavesThePlaceholderAfterThePhaseLines) {
    ScratchDir dir;
    write_file(dir.file("in.wav"), wave_file({1, 2, 3}));
    write_text(dir.file("scene.txt"), "1.0\n1\n5 4\n");
    const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console,
              "Please wait...\nInputing parameters\nError: Line 3 requires 3 parameters (X,Y,Z): the room dimensions\n");
    EXPECT_EQ(read_file(dir.file("out.wav")), Bytes(44, 0));
}

TEST(RunSequence, OutputNamingAnInputIsRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const Bytes input = wave_file({100, -200, 300});
    write_file(in, input);
    write_text(scene, one_image_scene);
    std::filesystem::create_hard_link(in, dir.file("hard-link.wav"));
    std::filesystem::create_symlink(in, dir.file("soft-link.wav"));
    std::filesystem::create_symlink(scene, dir.file("scene-link.txt"));

    struct Row {
        const char* name;
        std::string output;
        std::string clash;
    };
    const Row rows[] = {
        {"same path as the input", in, in},
        {"another spelling", dir.file(".") + "/./in.wav", in},
        {"a hard link to the input", dir.file("hard-link.wav"), in},
        {"a symbolic link to the input", dir.file("soft-link.wav"), in},
        {"the parameter file", scene, scene},
        {"a link to the parameter file", dir.file("scene-link.txt"), scene},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult run = run_program({in, row.output, scene});
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(run.console,
                  "Error: Output file " + row.output + " is the same file as " + row.clash + "; refusing to overwrite it\n");
        EXPECT_EQ(read_file(in), input);
        EXPECT_EQ(read_file(scene), Bytes(one_image_scene.begin(), one_image_scene.end()));
    }
}

// The library's run on files takes the same care of an existing output as the command.
TEST(RunSequence, RenderFileRefusesWhatTheCommandRefuses) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string out = dir.file("out.wav");
    write_file(in, wave_file({100, -200, 300, 400}));
    write_text(scene, one_image_scene);
    const Bytes scene_bytes = read_file(scene);
    const auto message_of = [](const std::string& input, const std::string& output, const std::string& parameters) {
        try {
            render_file(input, output, parameters);
        } catch (const RunError& error) {
            return error.message;
        }
        return std::string("no error");
    };

    EXPECT_EQ(message_of(in, scene, out), "Unable to open " + out + " for input\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(message_of(in, out, scene), "no error");
    const Bytes render = read_file(out);
    EXPECT_EQ(message_of(in, scene, out),
              "Error: Output file " + scene + " is not a WAV file; refusing to overwrite it\n");
    const int holder = open(out.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(message_of(in, out, scene),
              "Error: Output file " + out + " is being written by another run; refusing to overwrite it\n");
    close(holder);
    EXPECT_EQ(read_file(scene), scene_bytes);
    EXPECT_EQ(read_file(out), render);
}

// A run writing into a pipe it reads from would wait for itself forever: the same pipe (or any
// same file but a character device) as output and input is refused.
TEST(RunSequence, OutputNamingThePipeOfAnInputIsRefused) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string pipe = dir.file("pipe");
    write_file(in, wave_file({100, -200, 300}));
    write_text(scene, one_image_scene);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Held open for reading and writing here, so that the run can open the pipe without waiting
    // for a writer.
    const int held = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);

    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::string console;
    };
    const Row rows[] = {
        {"input and output", {pipe, pipe, scene},
         "Error: Output file " + pipe + " is the same file as " + pipe + "; refusing to overwrite it\n"},
        {"scene and output", {in, pipe, pipe},
         "Error: Output file " + pipe + " is the same file as " + pipe + "; refusing to overwrite it\n"},
        // A character device is shared without harm: the run goes on to read the input.
        {"/dev/null as input and output", {"/dev/null", "/dev/null", scene}, "Error: File is not a RIFF file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult run = run_program(row.arguments);
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(run.console, row.console);
    }
    char byte = 0;
    EXPECT_EQ(read(held, &byte, 1), -1);  // nothing was written into the pipe
    close(held);
}

TEST(RunSequence, FailedWriteIsReportedNeverDone) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScratchDir dir;
    write_file(dir.file("in.wav"), wave_file(std::vector<std::int16_t>(3000, 7)));
    write_text(dir.file("scene.txt"), one_image_scene);
    const RunResult run = run_program({dir.file("in.wav"), "/dev/full", dir.file("scene.txt")});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console.find("\ndone\n"), std::string::npos);
    const std::string expected_end = "Error: Unable to write to /dev/full: No space left on device\n";
    ASSERT_GE(run.console.size(), expected_end.size());
    EXPECT_EQ(run.console.substr(run.console.size() - expected_end.size()), expected_end);
}

// A console that fails stops the console lines, not the render: the output is complete, the exit
// code is 255 and standard error says why, never exit 0 without "done" on the console.
TEST(RunSequence, FailedConsoleIsReportedOnStandardErrorAndTheRenderCompletes) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    write_file(in, wave_file(std::vector<std::int16_t>(30000, 7)));
    write_text(dir.file("scene.txt"), one_image_scene);
    write_text(dir.file("bad-scene.txt"), "1.0\n1\n5 4\n");
    ASSERT_EQ(run_program({in, dir.file("reference.wav"), dir.file("scene.txt")}).exit_code, 0);
    const std::string console_failed = "Error: Unable to write to standard output: No space left on device\n";

    struct Row {
        const char* name;
        std::string scene;
        std::string diagnostics;
        Bytes output;
    };
    const Row rows[] = {
        {"a run that renders", dir.file("scene.txt"), console_failed, read_file(dir.file("reference.wav"))},
        {"a run that fails", dir.file("bad-scene.txt"),
         "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions\n" + console_failed, Bytes(44, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = dir.file("out.wav");
        const std::string arguments[] = {"tavrenox", in, out, row.scene};
        const char* argv[] = {arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(), arguments[3].c_str()};
        std::FILE* console = std::fopen("/dev/full", "w");
        std::FILE* diagnostics = std::tmpfile();
        ASSERT_NE(console, nullptr);
        const int exit_code = run_tavrenox(4, argv, console, diagnostics, EngineChoice{}, nullptr);
        EXPECT_EQ(exit_code, 255);
        EXPECT_EQ(contents_of(diagnostics), row.diagnostics);
        EXPECT_EQ(read_file(out), row.output);
        std::fclose(console);
        std::fclose(diagnostics);
    }
}

TEST(RunSequence, SuccessfulRunPrintsThePhasesAndWritesOneSamplePerInputSample) {
    ScratchDir dir;
    // Listener 3.74 m from the default point (the room centre): direct delay 89 samples at 8 kHz.
    const std::vector<std::int16_t> input(120, 14);
    write_file(dir.file("in.wav"), wave_file(input));
    write_text(dir.file("scene.txt"), "1.0\n0\n5 4 3\n0.8\n1\n4 3 2\n1 1 1 0.5\n");
    const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    EXPECT_EQ(run.exit_code, 0);
    // history_length 170: progress at positions 0 and at the wrap only, none reached here past 120.
    EXPECT_EQ(run.console, phase_lines + "18 percent done\ndone\n");
    EXPECT_EQ(run.diagnostics, "");

    const Bytes output = read_file(dir.file("out.wav"));
    ASSERT_EQ(output.size(), 44u + 2 * input.size());
    EXPECT_EQ(u32_at(output, 4), 36u + 2 * input.size());
    EXPECT_EQ(u32_at(output, 40), 2 * input.size());
    const std::vector<std::int16_t> samples = samples_of(output);
    // 14 * (1/14) is 1 where it is exact, so each sample after the delay reads 0 or 1.
    for (std::size_t t = 0; t < 89; ++t) EXPECT_EQ(samples[t], 0) << t;
    for (std::size_t t = 89; t < samples.size(); ++t) EXPECT_LE(samples[t], 1) << t;
}

TEST(RunSequence, InputEndingRightAfterItsHeaderMakesOneFinalPass) {
    ScratchDir dir;
    HeaderFields fields;
    fields.data_size = 8000;
    write_file(dir.file("in.wav"), header_bytes(fields));
    write_text(dir.file("scene.txt"), one_image_scene);
    const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.console, phase_lines + "0 percent done\ndone\n");
    HeaderFields empty;
    empty.data_size = 0;
    empty.riff_size = 36;
    empty.byte_rate = 16000;
    EXPECT_EQ(read_file(dir.file("out.wav")), header_bytes(empty));
}

TEST(RunSequence, InputEndingInsideTheDataSizeMakesNoPass) {
    ScratchDir dir;
    Bytes header = header_bytes(HeaderFields{});
    header.resize(42);
    write_file(dir.file("in.wav"), header);
    write_text(dir.file("scene.txt"), one_image_scene);
    const RunResult run = run_program({dir.file("in.wav"), dir.file("out.wav"), dir.file("scene.txt")});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.console, phase_lines + "done\n");
    EXPECT_EQ(read_file(dir.file("out.wav")).size(), 44u);
}

}  // namespace

}  // namespace tavrenox
