// The process environment, read in one place. These are the only outside
// settings of the core; everything else comes from the sheet.
#pragma once

namespace orbisto {

// ORBISTO_THREADS: the worker count of the batch pool (read once per pool,
// see query/pipeline/batch.h). Null when unset.
const char* env_thread_count();

// ORBISTO_NO_SUBSET: when set (to anything), the word-subset fallback of the
// street search is off. Read each time the fallback would run, so a program
// can switch it for later queries.
bool env_no_subset();

}  // namespace orbisto
