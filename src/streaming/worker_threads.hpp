// Spreading independent work items over worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
