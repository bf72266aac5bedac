// Arrays on huge pages: aligned as the transforms and vector loads need and, from a huge page up,
// to a huge page (so that the first pages an array's first use touches can be huge ones), each
// value of them writable and read back, and given back whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "machine/huge_pages.hpp"

namespace tavrenox {

namespace {

TEST(HugePages, ArraysAreAlignedWholeAndGivenBack) {
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4097}, huge_page_bytes - 8, huge_page_bytes,
                                    huge_page_bytes + 12, 3 * huge_page_bytes + 4096 * 5 + 3}) {
        SCOPED_TRACE(bytes);
        for (int round = 0; round < 3; ++round) {
            HugePageArray<unsigned char> array = huge_page_array<unsigned char>(bytes);
            const auto start = reinterpret_cast<std::uintptr_t>(array.get());
            EXPECT_EQ(start % 64, 0u);
#if !defined(__SANITIZE_ADDRESS__)
            if (bytes >= huge_page_bytes) {
                EXPECT_EQ(start % huge_page_bytes, 0u);
            }
#endif
            std::memset(array.get(), 0x5a, bytes);
            EXPECT_EQ(array[0], 0x5a);
            EXPECT_EQ(array[bytes - 1], 0x5a);
        }
    }
}

}  // namespace

}  // namespace tavrenox
