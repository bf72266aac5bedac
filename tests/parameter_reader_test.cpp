// The scene reader: the message of every bad line with its number, the two validation messages,
// and the path it builds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tavrenox/run_error.hpp"
#include "scene/parameter_reader.hpp"

namespace tavrenox {

namespace {

const std::string fixed_lines = "1.0\n1\n5 4 3\n0.8\n5\n4 3 2\n";

// Hands the text to the reader through a temporary file, since read_parameters takes a stdio
// stream. The stream is closed on both paths, and an error from the reader passes on to the caller
// unchanged.
SceneParameters read_text(const std::string& text) {
    std::FILE* file = std::tmpfile();
    // The length comes from the string, not from a terminator, so zero bytes inside the text reach
    // the reader too.
    std::fwrite(text.data(), 1, text.size(), file);
    // A stream opened for update needs a repositioning between writing and reading; this one also
    // takes the reader back to the first byte.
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

// Turns the outcome into one string that a table can compare. Only RunError is caught, so an
// exception of another type fails the test instead of passing for a message.
std::string message_for(const std::string& text) {
    try {
        read_text(text);
    } catch (const RunError& error) {
        return error.message;
    }
    // This matches no expected message, so a bad scene that the reader accepts shows up as a plain
    // mismatch.
    return "(accepted)";
}

// One refused scene: a label for the failure trace, the whole file text and the exact message,
// line end included.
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
    // Far longer than the numbers after it, so a reader that took a line in pieces and counted
    // each piece would report a number other than 9.
    const std::string long_line(5000, ' ');
    // Each row breaks one rule, except the one with count 2 and listener 9 9 9, which breaks two
    // and fixes which check comes first. The int rows use values just or far outside 32 bits:
    // -2147483649 is one below the minimum. The two overlong rows exceed 1048576 bytes; the first
    // has 1048576 digits and a line end, one byte too many.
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
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch, and the trace names the
    // row.
    for (const BadScene& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(message_for(row.text), row.message);
    }
}

TEST(ParameterReader, LongLinesAreReadWhole) {
    // Numbers far beyond the 255th character still belong to their own line.
    const std::string padded_listener = std::string(300, ' ') + "4 3 2" + std::string(400, ' ') + "\n";
    // The fourth number starts at offset 605, so a reader that cut the line earlier would find
    // only three.
    const std::string padded_position = "1 1 1" + std::string(600, ' ') + "0.25\n";
    const SceneParameters scene = read_text("1.0\n1\n5 4 3\n0.8\n5\n" + padded_listener + padded_position);
    EXPECT_EQ(scene.listener.z, 2.0);
    ASSERT_EQ(scene.path.size(), 1u);
    EXPECT_EQ(scene.path[0].t, 0.25);

    // The longest line the reader takes: 1 MiB, its line end included.
    const std::string longest = "1 1 1 0.5" + std::string((1 << 20) - 10, ' ') + "\n";
    // Each line is 9 characters of numbers, 1048566 spaces and a line end: 9 + 1048566 + 1 =
    // 1048576 bytes. Two of them in a row show that the limit applies to a single line and not to
    // the total.
    EXPECT_EQ(read_text(fixed_lines + longest + longest).path.size(), 2u);
}

// A long path's lines, of lengths that vary so that many of them straddle the reader's blocks
// (and some end a block exactly): every point is read whole, to the bit, and none is lost or split.
TEST(ParameterReader, ManyPositionLinesAreReadWholeAcrossTheReadersBlocks) {
    // The fixed seed gives the same text on every run with a given standard library, so a failure
    // can be repeated.
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> coordinate(0.0, 3.0);
    std::uniform_int_distribution<int> padding(0, 90);
    std::string text = fixed_lines;
    std::vector<double> written;
    char number[40];
    for (int line = 0; line < 12000; ++line) {
        for (int value = 0; value < 4; ++value) {
            const double x = coordinate(random);
            written.push_back(x);
            // Seventeen significant digits are enough for a double to survive printing and correct
            // reading unchanged, which is what permits the exact comparisons below.
            std::snprintf(number, sizeof number, "%.17g", x);
            text += number;
            // One to three spaces follow each of the first three numbers and none follows the
            // fourth.
            text += std::string(value == 3 ? 0 : 1 + padding(random) % 3, ' ');
        }
        // About one line in 91 gets 70 extra spaces, which shifts where later lines fall within
        // the reader's blocks.
        text += std::string(padding(random) == 0 ? 70 : 0, ' ') + "\n";
    }
    const SceneParameters scene = read_text(text);
    // Stops the test on a lost or extra point, before the loop indexes both lists: 48000 values
    // make 12000 points.
    ASSERT_EQ(scene.path.size(), written.size() / 4);
    for (std::size_t i = 0; i < scene.path.size(); ++i) {
        const PathPoint& point = scene.path[i];
        // Four consecutive values belong to one point, so point i starts at 4 * i; the failure
        // text gives its line in the file, 7 + i.
        ASSERT_EQ(point.x, written[4 * i]) << "line " << 7 + i;
        ASSERT_EQ(point.y, written[4 * i + 1]) << "line " << 7 + i;
        ASSERT_EQ(point.z, written[4 * i + 2]) << "line " << 7 + i;
        ASSERT_EQ(point.t, written[4 * i + 3]) << "line " << 7 + i;
    }
}

// Every position line gives the doubles scanf's "%le %le %le %le" gives, to the bit (the sign of a
// zero included), and is refused where scanf finds fewer than four finite numbers: numbers of
// every usual form and of unusual ones (which scanf reads itself), and random values printed in
// several ways.
TEST(ParameterReader, PositionNumbersAreReadAsScanfReadsThem) {
    std::vector<std::string> numbers = {
        "0", "-0", "0.0", "-0.000", ".5", "5.", "-.25", "1e5", "1E-5", "1e+05", "2.5e-3", "+1", "0x1p3", "0x1.8p1",
        "inf", "-inf", "nan", "infinity", "1e308", "1e309", "-1e400", "1e-320", "4.9e-324", "1e-400", "2.2250738585072014e-308",
        "9007199254740993", "9007199254740992.5", "0.1000000000000000055511151231257827021181583404541015625",
        "1.00000000000000011102230246251565404236316680908203125", "1e0005", "1.5e", "1.5e+", "1,5", "1.5.2", "--1",
        "-", ".", "e5", "12abc", "1.5x", "123456789012345678901234567890", "1e-5\t", "7\r"};
    // Around the edges of the exact short form: 2^53 as the digits, powers of ten up to 22, 19
    // digits, and digits with the point in every place.
    for (const char* edge : {"9007199254740992", "9007199254740991e-22", "9007199254740992e22", "9007199254740993e-3",
                             "1e22", "1e23", "1e-22", "1e-23", "123e20", "123e-25", "0.0000000000000000000001",
                             "1234567890123456789", "1234567890123456789e-5", "12345678901234567890", "1.5e+022",
                             "0.05", "2.00135", "-4.35", "17.999999999999996", "0.000", "-0e-5", "00000000000000000007"})
        numbers.push_back(edge);
    std::mt19937_64 random(11);
    for (int n = 0; n < 400; ++n) {
        // The shift is 11 to 60 bits, leaving 53 down to 4, so the digit strings run from one or
        // two digits up to sixteen.
        const std::string digits = std::to_string(random() >> (11 + random() % 50));
        // Both ends are possible: 0 gives a form such as .123 and the full length gives 123. with
        // nothing after the point.
        const std::size_t point = random() % (digits.size() + 1);
        // Runs from -30 to 30, so it falls on both sides of the power 22 mentioned above.
        const int exponent = static_cast<int>(random() % 61) - 30;
        std::string number = (random() & 1) != 0 ? "-" : "";
        number += digits.substr(0, point) + "." + digits.substr(point);
        // About a third of the numbers stay without an exponent.
        if (random() % 3 != 0) {
            number += 'e';
            number += std::to_string(exponent);
        }
        numbers.push_back(number);
    }
    const char* formats[] = {"%.17g", "%.3f", "%e", "%.25g", "%g"};
    for (int n = 0; n < 400; ++n) {
        // A fraction below 1 times a power of two from -40 to 39, so the values range from tiny to
        // about 5.5e11.
        const double magnitude = std::ldexp(static_cast<double>(random() >> 11) * 0x1p-53, static_cast<int>(random() % 80) - 40);
        const double value = (random() & 1) != 0 ? -magnitude : magnitude;
        char text[64];
        // The five formats take turns, 80 values each. With %.3f a small negative value prints as
        // -0.000, which exercises the sign of zero.
        std::snprintf(text, sizeof text, formats[n % std::size(formats)], value);
        numbers.push_back(text);
    }
    for (const std::string& number : numbers) {
        // The number stands second, in all four places, and last before other text. The place
        // matters: 1.5x is fine at the end, where scanf stops at the x, but refused in second
        // place, where the x blocks the third number. And 1 1.5.2 1 0.5 reads as 1, 1.5, 0.2, 1.
        for (const std::string& line : {"1 " + number + " 1 0.5", number + " " + number + " " + number + " " + number,
                                        "  1\t2 3 " + number + " tail"}) {
            SCOPED_TRACE(line);
            double expected[4] = {0, 0, 0, 0};
            const int converted =
                std::sscanf(line.c_str(), "%le %le %le %le", &expected[0], &expected[1], &expected[2], &expected[3]);
            // The count has to be tested as well, since values scanf did not reach keep their
            // initial 0, which is finite. The finite test then refuses overflow, such as 1e309
            // read as infinity.
            bool good = converted == 4;
            for (const double value : expected) good = good && std::isfinite(value);
            const std::string text = fixed_lines + line + "\n";
            if (!good) {
                EXPECT_EQ(message_for(text), "Error: Line 7 requires 4 parameters (X,Y,Z,t): sound position position and time\n");
                continue;
            }
            const SceneParameters scene = read_text(text);
            ASSERT_EQ(scene.path.size(), 1u);
            // Compared as bits, because == would take -0 and 0 for equal.
            const double read[4] = {scene.path[0].x, scene.path[0].y, scene.path[0].z, scene.path[0].t};
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(read[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
        }
    }
}

// Position lines as a long file holds them, amid lines of other forms: every line gives what
// scanf gives for it (up to a zero byte, where the line's text ends), or the error of its line
// number; lines ending in a carriage return or without a line end at the end of the file, and
// paths whose first thousand lines are much shorter or much longer than the rest (the path then
// holds no room for many more points than it has).
TEST(ParameterReader, LongFilesReadEveryLineAsScanfReadsIt) {
    // With its line end this line is 21 bytes and the padded one 325, so a point count estimated
    // from the first thousand lines can be far off in either direction.
    const std::string usual = "2.00135 2.0 1.5 0.05";
    const std::string padded = "  17.25\t 3.5   1.5  0.05" + std::string(300, ' ');
    // The count excludes the last line, so 1023 with a last line makes 1024 lines in all and 1024
    // makes 1025. An empty last adds no line and leaves the file ending in a line end.
    const struct {
        const char* name;
        std::size_t lines;
        std::string first;  // the first thousand lines
        std::string rest;
        std::string last;   // the last line, without its line end
    } rows[] = {
        {"one form", 5000, usual, usual, usual},
        {"short lines first", 3000, usual, padded, usual},
        {"long lines first", 3000, padded, usual, ""},
        {"carriage returns", 3000, usual + "\r", usual + " \r", usual},
        {"trailing text", 2000, usual, usual + " tail", usual + "x"},
        {"a zero byte after the numbers", 2000, usual, usual + std::string(1, '\0') + "junk", usual},
        {"a zero byte among the numbers", 2000, usual, "1 2 3" + std::string(1, '\0') + " 4", usual},
        {"a plus sign", 2000, usual, "+1 2 3 4", usual},
        {"three numbers, the next line starting with a space", 2000, usual, " 1 2 3", usual},
        {"as many lines as before the estimate", 1023, usual, usual, usual},
        {"one line past it", 1024, usual, usual, usual},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < row.lines; ++i) lines.push_back(i < 1000 ? row.first : row.rest);
        if (!row.last.empty()) lines.push_back(row.last);
        std::string text = fixed_lines;
        // Every line gets a line end except a non-empty last one, so the file may finish in the
        // middle of a line.
        for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() || row.last.empty() ? "\n" : "");
        std::vector<PathPoint> expected;
        int bad_line = 0;
        // Stops at the first bad line, as the reader reports only that one.
        for (std::size_t i = 0; i < lines.size() && bad_line == 0; ++i) {
            double values[4] = {0, 0, 0, 0};
            if (std::sscanf(lines[i].c_str(), "%le %le %le %le", &values[0], &values[1], &values[2], &values[3]) == 4)
                expected.push_back(PathPoint{values[0], values[1], values[2], values[3], std::nullopt});
            else
                bad_line = static_cast<int>(7 + i);
        }
        if (bad_line != 0) {
            char message[128];
            std::snprintf(message, sizeof message,
                          "Error: Line %d requires 4 parameters (X,Y,Z,t): sound position position and time\n", bad_line);
            EXPECT_EQ(message_for(text), message);
            continue;
        }
        const SceneParameters scene = read_text(text);
        // Equal sizes are needed before indexing both lists. The capacity limit matters most for
        // short lines first: about 671000 bytes at 21 bytes a line suggest some 32000 points,
        // while the file has 3001 and the limit allows 3440.
        ASSERT_EQ(scene.path.size(), expected.size());
        // The room made from the first lines' length is given back where the rest ran longer.
        EXPECT_LE(scene.path.capacity(), expected.size() + expected.size() / 8 + 64);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(scene.path[i].x), std::bit_cast<std::uint64_t>(expected[i].x)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(scene.path[i].y), std::bit_cast<std::uint64_t>(expected[i].y)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(scene.path[i].z), std::bit_cast<std::uint64_t>(expected[i].z)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(scene.path[i].t), std::bit_cast<std::uint64_t>(expected[i].t)) << i;
        }
    }
}

