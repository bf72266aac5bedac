// The parameter file reader and the building of the source path.
#include "parameter_reader.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene_warnings.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr std::array<const char*, 8> parameter_messages = {
    "Error: EOF reached before all parameters input\n",
    "Error: Line %d requires 1 parameter the gain for the input file\n",
    "Error: Line %d requires 1 parameter (0 or 1): 0=closed path, 1=open path\n",
    "Error: Line %d requires 3 parameters (X,Y,Z): the room dimensions\n",
    "Error: Line %d requires 1 parameter the wall refelctivity\n",
    "Error: Line %d requires 1 parameter the number of mirrored rooms per dimension\n",
    "Error: Line %d requires 3 parameters (X,Y,Z): the listeners position\n",
    "Error: Line %d requires 4 parameters (X,Y,Z,t): sound position position and time\n",
};

// Longest line the reader takes, line end included. A scene line holds at most four numbers, so
// a longer line cannot be one; and a stream without line ends (a device such as /dev/zero) must
// give an answer instead of being read until memory runs out.
constexpr std::size_t longest_line = std::size_t{1} << 20;

// The stream is read in blocks of this size; lines are taken from them.
constexpr std::size_t read_block_bytes = std::size_t{1} << 16;

// One line of the file, read whole up to that length (the line end is kept), from blocks read
// ahead: a scene of tens of thousands of positions is read a block at a time rather than a
// character at a time.
struct LineReader {
    std::FILE* stream;
    std::string line;
    std::vector<char> block = std::vector<char>(read_block_bytes);
    std::size_t next = 0;    // the first byte of the block not yet taken
    std::size_t filled = 0;  // the bytes the block holds
    bool ended = false;      // the stream gave no more
    std::uint64_t read_bytes = 0;  // the bytes of every block read so far
};

// The bytes of the stream taken as lines so far.
std::uint64_t taken_bytes(const LineReader& reader) { return reader.read_bytes - (reader.filled - reader.next); }

// The next line when it lies whole in the block already read, its line end included: [begin, end)
// with end[-1] the newline, taken from the block without a copy. False otherwise (the block is
// used up, or the line runs past it): read_line takes it then.
bool line_in_block(LineReader& reader, const char*& begin, const char*& end) {
    const char* start = reader.block.data() + reader.next;
    const void* newline = std::memchr(start, '\n', reader.filled - reader.next);
    if (newline == nullptr) return false;
    begin = start;
    end = static_cast<const char*>(newline) + 1;
    reader.next += static_cast<std::size_t>(end - begin);
    return true;
}

// Returns the next line, or nullptr at the end of the stream.
const char* read_line(LineReader& reader, int line_number) {
    reader.line.clear();
    for (;;) {
        if (reader.next == reader.filled) {
            if (reader.ended) break;
            reader.filled = std::fread(reader.block.data(), 1, reader.block.size(), reader.stream);
            reader.read_bytes += reader.filled;
            reader.next = 0;
            if (reader.filled == 0) {
                reader.ended = true;
                // A read error is not the end of the file: taken as one, it would cut the path
                // short unseen.
                if (std::ferror(reader.stream))
                    throw RunError{std::string("Error: Unable to read the parameter file: ") + std::strerror(errno) +
                                   "\n"};
                break;
            }
        }
        const char* start = reader.block.data() + reader.next;
        const std::size_t left = reader.filled - reader.next;
        const void* end_of_line = std::memchr(start, '\n', left);
        const std::size_t taken =
            end_of_line != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end_of_line) - start) + 1 : left;
        // A byte past the longest line, whatever it is, makes the line too long.
        if (reader.line.size() + taken > longest_line) {
            char message[128];
            std::snprintf(message, sizeof message, "Error: Line %d is longer than %zu bytes\n", line_number,
                          longest_line);
            throw RunError{message};
        }
        reader.line.append(start, taken);
        reader.next += taken;
        if (end_of_line != nullptr) break;
    }
    return reader.line.empty() ? nullptr : reader.line.c_str();
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where a number written the plain way starts at `p` (an optional minus, digits with at most one
// point among them, optionally an exponent of one to three digits after e or E and an optional
// sign) and is followed by white space or the end of the line: the end of it, else nullptr;
// `zero` says whether all its digits before the exponent are 0. Such a number is read the same
// whatever reads it (the nearest double, ties to even), and scanf would stop where it ends.
const char* plain_number_end(const char* p, bool& zero) {
    if (*p == '-') ++p;
    int digits = 0;
    zero = true;
    for (; is_digit(*p); ++p, ++digits) zero = zero && *p == '0';
    if (*p == '.') {
        for (++p; is_digit(*p); ++p, ++digits) zero = zero && *p == '0';
    }
    if (digits == 0) return nullptr;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        int exponent_digits = 0;
        for (; is_digit(*p); ++p) ++exponent_digits;
        if (exponent_digits == 0 || exponent_digits > 3) return nullptr;
    }
    return *p == '\0' || is_c_space(*p) ? p : nullptr;
}

