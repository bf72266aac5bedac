// How much more memory this process may take before the system refuses it or kills the process.
#pragma once

#include <cstdint>

namespace tavrenox {

inline constexpr std::uint64_t unlimited_bytes = ~std::uint64_t{0};

struct MemoryHeadroom {
    // Bytes that can still be allocated and touched: the least of the memory the system reports
    // available (which counts caches it can drop), the room left under the control group's memory
    // limit, and the room left under the data-segment limit.
    std::uint64_t resident = unlimited_bytes;
    // Bytes of address space still allowed under the address-space limit (reservations such as
    // thread stacks count here even untouched).
    std::uint64_t address_space = unlimited_bytes;
};

// The machine's physical memory, in bytes; 0 when the system does not say. Arrays beyond it could
// only be filled by swapping.
std::uint64_t physical_memory_bytes();

// Measured now, with what the process already holds taken off.
MemoryHeadroom memory_headroom();

}  // namespace tavrenox
