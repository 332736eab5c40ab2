// The process-wide worker pool of `geocode_many` and the execution of one
// chunk of queries on it.
//
// The pool owns exactly its number of worker threads; a caller hands it a
// job and waits, so a pool of N keeps at most N threads busy however many
// callers share it. Each job's items are split into one range per worker;
// a worker takes items from the front of its own range and, when that is
// empty, steals the back half of another worker's range.
//
// A forked child does not inherit the parent's threads: the first call in
// the child builds a fresh pool of the full size (the parent's copy is left
// untouched, since its threads do not exist there).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace orbisto {

struct Sheet;
struct BatchPool;

inline constexpr std::size_t kBatchChunk = 1024;
inline constexpr std::size_t kLastBatchChunk = 64;

// The size of the next chunk of a batch when `remaining` queries are left:
// kBatchChunk while more than two of them remain, then half of what is left
// (rounded up) down to a last chunk of at most kLastBatchChunk; a batch of
// at most kLastBatchChunk is one chunk. The caller turns the results of one
// chunk into its own objects while the pool runs the chunks after it, so
// the chunks that end a batch shrink: each is converted in about the time
// the pool takes for the rest, and only the small last one after the pool
// has finished.
inline std::size_t batch_chunk_size(std::size_t remaining) {
    if (remaining > 2 * kBatchChunk) return kBatchChunk;
    if (remaining <= kLastBatchChunk) return remaining;
    return (remaining + 1) / 2;
}

// Sizes above this are treated as this: thread creation stays sane when a
// configuration asks for an absurd number.
inline constexpr std::size_t kMaxBatchWorkers = 4096;

// Pool size from ORBISTO_THREADS (unsigned decimal, optional leading '+',
// 0 means 1) or, when unset or invalid, max(processors - 2, 1).
std::size_t batch_pool_size(const char* env_value, unsigned processors);

// The pool of the current process, built on first use (a forked child builds
// its own). It lives until the process ends. Null with `*error` set only
// when no pool at all can be built.
BatchPool* batch_pool(std::string* error);

// A separate pool of `workers` threads (at least 1, at most
// kMaxBatchWorkers), for programs and tests that manage their own; null with
// `*error` set when not even one thread can be started. Free it with
// free_batch_pool, which stops and joins its threads.
BatchPool* new_batch_pool(std::size_t workers, std::string* error);
void free_batch_pool(BatchPool* pool);

std::size_t batch_pool_workers(const BatchPool& pool);

// Runs fn(i) for every i in [0, n) on the pool's workers and waits until all
// are done; the calling thread runs none of them. The first exception thrown
// by `fn` stops the job and is rethrown here once every worker has let go.
struct PoolTask {
    void (*call)(void* context, std::size_t i);
    void* context;
};
void run_on_pool(BatchPool& pool, std::size_t n, PoolTask task);

template <class Fn>
void run_on_pool(BatchPool& pool, std::size_t n, Fn& fn) {
    run_on_pool(pool, n, PoolTask{[](void* c, std::size_t i) { (*static_cast<Fn*>(c))(i); }, &fn});
}

// The same job handed to the pool without waiting, so that the caller can
// do other work meanwhile: start_on_pool returns at once (n at most
// kMaxStartedItems), and wait_on_pool waits for the job, frees it and
// rethrows its first exception. Every started job must be waited for while
// what its task reads is still alive (in the process that started it: a
// forked child has none of the pool's threads).
inline constexpr std::size_t kMaxStartedItems = std::size_t{1} << 31;
struct PoolJob;
PoolJob* start_on_pool(BatchPool& pool, std::size_t n, PoolTask task);
void wait_on_pool(BatchPool& pool, PoolJob* job);
// Stops a started job early: the workers claim none of its items after this,
// and wait_on_pool then returns once the items already running have ended
// (it still rethrows a failure of one of them).
void cancel_on_pool(PoolJob* job);

// Geocodes queries[start, end) on the pool; `out` receives one record list
// per query, in input order.
void run_batch_chunk(BatchPool& pool, const Sheet& sheet, const Sheet* poi, const std::vector<std::string>& queries,
                     std::size_t start, std::size_t end, std::uint64_t k,
                     std::vector<std::vector<ResultRecord>>* out);

// The same, started without waiting (see start_on_pool): `out` is sized
// here and filled by the workers; finish_batch_chunk waits for it. The
// queries, the sheets and `out` must stay alive and untouched until then.
struct BatchChunk;
BatchChunk* start_batch_chunk(BatchPool& pool, const Sheet& sheet, const Sheet* poi,
                              const std::vector<std::string>& queries, std::size_t start, std::size_t end,
                              std::uint64_t k, std::vector<std::vector<ResultRecord>>* out);
void finish_batch_chunk(BatchPool& pool, BatchChunk* chunk);
// Stops a started chunk early (see cancel_on_pool); finish_batch_chunk must
// still be called, and the chunk's records are then incomplete.
void cancel_batch_chunk(BatchChunk* chunk);
// For a forked child, where the workers that run the chunk do not exist:
// gives the chunk up without waiting (its memory stays with the parent's).
void abandon_batch_chunk(BatchChunk* chunk);

}  // namespace orbisto
