#include "query/pipeline/batch.h"

#include "base/env.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "query/pipeline/entry.h"

namespace orbisto {

struct BatchPool {
    explicit BatchPool(int workers)
        : parallelism(workers > oneapi::tbb::info::default_concurrency()
                          ? std::make_unique<oneapi::tbb::global_control>(
                                oneapi::tbb::global_control::max_allowed_parallelism, std::size_t(workers))
                          : nullptr),
          arena(workers),
          workers(static_cast<std::size_t>(workers)) {}
    // Lifts the scheduler's default thread limit when more workers are asked
    // for than the machine has processors.
    std::unique_ptr<oneapi::tbb::global_control> parallelism;
    oneapi::tbb::task_arena arena;
    std::size_t workers;
};

namespace {

std::mutex pool_mutex;
pid_t pool_pid = 0;
std::shared_ptr<BatchPool>* pool_slot = nullptr;  // leaked on purpose: lives until the process ends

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

}  // namespace

std::size_t batch_pool_size(const char* env_value, unsigned processors) {
    std::size_t n = 0;
    if (parse_thread_count(env_value, &n)) return std::max<std::size_t>(n, 1);
    const std::size_t cores = processors == 0 ? 2 : processors;
    return cores > 3 ? cores - 2 : 1;
}

std::shared_ptr<BatchPool> batch_pool(std::string* error) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    const pid_t pid = ::getpid();
    if (pool_slot && *pool_slot && pool_pid == pid) return *pool_slot;

    std::size_t size = batch_pool_size(env_thread_count(), std::thread::hardware_concurrency());
    const std::size_t cap = 4096;  // a larger request is not a real machine; keep thread creation sane
    size = std::min(size, cap);
    std::shared_ptr<BatchPool> pool;
    for (std::size_t attempt : {size, std::size_t{1}}) {
        try {
            pool = std::make_shared<BatchPool>(static_cast<int>(attempt));
            pool->arena.initialize();
            break;
        } catch (const std::exception& e) {
            pool.reset();
            if (error) *error = std::string("internal error: cannot build the worker pool: ") + e.what();
        }
    }
    if (!pool) return nullptr;
    if (!pool_slot) pool_slot = new std::shared_ptr<BatchPool>();
    *pool_slot = pool;
    pool_pid = pid;
    return pool;
}

std::size_t batch_pool_workers(const BatchPool& pool) { return pool.workers; }

void run_batch_chunk(BatchPool& pool, const Sheet& sheet, const Sheet* poi, const std::vector<std::string>& queries,
                     std::size_t start, std::size_t end, std::uint64_t k,
                     std::vector<std::vector<ResultRecord>>* out) {
    out->clear();
    out->resize(end - start);
    pool.arena.execute([&] {
        oneapi::tbb::parallel_for(start, end, [&](std::size_t i) {
            (*out)[i - start] = geocode_query(sheet, poi, queries[i], k);
        });
    });
}

}  // namespace orbisto
