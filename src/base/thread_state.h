// Everything the core keeps per thread, declared in one place.
//
// A sheet and everything it holds is immutable and shared without locks;
// what changes during a query lives here, one slot per thread, never shared:
//
// - `profile`: the country profile of the sheet the thread is working on
//   (sheet/profile.h; set for a scope by ProfileScope; null means the
//   built-in default profile).
// - `rules`: the country rules of that sheet (query/search/country_rules.h;
//   set for a scope by CountryRulesScope; null means no country rules).
// - `commune_memos`: commune lookups by text on the two sheets the thread
//   used last (query/search/communes.cpp; made on first use, kept across
//   queries, bounded per sheet).
// - `street_memo`: remembered street searches (query/search/search.cpp;
//   switched on for a scope by StreetSearchMemoScope, at most 128 entries).
// - `street_scans`: the keys that row-automaton scans of a sheet's street
//   map produced, by (sheet, text, distance) (query/search/fuzzy.cpp; made
//   on first use, the last 16 scans, kept across queries).
// - `recent_searches`: recent street searches outside a memo scope that
//   found nothing, by (sheet, text, k, options), two for each of 256 hash
//   values of their text, and the last 16 texts
//   whose exact lookups found nothing and passed over no street of another
//   postcode district (query/search/search.cpp; made on first use, kept
//   across queries).
// - `district_hits_passed_over`: how many such streets the exact lookups
//   have passed over (query/search/streets.cpp; a count that only grows).
// - `street_texts`: the street texts looked up for one street text of an
//   exact search, by (sheet, profile, rules, text, scoped) (query/search/
//   streets.cpp; made on first use, the last 32, kept across queries).
// - `prefix_type_keys`: which street types of the profile's prefix lists
//   begin some street key of the last sheet (query/search/streets.cpp;
//   made on first use, kept across queries).
// - `name_walks`: the last walk of a street name from the root of a
//   sheet's street map, a cursor per byte (query/search/streets.cpp; made on
//   first use, kept across queries).
// - `row_bands`: the steps of the band automaton of the fuzzy street search
//   (query/search/row_automaton.h; made on first use, the same for every
//   text, kept for the thread's life).
// - `automata`: built Levenshtein automata by (text, distance)
//   (fst/levenshtein.h; at most 256 entries, emptied by the driver at the
//   start of every reading of a query).
//
// The slots only point at their owners' types, so that this header sits
// beneath every layer that uses them.
#pragma once

#include <cstdint>
#include <memory>

namespace orbisto {

struct CountryProfile;
struct CountryRules;
struct CommuneMemos;
struct StreetSearchMemo;
struct AutomatonCache;
struct StreetScanMemo;
struct RecentStreetSearches;
struct PrefixTypeKeys;
struct StreetTextsMemo;
struct NameWalk;
struct RowBandTableSet;
struct ThreadState;

// The scopes (`profile`, `rules`, `street_memo`): plain pointers, constant-
// initialised, so that reading them, hundreds of times a query, is a plain
// thread-local load with no first-use check.
struct ThreadScopes {
    const CountryProfile* profile = nullptr;
    const CountryRules* rules = nullptr;
    StreetSearchMemo* street_memo = nullptr;
    // Counts the profile scopes opened and closed: what a thread derives
    // from the current profile holds while the count stays the same (the
    // profile is then the same object, alive and unchanged).
    std::uint64_t profile_generation = 0;
    // The rest of the thread's state (below), once made: beside the scopes
    // so that a function reading both reads one thread-local.
    ThreadState* state = nullptr;
};

inline constinit thread_local ThreadScopes thread_scopes{};

// How many hits of another postcode district the exact street lookups have
// passed over on this thread (a count that only grows): a search whose
// lookups passed over none kept every street they found.
inline constinit thread_local std::uint64_t district_hits_passed_over = 0;

// The rest, made on first use.
struct ThreadState {
    std::shared_ptr<CommuneMemos> commune_memos;  // made on first use
    std::shared_ptr<AutomatonCache> automata;  // made on first use
    std::shared_ptr<StreetScanMemo> street_scans;  // made on first use
    std::shared_ptr<RecentStreetSearches> recent_searches;  // made on first use
    std::shared_ptr<PrefixTypeKeys> prefix_type_keys;  // made on first use
    std::shared_ptr<StreetTextsMemo> street_texts;  // made on first use
    std::shared_ptr<NameWalk> name_walks;  // made on first use
    std::shared_ptr<RowBandTableSet> row_bands;    // made on first use
};

// The calling thread's ThreadState, made on first use and freed when the
// thread ends. It is found through a plain pointer in `thread_scopes`,
// constant-initialised and trivially destroyed, so that reading it is one
// thread-local read: a thread-local with a destructor is read through a
// wrapper that checks at every read whether the thread has registered it.
ThreadState& make_thread_state();
// The same, given the thread's scopes already read.
inline ThreadState& thread_state(ThreadScopes& scopes) {
    return scopes.state != nullptr ? *scopes.state : make_thread_state();
}
inline ThreadState& thread_state() { return thread_state(thread_scopes); }

// A thread-local object's address, worked out once. In the Python module
// every thread-local lives in dynamic TLS and finding one is a call, which
// the compiler makes again at each use rather than keep the address in a
// register; a function that uses one many times takes it through this.
template <class T>
[[gnu::always_inline]] inline T& pinned(T& thread_local_object) {
    T* address = &thread_local_object;
    asm("" : "+r"(address));  // the address is now opaque: kept, not worked out again
    return *address;
}

// Lets go of what the calling thread remembers between queries (commune
// memos, remembered scans and searches, built automata), so that everything a call
// allocated is freed again when it returns; the band automaton's step
// tables, the same for every text, stay. For harnesses that account for the
// allocations of each call, such as the fuzz targets' leak checks.
inline void forget_thread_memos() {
    ThreadState& state = thread_state();
    state.commune_memos.reset();
    state.automata.reset();
    state.street_scans.reset();
    state.recent_searches.reset();
    state.prefix_type_keys.reset();
    state.street_texts.reset();
    state.name_walks.reset();
}

}  // namespace orbisto
