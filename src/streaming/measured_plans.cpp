// Measured plans kept per machine as FFTW wisdom, one entry per transform length.
//
// The file: a first line naming the format, a line with the machine's key, then per length a line
// "length N bytes B" followed by B bytes of the wisdom of that length's plan alone (a file written
// when the inverse had a plan of its own holds its wisdom too, unused). A file
// whose first two lines are not this machine's, or that does not parse to the end, is ignored
// whole. An entry of 0 bytes records a length that was measured and not kept, so that it is not
// measured again. The wisdom of one length is imported only while its plans are made, and
// forgotten at once: plans made by estimate never see it, so they stay the plans of a process
// without a file. Whoever writes the file holds the lock file beside it (plans-KEY.lock).
#include "streaming/measured_plans.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "streaming/fft_convolution.hpp"
#include "streaming/fftw_planner_lock.hpp"
#include "streaming/plan_maker.hpp"
#include "streaming/transform_error.hpp"
#include "tavrenox/measured_plans.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr const char* format_line = "tavrenox measured plans 2";
constexpr std::size_t longest_default_length = std::size_t{1} << 21;

std::string first_line_of(const char* path, const std::string& key = {}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        if (key.empty()) return line;
        else if (line.compare(0, key.size(), key) == 0) {
            const std::size_t value = line.find_first_not_of(" \t:", key.size());
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    return {};
}

// One line: control characters become spaces.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// Read once per process (its processor, library, host name and id do not change while it runs).
std::string machine_key() {
    static const std::string key = [] {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        return one_line("cpu=" + first_line_of("/proc/cpuinfo", "model name") + ";fftw=" + fftw_version +
                        ";host=" + host + ";id=" + first_line_of("/etc/machine-id"));
    }();
    return key;
}

std::string hex_hash(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/tavrenox";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/tavrenox";
    return {};
}

using Entries = std::map<std::size_t, std::string>;

// The entries of the file at `path` when it is this machine's and parses to the end; else none.
// Only a regular file of a sane size is read (a device or a pipe in its place could never end).
Entries read_entries(const std::string& path, const std::string& key) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > (std::int64_t{256} << 20))
        return {};
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!std::getline(file, line) || line != format_line) return {};
    if (!std::getline(file, line) || line != "machine " + key) return {};
    Entries entries;
    while (std::getline(file, line)) {
        unsigned long long length = 0;
        unsigned long long bytes = 0;
        char tail = 0;
        if (std::sscanf(line.c_str(), "length %llu bytes %llu%c", &length, &bytes, &tail) != 2 || bytes > (64u << 20))
            return {};
        std::string wisdom(static_cast<std::size_t>(bytes), '\0');
        if (!file.read(wisdom.data(), static_cast<std::streamsize>(bytes))) return {};
        if (file.get() != '\n') return {};
        entries[static_cast<std::size_t>(length)] = std::move(wisdom);
    }
    return entries;
}

// The file's entries as last read, read again when its name, size or time changes.
struct LoadedFile {
    std::string path;
    std::int64_t size = -1;
    std::int64_t modified = 0;
    Entries entries;
    std::map<std::size_t, bool> passed;  // the round trip's verdict per length, once per reading
    std::uint64_t reading = 0;           // how many times the file was read (or found changed)
};

LoadedFile& current_file() {
    static LoadedFile loaded;
    const std::string path = measured_plans_path();
    struct stat status {};
    const bool exists = !path.empty() && stat(path.c_str(), &status) == 0;
    const std::int64_t size = exists ? static_cast<std::int64_t>(status.st_size) : -1;
    const std::int64_t modified =
        exists ? static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec : 0;
    if (path != loaded.path || size != loaded.size || modified != loaded.modified) {
        loaded.path = path;
        loaded.size = size;
        loaded.modified = modified;
        loaded.entries = exists ? read_entries(path, machine_key()) : Entries{};
        loaded.passed.clear();
        ++loaded.reading;
    }
    return loaded;
}

// Plans the transform from one entry's wisdom alone; the wisdom is forgotten again before returning.
bool plan_from_wisdom(const std::string& wisdom, std::size_t length, double* time, fftw_complex* spectrum,
                      fftw_plan& forward) {
    fftw_forget_wisdom();
    forward = nullptr;
    if (fftw_import_wisdom_from_string(wisdom.c_str()) != 0)
        forward = plan_half_forward(length, time, spectrum, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    fftw_forget_wisdom();
    return forward != nullptr;
}

void write_entries(const std::string& path, const std::string& key, const Entries& entries) {
    const std::filesystem::path target(path);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << format_line << '\n' << "machine " << key << '\n';
        for (const auto& [length, wisdom] : entries)
            file << "length " << length << " bytes " << wisdom.size() << '\n' << wisdom << '\n';
        file.flush();
        if (!file) {
            std::filesystem::remove(temporary, error);
            throw RunError{"Error: Unable to write the measured plans to " + path + "\n"};
        }
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw RunError{"Error: Unable to write the measured plans to " + path + "\n"};
    }
}

