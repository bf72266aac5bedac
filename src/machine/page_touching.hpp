// Writing through the pages of a fresh array on idle pool threads while the caller waits for other
// work, so that the array's first real use takes no page faults.
#pragma once

#include <cstddef>

#include "machine/worker_pool.hpp"

namespace tavrenox {

struct PageTouching {
    unsigned char* begin = nullptr;
    std::size_t bytes = 0;
    std::size_t piece_bytes = 0;
    WorkerJob job;
    bool started = false;
};

// Offers the writing of zeros through [data, data + bytes), in pieces of `piece_bytes` (a huge page,
// say, or one worker's array), to up to `helpers` pool threads as the pool has them (none is made
// here: a caller that wants them grows the pool); the caller does none of it. Nothing is offered
// without a helper.
void start_page_touching(PageTouching& touching, void* data, std::size_t bytes, std::size_t piece_bytes,
                         unsigned helpers);

// Hands out no further piece and waits for those under way: the pages no thread took are left
// to their first use. Does nothing for touching not started.
void finish_page_touching(PageTouching& touching);

}  // namespace tavrenox
