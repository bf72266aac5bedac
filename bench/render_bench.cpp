// Renders the standard scenes through the per-sample engine and the fast engine and prints samples
// per second, the speed ratio, how often the fast engine had to recompute a sample exactly, and the
// peak memory of each render. The per-sample engine is timed on an excerpt of the input (its speed
// does not depend on the length); the fast engine's output on that excerpt is checked byte for byte
// against it, console lines included, and its full renders against each other across thread counts.
//
// The first two scenes are also rendered by bench/numpy_model.py, the same model written with numpy
// and scipy's FFT convolution, when /usr/bin/python3 has them (Debian: python3-numpy python3-scipy);
// its time is its own figure after the imports, and the share of samples equal to the fast
// engine's is shown.
//
// Usage: tavrenox_bench [SECONDS [EXCERPT_SAMPLES]]   (defaults: 60 s of input, 4410 samples)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dry_signal.hpp"
#include "driver/run_sequence.hpp"
#include "tavrenox/tavrenox.hpp"

using namespace tavrenox;

namespace {

struct Scene {
    std::string name;
    std::string parameters;  // parameter file text
    std::size_t excerpt_samples = 0;  // samples the per-sample engine renders
    bool with_numpy = false;
    // Samples the fast engine renders, when fewer than the whole input: a scene that recomputes
    // its tables in every pass costs about as much per sample in either engine.
    std::size_t fast_samples = 0;
};

// Runs the numpy model; returns its own seconds (after the imports), or a negative value when it
// could not run.
double run_numpy_model(const std::string& input, const std::string& output, const std::string& parameters) {
    const std::string command = std::string("/usr/bin/python3 ") + TAVRENOX_NUMPY_MODEL + " '" + input + "' '" +
                                output + "' '" + parameters + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1.0;
    double seconds = -1.0;
    if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1.0;
    if (pclose(pipe) != 0) return -1.0;
    return seconds;
}

double share_equal(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size() || a.size() <= 44) return 0.0;
    std::size_t equal = 0;
    for (std::size_t i = 44; i + 1 < a.size(); i += 2) equal += a[i] == b[i] && a[i + 1] == b[i + 1];
    return static_cast<double>(equal) / static_cast<double>((a.size() - 44) / 2);
}

struct Measurement {
    double seconds = 0.0;
    long peak_kib = 0;
    EngineReport report;
    int exit_code = -1;
};

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(std::vector<unsigned char>& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
}

// The benchmarks' dry signal as a canonical 16-bit mono WAV file.
std::vector<unsigned char> dry_wave(std::size_t samples, std::uint32_t rate) {
    std::vector<unsigned char> bytes;
    for (char c : std::string("RIFF")) bytes.push_back(static_cast<unsigned char>(c));
    put(bytes, static_cast<std::uint32_t>(36 + 2 * samples), 4);
    for (char c : std::string("WAVEfmt ")) bytes.push_back(static_cast<unsigned char>(c));
    put(bytes, 16, 4);
    put(bytes, 1, 2);
    put(bytes, 1, 2);
    put(bytes, rate, 4);
    put(bytes, rate * 2, 4);
    put(bytes, 2, 2);
    put(bytes, 16, 2);
    for (char c : std::string("data")) bytes.push_back(static_cast<unsigned char>(c));
    put(bytes, static_cast<std::uint32_t>(2 * samples), 4);
    for (const std::int16_t sample : dry_signal(samples, rate)) put(bytes, static_cast<std::uint16_t>(sample), 2);
    return bytes;
}

// Renders in a child process, so that its peak memory is its own.
Measurement render(const std::string& input, const std::string& output, const std::string& parameters,
                   const EngineChoice& choice, const std::string& console_path) {
    int channel[2];
    if (pipe(channel) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        std::FILE* console = std::fopen(console_path.c_str(), "wb");
        std::FILE* diagnostics = std::fopen("/dev/null", "wb");
        const char* argv[] = {"tavrenox", input.c_str(), output.c_str(), parameters.c_str()};
        Measurement measured;
        const auto start = std::chrono::steady_clock::now();
        measured.exit_code = run_tavrenox(4, argv, console, diagnostics, choice, &measured.report);
        measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fclose(console);
        std::fclose(diagnostics);
        if (write(channel[1], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured)) _exit(1);
        _exit(0);
    }
    close(channel[1]);
    Measurement measured;
    if (read(channel[0], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured)) std::abort();
    close(channel[0]);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    measured.peak_kib = usage.ru_maxrss;
    return measured;
}

