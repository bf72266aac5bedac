// Large arrays backed by the system's huge pages where it offers them on request: their first
// touch then takes one page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace tavrenox {

// The size of the huge pages asked for.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Asks the system to back the whole huge pages inside [data, data + bytes) with huge pages once
// they are first touched; the part of the range outside them keeps ordinary pages, so the array
// takes no more memory than its own size rounded to pages. Does nothing where the system has no
// such request, or for arrays too small to hold a huge page.
void prefer_huge_pages(void* data, std::size_t bytes);

// Gives back memory from allocate_on_huge_pages, of the size it was asked with.
struct HugePageRelease {
    std::size_t bytes = 0;
    void operator()(void* memory) const;
};

// `bytes` of memory (uninitialised, aligned to a cache line at least) for a large array: from
// `huge_page_bytes` up it starts on a huge page and is asked to be backed by huge pages, the whole
// of it, so that the first pages an array's first use touches are huge ones too (an array from the
// allocator starts just past a page and keeps ordinary pages up to its first huge page boundary,
// up to 2 MiB at the start of every buffer). Null where there is no memory.
void* allocate_on_huge_pages(std::size_t bytes);

// An array of `count` values on such memory; throws std::bad_alloc where there is none.
template <typename Value>
using HugePageArray = std::unique_ptr<Value[], HugePageRelease>;

template <typename Value>
HugePageArray<Value> huge_page_array(std::size_t count) {
    const std::size_t bytes = count * sizeof(Value);
    void* memory = allocate_on_huge_pages(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return HugePageArray<Value>(static_cast<Value*>(memory), HugePageRelease{bytes});
}

// Sizes `values` to `count` elements (value-initialised, as resize does), asking for huge pages
// before the new elements are first written.
template <typename Value>
void resize_on_huge_pages(std::vector<Value>& values, std::size_t count) {
    if (count > values.capacity()) {
        values.reserve(count);
        prefer_huge_pages(values.data(), values.capacity() * sizeof(Value));
    }
    values.resize(count);
}

}  // namespace tavrenox
