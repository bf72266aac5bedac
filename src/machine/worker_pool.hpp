// The process's worker threads: one pool, grown as renders ask for workers and never shrunk,
// whose threads have stacks of a fixed size. Every parallel loop of the library runs on it, so a
// render creates no threads of its own, and the address space the workers take is known before
// they exist: what a memory plan counts is what they reserve.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

// Workers for a render asked for `requested` of them: as many as asked, never more than the CPUs
// the process may use (0 asks for all).
unsigned worker_count_for(unsigned requested);

// The address space a pool thread's stack takes, with its guard page.
std::uint64_t thread_stack_bytes();

// The address space a pool thread reserves: its stack and guard page, and the allocator arena
// the thread gets on its first allocation unless the process limited the arenas (see
// limit_allocator_arenas).
std::uint64_t worker_thread_bytes();

// The address space that bringing the pool up to serve `workers` workers (the caller being one of
// them) would take beyond what it already holds.
std::uint64_t worker_growth_bytes(unsigned workers);

// The most workers, up to `wanted`, whose growth of the pool leaves at least `reserve` bytes of
// the address-space headroom; at least 1. Deciding on the headroom measured before the pool grows
// keeps the decision the same on every run and monotone in the limit: a larger limit never gives
// less room after the growth than `reserve`.
unsigned affordable_workers(unsigned wanted, std::uint64_t reserve);

// Makes what the allocator reserves predictable: one arena for all threads, so that a worker's
// first allocation reserves no address space of its own (a per-thread arena reserves 64 MiB, and
// 128 MiB while it is made), and a fixed threshold above which blocks are mapped on their own, so
// that large arrays take their own size whatever was freed before (the allocator otherwise raises
// the threshold as blocks are freed, in an order that varies with the threads), and up to 64 MiB
// of freed memory at the top of the heap kept for reuse instead of returned at once (never more
// than the heap held before, so no peak grows), and the heap grown 4 MiB at a time rather than
// 128 KiB (fewer growths while the workers fault their first pages). For a program's
// process setup, before any thread starts: a library must not change the allocator of a process
// it is loaded into.
void make_allocator_predictable();

// One parallel loop handed to the pool: `run_item(work, worker, item)` for every item.
struct WorkerJob {
    std::size_t item_count = 0;
    unsigned helpers_wanted = 0;  // pool threads that may join, besides the caller
    void (*run_item)(const void* work, std::size_t worker, std::size_t item) = nullptr;
    const void* work = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    // Under the pool's lock.
    unsigned joined = 0;   // helpers that joined; each takes the worker number joined
    unsigned active = 0;   // helpers still taking items
    bool closed = false;   // no further helper joins
};

// A job in two halves, so that work can run beside the caller's own (the transforms' planning
// while tables are computed): start offers the job to the pool and grows the pool beside the
// caller to serve it (as far as threads can be had: fewer helpers only means the caller takes more
// items) and returns; finish takes the items no helper took on the calling thread as worker 0,
// waits for the helpers and rethrows the first failure of an item. Every started job is finished,
// before the job goes away.
void start_worker_job(WorkerJob& job);
void finish_worker_job(WorkerJob& job);

// start_worker_job without making threads: the job goes to the pool's threads as they are, and to
// those made later. For work beside work that must not wait for threads to be made (the planning
// thread's touching of the workspaces), while the caller's thread makes them.
void offer_worker_job(WorkerJob& job);

// Makes the pool's threads up to `helpers` (as far as they can be had), ahead of the jobs that will
// want them, beside the caller: the first missing thread is made here and makes the others, so the
// caller goes on at once (making a thread takes a fraction of a millisecond, a dozen of them
// milliseconds) and the jobs offered take up the threads as they come.
void grow_worker_pool_beside(unsigned helpers);

// Waits until every thread asked for beside a caller is made and running, so that what the pool
// reserves is in place (memory_headroom waits so before it measures).
void settle_worker_pool();

// Calls work(worker, item) once for every item in 0 .. item_count − 1, on up to `thread_count`
// workers (the calling thread is worker 0, every worker number is below `thread_count`). Items are
// taken in order from a shared counter; which worker takes which item varies, so a result must
// depend on the item alone. An exception thrown by an item (memory running out) stops the
// remaining items and is rethrown here once all workers have stopped. Items may themselves run
// loops on the pool; with no pool thread idle such a loop runs on its caller alone.
//
// A job given as `behind` is offered to the pool right after the loop's own, so that a pool
// thread takes it up only once it finds no item of the loop left: work for the loop's last
// moments, when its workers run out of items one by one. The caller starts nothing else with it
// and finishes it after the loop.
template <typename Work>
void run_on_workers(unsigned thread_count, std::size_t item_count, const Work& work, WorkerJob* behind = nullptr) {
    WorkerJob job;
    job.item_count = item_count;
    job.helpers_wanted =
        static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(thread_count, item_count)) - 1);
    job.run_item = [](const void* context, std::size_t worker, std::size_t item) {
        (*static_cast<const Work*>(context))(worker, item);
    };
    job.work = &work;
    start_worker_job(job);
    if (behind != nullptr) offer_worker_job(*behind);
    finish_worker_job(job);
}

// The same, except that once `deadline` has passed no item at or after `required_items` is
// started. Returns the number of leading items that are all done: every item before it ran.
// (A worker that looked at the clock just before the deadline may still run a later item; its
// work is simply not counted.)
template <typename Work>
std::size_t run_on_workers_until(unsigned thread_count, std::size_t item_count, std::size_t required_items,
                                 std::chrono::steady_clock::time_point deadline, const Work& work,
                                 WorkerJob* behind = nullptr) {
    std::atomic<std::size_t> first_skipped{item_count};
    run_on_workers(thread_count, item_count, [&](std::size_t worker, std::size_t item) {
        if (item > first_skipped.load()) return;
        if (item >= required_items && std::chrono::steady_clock::now() >= deadline) {
            std::size_t seen = first_skipped.load();
            while (item < seen && !first_skipped.compare_exchange_weak(seen, item)) {
            }
            return;
        }
        work(worker, item);
    }, behind);
    return first_skipped.load();
}

}  // namespace tavrenox
