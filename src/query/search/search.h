// The street search: one prepared query text to at most k scored results,
// best first. It cuts the text into interpretations (query/search/tokens.h),
// looks their streets up exactly (streets.h), falls back to fuzzy and
// word-subset lookups (fuzzy.h), resolves the house on each candidate street
// (house.h), and scores, orders and flags the results (scoring.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/scoring.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// How a caller narrows one street search.
struct SearchOptions {
    bool exact_only = false;               // no fuzzy or word-subset fallback
    const CallerStreets* caller = nullptr;  // streets to consider besides those found
    std::string locality;                  // the query locality of the caller's context
};

// The whole street search over one query text: at most k results, best first.
std::vector<ScoredResult> search_streets(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                         const SearchOptions& options = {});

// Remembered street searches: at most 128 results lists, by text, k and
// options, for searches without a locality. The memo is the calling
// thread's and on only inside the scope (with a fresh, empty memo); the
// previous state comes back when the scope ends.
struct StreetSearchMemo;
class StreetSearchMemoScope {
public:
    StreetSearchMemoScope();
    ~StreetSearchMemoScope();
    StreetSearchMemoScope(const StreetSearchMemoScope&) = delete;
    StreetSearchMemoScope& operator=(const StreetSearchMemoScope&) = delete;

private:
    StreetSearchMemo* previous_;
};

}  // namespace orbisto
