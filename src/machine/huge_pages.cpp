// Huge pages on request (madvise): where transparent huge pages are set to "madvise", an array
// the program asks for gets them, and otherwise none.
#include "machine/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace tavrenox {

namespace {

// The first huge page boundary at or above `address`.
std::uintptr_t huge_page_at_or_above(std::uintptr_t address) {
    return (address + huge_page_bytes - 1) & ~(std::uintptr_t{huge_page_bytes} - 1);
}

}  // namespace

void prefer_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = huge_page_at_or_above(begin);
    const std::uintptr_t end = (begin + bytes) & ~(std::uintptr_t{huge_page_bytes} - 1);
    if (end <= first) return;
    // A refusal only leaves the ordinary pages.
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {

constexpr std::size_t cache_line_bytes = 64;
constexpr std::size_t ordinary_page_bytes = 4096;

// Whether arrays of `bytes` are mapped on their own: not in a build that checks memory accesses,
// whose allocator must see every array.
bool mapped_alone(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
    return false;
#else
    return bytes >= huge_page_bytes;
#endif
}

std::size_t whole_pages(std::size_t bytes, std::size_t page) { return (bytes + page - 1) / page * page; }

}  // namespace

void* allocate_on_huge_pages(std::size_t bytes) {
    if (!mapped_alone(bytes)) return std::aligned_alloc(cache_line_bytes, whole_pages(bytes > 0 ? bytes : 1, cache_line_bytes));
    // A mapping one huge page longer, cut to the huge page boundary it holds and the array's
    // length, so that the array takes no more address space than its pages.
    const std::size_t length = whole_pages(bytes, ordinary_page_bytes);
    void* mapped = mmap(nullptr, length + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        // Under a limit that leaves no room for the extra huge page: the array's own length, its
        // huge pages those inside it.
        mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        prefer_huge_pages(mapped, length);
        return mapped;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t first = huge_page_at_or_above(start);
    if (first > start) munmap(mapped, first - start);
    const std::uintptr_t end = start + length + huge_page_bytes;
    if (end > first + length) munmap(reinterpret_cast<void*>(first + length), end - (first + length));
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(first);
}

void HugePageRelease::operator()(void* memory) const {
    if (memory == nullptr) return;
    if (mapped_alone(bytes))
        munmap(memory, whole_pages(bytes, ordinary_page_bytes));
    else
        std::free(memory);
}

}  // namespace tavrenox
