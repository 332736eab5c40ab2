#include "query/pipeline/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "base/env.h"
#include "query/pipeline/entry.h"

namespace orbisto {

namespace {

// One call of run_on_pool (or one slice of it): items [offset, offset + n).
struct Job {
    std::size_t offset = 0;
    PoolTask task{};
    // One range of item indexes per worker, packed as (begin << 32) | end,
    // each on a cache line of its own: a worker updates its range for every
    // item it takes, and a line shared with another worker's range would
    // bounce between their cores.
    struct alignas(64) Range {
        std::atomic<std::uint64_t> packed;
    };
    std::unique_ptr<Range[]> ranges;
    std::atomic<bool> failed{false};  // an item failed, or the job was cancelled: no more are claimed
    // Guarded by the pool's mutex:
    std::size_t users = 0;  // workers inside work_on for this job
    bool queued = true;     // still offered to workers
    std::exception_ptr error;
    std::condition_variable done;
};

// Jobs are cut into slices whose indexes fit the 32-bit halves of a range.
constexpr std::size_t kSlice = std::size_t{1} << 31;

constexpr std::uint64_t pack(std::uint64_t begin, std::uint64_t end) { return (begin << 32) | end; }
constexpr std::uint32_t range_begin(std::uint64_t r) { return static_cast<std::uint32_t>(r >> 32); }
constexpr std::uint32_t range_end(std::uint64_t r) { return static_cast<std::uint32_t>(r); }

}  // namespace

struct BatchPool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job*> queue;
    bool stop = false;
    std::size_t workers = 0;
    pid_t owner = 0;
    // Held by pointer: in a forked child these handles name threads that do
    // not exist there, so the child must never run their destructors.
    std::vector<std::thread>* threads = nullptr;
};

namespace {

void record_failure(BatchPool& pool, Job& job) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!job.error) job.error = std::current_exception();
    job.failed.store(true, std::memory_order_relaxed);
}

// Runs items of `job` until no range has any left: first from the worker's
// own range, then from the back halves of the others'.
void work_on(BatchPool& pool, Job& job, std::size_t self) {
    std::atomic<std::uint64_t>& mine = job.ranges[self].packed;
    for (;;) {
        if (job.failed.load(std::memory_order_relaxed)) return;
        std::uint64_t r = mine.load(std::memory_order_acquire);
        const std::uint32_t b = range_begin(r), e = range_end(r);
        if (b < e) {
            if (!mine.compare_exchange_weak(r, pack(b + 1, e), std::memory_order_acq_rel)) continue;
            try {
                job.task.call(job.task.context, job.offset + b);
            } catch (...) {
                record_failure(pool, job);
                return;
            }
            continue;
        }
        bool stolen = false;
        for (std::size_t d = 1; d < pool.workers && !stolen; ++d) {
            std::atomic<std::uint64_t>& other = job.ranges[(self + d) % pool.workers].packed;
            std::uint64_t o = other.load(std::memory_order_acquire);
            while (range_begin(o) < range_end(o)) {
                const std::uint32_t ob = range_begin(o), oe = range_end(o);
                const std::uint32_t mid = ob + (oe - ob) / 2;  // the thief takes [mid, oe)
                if (other.compare_exchange_weak(o, pack(ob, mid), std::memory_order_acq_rel)) {
                    // Our own range is empty, so no thief writes it meanwhile
                    // (thieves skip empty ranges, and a stale view fails its CAS).
                    mine.store(pack(mid, oe), std::memory_order_release);
                    stolen = true;
                    break;
                }
            }
        }
        if (!stolen) return;
    }
}

void worker_main(BatchPool* pool, std::size_t self) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        pool->wake.wait(lock, [&] { return pool->stop || !pool->queue.empty(); });
        if (pool->stop) return;
        Job* job = pool->queue.front();
        ++job->users;
        lock.unlock();
        work_on(*pool, *job, self);
        lock.lock();
        // Nothing is left to claim: stop offering the job. Items still running
        // belong to workers that are counted in `users`.
        if (job->queued) {
            pool->queue.erase(std::find(pool->queue.begin(), pool->queue.end(), job));
            job->queued = false;
        }
        if (--job->users == 0) job->done.notify_all();
    }
}

bool parse_thread_count(const char* s, std::size_t* out) {
    if (s == nullptr || *s == '\0') return false;
    if (*s == '+') ++s;
    if (*s == '\0') return false;
    std::size_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, std::size_t(*s - '0'), &v)) return false;
    }
    *out = v;
    return true;
}

// The process's pool. The slot's mutex is taken around fork() so that a child
// never inherits it locked; the pool itself is left to the parent.
std::mutex slot_mutex;
pid_t slot_pid = 0;
BatchPool* slot_pool = nullptr;

void register_fork_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork([] { slot_mutex.lock(); }, [] { slot_mutex.unlock(); }, [] { slot_mutex.unlock(); });
    });
}

}  // namespace

std::size_t batch_pool_size(const char* env_value, unsigned processors) {
    std::size_t n = 0;
    if (parse_thread_count(env_value, &n)) return std::max<std::size_t>(n, 1);
    const std::size_t cores = processors == 0 ? 2 : processors;
    return cores > 3 ? cores - 2 : 1;
}