std::string large_room(int mirrored, const std::string& path_lines, int path_flag) {
    return "1.0\n" + std::to_string(path_flag) + "\n20 15 10\n0.85\n" + std::to_string(mirrored) + "\n6 4 1.7\n" +
           path_lines;
}

const std::string four_points = "3 3 1.5 0.75\n15 4 2 0.75\n16 11 5 0.75\n5 12 8 0.75\n";

// `count` positions spread through the large room (a fixed pseudo-random walk), each held `dwell`
// seconds.
std::string many_points(int count, double dwell) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> along(0.05, 0.95);
    std::string lines;
    char line[96];
    for (int p = 0; p < count; ++p) {
        std::snprintf(line, sizeof line, "%.3f %.3f %.3f %.17g\n", 20 * along(random), 15 * along(random),
                      10 * along(random), dwell);
        lines += line;
    }
    return lines;
}

// Scenes users write by hand: a room without reflections (every image but the direct path
// silent, each sum landing on an integer), and a small tiled room with many mirrored rooms.
std::string anechoic_room(int mirrored, const std::string& reflectivity) {
    return "1\n0\n8 6 3\n" + reflectivity + "\n" + std::to_string(mirrored) + "\n5 3 1.5\n4 3 1.5 1\n";
}
std::string tiled_bathroom(int mirrored) {
    return "0.5\n0\n2.5 2.0 2.4\n0.95\n" + std::to_string(mirrored) + "\n1.8 1.4 1.6\n0.7 0.6 1.5 100\n";
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::size_t excerpt = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 4410;
    constexpr std::uint32_t rate = 44100;
    const auto samples = static_cast<std::size_t>(seconds * rate);
    const unsigned cores = allowed_cpu_count();

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavrenox-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string full_input = (dir / "dry.wav").string();
    const std::string excerpt_input = (dir / "dry-excerpt.wav").string();
    write_bytes(full_input, dry_wave(samples, rate));

    const std::vector<Scene> scenes = {
        {"31 mirrored rooms, four points of 0.75 s", large_room(31, four_points, 1), excerpt, true},
        {"5 mirrored rooms, four points of 0.75 s", large_room(5, four_points, 1), excerpt * 10, true},
        {"default point switching every sample, 5 mirrored rooms", large_room(5, "", 1), excerpt / 4, false},
        {"default point switching every sample, 31 mirrored rooms", large_room(31, "", 1), 200, false},
        {"1,000 positions, a switch every sample, 31 mirrored rooms", large_room(31, many_points(1000, 0.0), 1), 400,
         false, 8820},
        {"anechoic room (reflectivity 0), 101 mirrored rooms", anechoic_room(101, "0"), 100, false},
        {"the same room with reflectivity 0.85, 101 mirrored rooms", anechoic_room(101, "0.85"), 100, false},
        {"anechoic room (reflectivity 0), 31 mirrored rooms", anechoic_room(31, "0"), excerpt / 4, false},
        {"the same room with reflectivity 0.85, 31 mirrored rooms", anechoic_room(31, "0.85"), excerpt / 4, false},
        {"tiled bathroom, 201 mirrored rooms", tiled_bathroom(201), 12, false},
        {"tiled bathroom, 101 mirrored rooms", tiled_bathroom(101), 100, false},
    };

    std::printf("input: %.1f s at %u Hz (%zu samples); %u CPUs allowed\n\n", seconds, rate, samples, cores);
    std::printf("%-58s %14s %14s %9s %12s %12s %10s\n", "scene / engine", "samples/s", "seconds", "ratio",
                "gathered", "exact rate", "peak MiB");
    bool all_identical = true;
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        const Scene& scene = scenes[s];
        const std::string parameters = (dir / ("scene" + std::to_string(s) + ".txt")).string();
        write_bytes(parameters, std::vector<unsigned char>(scene.parameters.begin(), scene.parameters.end()));
        write_bytes(excerpt_input, dry_wave(scene.excerpt_samples, rate));

        const std::string reference_out = (dir / "reference.wav").string();
        const std::string reference_console = (dir / "reference.txt").string();
        const Measurement reference = render(excerpt_input, reference_out, parameters,
                                             EngineChoice{ConvolutionEngine::per_sample, 1}, reference_console);
        const std::string check_out = (dir / "check.wav").string();
        const std::string check_console = (dir / "check.txt").string();
        render(excerpt_input, check_out, parameters, EngineChoice{ConvolutionEngine::fast, 0}, check_console);
        bool identical = read_bytes(reference_out) == read_bytes(check_out) &&
                         read_bytes(reference_console) == read_bytes(check_console);

        const double reference_rate = static_cast<double>(scene.excerpt_samples) / reference.seconds;
        std::printf("%s\n", scene.name.c_str());
        std::printf("  %-56s %14.0f %14.3f %9s %12s %12s %10.1f\n", "per-sample engine (excerpt)", reference_rate,
                    reference.seconds, "1", "-", "-", reference.peak_kib / 1024.0);

        std::string fast_input = full_input;
        std::size_t fast_samples = samples;
        if (scene.fast_samples > 0 && scene.fast_samples < samples) {
            fast_samples = scene.fast_samples;
            fast_input = (dir / "dry-fast.wav").string();
            write_bytes(fast_input, dry_wave(fast_samples, rate));
        }
        std::vector<unsigned char> first_output;
        double one_thread_seconds = 0.0;
        double all_threads_seconds = 0.0;
        for (unsigned threads : {1u, 2u, cores}) {
            const std::string out = (dir / ("fast" + std::to_string(threads) + ".wav")).string();
            const Measurement fast =
                render(fast_input, out, parameters, EngineChoice{ConvolutionEngine::fast, threads}, "/dev/null");
            std::vector<unsigned char> bytes = read_bytes(out);
            if (first_output.empty()) first_output = bytes;
            else identical = identical && bytes == first_output;
            const double fast_rate = static_cast<double>(fast_samples) / fast.seconds;
            if (threads == 1) one_thread_seconds = fast.seconds;
            all_threads_seconds = fast.seconds;
            const double checked = static_cast<double>(fast.report.proven_samples + fast.report.gathered_samples +
                                                       fast.report.exact_samples);
            const std::string label = "fast engine, " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
            std::printf("  %-56s %14.0f %14.3f %9.1f %12.2e %12.2e %10.1f\n", label.c_str(), fast_rate, fast.seconds,
                        fast_rate / reference_rate, checked > 0 ? fast.report.gathered_samples / checked : 0.0,
                        checked > 0 ? fast.report.exact_samples / checked : 0.0, fast.peak_kib / 1024.0);
        }
        if (scene.with_numpy) {
            const std::string out = (dir / "numpy.wav").string();
            const double numpy_seconds = run_numpy_model(full_input, out, parameters);
            if (numpy_seconds < 0)
                std::printf("  numpy + scipy model: not run (apt-get install python3-numpy python3-scipy)\n");
            else
                std::printf("  %-56s %14.0f %14.3f   fast engine %.1fx faster on 1 thread, %.1fx on %u; %.5f%% of "
                            "samples equal\n",
                            "numpy + scipy model (1 thread)", static_cast<double>(samples) / numpy_seconds, numpy_seconds,
                            numpy_seconds / one_thread_seconds, numpy_seconds / all_threads_seconds, cores,
                            100.0 * share_equal(read_bytes(out), first_output));
        }
        std::printf("  output bytes and console lines identical: %s\n", identical ? "yes" : "NO");
        all_identical = all_identical && identical;
    }

    // Peak memory against the input's length, for a path of many points that never comes back
    // within the input.
    std::printf("\npeak memory, 400 positions of 0.75 s, 31 mirrored rooms (fast engine, %u threads and 1)\n", cores);
    const std::string many = (dir / "many.txt").string();
    const std::string many_text = large_room(31, many_points(400, 0.75), 1);
    write_bytes(many, std::vector<unsigned char>(many_text.begin(), many_text.end()));
    for (const double length : {15.0, 60.0, 240.0}) {
        const std::string input = (dir / "long.wav").string();
        write_bytes(input, dry_wave(static_cast<std::size_t>(length * rate), rate));
        for (unsigned threads : {cores, 1u}) {
            const Measurement fast = render(input, (dir / "long-out.wav").string(), many,
                                            EngineChoice{ConvolutionEngine::fast, threads}, "/dev/null");
            std::printf("  %5.0f s of input, %2u thread%s: %8.3f s, peak %7.1f MiB\n", length, threads,
                        threads == 1 ? " " : "s", fast.seconds, fast.peak_kib / 1024.0);
        }
    }
    std::filesystem::remove_all(dir);
    return all_identical ? 0 : 1;
}
