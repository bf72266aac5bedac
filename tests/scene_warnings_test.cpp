// Warnings of a scene text: each case is a text and the warnings it must give (none for the
// plain forms the reader reads as meant); the scene itself reads as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

// Gain, path flag, room 8 x 6 x 3, reflectivity, mirrored rooms, listener: each line replaceable.
std::string scene_text(const std::string& positions, const std::string& reflectivity = "0.85",
                       const std::string& images = "5", const std::string& room = "8 6 3") {
    return "1\n1\n" + room + "\n" + reflectivity + "\n" + images + "\n6 4 1.7\n" + positions;
}

struct WarningCase {
    const char* name;
    std::string text;
    // Exact wording in the order of the text's lines; empty when the text must raise no warning.
    std::vector<std::string> warnings;
};

TEST(SceneWarnings, SaysWhatTheReaderReadsOtherwiseThanWritten) {
    const std::vector<WarningCase> cases = {
        {"plain scene", scene_text("1 1 1.5 0.8\n4 5 1.5 0.8\n"), {}},
        {"comment after a space and a CRLF line end", scene_text("1 1 1.5 0.8 # start\r\n"), {}},
        {"no positions (the default point)", scene_text(""), {}},
        {"decimal comma", scene_text("1 1 1.5 0.8\n", "0,85"),
         {"Line 4: \"0,85\" reads as 0; the text from \",\" on is ignored (the decimal point is \".\")"}},
        {"decimal comma at the end of a position", scene_text("1 1 1.5 0,8\n"),
         {"Line 7: \"0,8\" reads as 0; the text from \",\" on is ignored (the decimal point is \".\")"}},
        {"a decimal on a whole-number line", scene_text("1 1 1.5 0.8\n", "0.85", "5.5"),
         {"Line 5: \"5.5\" reads as 5; the text from \".\" on is ignored (this line takes a whole number)"}},
        {"a unit stuck to a dimension", scene_text("1 1 1.5 0.8\n", "0.85", "5", "8 6 3m"),
         {"Line 3: \"3m\" reads as 3; the text from \"m\" on is ignored"}},
        {"a source beyond a wall and one below the floor", scene_text("9 1 1.5 0.8\n1 1 -0.5 0.8\n"),
         {"Line 7: the source at 9, 1, 1.5 is outside the room, which spans 0 to 8, 6, 3 m",
          "Line 8: the source at 1, 1, -0.5 is outside the room, which spans 0 to 8, 6, 3 m"}},
        {"a source on the walls is inside", scene_text("0 6 3 0.8\n8 0 0 0.8\n"), {}},
        {"a position repeated, then the first again (no repeat of the line before)",
         scene_text("1 1 1.5 0.8\n1 1 1.5 0.3\n4 5 1.5 0.8\n1 1 1.5 0.8\n"),
         {"Line 8: the source position 1, 1, 1.5 repeats the one of line 7"}},
        {"several findings in line order", scene_text("1 1 1.5 0,5\n1 1 1.5 1\n", "0,9"),
         {"Line 4: \"0,9\" reads as 0; the text from \",\" on is ignored (the decimal point is \".\")",
          "Line 7: \"0,5\" reads as 0; the text from \",\" on is ignored (the decimal point is \".\")",
          "Line 8: the source position 1, 1, 1.5 repeats the one of line 7"}},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also catches a surplus, missing or reordered warning.
        EXPECT_EQ(scene_warnings(c.text), c.warnings);
    }
    // The reading the warning describes is the reader's.
    EXPECT_EQ(parse_scene(scene_text("1 1 1.5 0.8\n", "0,85")).reflectivity, 0.0);
}

TEST(SceneWarnings, ARefusedTextRaisesTheReadersMessage) {
    try {
        scene_warnings(scene_text("1 1 1.5\n"));
        FAIL() << "a position line of three numbers was taken";
    } catch (const RunError& error) {
        EXPECT_STREQ(error.what(), "Error: Line 7 requires 4 parameters (X,Y,Z,t): sound position position and time\n");
    }
}

TEST(SceneWarnings, AFileGivesTheWarningsOfItsTextInItsOneReading) {
    const std::string path = ::testing::TempDir() + "scene_warnings_test.txt";
    const std::string text = scene_text("1 1 1.5 0.8\n1 1 1.5 0.8\n", "0,85");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    // Closing flushes the buffered bytes, so the read below finds the whole text.
    std::fclose(file);
    std::vector<std::string> warnings;
    const SceneParameters scene = read_scene_file(path, warnings);
    EXPECT_EQ(warnings, scene_warnings(text));
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_EQ(scene_to_text(scene), scene_to_text(parse_scene(text)));
    std::remove(path.c_str());
}

}  // namespace

}  // namespace tavrenox