// Also shows that values are kept as given: a flag of -7 and a negative reflectivity are accepted.
// The fractions used are exact in binary, so plain equality is enough.
TEST(ParameterReader, ReadsEveryFieldAndIgnoresTrailingText) {
    const SceneParameters scene = read_text(
        "  0.5e0 gain\n-7 repeat\n5 4 3 metres\n-0.25\n65537\n4 3 2 listener\n1 2.5 0.125 0.75 first\n");
    EXPECT_EQ(scene.gain, 0.5);
    EXPECT_EQ(scene.path_flag, -7);
    EXPECT_EQ(scene.room.x, 5.0);
    EXPECT_EQ(scene.room.y, 4.0);
    EXPECT_EQ(scene.room.z, 3.0);
    EXPECT_EQ(scene.reflectivity, -0.25);
    // Cut to 16 bits it would become 1, still odd, and would pass the odd-count check unnoticed.
    EXPECT_EQ(scene.images_per_dimension, 65537);  // taken as it is, not cut to 16 bits
    EXPECT_EQ(scene.listener.x, 4.0);
    ASSERT_EQ(scene.path.size(), 1u);
    EXPECT_EQ(scene.path[0].x, 1.0);
    EXPECT_EQ(scene.path[0].y, 2.5);
    EXPECT_EQ(scene.path[0].z, 0.125);
    EXPECT_EQ(scene.path[0].t, 0.75);
}