BatchPool* new_batch_pool(std::size_t workers, std::string* error) {
    workers = std::clamp<std::size_t>(workers, 1, kMaxBatchWorkers);
    auto* pool = new BatchPool;
    pool->workers = workers;
    pool->owner = ::getpid();
    pool->threads = new std::vector<std::thread>;
    pool->threads->reserve(workers);
    // Workers block every signal, so that signals reach the program's own
    // threads (Python runs its handlers there).
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::string failure;
    try {
        for (std::size_t i = 0; i < workers; ++i) pool->threads->emplace_back(worker_main, pool, i);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!failure.empty()) {
        free_batch_pool(pool);
        if (error) *error = "internal error: cannot build the worker pool: " + failure;
        return nullptr;
    }
    return pool;
}

void free_batch_pool(BatchPool* pool) {
    if (pool == nullptr) return;
    if (pool->owner != ::getpid()) return;  // a forked child: the threads are the parent's
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stop = true;
    }
    pool->wake.notify_all();
    for (std::thread& t : *pool->threads) t.join();
    delete pool->threads;
    delete pool;
}

BatchPool* batch_pool(std::string* error) {
    register_fork_handlers();
    std::lock_guard<std::mutex> lock(slot_mutex);
    const pid_t pid = ::getpid();
    if (slot_pool && slot_pid == pid) return slot_pool;

    // A huge request is treated as kMaxBatchWorkers (see batch.h).
    const std::size_t size = std::min(batch_pool_size(env_thread_count(), std::thread::hardware_concurrency()),
                                      kMaxBatchWorkers);
    BatchPool* pool = new_batch_pool(size, error);
    if (!pool && size != 1) pool = new_batch_pool(1, error);
    if (!pool) return nullptr;
    // A pool inherited from the parent process is abandoned, not freed.
    slot_pool = pool;
    slot_pid = pid;
    return pool;
}

std::size_t batch_pool_workers(const BatchPool& pool) { return pool.workers; }

struct PoolJob {
    Job job;
};

namespace {

// Queues items [offset, offset + n) of `task` (n at most kSlice).
PoolJob* start_slice(BatchPool& pool, std::size_t offset, std::size_t n, PoolTask task) {
    if (pool.owner != ::getpid())
        throw std::logic_error("a worker pool of the parent process was used in a forked child");
    auto run = std::make_unique<PoolJob>();
    Job& job = run->job;
    job.offset = offset;
    job.task = task;
    job.ranges = std::make_unique<Job::Range[]>(pool.workers);
    for (std::size_t w = 0; w < pool.workers; ++w) {
        const std::uint64_t begin = n * w / pool.workers, end = n * (w + 1) / pool.workers;
        job.ranges[w].packed.store(pack(begin, end), std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.queue.push_back(&job);
    }
    pool.wake.notify_all();
    return run.release();
}

}  // namespace

PoolJob* start_on_pool(BatchPool& pool, std::size_t n, PoolTask task) {
    if (n > kMaxStartedItems) throw std::length_error("too many items for one pool job");
    return start_slice(pool, 0, n, task);
}

void wait_on_pool(BatchPool& pool, PoolJob* run) {
    const std::unique_ptr<PoolJob> owned(run);
    Job& job = run->job;
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        job.done.wait(lock, [&] { return !job.queued && job.users == 0; });
        error = job.error;
    }
    if (error) std::rethrow_exception(error);
}

void cancel_on_pool(PoolJob* run) { run->job.failed.store(true, std::memory_order_relaxed); }

void run_on_pool(BatchPool& pool, std::size_t n, PoolTask task) {
    if (pool.owner != ::getpid())
        throw std::logic_error("a worker pool of the parent process was used in a forked child");
    for (std::size_t base = 0; base < n; base += kSlice) wait_on_pool(pool, start_slice(pool, base, std::min(kSlice, n - base), task));
}

struct BatchChunk {
    const Sheet* sheet;
    const Sheet* poi;
    const std::vector<std::string>* queries;
    std::size_t start;
    std::uint64_t k;
    std::vector<std::vector<ResultRecord>>* out;
    PoolJob* job = nullptr;

    void operator()(std::size_t i) const { (*out)[i] = geocode_query(*sheet, poi, (*queries)[start + i], k); }
};

BatchChunk* start_batch_chunk(BatchPool& pool, const Sheet& sheet, const Sheet* poi,
                              const std::vector<std::string>& queries, std::size_t start, std::size_t end,
                              std::uint64_t k, std::vector<std::vector<ResultRecord>>* out) {
    out->clear();
    out->resize(end - start);
    auto chunk = std::make_unique<BatchChunk>(BatchChunk{&sheet, poi, &queries, start, k, out});
    chunk->job = start_on_pool(
        pool, end - start, PoolTask{[](void* c, std::size_t i) { (*static_cast<BatchChunk*>(c))(i); }, chunk.get()});
    return chunk.release();
}

void finish_batch_chunk(BatchPool& pool, BatchChunk* chunk) {
    const std::unique_ptr<BatchChunk> owned(chunk);
    wait_on_pool(pool, chunk->job);
}

void cancel_batch_chunk(BatchChunk* chunk) { cancel_on_pool(chunk->job); }

void abandon_batch_chunk(BatchChunk*) {}

void run_batch_chunk(BatchPool& pool, const Sheet& sheet, const Sheet* poi, const std::vector<std::string>& queries,
                     std::size_t start, std::size_t end, std::uint64_t k,
                     std::vector<std::vector<ResultRecord>>* out) {
    finish_batch_chunk(pool, start_batch_chunk(pool, sheet, poi, queries, start, end, k, out));
}

}  // namespace orbisto
