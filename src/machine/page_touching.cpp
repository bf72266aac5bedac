// Pages written through by idle pool threads. A piece no thread took by the time the caller
// finishes is not written at all: the caller then writes the array itself, beside the rest of its
// work, and one fault per page is no worse than before.
#include "machine/page_touching.hpp"

#include <algorithm>
#include <cstring>

namespace tavrenox {

namespace {

void touch_piece(const void* work, std::size_t, std::size_t piece) {
    const PageTouching& touching = *static_cast<const PageTouching*>(work);
    const std::size_t begin = piece * touching.piece_bytes;
    std::memset(touching.begin + begin, 0, std::min(touching.piece_bytes, touching.bytes - begin));
}

}  // namespace

void start_page_touching(PageTouching& touching, void* data, std::size_t bytes, std::size_t piece_bytes,
                         unsigned helpers) {
    touching.begin = static_cast<unsigned char*>(data);
    touching.bytes = bytes;
    touching.piece_bytes = piece_bytes;
    const std::size_t pieces = piece_bytes > 0 ? (bytes + piece_bytes - 1) / piece_bytes : 0;
    if (helpers == 0 || pieces == 0) return;
    touching.job.item_count = pieces;
    touching.job.helpers_wanted = static_cast<unsigned>(std::min<std::size_t>(helpers, pieces));
    touching.job.run_item = touch_piece;
    touching.job.work = &touching;
    offer_worker_job(touching.job);
    touching.started = true;
}

void finish_page_touching(PageTouching& touching) {
    if (!touching.started) return;
    touching.started = false;
    touching.job.next = touching.job.item_count;
    // Writing zeros raises nothing.
    finish_worker_job(touching.job);
}

}  // namespace tavrenox
