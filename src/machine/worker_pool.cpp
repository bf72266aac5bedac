// The pool of worker threads: POSIX threads made with an explicit stack size, detached, waiting
// for jobs under one lock. A forked child starts with an empty pool (the parent's threads do not
// exist in it).
#include "machine/worker_pool.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "machine/memory_headroom.hpp"

namespace tavrenox {

namespace {

// The stack of a pool thread. The deepest work is the transforms' planner and the library's
// recursive transforms (buffers of up to 64 KiB on the stack); under the address sanitizer every
// frame carries red zones besides.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t pool_stack_bytes = std::size_t{16} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t pool_stack_bytes = std::size_t{16} << 20;
#else
constexpr std::size_t pool_stack_bytes = std::size_t{2} << 20;
#endif
#else
constexpr std::size_t pool_stack_bytes = std::size_t{2} << 20;
#endif

// What the allocator reserves for a thread's own arena while it makes one: twice the largest
// heap of an arena (64 MiB on 64-bit systems), of which half is kept.
constexpr std::uint64_t arena_reservation_bytes = std::uint64_t{128} << 20;
// Blocks from this size on are mapped on their own once the allocator is made predictable: the
// arrays whose sizes the memory plans count. Smaller ones (the transform library's buffers of
// each execution among them) are reused from the heap; mapping each afresh cost 15 % on a
// two-core render.
constexpr int mapped_block_bytes = 4 << 20;
// Free memory at the top of the heap kept for the next allocations, up to this much, rather than
// returned to the system (fixing the mapping threshold leaves this at 128 KiB): a moving source's
// temporaries of a few hundred KiB per switch would otherwise be faulted in afresh at every switch.
constexpr int kept_heap_bytes = 64 << 20;
// The heap grows by at least this much beyond each request that outgrows it (128 KiB by default):
// each growth takes the address space's lock and waits for the threads faulting pages of the heap
// in, and a render's start grew it 27 times while its workers faulted their first pages, the
// transforms' planner among the waiting. Grown 4 MiB at a time the heap stays within one mapped
// block of what it holds, untouched beyond it.
constexpr int heap_growth_bytes = 4 << 20;

std::atomic<bool> arenas_limited{false};

struct WorkerPool {
    std::mutex lock;
    std::condition_variable work_offered;
    std::condition_variable helper_left;  // also: a new thread is ready
    std::vector<WorkerJob*> jobs;         // jobs that are not closed
    unsigned threads = 0;                 // threads running
    unsigned made = 0;                    // threads made (running, or about to)
    // Threads asked for beside their callers: the first new thread makes the others until there
    // are this many (or the system refuses one, which ends the asking).
    unsigned wanted = 0;
    bool grower_due = false;  // the next thread to start makes the wanted ones
    cpu_set_t started_on{};   // the CPUs where the pool's threads started
    std::mutex growth;                    // one grower at a time, one thread at a time
};

WorkerPool* current_pool = nullptr;
std::once_flag pool_made;

void reset_pool_in_child() { current_pool = new WorkerPool; }  // the parent's pool is left as it was

WorkerPool& pool() {
    std::call_once(pool_made, [] {
        current_pool = new WorkerPool;  // never destroyed: its threads wait on it until the process ends
        pthread_atfork(nullptr, nullptr, reset_pool_in_child);
    });
    return *current_pool;
}

std::uint64_t page_bytes() {
    const long bytes = sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 4096;
}

// Takes items of `job` until none is left, as worker number `worker`.
void drain(WorkerJob& job, std::size_t worker) {
    try {
        for (std::size_t item = job.next++; item < job.item_count; item = job.next++)
            job.run_item(job.work, worker, item);
    } catch (...) {
        job.next = job.item_count;
        const std::lock_guard<std::mutex> guard(job.failure_lock);
        if (!job.failure) job.failure = std::current_exception();
    }
}

WorkerJob* job_wanting_help(WorkerPool& pool) {
    for (WorkerJob* job : pool.jobs)
        if (!job->closed && job->joined < job->helpers_wanted && job->next.load() < job->item_count) return job;
    return nullptr;
}

void make_wanted_threads(WorkerPool& pool);

// What a new thread starts with. Linux starts a thread on its maker's CPU, and a maker that goes
// on working there (the caller taking its job's items) keeps it waiting until the scheduler moves
// it elsewhere: 0.1 to 4 ms here. Where the process has few CPUs a helper is a large share of the
// work (on two, half of it), so there the grower of a small growth is made with the maker's CPU
// set less the maker's CPU and those where the pool's threads started, and takes back the whole
// set as it starts: the 60 s scene on two CPUs took 0.9 times as long. With many CPUs it made no
// difference that paired runs could tell, and the system's choice is left alone.
constexpr unsigned narrowed_growth = 3;
constexpr int narrowed_cpus = 4;

struct ThreadStart {
    WorkerPool* pool = nullptr;
    cpu_set_t allowed{};  // the maker's set
    bool narrowed = false;
};

void* pool_thread(void* argument) {
    ThreadStart* start = static_cast<ThreadStart*>(argument);
    WorkerPool& pool = *start->pool;
    if (start->narrowed) sched_setaffinity(0, sizeof start->allowed, &start->allowed);
    delete start;
    const int cpu = sched_getcpu();
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        const std::lock_guard<std::mutex> guard(pool.lock);
        CPU_SET(cpu, &pool.started_on);
    }
    // The first allocation attaches the thread to an arena (a new one unless the arenas are
    // limited): made now, one thread after the other, what it reserves is in place before any
    // memory plan measures the headroom, and the same on every run.
    void* volatile first = std::malloc(64);
    std::free(first);
    bool grows = false;
    {
        const std::lock_guard<std::mutex> guard(pool.lock);
        ++pool.threads;
        grows = std::exchange(pool.grower_due, false);
        pool.helper_left.notify_all();
    }
    if (grows) make_wanted_threads(pool);
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        WorkerJob* job = nullptr;
        pool.work_offered.wait(guard, [&] { return (job = job_wanting_help(pool)) != nullptr; });
        const unsigned worker = ++job->joined;
        ++job->active;
        guard.unlock();
        drain(*job, worker);
        guard.lock();
        if (--job->active == 0) pool.helper_left.notify_all();
    }
    return nullptr;
}

