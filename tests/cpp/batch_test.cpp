// The batch pool: its size from ORBISTO_THREADS and the processor count, the
// chunks a batch is cut into, and a chunk keeping input order.
#include <gtest/gtest.h>

#include "query/pipeline/batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace orbisto;

// A batch is cut into chunks of at most kBatchChunk that cover it in order;
// towards the end no chunk holds more than the queries after it (and one),
// so its conversion overlaps the pool's work on them, and the last one is
// small, whatever the length.
TEST(BatchPool, ChunksCoverTheBatchAndEndSmall) {
    for (std::size_t n : {1u, 64u, 65u, 256u, 257u, 300u, 1000u, 1280u, 1281u, 2048u, 2049u, 3000u, 5000u, 100000u}) {
        SCOPED_TRACE(n);
        std::vector<std::size_t> sizes;
        for (std::size_t start = 0; start < n && sizes.size() < 1000;) {
            sizes.push_back(batch_chunk_size(n - start));
            start += sizes.back();
        }
        std::size_t sum = 0;
        for (std::size_t size : sizes) {
            EXPECT_GE(size, 1u);
            EXPECT_LE(size, kBatchChunk);
            sum += size;
        }
        EXPECT_EQ(sum, n);
        std::size_t after = n;
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            after -= sizes[i];
            EXPECT_LE(sizes[i], after + 1) << "chunk " << i;
        }
        EXPECT_LE(sizes.back(), kLastBatchChunk);
        EXPECT_EQ(sizes.size() > 1, n > kLastBatchChunk);  // only a longer batch is cut
        EXPECT_LE(sizes.size(), n / kBatchChunk + 8);
    }
}

TEST(BatchPool, SizeFromEnvironmentAndProcessors) {
    struct Case {
        const char* env;
        unsigned processors;
        std::size_t want;
    };
    // Without a usable setting the size is the processor count less two, but at least one: 16
    // gives 14, and 3, 2, 1 and 0 all give 1. The count is unsigned, so a plain subtraction would
    // wrap for 0 and 1. A leading plus is accepted; a space, trailing letters, a minus sign or an
    // overflowing number falls back to the processor rule, here 6. A setting of 0 means one
    // worker.
    for (const Case& c : std::vector<Case>{{"0", 8, 1},
                                           {"4", 8, 4},
                                           {"+4", 8, 4},
                                           {" 4", 8, 6},
                                           {"4x", 8, 6},
                                           {"-1", 8, 6},
                                           {"", 8, 6},
                                           {"+", 8, 6},
                                           {"99999999999999999999999", 8, 6},
                                           {nullptr, 2, 1},
                                           {nullptr, 16, 14},
                                           {nullptr, 0, 1},
                                           {nullptr, 1, 1},
                                           {nullptr, 3, 1}})
        EXPECT_EQ(batch_pool_size(c.env, c.processors), c.want) << (c.env ? c.env : "unset") << "/" << c.processors;
}

TEST(BatchPool, OnePoolPerProcess) {
    std::string error;
    // The shared pool is not freed here, unlike the pools that other tests get from
    // new_batch_pool.
    BatchPool* a = batch_pool(&error);
    BatchPool* b = batch_pool(&error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_GE(batch_pool_workers(*a), 1u);
}

namespace {

// Records which threads ran items and how many ran at once.
struct Tally {
    // Guards threads only; the two counters are atomic. Waiting items also take it to read the
    // size of the set.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    void enter() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        const int now = ++running;
        int seen = most.load();
        // Raises most to now unless another thread has already stored more. A failed exchange
        // reloads seen: if one thread arrives with 2 and another has just stored 3, the first sees
        // 3 and stops.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --running; }
};

// Items that wait (bounded) until `want` distinct threads have arrived, so a
// pool that runs fewer threads shows it as a smaller set instead of hanging.
void run_until_all_arrive(BatchPool& pool, std::size_t items, std::size_t want, Tally* tally) {
    // One deadline serves the whole run, so a pool with too few threads costs about half a second
    // in total and not that much per item.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    auto item = [&](std::size_t) {
        tally->enter();
        for (;;) {
            {
                // The inner block releases the lock before the sleep; otherwise other threads
                // could not get through enter() to be counted.
                std::lock_guard<std::mutex> lock(tally->mutex);
                if (tally->threads.size() >= want) break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        tally->leave();
    };
    // The item refers to locals of this function, so run_on_pool must not return before the last
    // item has finished.
    run_on_pool(pool, items, item);
}

}  // namespace

TEST(BatchPool, ExactlyItsWorkersRunItemsAndTheCallerWaits) {
    std::string error;
    for (std::size_t size : {1, 3}) {
        BatchPool* pool = new_batch_pool(size, &error);
        ASSERT_TRUE(pool) << error;
        EXPECT_EQ(batch_pool_workers(*pool), size);
        Tally tally;
        // The extra thread never comes, so each worker holds its item until the deadline and
        // leaves the next items to the others. A calling thread that helped out would be counted
        // as the missing one.
        run_until_all_arrive(*pool, 64, size + 1, &tally);  // asks for one thread more than there is
        EXPECT_EQ(tally.threads.size(), size);
        EXPECT_FALSE(tally.threads.count(std::this_thread::get_id())) << "the calling thread ran items";
        free_batch_pool(pool);
    }
}

TEST(BatchPool, CallersSharingAPoolNeverExceedItsSize) {
    std::string error;
    BatchPool* pool = new_batch_pool(2, &error);
    ASSERT_TRUE(pool) << error;
    Tally tally;
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            auto item = [&](std::size_t) {
                tally.enter();
                // The pause makes items overlap, so that both workers are seen running at once and
                // most reaches 2.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                tally.leave();
            };
            for (int round = 0; round < 5; ++round) run_on_pool(*pool, 40, item);
        });
    // The callers use the pool and the tally by reference, so they must end before the counts are
    // read and the pool is freed.
    for (auto& t : callers) t.join();
    EXPECT_EQ(tally.most.load(), 2);
    EXPECT_EQ(tally.threads.size(), 2u);
    free_batch_pool(pool);
}

