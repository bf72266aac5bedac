// Arrays on huge pages: aligned as the transforms and vector loads need and, from a huge page up,
// to a huge page (so that the first pages an array's first use touches can be huge ones), each
// value of them writable and read back, and given back whole.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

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

// The address space the process takes now, in bytes.
std::uint64_t address_space_bytes() {
    unsigned long long pages = 0;
    if (std::FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%llu", &pages) != 1) pages = 0;
        std::fclose(file);
    }
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit that leaves room for the array but not for the huge page more that
// aligning it takes, the array is still had (in a child process, whose limit is its own).
TEST(HugePages, AnArrayIsHadWhereTheLimitLeavesNoRoomToAlignIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the checked build's arrays come from its allocator, which maps its own";
#endif
    const std::size_t bytes = 8 * huge_page_bytes;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{address_space_bytes() + bytes + huge_page_bytes / 2, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        try {
            HugePageArray<unsigned char> array = huge_page_array<unsigned char>(bytes);
            std::memset(array.get(), 1, bytes);
        } catch (const std::bad_alloc&) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace tavrenox