// Makes one pool thread with the pool's stack size; false where the system refuses it.
bool make_thread(WorkerPool& pool, bool narrow) {
    ThreadStart* start = new (std::nothrow) ThreadStart;
    if (start == nullptr) return false;
    start->pool = &pool;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    // The narrower set where it leaves a CPU; a refusal of it only leaves the thread where the
    // system puts it.
    if (narrow && sched_getaffinity(0, sizeof start->allowed, &start->allowed) == 0 &&
        CPU_COUNT(&start->allowed) <= narrowed_cpus) {
        cpu_set_t first = start->allowed;
        const int busy = sched_getcpu();
        if (busy >= 0 && busy < CPU_SETSIZE) CPU_CLR(busy, &first);
        cpu_set_t unused = first;
        {
            const std::lock_guard<std::mutex> guard(pool.lock);
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &pool.started_on)) CPU_CLR(cpu, &unused);
        }
        if (CPU_COUNT(&unused) > 0) first = unused;
        start->narrowed = CPU_COUNT(&first) > 0 && pthread_attr_setaffinity_np(&attributes, sizeof first, &first) == 0;
    }
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attributes, pool_stack_bytes) == 0 &&
                      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                      pthread_create(&thread, &attributes, pool_thread, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) delete start;
    return made;
}

// The rest of a growth beside the callers, on the first new thread: the threads still wanted, made
// one after the other; stops at the first thread the system refuses, which ends the asking. Where
// the arenas are limited, without waiting for each to run (a thread takes a while to be
// scheduled); else each is waited for, so that the arena it attaches to is in place before the next
// is made. The threads made go on to the jobs at once.
void make_wanted_threads(WorkerPool& pool) {
    const std::lock_guard<std::mutex> growing(pool.growth);
    const bool waiting = !arenas_limited.load();
    for (;;) {
        std::unique_lock<std::mutex> guard(pool.lock);
        if (pool.made >= pool.wanted) return;
        const unsigned before = pool.threads;
        guard.unlock();
        const bool made = make_thread(pool, false);
        guard.lock();
        if (!made) {
            pool.wanted = pool.made;
            pool.helper_left.notify_all();
            return;
        }
        ++pool.made;
        pool.helper_left.notify_all();
        if (waiting) pool.helper_left.wait(guard, [&] { return pool.threads > before; });
    }
}