TEST(BatchPool, EveryItemRunsOnceAndFailuresReachTheCaller) {
    std::string error;
    BatchPool* pool = new_batch_pool(3, &error);
    ASSERT_TRUE(pool) << error;
    // Covers no items at all, fewer items than the three workers, and 4099, which does not divide
    // evenly among them.
    for (std::size_t n : {0, 1, 2, 7, 1000, 4099}) {
        std::vector<std::atomic<int>> hits(n);
        auto item = [&](std::size_t i) { ++hits[i]; };
        run_on_pool(*pool, n, item);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << "/" << i;
    }
    auto failing = [](std::size_t i) {
        if (i == 17) throw std::runtime_error("item 17");
    };
    // The exception is thrown while an item runs on a worker, yet it must arrive here with its
    // type and text intact.
    try {
        run_on_pool(*pool, 100, failing);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 17");
    }
    std::atomic<int> after{0};
    auto count = [&](std::size_t) { ++after; };
    run_on_pool(*pool, 50, count);  // still usable
    EXPECT_EQ(after.load(), 50);
    free_batch_pool(pool);
}

// A batch keeps two jobs queued: the second runs in full after the first,
// and a cancelled job claims no item after the cancel, raises nothing and
// leaves the job behind it alone.
TEST(BatchPool, QueuedJobsRunInTurnAndACancelledOneStopsEarly) {
    std::string error;
    BatchPool* pool = new_batch_pool(2, &error);
    ASSERT_TRUE(pool) << error;
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> ran{0};
    } gate;
    PoolTask blocked{[](void* c, std::size_t) {
                         auto* g = static_cast<Gate*>(c);
                         ++g->ran;
                         std::unique_lock<std::mutex> lock(g->m);
                         g->cv.wait(lock, [&] { return g->open; });
                     },
                     &gate};
    std::vector<std::atomic<int>> hits(500);
    auto count = [&](std::size_t i) { ++hits[i]; };
    PoolTask counting{[](void* c, std::size_t i) { (*static_cast<decltype(count)*>(c))(i); }, &count};
    PoolJob* first = start_on_pool(*pool, 1000, blocked);
    PoolJob* second = start_on_pool(*pool, hits.size(), counting);
    cancel_on_pool(first);
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_NO_THROW(wait_on_pool(*pool, first));
    EXPECT_LE(gate.ran.load(), 2) << "items were claimed after the cancel";
    wait_on_pool(*pool, second);
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    free_batch_pool(pool);
}

TEST(BatchPool, ForkedChildBuildsAFullPool) {
#ifdef __SANITIZE_THREAD__
    const char* tsan = std::getenv("TSAN_OPTIONS");
    if (!tsan || !std::strstr(tsan, "die_after_fork=0"))
        GTEST_SKIP() << "ThreadSanitizer stops a forked child that starts threads; run with "
                        "TSAN_OPTIONS=die_after_fork=0";
#endif
    std::string error;
    BatchPool* parent = batch_pool(&error);
    ASSERT_TRUE(parent) << error;
    const std::size_t size = batch_pool_workers(*parent);
    Tally warm;
    run_until_all_arrive(*parent, 16, size, &warm);  // the parent's workers are running
    // Empties the stdio buffers so that the child does not inherit a copy of pending output.
    fflush(nullptr);
    // Only the calling thread survives in the child, so the parent's workers do not exist there
    // and its pool could run nothing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code and leaves by _exit, which skips the exit handlers
    // and static destructors inherited from the parent.
    if (child == 0) {
        // Exit codes: 0 ok, 2 same pool as the parent, 3 wrong size, 4 too few threads.
        BatchPool* own = batch_pool(nullptr);
        if (own == nullptr || own == parent) ::_exit(2);
        if (batch_pool_workers(*own) != size) ::_exit(3);
        // Code 4 also covers the case where the child's calling thread ran an item itself.
        Tally tally;
        run_until_all_arrive(*own, 64, size, &tally);
        ::_exit(tally.threads.size() == size && !tally.threads.count(std::this_thread::get_id()) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(batch_pool(&error), parent);  // the parent keeps its pool
}
