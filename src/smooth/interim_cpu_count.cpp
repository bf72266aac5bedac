// Stand-in for the library's CPU count until the machine section of the interface lands (weak: the
// library's own definition replaces it).
#include <sched.h>

#include "tavrenox.hpp"

__attribute__((weak)) unsigned allowed_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}
