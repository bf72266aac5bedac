// The run sequence: argument count, opening the three files and what each failure leaves on disk,
// refusing an output that would overwrite an input, write failures, and whole transcripts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_files.hpp"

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

TEST(RunSequence, FileThatCannotBeOpenedIsNamedAndLeavesOnlyWhatWasOpenedBefore) {
    ScratchDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    const std::string scene = dir.file("scene.txt");
    const std::string missing = dir.file("missing");

    // A missing input: nothing is created.
    RunResult run = run_program({missing, out, scene});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console, "Unable to open " + missing + " for input\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    write_file(in, wave_file({1, 2, 3}));
    run = run_program({in, dir.file("no-such-dir/out.wav"), scene});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console, "Unable to open " + dir.file("no-such-dir/out.wav") + " for output\n");

    // A missing parameter file: the output has been created, and is empty.
    run = run_program({in, out, missing});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.console, "Unable to open " + missing + " for input\n");
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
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
