// The scene reader: the message of every bad line with its number, the two validation messages,
// and the path it builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tavrenox/run_error.hpp"
#include "scene/parameter_reader.hpp"

namespace tavrenox {

namespace {

const std::string fixed_lines = "1.0\n1\n5 4 3\n0.8\n5\n4 3 2\n";

SceneParameters read_text(const std::string& text) {
    std::FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    try {
        SceneParameters scene = read_parameters(file);
        std::fclose(file);
        return scene;
    } catch (...) {
        std::fclose(file);
        throw;
    }
}

std::string message_for(const std::string& text) {
    try {
        read_text(text);
    } catch (const RunError& error) {
        return error.message;
    }
    return "(accepted)";
}

struct BadScene {
    const char* name;
    std::string text;
    std::string message;
};

TEST(ParameterReader, ReportsTheFirstBadLineWithItsNumber) {
    const std::string eof = "Error: EOF reached before all parameters input\n";
    const std::string room = "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions\n";
    const std::string odd = "Error: The number of reflected rooms per dimension must be odd (for symmetry)\n";
    const std::string outside = "Error: Listener position puts listener outside of room \n";
    const std::string position9 =
        "Error: Line 9 requires 4 parameters (X,Y,Z,t): sound position position and time\n";
    const std::string long_line(5000, ' ');
    const BadScene rows[] = {
        {"empty file", "", eof},
        {"ends after line 4", "1.0\n1\n5 4 3\n0.8\n", eof},
        {"ends after line 5 without line end", "1.0\n1\n5 4 3\n0.8\n5", eof},
        {"gain missing", "gain\n", "Error: Line 1 requires 1 parameter the gain for the input file\n"},
        {"blank gain line", "\n1\n", "Error: Line 1 requires 1 parameter the gain for the input file\n"},
        {"path flag not a number", "1.0\nyes\n",
         "Error: Line 2 requires 1 parameter (0 or 1): 0=closed path, 1=open path\n"},
        {"path flag beyond int", "1.0\n99999999999\n",
         "Error: Line 2 requires 1 parameter (0 or 1): 0=closed path, 1=open path\n"},
        {"two room dimensions", "1.0\n1\n5 4\n", room},
        {"room with nan", "1.0\n1\n5 nan 3\n", room},
        {"room with inf", "1.0\n1\n5 4 -inf\n", room},
        {"room overflowing a double", "1.0\n1\n5 4 1e999\n", room},
        {"reflectivity missing", "1.0\n1\n5 4 3\n\n", "Error: Line 4 requires 1 parameter the wall refelctivity\n"},
        {"mirrored rooms missing", "1.0\n1\n5 4 3\n0.8\nfive\n",
         "Error: Line 5 requires 1 parameter the number of mirrored rooms per dimension\n"},
        {"mirrored rooms beyond int", "1.0\n1\n5 4 3\n0.8\n-2147483649\n",
         "Error: Line 5 requires 1 parameter the number of mirrored rooms per dimension\n"},
        {"listener with two numbers", "1.0\n1\n5 4 3\n0.8\n5\n4 3\n",
         "Error: Line 6 requires 3 parameters (X,Y,Z): the listeners position\n"},
        {"first position with three numbers", fixed_lines + "1 1 1\n",
         "Error: Line 7 requires 4 parameters (X,Y,Z,t): sound position position and time\n"},
        {"third position with three numbers", fixed_lines + "1 1 1 0.5\n2 2 2 0.5\n3 3 3\n", position9},
        {"blank line among positions", fixed_lines + "1 1 1 0.5\n2 2 2 0.5\n\n4 1 1 0.5\n", position9},
        {"blank line at the very end", fixed_lines + "1 1 1 0.5\n2 2 2 0.5\n\n", position9},
        {"nan dwell time", fixed_lines + "1 1 1 0.5\n2 2 2 0.5\n3 3 3 nan\n", position9},
        {"numbers after a long run of spaces", fixed_lines + "1 1 1 0.5\n2 2 2 0.5\n" + long_line + "1 2 3\n",
         position9},
        {"even mirrored-room count", "1.0\n1\n5 4 3\n0.8\n4\n4 3 2\n", odd},
        {"zero mirrored rooms", "1.0\n1\n5 4 3\n0.8\n0\n4 3 2\n", odd},
        {"negative odd mirrored rooms", "1.0\n1\n5 4 3\n0.8\n-3\n4 3 2\n", odd},
        {"listener beyond x", "1.0\n1\n5 4 3\n0.8\n5\n5.001 3 2\n", outside},
        {"listener beyond z", "1.0\n1\n5 4 3\n0.8\n5\n4 3 3.5\n", outside},
        {"odd count checked before listener", "1.0\n1\n5 4 3\n0.8\n2\n9 9 9\n", odd},
        // A line beyond 1 MiB is not read further: a stream without line ends must not fill memory.
        {"fixed line beyond the longest line", "1.0\n1\n" + std::string(1 << 20, '5') + "\n",
         "Error: Line 3 is longer than 1048576 bytes\n"},
        {"position line beyond the longest line", fixed_lines + "1 1 1 0.5" + std::string(1 << 20, ' ') + "\n",
         "Error: Line 7 is longer than 1048576 bytes\n"},
    };
    for (const BadScene& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(message_for(row.text), row.message);
    }
}

TEST(ParameterReader, LongLinesAreReadWhole) {
    // Numbers far beyond the 255th character still belong to their own line.
    const std::string padded_listener = std::string(300, ' ') + "4 3 2" + std::string(400, ' ') + "\n";
    const std::string padded_position = "1 1 1" + std::string(600, ' ') + "0.25\n";
    const SceneParameters scene = read_text("1.0\n1\n5 4 3\n0.8\n5\n" + padded_listener + padded_position);
    EXPECT_EQ(scene.listener.z, 2.0);
    ASSERT_EQ(scene.path.size(), 1u);
    EXPECT_EQ(scene.path[0].t, 0.25);

    // The longest line the reader takes: 1 MiB, its line end included.
    const std::string longest = "1 1 1 0.5" + std::string((1 << 20) - 10, ' ') + "\n";
    EXPECT_EQ(read_text(fixed_lines + longest + longest).path.size(), 2u);
}

TEST(ParameterReader, ReadsEveryFieldAndIgnoresTrailingText) {
    const SceneParameters scene = read_text(
        "  0.5e0 gain\n-7 repeat\n5 4 3 metres\n-0.25\n65537\n4 3 2 listener\n1 2.5 0.125 0.75 first\n");
    EXPECT_EQ(scene.gain, 0.5);
    EXPECT_EQ(scene.path_flag, -7);
    EXPECT_EQ(scene.room.x, 5.0);
    EXPECT_EQ(scene.room.y, 4.0);
    EXPECT_EQ(scene.room.z, 3.0);
    EXPECT_EQ(scene.reflectivity, -0.25);
    EXPECT_EQ(scene.images_per_dimension, 65537);  // taken as it is, not cut to 16 bits
    EXPECT_EQ(scene.listener.x, 4.0);
    ASSERT_EQ(scene.path.size(), 1u);
    EXPECT_EQ(scene.path[0].x, 1.0);
    EXPECT_EQ(scene.path[0].y, 2.5);
    EXPECT_EQ(scene.path[0].z, 0.125);
    EXPECT_EQ(scene.path[0].t, 0.75);
}

TEST(ParameterReader, ListenerOnTheFarCornerAndBelowZeroIsAccepted) {
    EXPECT_EQ(read_text("1\n0\n5 4 3\n0.8\n1\n5 4 3\n").listener.y, 4.0);
    EXPECT_EQ(read_text("1\n0\n5 4 3\n0.8\n1\n-1 -2 -3\n").listener.x, -1.0);
}

struct PathCase {
    const char* name;
    std::string positions;
    int path_flag;
    std::vector<std::optional<std::size_t>> successors;
};

TEST(ParameterReader, BuildsThePathEndingOrRepeating) {
    const PathCase rows[] = {
        {"no positions, ending", "", 0, {std::nullopt}},
        {"no positions, repeating: the default point is its own successor", "", 1, {0}},
        {"three positions, ending at the third", "1 1 1 1\n2 2 2 2\n3 3 3 3\n", 0, {1, 2, std::nullopt}},
        {"three positions, flag 5 returns to the first", "1 1 1 1\n2 2 2 2\n3 3 3 3\n", 5, {1, 2, 0}},
        {"last line without a line end", "1 1 1 1\n2 2 2 2", -1, {1, 0}},
    };
    for (const PathCase& row : rows) {
        SCOPED_TRACE(row.name);
        const SceneParameters scene =
            read_text("1.0\n" + std::to_string(row.path_flag) + "\n5 4 3\n0.8\n5\n4 3 2\n" + row.positions);
        ASSERT_EQ(scene.path.size(), row.successors.size());
        for (std::size_t i = 0; i < scene.path.size(); ++i) EXPECT_EQ(scene.path[i].successor, row.successors[i]) << i;
    }
}

TEST(ParameterReader, DefaultPointStandsAtTheRoomCentreForNoTime) {
    const SceneParameters scene = read_text("1.0\n0\n5 4 3\n0.8\n5\n4 3 2\n");
    ASSERT_EQ(scene.path.size(), 1u);
    EXPECT_EQ(scene.path[0].x, 2.5);
    EXPECT_EQ(scene.path[0].y, 2.0);
    EXPECT_EQ(scene.path[0].z, 1.5);
    EXPECT_EQ(scene.path[0].t, 0.0);
}

}  // namespace

}  // namespace tavrenox
