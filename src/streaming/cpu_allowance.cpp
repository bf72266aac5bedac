// How many CPUs this process may use.
#include <sched.h>

#include <thread>

#include "tavrenox.hpp"

unsigned allowed_cpu_count() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Pid 0 asks for the calling thread's mask; this fails if the kernel's mask outgrows
    // cpu_set_t.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown; the result stays at least 1.
    return hardware > 0 ? hardware : 1;
}
