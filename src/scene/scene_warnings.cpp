// Warnings of a scene text: what the reader accepts but reads otherwise than it was likely meant.
// The reader stops at the first character that does not continue a number and ignores the rest of
// the line, so "0,85" is 0 and "1.5" on a whole-number line is 1; and it takes any position, so a
// source beyond the walls or a position typed twice passes unseen. Nothing here changes a reading.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene/scene_warnings.hpp"

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The offset where the last of the line's numbers ends and where it starts, scanned as the reader
// scans them; false when the line does not hold them (the reader has refused such a line already).
bool last_number_span(const char* line, int numbers, bool whole, std::size_t& start, std::size_t& end) {
    const char* p = line;
    for (int i = 0; i < numbers; ++i) {
        while (is_space(*p)) ++p;
        start = static_cast<std::size_t>(p - line);
        char* stop = nullptr;
        if (whole) {
            // As "%d": an optional sign and digits.
            const char* digits = p + (*p == '+' || *p == '-');
            if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
            while (std::isdigit(static_cast<unsigned char>(*digits))) ++digits;
            p = digits;
        } else {
            std::strtod(p, &stop);
            if (stop == p) return false;
            p = stop;
        }
    }
    end = static_cast<std::size_t>(p - line);
    return true;
}

std::string coordinates(double x, double y, double z) {
    char text[96];
    std::snprintf(text, sizeof text, "%g, %g, %g", x, y, z);
    return text;
}

}  // namespace

// "Line N: "WORD" reads as NUMBER; ..." when text is stuck to the line's last number.
void note_stuck_text(const char* text, int line_number, int numbers, bool whole,
                     std::vector<std::string>& warnings) {
    std::size_t start = 0;
    std::size_t end = 0;
    if (!last_number_span(text, numbers, whole, start, end)) return;
    if (text[end] == '\0' || is_space(text[end])) return;
    std::size_t word_end = end;
    while (text[word_end] != '\0' && !is_space(text[word_end])) ++word_end;
    const std::string word(text + start, word_end - start);
    const std::string read(text + start, end - start);
    std::string warning = "Line " + std::to_string(line_number) + ": \"" + word + "\" reads as " + read +
                          "; the text from \"" + text[end] + "\" on is ignored";
    const bool decimal_like = (text[end] == ',' || text[end] == '.') &&
                              std::isdigit(static_cast<unsigned char>(text[end + 1]));
    if (decimal_like && whole)
        warning += " (this line takes a whole number)";
    else if (decimal_like && text[end] == ',')
        warning += " (the decimal point is \".\")";
    warnings.push_back(warning);
}

void note_position(const SceneParameters& scene, const PathPoint& point, const PathPoint* before, int line_number,
                   std::vector<std::string>& warnings) {
    const std::string line = "Line " + std::to_string(line_number);
    if (point.x < 0.0 || point.y < 0.0 || point.z < 0.0 || point.x > scene.room.x || point.y > scene.room.y ||
        point.z > scene.room.z)
        warnings.push_back(line + ": the source at " + coordinates(point.x, point.y, point.z) +
                           " is outside the room, which spans 0 to " +
                           coordinates(scene.room.x, scene.room.y, scene.room.z) + " m");
    if (before != nullptr && point.x == before->x && point.y == before->y && point.z == before->z)
        warnings.push_back(line + ": the source position " + coordinates(point.x, point.y, point.z) +
                           " repeats the one of line " + std::to_string(line_number - 1));
}

std::vector<std::string> scene_warnings(const std::string& text) {
    std::vector<std::string> warnings;
    parse_scene(text, warnings);
    return warnings;
}

}  // namespace tavrenox
