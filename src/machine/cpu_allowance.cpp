// How many CPUs this process may run on: the affinity mask, lowered to the CPU quota of its
// control group where one is set (a container limited to 1.5 CPUs gets one worker, not one per
// hardware thread of the host).
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

unsigned affinity_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // A mask wider than cpu_set_t (more than 1,024 CPUs), or no mask to be had.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// The control group path of this process for the hierarchy whose controller list contains
// `controller` ("" for the unified hierarchy of cgroup v2), from /proc/self/cgroup.
bool cgroup_path(const std::string& controller, std::string& path) {
    std::ifstream lines("/proc/self/cgroup");
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        bool match = controller.empty() ? controllers.empty() : false;
        std::istringstream names(controllers);
        std::string name;
        while (!controller.empty() && std::getline(names, name, ','))
            if (name == controller) match = true;
        if (match) {
            path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

// CPUs allowed by a quota of `quota` microseconds per `period`; 0 when unlimited or unreadable.
double quota_cpus(double quota, double period) {
    if (!(quota > 0.0) || !(period > 0.0)) return 0.0;
    return quota / period;
}

// The quota of the process's group and of every group above it (the tightest one holds), in the
// files `max_file` (v2: "QUOTA PERIOD" or "max PERIOD") or `quota_file` + `period_file` (v1).
double cgroup_quota_cpus() {
    double tightest = 0.0;
    const auto consider = [&](double cpus) {
        if (cpus > 0.0 && (tightest == 0.0 || cpus < tightest)) tightest = cpus;
    };
    std::string path;
    if (cgroup_path("", path)) {
        for (std::string group = path;;) {
            std::ifstream file("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
            std::string quota;
            double period = 0.0;
            if (file >> quota >> period && quota != "max") consider(quota_cpus(std::atof(quota.c_str()), period));
            if (group.empty() || group == "/") break;
            const std::size_t slash = group.rfind('/');
            group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
        }
    }
    for (const char* controller : {"cpu", "cpuacct"}) {
        if (!cgroup_path(controller, path)) continue;
        for (const std::string root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpuacct"}) {
            // Inside a container the group's own folder is mounted at the root.
            for (const std::string& folder : {root + (path == "/" ? std::string() : path), root}) {
                std::ifstream quota_file(folder + "/cpu.cfs_quota_us");
                std::ifstream period_file(folder + "/cpu.cfs_period_us");
                double quota = 0.0;
                double period = 0.0;
                if (quota_file >> quota && period_file >> period) consider(quota_cpus(quota, period));
            }
        }
    }
    return tightest;
}

}  // namespace

unsigned allowed_cpu_count() {
    unsigned count = affinity_cpu_count();
    const double quota = cgroup_quota_cpus();
    // A quota of 1.5 CPUs keeps one worker busy and a second half the time: rounded up, a second
    // worker would only take turns with the first.
    if (quota > 0.0) {
        const double whole = std::floor(quota);
        const unsigned limit = whole < 1.0 ? 1u : static_cast<unsigned>(std::min(whole, 65536.0));
        if (limit < count) count = limit;
    }
    return count > 0 ? count : 1;
}

}  // namespace tavrenox
