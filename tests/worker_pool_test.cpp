// The worker pool growing beside its caller: the threads it makes take up the jobs offered after
// the growth as they come, while the caller goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "machine/worker_pool.hpp"

namespace tavrenox {

namespace {

// Items that each wait, up to a time limit, until `wanted` different threads hold one.
struct Meeting {
    std::mutex lock;
    std::condition_variable arrived;
    std::set<std::thread::id> threads;
    std::size_t wanted = 0;
};

void meet(const void* context, std::size_t, std::size_t) {
    auto& meeting = *static_cast<Meeting*>(const_cast<void*>(context));
    std::unique_lock<std::mutex> guard(meeting.lock);
    meeting.threads.insert(std::this_thread::get_id());
    meeting.arrived.notify_all();
    meeting.arrived.wait_for(guard, std::chrono::seconds(20), [&] { return meeting.threads.size() >= meeting.wanted; });
}

TEST(WorkerPool, ThreadsMadeBesideTheCallerTakeUpTheJobsOfferedAfter) {
    const unsigned helpers = 6;
    grow_worker_pool_beside(helpers);
    // Offered without making threads: only those the growth makes (or the pool had) can take it.
    Meeting meeting;
    meeting.wanted = helpers + 1;
    WorkerJob job;
    job.item_count = helpers + 1;
    job.helpers_wanted = helpers;
    job.run_item = meet;
    job.work = &meeting;
    offer_worker_job(job);
    finish_worker_job(job);  // the caller takes what is left, and waits for the helpers
    EXPECT_EQ(meeting.threads.size(), helpers + 1);
    EXPECT_EQ(meeting.threads.count(std::this_thread::get_id()), 1u);
}

}  // namespace

}  // namespace tavrenox
