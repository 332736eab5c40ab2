/*
 * Looks up each variable afresh on every call and caches nothing.
 */
#include "base/env.h"

#include <cstdlib>

namespace orbisto {

const char* env_thread_count() { return std::getenv("ORBISTO_THREADS"); }

bool env_no_subset() { return std::getenv("ORBISTO_NO_SUBSET") != nullptr; }

}  // namespace orbisto
