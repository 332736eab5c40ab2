// The rules a country adds to the common search: one table of entry points
// per country, defined in the country's own folder (src/country/<cc>/) and
// listed in src/country/registry.cpp. The pipeline makes the table of the
// sheet it works on the thread's current one (CountryRulesScope), and the
// street search, the attempt ladder and the attempt dispatch call through
// it. An empty entry means the country has no such rule and the common
// behaviour stands; a sheet of a country without a table runs the common
// search only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_state.h"
#include "query/search/types.h"
#include "text/flat_texts.h"

namespace orbisto {

struct Sheet;
struct SearchOptions;

struct CountryRules {
    std::string_view country;  // the sheets' "country" metadata value

    // ---- the search attempt (query/pipeline/search_attempt.h) -------------
    // The whole attempt in place of the common ladder.
    Results (*attempt)(const Sheet& sheet, std::string_view text, std::uint64_t k) = nullptr;

    // ---- the attempt ladder (query/attempt/ladder.h), on the words of the
    // prepared text ------------------------------------------------------------
    // Step 3: an answer the ladder returns at once, before any street search
    // (a commune result, or an empty list for words that contradict
    // themselves); none lets the ladder go on.
    std::optional<Results> (*city_shortcut)(const Sheet& sheet, const std::vector<std::string>& words) = nullptr;
    // Step 4: the communes (comparison form) the words name; the main search
    // keeps results in the first of them only, and words naming two
    // different ones answer nothing.
    std::vector<std::string> (*commune_targets)(const Sheet& sheet, const std::vector<std::string>& words) = nullptr;
    // Step 4: a better answer than the main search's non-empty list `main`,
    // looked for on the first level of the ladder; none keeps `main`.
    std::optional<Results> (*after_main)(const Sheet& sheet, const std::vector<std::string>& words, std::uint64_t k,
                                         const SearchOptions& options, const Results& main) = nullptr;
    // Step 8, before trailing words are dropped: the ladder's final answer
    // when the words end in a place name (`deferred` is the answer kept by
    // step 7); none lets the ladder go on.
    std::optional<Results> (*place_tail)(const Sheet& sheet, const std::vector<std::string>& words,
                                         const std::optional<Results>& deferred) = nullptr;

    // ---- the street search (query/search/) -------------------------------
    // A text that is never looked up as a commune name (exact or prefix).
    bool (*refuse_commune_text)(std::string_view text) = nullptr;
    // Further spellings of a street text, looked up after its phrase
    // variants; a street found only under them gets the match flag
    // de_street_type. Adds each to `out` unless `out` holds it already;
    // the text may be one of `out`'s.
    void (*street_forms)(std::string_view street_text, FlatTexts& out) = nullptr;
    // Whether a prefix-scan hit (a street looked up in any commune) of
    // another postcode district than the query's stays a hit.
    bool (*keeps_prefix_hit)(const Sheet& sheet, std::uint32_t street, const Interpretation& interp,
                             const QueryPostcode& postcode, const SearchOptions& options) = nullptr;
    // Whether the postcode filter keeps a candidate of another postcode
    // district.
    bool (*keeps_other_district)(const Sheet& sheet, std::uint32_t street, const MatchFlags& flags,
                                 const Interpretation& interp, const QueryPostcode& postcode,
                                 const SearchOptions& options) = nullptr;
    // A candidate the pre-sort cut keeps (in place of the last kept one).
    std::optional<std::uint32_t> (*preferred_street)(const Sheet& sheet,
                                                     const std::vector<std::pair<std::uint32_t, MatchFlags>>& candidates,
                                                     const Interpretation& interp, const QueryPostcode& postcode,
                                                     const SearchOptions& options) = nullptr;
    // In `finish_search`, after the promotion towards the anchor: rules that
    // may move one result to the front (appending their flag).
    void (*reorder_results)(std::vector<ScoredResult>& results, const QueryPostcode& postcode,
                            const SearchOptions& options) = nullptr;
    // The promotion towards the country anchor in `finish_search`: off when
    // the query's postcode is the first result's own, and passing over
    // "near" results that carry house_rep.
    bool anchor_promotion_keeps_postcode_match = false;
    bool anchor_promotion_skips_near_house_rep = false;
};

// The calling thread's current rules; a table with no entries when none is set.
const CountryRules& current_rules();
// The same, from the thread's scopes already read.
const CountryRules& current_rules(const ThreadScopes& scopes);

// Makes `rules` the calling thread's current rules for the lifetime of the
// guard and restores the previous ones when it ends. The rules must outlive it.
class CountryRulesScope {
public:
    explicit CountryRulesScope(const CountryRules& rules) noexcept;
    ~CountryRulesScope();
    CountryRulesScope(const CountryRulesScope&) = delete;
    CountryRulesScope& operator=(const CountryRulesScope&) = delete;

private:
    const CountryRules* previous_;
};

}  // namespace orbisto
