// The start of a run with a long path: reading the scene file and sizing the run's buffers, before
// the first sample. Usage: tavrenox_scene_read_bench [POINTS] [ROUNDS] (default 40,000 and 21): the
// long path of bench/cliff_bench.py (the large room, 20 x 15 x 10 m, reflectivity 0.85, 31 rooms,
// listener 6 4 1.7, a walk round the rectangle (2,2)-(18,2)-(18,13)-(2,13) at 1.5 m in steps of
// 1.35 mm, positions of 0.05 s), written to a temporary file in the shortest form that reads back
// (as the path command writes it). Each round reads the file as the program does, then as the
// module does (with the scene's warnings), and sizes the buffers; prints the first round's times (a
// fresh heap, as a process meets them) and the median of the others.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acoustics/buffer_sizing.hpp"
#include "bench_timing.hpp"
#include "scene/parameter_reader.hpp"
#include "tavrenox/tavrenox.hpp"

namespace {

using namespace tavrenox;

void append_number(std::string& text, double value) {
    char digits[32];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, written.ptr);
}

// The walk's positions, corner to corner, as many as asked for, each coordinate a whole number of
// hundredths of a millimetre.
std::string walk_scene(std::size_t points) {
    std::string text = "1\n1\n20 15 10\n0.85\n31\n6 4 1.7\n";
    const long corners[5][2] = {{200000, 200000}, {1800000, 200000}, {1800000, 1300000}, {200000, 1300000},
                                {200000, 200000}};
    const long step = 135;
    std::size_t side = 0;
    long along = 0;
    for (std::size_t i = 0; i < points; ++i) {
        const long dx = corners[side + 1][0] - corners[side][0];
        const long dy = corners[side + 1][1] - corners[side][1];
        const long length = dx != 0 ? std::labs(dx) : std::labs(dy);
        append_number(text, static_cast<double>(corners[side][0] + dx / length * along) / 1e5);
        text += ' ';
        append_number(text, static_cast<double>(corners[side][1] + dy / length * along) / 1e5);
        text += " 1.5 0.05\n";
        along += step;
        if (along >= length) {
            along = 0;
            side = (side + 1) % 4;
        }
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t points = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
    char path[] = "/tmp/tavrenox-scene-XXXXXX";
    const int descriptor = mkstemp(path);
    if (descriptor < 0) return 1;
    const std::string text = walk_scene(points);
    const bool written = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(descriptor);
    if (!written) return 1;

    std::vector<double> read_ms;
    std::vector<double> warned_ms;
    std::vector<double> sizing_ms;
    std::int64_t history = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::FILE* file = std::fopen(path, "r");
        if (file == nullptr) return 1;
        const SceneParameters scene = read_parameters(file);
        std::fclose(file);
        read_ms.push_back(milliseconds_since(start));
        const auto warned = std::chrono::steady_clock::now();
        std::vector<std::string> warnings;
        read_scene_file(path, warnings);
        warned_ms.push_back(milliseconds_since(warned));
        const auto sized = std::chrono::steady_clock::now();
        const RunBuffers buffers = allocate_buffers(44100, scene);
        sizing_ms.push_back(milliseconds_since(sized));
        history = buffers.history_length;
    }
    unlink(path);
    const double first_read = read_ms.front();
    const double first_warned = warned_ms.front();
    const double first_sizing = sizing_ms.front();
    read_ms.erase(read_ms.begin());
    warned_ms.erase(warned_ms.begin());
    sizing_ms.erase(sizing_ms.begin());
    std::printf("%zu points, %zu bytes, ring %lld entries\n", points, text.size(), static_cast<long long>(history));
    std::printf("read:   first %.2f ms, then median %.2f ms (%.0f ns a line)\n", first_read, median(read_ms),
                median(read_ms) * 1e6 / static_cast<double>(points));
    std::printf("read with warnings: first %.2f ms, then median %.2f ms\n", first_warned, median(warned_ms));
    std::printf("sizing: first %.2f ms, then median %.2f ms\n", first_sizing, median(sizing_ms));
    return 0;
}