// The value of a plain number of at most 19 digits whose digits, read as a whole number m, and
// power of ten e (the exponent less the digits after the point) have m ≤ 2^53 and |e| ≤ 22: then m
// and 10^|e| are doubles exactly, and m·10^e or m/10^-e is one correctly rounded operation, the
// nearest double to the number (ties to even). False for any other number.
bool exact_short_decimal(const char* p, const char* end, double& value) {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int count = 0;
    int after_point = 0;
    bool point = false;
    for (; p < end && (is_digit(*p) || *p == '.'); ++p) {
        if (*p == '.') {
            point = true;
            continue;
        }
        if (++count > 19) return false;
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
        after_point += point ? 1 : 0;
    }
    int exponent = 0;
    if (p < end) {  // e or E, a sign, one to three digits
        ++p;
        const bool below = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
        if (below) exponent = -exponent;
    }
    exponent -= after_point;
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    const auto whole = static_cast<double>(digits);
    const double magnitude = exponent >= 0 ? whole * powers[exponent] : whole / powers[-exponent];
    value = negative ? -magnitude : magnitude;
    return true;
}

// One plain number at `p` (see plain_number_end), read as the nearest double: the end of it, or
// nullptr where there is none or its value falls outside the normal range (where scanf and this
// could report the range differently).
const char* read_plain_number(const char* p, double& value) {
    bool zero = false;
    const char* end = plain_number_end(p, zero);
    if (end == nullptr) return nullptr;
    if (!exact_short_decimal(p, end, value)) {
        const std::from_chars_result read = std::from_chars(p, end, value, std::chars_format::general);
        if (read.ec != std::errc() || read.ptr != end) return nullptr;
    }
    return std::isnormal(value) || (zero && value == 0.0) ? end : nullptr;
}

// The usual line, its numbers written the plain way, without scanf (which costs a microsecond or
// so a number: a path of 40,000 points spent most of a second-long render reading its file).
// False where the line is anything else, or a value falls outside the normal range, or the
// locale's decimal point is not a point (`point_locale` false): scanf reads it then.
bool scan_plain_doubles(const char* line, double* values, int count, bool point_locale) {
    if (!point_locale) return false;
    const char* p = line;
    for (int i = 0; i < count; ++i) {
        while (is_c_space(*p)) ++p;
        p = read_plain_number(p, values[i]);
        if (p == nullptr) return false;
    }
    return true;
}

