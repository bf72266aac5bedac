// Large arrays backed by the system's huge pages where it offers them on request: their first
// touch then takes one page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrenox {

// The size of the huge pages asked for.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Asks the system to back the whole huge pages inside [data, data + bytes) with huge pages once
// they are first touched; the part of the range outside them keeps ordinary pages, so the array
// takes no more memory than its own size rounded to pages. Does nothing where the system has no
// such request, or for arrays too small to hold a huge page.
void prefer_huge_pages(void* data, std::size_t bytes);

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
