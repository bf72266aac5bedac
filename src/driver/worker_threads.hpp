// Spreading independent work items over worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// Calls work(worker, item) once for every item in 0 .. item_count − 1, on up to `thread_count`
// threads (the calling thread is worker 0). Items are taken in order from a shared counter; which
// worker takes which item varies, so a result must depend on the item alone.
template <typename Work>
void run_on_workers(unsigned thread_count, std::size_t item_count, const Work& work) {
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(thread_count, item_count));
    std::atomic<std::size_t> next{0};
    const auto drain = [&](std::size_t worker) {
        for (std::size_t item = next++; item < item_count; item = next++) work(worker, item);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(drain, worker);
    drain(0);
    for (std::thread& thread : threads) thread.join();
}
