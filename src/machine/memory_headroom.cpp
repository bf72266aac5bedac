// Memory headroom from the system's own accounting: /proc/meminfo, the process's limits and its
// mappings (/proc/self/statm), and the memory limit of its control group.
#include "machine/memory_headroom.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "machine/worker_pool.hpp"

namespace tavrenox {

namespace {

std::uint64_t page_bytes() {
    const long bytes = sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 4096;
}

// MemAvailable, in bytes; unlimited when the kernel does not report it.
std::uint64_t system_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    return pages > 0 ? static_cast<std::uint64_t>(pages) * page_bytes() : unlimited_bytes;
}

// The process's virtual size and its data segment (data and stack mappings), in bytes.
void process_size(std::uint64_t& virtual_bytes, std::uint64_t& data_bytes) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    virtual_bytes = 0;
    data_bytes = 0;
    if (statm >> size >> resident >> shared >> text >> library >> data) {
        virtual_bytes = size * page_bytes();
        data_bytes = data * page_bytes();
    }
}

std::uint64_t room_under(int resource, std::uint64_t used) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited_bytes;
    const auto allowed = static_cast<std::uint64_t>(limit.rlim_cur);
    return allowed > used ? allowed - used : 0;
}

std::uint64_t read_number(const std::string& path, bool& found) {
    std::ifstream file(path);
    std::string text;
    found = false;
    if (!(file >> text) || text == "max") return 0;
    found = text.find_first_not_of("0123456789") == std::string::npos;
    return found ? std::stoull(text) : 0;
}

// Room left under the memory limit of the process's control group (v2 memory.max, or v1
// memory.limit_in_bytes), the tightest of the group and the groups above it.
std::uint64_t cgroup_room() {
    std::ifstream lines("/proc/self/cgroup");
    std::string line;
    std::uint64_t room = unlimited_bytes;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string group = line.substr(second + 1);
        const bool unified = controllers.empty();
        if (!unified && controllers.find("memory") == std::string::npos) continue;
        const std::string root = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const std::string limit_name = unified ? "/memory.max" : "/memory.limit_in_bytes";
        const std::string usage_name = unified ? "/memory.current" : "/memory.usage_in_bytes";
        for (;;) {
            for (const std::string& folder : {root + (group == "/" ? std::string() : group), root}) {
                bool has_limit = false;
                bool has_usage = false;
                const std::uint64_t limit = read_number(folder + limit_name, has_limit);
                const std::uint64_t usage = read_number(folder + usage_name, has_usage);
                // v1 reports "no limit" as a number near 2⁶³.
                if (has_limit && limit < (std::uint64_t{1} << 60))
                    room = std::min(room, has_usage && usage < limit ? limit - usage : has_usage ? 0 : limit);
                if (folder == root) break;
            }
            if (group.empty() || group == "/") break;
            const std::size_t slash = group.rfind('/');
            group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
        }
    }
    return room;
}

}  // namespace

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long bytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || bytes <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(bytes);
}

MemoryHeadroom memory_headroom() {
    // Pool threads still being made beside their callers would reserve their stacks after the
    // measurement, differently from run to run: it waits for them.
    settle_worker_pool();
    MemoryHeadroom headroom;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t data_bytes = 0;
    process_size(virtual_bytes, data_bytes);
    headroom.address_space = room_under(RLIMIT_AS, virtual_bytes);
    headroom.resident = std::min({system_available(), cgroup_room(), room_under(RLIMIT_DATA, data_bytes)});
    return headroom;
}

}  // namespace tavrenox
