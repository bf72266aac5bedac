// Huge pages on request (madvise): where transparent huge pages are set to "madvise", an array
// the program asks for gets them, and otherwise none.
#include "machine/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tavrenox {

namespace {

constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

}  // namespace

void prefer_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t end = (begin + bytes) & ~(huge_page_bytes - 1);
    if (end <= first) return;
    // A refusal only leaves the ordinary pages.
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tavrenox