// A position line as it lies in the reader's block, from `line` to its line end `line_end` (a
// newline, not a terminating zero): its four plain numbers, when nothing but white space follows
// them. False for any other line, which is then read the usual way; where this is true, the usual
// way reads the same values and finds no text stuck to the last one.
bool scan_position_in_place(const char* line, const char* line_end, double* values, bool point_locale) {
    if (!point_locale) return false;
    const char* p = line;
    for (int i = 0; i < 4; ++i) {
        while (p < line_end && is_c_space(*p)) ++p;
        if (p == line_end) return false;
        // A number cannot run past the newline, which ends it.
        p = read_plain_number(p, values[i]);
        if (p == nullptr) return false;
    }
    for (; p < line_end; ++p)
        if (!is_c_space(*p)) return false;
    return true;
}

// Whether the C library reads numbers with a point: the plain reading above is scanf's only then.
bool decimal_point_is_point() { return std::strcmp(std::localeconv()->decimal_point, ".") == 0; }

// Scans `count` floating-point numbers as "%le %le ..." would. A line is good only when every
// number is there and finite: nan and inf have no meaning in a room.
bool scan_doubles(const char* line, double* values, int count, bool point_locale) {
    if (scan_plain_doubles(line, values, count, point_locale)) return true;
    int converted = 0;
    switch (count) {
        case 1: converted = std::sscanf(line, "%le", &values[0]); break;
        case 3: converted = std::sscanf(line, "%le %le %le", &values[0], &values[1], &values[2]); break;
        case 4:
            converted = std::sscanf(line, "%le %le %le %le", &values[0], &values[1], &values[2], &values[3]);
            break;
        default: return false;
    }
    if (converted != count) return false;
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// Scans one decimal integer as "%d" would (leading white space, an optional sign, digits, the rest
// ignored). A value outside the range of int makes the line bad instead of being cut to fit.
bool scan_int(const char* line, int& value) {
    const char* p = line;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* digits = p;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(p, &end, 10);
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

const char* require_line(LineReader& reader, int line_number) {
    const char* line = read_line(reader, line_number);
    if (line == nullptr) report_parameter_error(0);
    return line;
}

// The size of the file behind `stream`, or 0 when it is not a regular file.
std::uint64_t regular_file_bytes(std::FILE* stream) {
    struct stat status {};
    const int descriptor = fileno(stream);
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

// The path's points that a long file will likely hold, estimated once its first lines are read
// from the bytes they took, for room made at once: grown by doubling, the path of 40,000 points
// copied itself some sixteen times and touched twice its final memory afresh. The estimate is an
// eighteenth above the lines' mean length and never more than the file can hold (a position line
// takes 8 bytes at least); where even that room cannot be had, the path grows as before, and
// room left far beyond the points read is given back at the end.
constexpr std::size_t points_before_estimate = 1024;

void reserve_path_points(std::vector<PathPoint>& path, const LineReader& reader, std::uint64_t file_bytes,
                         std::uint64_t positions_start) {
    const std::uint64_t taken = taken_bytes(reader);
    if (file_bytes <= taken || taken <= positions_start) return;
    const double line_bytes = static_cast<double>(taken - positions_start) / static_cast<double>(path.size());
    const std::uint64_t left = file_bytes - taken;
    const double estimate = static_cast<double>(left) / line_bytes * (18.0 / 17.0) + 64.0;
    const std::uint64_t most = left / 8 + 1;
    const std::uint64_t wanted = estimate < static_cast<double>(most) ? static_cast<std::uint64_t>(estimate) : most;
    try {
        path.reserve(path.size() + static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// The fixed lines, each scanned whole and, when warnings are wanted, checked for text stuck to it.
struct FixedLines {
    LineReader& reader;
    std::vector<std::string>* warnings;
    bool point_locale;  // the C library's decimal point is a point
};

void read_double_line(FixedLines& lines, int line_number, double* values, int count) {
    const char* line = require_line(lines.reader, line_number);
    if (!scan_doubles(line, values, count, lines.point_locale)) report_parameter_error(line_number);
    if (lines.warnings != nullptr) note_stuck_text(line, line_number, count, false, *lines.warnings);
}

void read_int_line(FixedLines& lines, int line_number, int& value) {
    const char* line = require_line(lines.reader, line_number);
    if (!scan_int(line, value)) report_parameter_error(line_number);
    if (lines.warnings != nullptr) note_stuck_text(line, line_number, 1, true, *lines.warnings);
}

void read_point_line(FixedLines& lines, int line_number, Point3& point) {
    double values[3];
    read_double_line(lines, line_number, values, 3);
    point = Point3{values[0], values[1], values[2]};
}

}  // namespace

void report_parameter_error(int code) {
    const int row = code > 7 ? 7 : code;
    char line[512];
    std::snprintf(line, sizeof line, parameter_messages[static_cast<std::size_t>(row)], code);
    throw RunError{line};
}

SceneParameters read_parameters(std::FILE* parameters, std::vector<std::string>* warnings) {
    SceneParameters scene;
    LineReader reader{parameters, {}};
    FixedLines lines{reader, warnings, decimal_point_is_point()};

    read_double_line(lines, 1, &scene.gain, 1);
    read_int_line(lines, 2, scene.path_flag);
    read_point_line(lines, 3, scene.room);
    read_double_line(lines, 4, &scene.reflectivity, 1);
    read_int_line(lines, 5, scene.images_per_dimension);
    read_point_line(lines, 6, scene.listener);

    if (scene.images_per_dimension % 2 != 1)
        throw RunError{"Error: The number of reflected rooms per dimension must be odd (for symmetry)\n"};
    if (scene.listener.x > scene.room.x || scene.listener.y > scene.room.y || scene.listener.z > scene.room.z)
        throw RunError{"Error: Listener position puts listener outside of room \n"};

    // Position lines run to the end of the file. Without any, the source stands still at the
    // room's centre; the first position line takes the place of that default point. The usual
    // line is read where it lies in the block; any other is copied out and read the general way.
    const std::uint64_t file_bytes = regular_file_bytes(parameters);
    const std::uint64_t positions_start = taken_bytes(reader);
    bool reserved = false;
    int line_number = 7;
    for (;; ++line_number) {
        double values[4];
        const char* begin = nullptr;
        const char* end = nullptr;
        // Stays null for a line read in place, which has no text stuck to its last number.
        const char* line = nullptr;
        if (line_in_block(reader, begin, end)) {
            if (!scan_position_in_place(begin, end, values, lines.point_locale)) {
                reader.line.assign(begin, end);
                line = reader.line.c_str();
            }
        } else {
            line = read_line(reader, line_number);
            if (line == nullptr) break;
        }
        if (line != nullptr && !scan_doubles(line, values, 4, lines.point_locale))
            report_parameter_error(line_number);
        scene.path.push_back(PathPoint{values[0], values[1], values[2], values[3], std::nullopt});
        if (scene.path.size() == points_before_estimate && file_bytes > 0) {
            reserve_path_points(scene.path, reader, file_bytes, positions_start);
            reserved = true;
        }
        if (warnings != nullptr) {
            if (line != nullptr) note_stuck_text(line, line_number, 4, false, *warnings);
            const PathPoint* before = scene.path.size() > 1 ? &scene.path[scene.path.size() - 2] : nullptr;
            note_position(scene, scene.path.back(), before, line_number, *warnings);
        }
    }
    if (scene.path.empty())
        scene.path.push_back(PathPoint{0.5 * scene.room.x, 0.5 * scene.room.y, 0.5 * scene.room.z, 0.0, std::nullopt});
    // A file whose later lines ran longer than its first leaves room for more points than it
    // held: given back, so that the run's memory plans do not count it.
    if (reserved && scene.path.capacity() > scene.path.size() + scene.path.size() / 8 + 64) scene.path.shrink_to_fit();

    for (std::size_t i = 0; i + 1 < scene.path.size(); ++i) scene.path[i].successor = i + 1;
    if (scene.path_flag != 0) scene.path.back().successor = 0;
    return scene;
}

}  // namespace tavrenox
