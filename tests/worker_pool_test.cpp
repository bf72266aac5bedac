// The worker pool growing beside its caller: the threads it makes take up the jobs offered after
// the growth as they come, while the caller goes on, and run on every CPU the process may use.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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
    cpu_set_t allowed{};       // the process's CPU set
    bool every_set_whole = true;  // every thread at the meeting could use all of it
};

void meet(const void* context, std::size_t, std::size_t) {
    auto& meeting = *static_cast<Meeting*>(const_cast<void*>(context));
    cpu_set_t own;
    const bool whole = sched_getaffinity(0, sizeof own, &own) == 0 && CPU_EQUAL(&own, &meeting.allowed);
    std::unique_lock<std::mutex> guard(meeting.lock);
    meeting.every_set_whole = meeting.every_set_whole && whole;
    meeting.threads.insert(std::this_thread::get_id());
    meeting.arrived.notify_all();
    meeting.arrived.wait_for(guard, std::chrono::seconds(20), [&] { return meeting.threads.size() >= meeting.wanted; });
}

// A job of one meeting item for the caller and each of `helpers` helpers.
void plan_meeting(WorkerJob& job, Meeting& meeting, unsigned helpers) {
    meeting.wanted = helpers + 1;
    job.item_count = helpers + 1;
    job.helpers_wanted = helpers;
    job.run_item = meet;
    job.work = &meeting;
}

TEST(WorkerPool, ThreadsMadeBesideTheCallerTakeUpTheJobsOfferedAfter) {
    const unsigned helpers = 6;
    grow_worker_pool_beside(helpers);
    // Offered without making threads: only those the growth makes (or the pool had) can take it.
    Meeting meeting;
    WorkerJob job;
    plan_meeting(job, meeting, helpers);
    offer_worker_job(job);
    finish_worker_job(job);  // the caller takes what is left, and waits for the helpers
    EXPECT_EQ(meeting.threads.size(), helpers + 1);
    EXPECT_EQ(meeting.threads.count(std::this_thread::get_id()), 1u);
}

// A small growth on few CPUs starts its first thread away from the caller's CPU, and that thread
// then takes back the process's whole CPU set; with one CPU there is nowhere else, and it starts
// beside the caller. In a child process, whose pool starts empty: growths of one, two and three
// helpers on one, two and four CPUs, and on all of them.
TEST(WorkerPool, ThreadsOfASmallGrowthRunOnTheWholeCpuSet) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (const int cpus : {1, 2, 4, CPU_COUNT(&all)}) {
        if (cpus > CPU_COUNT(&all)) continue;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        for (int cpu = 0, taken = 0; taken < cpus; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &allowed);
                ++taken;
            }
        for (const unsigned helpers : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << helpers << " helpers on " << cpus << " CPUs");
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Meeting meeting;
                meeting.allowed = allowed;
                if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) _exit(3);
                WorkerJob job;
                plan_meeting(job, meeting, helpers);
                start_worker_job(job);
                finish_worker_job(job);
                _exit(meeting.threads.size() != helpers + 1 ? 1 : !meeting.every_set_whole ? 2 : 0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a thread missing, 2: a thread on part of the CPU set";
        }
    }
}

}  // namespace

}  // namespace tavrenox