// Measures the plan of one length and checks the transforms' error both ways against the
// extended-precision transform; the wisdom of a plan that is kept, else empty.
MeasuredPlan measure_length(std::size_t length, std::string& kept_wisdom) {
    if (length < 4 || length % 4 != 0 || length > (std::size_t{1} << 24))
        throw RunError{"Error: " + std::to_string(length) + " is not a transform length of the engines\n"};
    const std::unique_ptr<double[], FftwFree> time(static_cast<double*>(fftw_malloc(sizeof(double) * length)));
    const std::unique_ptr<fftw_complex[], FftwFree> spectrum(
        static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (length / 2 + 1))));
    if (!time || !spectrum) throw RunError{"Error: Unable to allocate memory\n"};
    RealTransforms transforms;
    std::string wisdom;
    {
        const std::lock_guard<std::mutex> guard(fftw_planner_lock());
        fftw_forget_wisdom();
        fftw_plan forward = plan_half_forward(length, time.get(), spectrum.get(), FFTW_MEASURE);
        if (char* text = fftw_export_wisdom_to_string()) {
            wisdom = text;
            std::free(text);
        }
        fftw_forget_wisdom();
        if (wisdom.empty()) {
            if (forward != nullptr) fftw_destroy_plan(forward);
        } else {
            transforms = real_transforms(length, forward);
        }
    }
    MeasuredPlan result;
    result.length = length;
    if (transforms.forward) {
        const TransformErrors errors = measured_transform_errors(transforms, time.get(), spectrum.get(), 13 + length);
        const long double larger = errors.forward > errors.backward ? errors.forward : errors.backward;
        result.error_ratio = static_cast<double>(larger / assumed_transform_error(length));
        result.kept = larger < assumed_transform_error(length) / transform_error_safety_factor;
    }
    kept_wisdom = result.kept ? wisdom : std::string();
    return result;
}

// The lock file of the plans file at `path`, opened (and made, with its folder); -1 when it cannot be.
int open_lock_file(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    return open(measured_plans_lock_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Lowers the process's priority as far as it goes and keeps it to one of the CPUs it may use (the
// last), so that measuring takes a little of one CPU from the work of the machine.
void keep_to_the_background() {
    setpriority(PRIO_PROCESS, 0, 19);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

}  // namespace

std::string measured_plans_path() {
    const std::string folder = cache_folder();
    if (folder.empty()) return {};
    return folder + "/plans-" + hex_hash(machine_key()) + ".wisdom";
}

std::uint64_t measured_plans_reading() { return current_file().reading; }

bool plan_from_measured(std::size_t length, double* time, fftw_complex* spectrum, RealTransforms& transforms) {
    LoadedFile& file = current_file();
    const auto entry = file.entries.find(length);
    if (entry == file.entries.end()) {
        ask_for_measured_plans(length);
        return false;
    }
    if (entry->second.empty()) return false;  // measured once and not kept
    const auto verdict = file.passed.find(length);
    if (verdict != file.passed.end() && !verdict->second) return false;
    fftw_plan forward = nullptr;
    if (!plan_from_wisdom(entry->second, length, time, spectrum, forward)) return false;
    transforms = real_transforms(length, forward);
    // The same wisdom makes the same plans: checked once per reading of the file.
    if (verdict != file.passed.end()) return true;
    const long double error = round_trip_error(transforms, time, spectrum, 29 + length);
    const bool passed = error < assumed_transform_error(length) / transform_error_safety_factor;
    file.passed[length] = passed;
    return passed;
}

std::string measured_plans_lock_path(const std::string& plans_path) {
    const std::size_t dot = plans_path.rfind(".wisdom");
    return (dot == std::string::npos ? plans_path : plans_path.substr(0, dot)) + ".lock";
}

std::vector<MeasuredPlan> make_measured_plans(const std::vector<std::size_t>& lengths) {
    std::vector<std::size_t> chosen = lengths;
    if (chosen.empty())
        for (const std::size_t length : fft_length_candidates())
            if (length <= longest_default_length) chosen.push_back(length);
    const std::string path = measured_plans_path();
    if (path.empty()) throw RunError{"Error: No cache folder for the measured plans: set XDG_CACHE_HOME or HOME\n"};
    const std::string key = machine_key();
    // One writer at a time: a plan maker in the background finishes first.
    const int lock = open_lock_file(path);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        throw RunError{"Error: Unable to write the measured plans to " + path + "\n"};
    }
    std::vector<MeasuredPlan> results;
    try {
        Entries entries = read_entries(path, key);
        for (const std::size_t length : chosen) {
            std::string wisdom;
            results.push_back(measure_length(length, wisdom));
            entries[length] = wisdom;
        }
        write_entries(path, key, entries);
    } catch (...) {
        close(lock);
        throw;
    }
    close(lock);
    return results;
}

std::vector<MeasuredPlan> make_measured_plans_in_background(const std::vector<std::size_t>& lengths,
                                                            int lock_descriptor) {
    keep_to_the_background();
    const std::string path = measured_plans_path();
    if (path.empty()) return {};
    const int lock = lock_descriptor >= 0 ? lock_descriptor : open_lock_file(path);
    // Another maker at work (or no lock to be had): it is left to finish.
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (lock >= 0) close(lock);
        return {};
    }
    const std::string key = machine_key();
    std::vector<MeasuredPlan> results;
    try {
        Entries entries = read_entries(path, key);
        for (const std::size_t length : lengths) {
            if (entries.count(length) != 0 || length < 2 || length > (std::size_t{1} << 24)) continue;
            std::string wisdom;
            results.push_back(measure_length(length, wisdom));
            entries[length] = wisdom;
            write_entries(path, key, entries);  // each length as soon as it is made
        }
    } catch (...) {
        close(lock);
        throw;
    }
    close(lock);
    return results;
}

}  // namespace tavrenox
