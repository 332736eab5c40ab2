// The process-wide worker pool of `geocode_many` and the execution of one
// chunk of queries on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace orbisto {

struct Sheet;
struct BatchPool;

inline constexpr std::size_t kBatchChunk = 1024;

// Pool size from ORBISTO_THREADS (unsigned decimal, optional leading '+',
// 0 means 1) or, when unset or invalid, max(processors - 2, 1).
std::size_t batch_pool_size(const char* env_value, unsigned processors);

// The pool of the current process, built on first use (a forked child builds
// its own). Null with `*error` set only when no pool at all can be built.
std::shared_ptr<BatchPool> batch_pool(std::string* error);

std::size_t batch_pool_workers(const BatchPool& pool);

// Geocodes queries[start, end) on the pool; `out` receives one record list
// per query, in input order.
void run_batch_chunk(BatchPool& pool, const Sheet& sheet, const Sheet* poi, const std::vector<std::string>& queries,
                     std::size_t start, std::size_t end, std::uint64_t k,
                     std::vector<std::vector<ResultRecord>>* out);

}  // namespace orbisto