// Asks for `helpers` threads beside the caller: the first missing one is made here, the rest by
// that one (see make_wanted_threads).
void grow_pool_beside(WorkerPool& pool, unsigned helpers) {
    const std::lock_guard<std::mutex> growing(pool.growth);
    std::unique_lock<std::mutex> guard(pool.lock);
    if (pool.made >= helpers) return;
    pool.wanted = std::max(pool.wanted, helpers);
    // The first of them, which makes the others once it runs and this growth lock is released.
    pool.grower_due = true;
    const bool small = helpers - pool.made <= narrowed_growth;
    guard.unlock();
    const bool made = make_thread(pool, small);
    guard.lock();
    if (made) {
        ++pool.made;
    } else {
        pool.grower_due = false;
        pool.wanted = pool.made;
    }
    pool.helper_left.notify_all();
}

// Waits until no thread asked for beside a caller is still to be made or to start: what the
// threads reserve is then in place, for a memory plan to measure.
void settle_growth(WorkerPool& pool) {
    std::unique_lock<std::mutex> guard(pool.lock);
    pool.helper_left.wait(guard, [&] { return pool.made >= pool.wanted && pool.threads >= pool.made; });
}

}  // namespace

unsigned worker_count_for(unsigned requested) {
    const unsigned allowed = allowed_cpu_count();
    return requested > 0 ? std::min(requested, allowed) : allowed;
}

std::uint64_t thread_stack_bytes() { return pool_stack_bytes + page_bytes(); }

std::uint64_t worker_thread_bytes() {
    return thread_stack_bytes() + (arenas_limited.load() ? 0 : arena_reservation_bytes);
}

std::uint64_t worker_growth_bytes(unsigned workers) {
    WorkerPool& workers_pool = pool();
    settle_growth(workers_pool);
    unsigned threads = 0;
    {
        const std::lock_guard<std::mutex> guard(workers_pool.lock);
        threads = workers_pool.made;
    }
    const unsigned helpers = workers > 0 ? workers - 1 : 0;
    return helpers > threads ? (helpers - threads) * worker_thread_bytes() : 0;
}

unsigned affordable_workers(unsigned wanted, std::uint64_t reserve) {
    const std::uint64_t room = memory_headroom().address_space;
    for (unsigned workers = wanted; workers > 1; --workers) {
        const std::uint64_t growth = worker_growth_bytes(workers);
        if (reserve <= room && growth <= room - reserve) return workers;
    }
    return 1;
}

void make_allocator_predictable() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
    mallopt(M_TRIM_THRESHOLD, kept_heap_bytes);
    mallopt(M_TOP_PAD, heap_growth_bytes);
    arenas_limited = true;
}

void offer_worker_job(WorkerJob& job) {
    if (job.helpers_wanted == 0) return;
    WorkerPool& workers_pool = pool();
    const std::lock_guard<std::mutex> guard(workers_pool.lock);
    workers_pool.jobs.push_back(&job);
    workers_pool.work_offered.notify_all();
}

void start_worker_job(WorkerJob& job) {
    if (job.helpers_wanted == 0) return;
    // Offered first: the threads the pool has take it up at once, and those it still makes join
    // it as they come, while the caller goes on.
    offer_worker_job(job);
    grow_pool_beside(pool(), job.helpers_wanted);
}

void grow_worker_pool_beside(unsigned helpers) { grow_pool_beside(pool(), helpers); }

void settle_worker_pool() { settle_growth(pool()); }

void finish_worker_job(WorkerJob& job) {
    drain(job, 0);
    if (job.helpers_wanted > 0) {
        WorkerPool& workers_pool = pool();
        std::unique_lock<std::mutex> guard(workers_pool.lock);
        job.closed = true;
        std::erase(workers_pool.jobs, &job);
        workers_pool.helper_left.wait(guard, [&] { return job.active == 0; });
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace tavrenox
