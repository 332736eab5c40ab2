// The street search: one prepared query text to at most k scored results,
// best first. It cuts the text into interpretations (query/search/tokens.h),
// looks their streets up exactly (streets.h), falls back to fuzzy and
// word-subset lookups (fuzzy.h), resolves the house on each candidate street
// (house.h), and scores, orders and flags the results (scoring.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/scoring.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// What the German attempt knows about its query and hands to the ladder,
// which passes parts of it on to its street searches (see SearchOptions).
struct GermanSearchContext {
    std::optional<std::string> cityless_key;  // sorted word key of a ‹street number› query
    std::string locality;                     // the query locality (normalized); empty: none
    bool no_house_pair = true;                // no house range or "/" pair in the query
};

// The budget of prefix-scan hits in another postcode district that a strict
// German search may test; shared by all street searches of that search.
struct PrefixScanBudget {
    std::uint32_t left = 8192;
};

// How a caller narrows one street search. Every field but the first three
// is set only by the German rules.
struct SearchOptions {
    bool exact_only = false;               // no fuzzy or word-subset fallback
    // The same, and the rest of the search as without it (exact_only also
    // makes the strict German checks): what such a search finds, the search
    // without it finds too.
    bool lookups_only = false;
    // The caller knows that the exact lookups of this text under these
    // options find nothing (a search with lookups_only found nothing): they
    // are not made again, and the fallbacks run at once.
    bool exact_lookups_empty = false;
    const CallerStreets* caller = nullptr;  // streets to consider besides those found
    // The German search context, given to the ladder by the German attempt;
    // the ladder gives its main search the cityless key and its searches with
    // trailing words dropped the locality context (locality, dropped words,
    // no_house_pair).
    const GermanSearchContext* german = nullptr;
    std::optional<std::string> cityless_key;
    std::string locality;                        // the query locality of the caller's context; empty: none
    std::vector<std::string> dropped;            // the words dropped from the end of the text
    bool no_house_pair = false;
    std::vector<std::uint32_t> further_numbers;  // must be registered with the queried number
    PrefixScanBudget* prefix_budget = nullptr;   // set inside a strict German search
};

// The whole street search over one query text: at most k results, best first.
std::vector<ScoredResult> search_streets(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                         const SearchOptions& options = {});

// Whether a street search of this text ran lately on the calling thread
// (on this sheet, under the same country scopes) whose exact lookups found no
// street and passed over no street of another postcode district: a search
// of the text with exact lookups only then finds nothing, whatever its other
// options.
bool exact_lookups_found_nothing(const Sheet& sheet, std::string_view text);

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
