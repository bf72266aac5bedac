// Spreading independent work items over worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

// Workers for a render asked for `requested` of them: as many as asked, never more than the CPUs
// the process may use (0 asks for all).
inline unsigned worker_count_for(unsigned requested) {
    const unsigned allowed = allowed_cpu_count();
    return requested > 0 ? std::min(requested, allowed) : allowed;
}

// Calls work(worker, item) once for every item in 0 .. item_count − 1, on up to `thread_count`
// threads (the calling thread is worker 0). Items are taken in order from a shared counter; which
// worker takes which item varies, so a result must depend on the item alone. An exception thrown
// by an item (memory running out) stops the remaining items and is rethrown here once all workers
// have stopped.
template <typename Work>
void run_on_workers(unsigned thread_count, std::size_t item_count, const Work& work) {
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(thread_count, item_count));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto drain = [&](std::size_t worker) {
        try {
            for (std::size_t item = next++; item < item_count; item = next++) work(worker, item);
        } catch (...) {
            next = item_count;
            const std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(drain, worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the started ones and this one take every item
        }
    }
    drain(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// The same, except that once `deadline` has passed no item at or after `required_items` is
// started. Returns the number of leading items that are all done: every item before it ran.
// (A worker that looked at the clock just before the deadline may still run a later item; its
// work is simply not counted.)
template <typename Work>
std::size_t run_on_workers_until(unsigned thread_count, std::size_t item_count, std::size_t required_items,
                                 std::chrono::steady_clock::time_point deadline, const Work& work) {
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
    });
    return first_skipped.load();
}

}  // namespace tavrenox
