// Huge pages on request (madvise): where transparent huge pages are set to "madvise", an array
// the program asks for gets them, and otherwise none.
#include "machine/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tavrenox {

void prefer_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    constexpr std::uintptr_t page = huge_page_bytes;
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t end = (begin + bytes) & ~(page - 1);
    if (end <= first) return;
    // A refusal only leaves the ordinary pages.
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tavrenox