// The upper limit is inclusive, while 5.001 in a room of length 5 is refused above; there is no
// lower limit, so negative coordinates pass.
TEST(ParameterReader, ListenerOnTheFarCornerAndBelowZeroIsAccepted) {
    EXPECT_EQ(read_text("1\n0\n5 4 3\n0.8\n1\n5 4 3\n").listener.y, 4.0);
    EXPECT_EQ(read_text("1\n0\n5 4 3\n0.8\n1\n-1 -2 -3\n").listener.x, -1.0);
}

// The expected successor of each point is the index of the next one, or nullopt where the path
// ends.
struct PathCase {
    const char* name;
    std::string positions;
    int path_flag;
    std::vector<std::optional<std::size_t>> successors;
};

// Only the last point depends on the flag: 0 leaves it without a successor, and the other values
// tried, 1, 5 and -1, send it back to index 0. A file without positions still yields one point, so
// the path is not empty.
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
        // The text is built here and not from fixed_lines, whose path flag is fixed at 1.
        const SceneParameters scene =
            read_text("1.0\n" + std::to_string(row.path_flag) + "\n5 4 3\n0.8\n5\n4 3 2\n" + row.positions);
        ASSERT_EQ(scene.path.size(), row.successors.size());
        for (std::size_t i = 0; i < scene.path.size(); ++i) EXPECT_EQ(scene.path[i].successor, row.successors[i]) << i;
    }
}

// Half of each side of a 5 by 4 by 3 room gives 2.5, 2 and 1.5, all exact in binary.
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
