// Writes the seed corpora of the fuzz targets: well-formed and typically broken wave headers,
// scene files for every kind of line, and tiny whole runs made of both.
//   make_seed_corpora DIR   (creates DIR/wave_header, DIR/scene, DIR/whole_run and DIR/room_scene)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.hpp"

using namespace tavrenox;

namespace {

// Builds named byte strings in memory and writes each to a file of its own, one folder per corpus.
// Wave seeds come from header fields and short sample lists, scene seeds from literal text. The
// whole-run seeds reuse both lists: each scene is joined to one fixed wave, and each wave to one
// fixed scene, so main builds those two lists first and passes them on. A seed's name becomes part
// of its file name, so names must differ within a corpus and hold no path separator.
struct Seed {
    std::string name;
    Bytes bytes;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Starts from the default header, lets the callback change it and returns header bytes with no
// samples after them. The parameter is a plain function pointer, so a lambda passed here must not
// capture anything.
Bytes with(void (*change)(HeaderFields&)) {
    HeaderFields fields;
    change(fields);
    return header_bytes(fields);
}

// The replacement tags keep four characters ("RIFX", "AVI ", "LIST", "fact"), so the fields behind
// them stay at their usual offsets and only the named field is off.
std::vector<Seed> wave_seeds() {
    std::vector<Seed> seeds = {
        {"canonical-empty", header_bytes(HeaderFields{})},
        {"three-samples", wave_file({100, -200, 300})},
        {"trailing-odd-byte", wave_file({1, 2})},
        {"declared-size-negative", with([](HeaderFields& f) { f.data_size = -2; })},
        {"not-riff", with([](HeaderFields& f) { f.riff = "RIFX"; })},
        {"not-wave", with([](HeaderFields& f) { f.wave = "AVI "; })},
        {"list-before-fmt", with([](HeaderFields& f) { f.fmt = "LIST"; })},
        {"stereo", with([](HeaderFields& f) { f.channels = 2; })},
        {"eight-bit", with([](HeaderFields& f) { f.bits_per_sample = 8; })},
        {"float", with([](HeaderFields& f) { f.format_tag = 3; })},
        {"fact-before-data", with([](HeaderFields& f) { f.data = "fact"; })},
        {"rate-zero", with([](HeaderFields& f) { f.sample_rate = 0; })},
    };
    seeds.back().bytes.push_back(0);
    // In the usual 44-byte PCM header these cuts fall both inside fields and between them: 3
    // splits the first tag, 12 ends right after the "WAVE" tag, 36 ends with the format chunk, and
    // 42 splits the data size.
    for (std::size_t length : {0u, 3u, 10u, 12u, 30u, 36u, 40u, 42u}) {
        Bytes bytes = header_bytes(HeaderFields{});
        bytes.resize(length);
        seeds.push_back({"truncated-" + std::to_string(length), bytes});
    }
    return seeds;
}

// Holds no source position. The final line end matters: seeds append position lines directly, and
// without it the first would run into the listener's coordinates.
const std::string fixed_lines = "1.0\n1\n5 4 3\n0.8\n3\n4 3 2\n";

// A position line is x, y, z and a dwell time, so "short-position" lacks the dwell. In
// "int-overflow" the second line, the repeat flag, is too large for a 32-bit int.
std::vector<Seed> scene_seeds() {
    return {
        {"six-lines", text(fixed_lines)},
        {"ending-path", text("1.0\n0\n5 4 3\n0.8\n1\n4 3 2\n1 1 1 0.001\n4 1 1 0.002\n")},
        {"repeating-path", text(fixed_lines + "1 1 1 0\n2 2 2 -1\n3 3 1 1e300\n")},
        {"commented", text("4.0 gain\n1 flag\n8 6 3 room\n0.85 walls\n5 rooms\n6 4 1.7 listener\n1 1 1.5 0.8 s\n")},
        {"anechoic-outside", text("1\n0\n5 4 3\n0\n3\n-1 -2 -3\n7 8 9 0.5\n")},
        {"zero-room", text("1\n0\n0 0 0\n0.5\n1\n-1 -1 -1\n")},
        {"negative-room", text("1\n0\n-5 -4 -3\n0.5\n3\n-6 -6 -6\n")},
        {"listener-on-source", text("1\n0\n4 4 4\n0.5\n1\n2 2 2\n")},
        {"huge-values", text("1e300\n1\n5 4 3\n1e300\n3\n4 3 2\n1e5 1 1 0\n")},
        {"hex-and-signs", text("0x1p3\n+1\n5e0 4. .3e1\n-0.8\n+3\n4 3 2\n")},
        {"even-count", text("1.0\n1\n5 4 3\n0.8\n4\n4 3 2\n")},
        {"listener-outside", text("1.0\n1\n5 4 3\n0.8\n3\n6 3 2\n")},
        {"nan-room", text("1.0\n1\n5 nan 3\n")},
        {"int-overflow", text("1.0\n99999999999\n")},
        {"short-position", text(fixed_lines + "1 1 1\n")},
        {"blank-position", text(fixed_lines + "1 1 1 0\n\n")},
        {"eof-early", text("1.0\n1\n5 4 3\n")},
    };
}

// Ends inside the [render] table, so a line appended to it becomes one more key of that table, as
// the "misspelt" seed relies on.
const std::string room_scene = "[room]\nsize = [6.0, 5.0, 3.0]\nabsorption = 0.3\n\n[[microphones]]\n"
                               "position = [3.0, 2.5, 1.5]\npattern = \"cardioid\"\ndirection = [90.0, 0.0]\n\n"
                               "[source]\nposition = [1.0, 1.0, 1.5]\n\n[render]\nrate = 16000\nlength = 0.5\n";

std::vector<Seed> room_scene_seeds() {
    return {
        {"still", text(room_scene)},
        {"walls-and-path",
         text("[room]\nsize = [4, 4, 3]\nabsorption = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]\nair_absorption = true\n"
              "[[microphones]]\nposition = [1, 1, 1]\n[[microphones]]\nposition = [2, 2, 1]\npattern = \"figure8\"\n"
              "[source]\npath = [[0, 3, 3, 1], [0.5, 3, 1, 1]]\npattern = \"subcardioid\"\n"
              "[render]\nmax_order = 4\nfractional_taps = 17\nhighpass = 20\ntail = false\n")},
        {"bands",
         text("[room]\nsize = [3, 3, 3]\nabsorption = [[0,0,0,0,0,0,0],[1,1,1,1,1,1,1],[0.5,0.5,0.5,0.5,0.5,0.5,0.5],"
              "[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0.1]]\n[[microphones]]\nposition = [0, 0, 0]\n"
              "[source]\nposition = [3, 3, 3]\n")},
        {"inline-tables",
         text("room = {size = [2, 2, 2], absorption = 0.5}\nmicrophones = [{position = [1, 1, 1]}]\n"
              "source = {position = [0.5, 0.5, 0.5]}\n")},
        {"misspelt", text(room_scene + "lenght = 1\n")},
        {"nan", text("[room]\nsize = [nan, 1, 1]\n")},
    };
}

// The engine bits of a whole-run input's first word.
constexpr unsigned fast_engine = 0;
// The engine flags take bits 14 and 15 of the word, which leaves the low 14 bits for the wave's
// length.
constexpr unsigned fast_engine_two_threads = 0x4000;
constexpr unsigned per_sample_engine = 0x8000;

// A whole-run input: the wave file's length and the engine in two bytes, the wave file, then the
// scene.
Bytes whole_run(const Bytes& wave, const Bytes& scene, unsigned engine = fast_engine) {
    // The OR keeps length and engine apart only while the wave is shorter than 0x4000 (16384)
    // bytes. A 172-byte wave (0xAC) on two threads gives 0x40AC, stored low byte first as AC 40.
    const unsigned word = static_cast<unsigned>(wave.size()) | engine;
    Bytes bytes{static_cast<unsigned char>(word & 0xff), static_cast<unsigned char>(word >> 8)};
    bytes.insert(bytes.end(), wave.begin(), wave.end());
    // The scene needs no length of its own: it is whatever follows the wave.
    bytes.insert(bytes.end(), scene.begin(), scene.end());
    return bytes;
}

std::vector<Seed> whole_run_seeds(const std::vector<Seed>& waves, const std::vector<Seed>& scenes) {
    std::vector<Seed> seeds;
    const Bytes impulses = wave_file({0, 20000, 0, 0, -20000, 32767, -32768, 5, 5, 5, 5, 5});
    for (const Seed& scene : scenes) seeds.push_back({"impulses+" + scene.name, whole_run(impulses, scene.bytes)});
    // The longest input a run takes, and one whose data chunk ends before the file does.
    std::vector<std::int16_t> noise(64);
    // A fixed formula, so each run writes the same seeds. The subtraction wraps in unsigned
    // arithmetic and the cast brings it back into range: i = 0 gives -32768, i = 1 gives -24849.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    const Bytes switching = text(fixed_lines + "1 1 1 0\n2 2 2 0\n");
    // This seed and the next two share wave and scene and differ only in the engine bits.
    seeds.push_back({"longest+switching-path", whole_run(wave_file(noise), switching)});
    seeds.push_back({"longest+switching-path+two-threads", whole_run(wave_file(noise), switching, fast_engine_two_threads)});
    seeds.push_back({"longest+switching-path+per-sample", whole_run(wave_file(noise), switching, per_sample_engine)});
    seeds.push_back({"longest+nine-rooms", whole_run(wave_file(noise), text("1\n0\n5 4 3\n0.9\n9\n4 3 2\n1 1 1 0\n"))});
    // 1 / 10 in extended precision lies below the double nearest 0.1: the first switch comes after
    // two samples, not one.
    seeds.push_back({"dwell-on-a-rounding-boundary",
                     whole_run(wave_file({9000, 0, 0, 0, 0, 0, 0, 0}, 10),
                               text("1\n1\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 0.1\n2 1 1 0.1\n"))});
    Bytes trailing_chunk = wave_file({7, 7, 7, 7});
    for (unsigned char byte : text("LIST\4\0\0\0abcd")) trailing_chunk.push_back(byte);
    seeds.push_back({"trailing-chunk+six-lines", whole_run(trailing_chunk, text(fixed_lines))});
    // Broken waves are included too. The prefix records the bytes really present, 3 for
    // "truncated-3", so the scene still starts where the length says.
    for (const Seed& wave : waves) seeds.push_back({wave.name + "+six-lines", whole_run(wave.bytes, text(fixed_lines))});
    return seeds;
}

void write_corpus(const std::filesystem::path& folder, const std::vector<Seed>& seeds) {
    // Creates missing parents as well and accepts a folder that already exists. Files already in
    // it are not removed, so a renamed seed leaves its old file behind.
    std::filesystem::create_directories(folder);
    for (const Seed& seed : seeds) write_file((folder / ("seed-" + seed.name)).string(), seed.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_seed_corpora DIR\n", stderr);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::vector<Seed> waves = wave_seeds();
    const std::vector<Seed> scenes = scene_seeds();
    write_corpus(root / "wave_header", waves);
    write_corpus(root / "scene", scenes);
    write_corpus(root / "whole_run", whole_run_seeds(waves, scenes));
    write_corpus(root / "room_scene", room_scene_seeds());
    return 0;
}
