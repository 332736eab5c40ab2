// The street search: commune lookups, the cut of a prepared query text into
// interpretations, the exact street lookups per interpretation, the fuzzy and
// word-subset fallbacks, and the scored, ordered result list.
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

struct CityMatch {
    std::string name;
    double lat = 0, lon = 0;
    std::uint32_t weight = 0;
    bool exact = false;
};

// Exact commune lookup with the alias, article and quarter-word fallbacks.
std::vector<std::uint32_t> communes_by_name(const Sheet& sheet, std::string_view name);
// Communes whose name begins with the text; at most 40.
std::vector<std::uint32_t> communes_by_prefix(const Sheet& sheet, std::string_view name);
std::optional<CityMatch> resolve_city(const Sheet& sheet, std::string_view name);
std::optional<CityMatch> resolve_city_variants(const Sheet& sheet, std::string_view name);

// Options that only the German rules set.
struct SearchOptions {
    bool exact_only = false;
    const CallerStreets* caller = nullptr;
    std::string locality;  // the query locality of the German search context
};

// Tokens of a search text and what they say about postcode and house number.
struct QueryTokens {
    std::vector<std::string> tokens;
    std::vector<bool> consumed;
    QueryPostcode postcode;
};
QueryTokens tokenize_query(std::string_view normalized_text);
std::vector<Interpretation> interpretations(const Sheet& sheet, const QueryTokens& q);

// The whole street search over one query text: at most k results, best first.
std::vector<ScoredResult> search_streets(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                         const SearchOptions& options = {});

// Fallbacks when no interpretation finds a street by exact key.
CandidateMap fuzzy_streets(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                           std::size_t* chosen);
CandidateMap subset_streets(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                            std::size_t* chosen);

// Switches the calling thread's street-search memo on for the scope (with a
// fresh, empty memo); the previous state comes back when the scope ends.
class StreetSearchMemoScope {
public:
    StreetSearchMemoScope();
    ~StreetSearchMemoScope();
    StreetSearchMemoScope(const StreetSearchMemoScope&) = delete;
    StreetSearchMemoScope& operator=(const StreetSearchMemoScope&) = delete;

private:
    void* previous_;
};

// Helpers shared with the fallbacks.
// The street a `street_names` value names (its low 32 bits); none when it
// lies past `streets_meta`.
std::optional<std::uint32_t> street_of_value(const Sheet& sheet, std::uint64_t value);
// The commune codes of a scope, in scope order.
std::vector<std::string_view> commune_codes(const Sheet& sheet, const std::vector<std::uint32_t>& communes);
// Appends the streets filed under `name` in the communes of `codes` (one
// exact lookup of name 0x1F code per code, in code order); the common part of
// the keys is walked only once, and not at all further when no key begins
// with it.
void streets_in_communes(const Sheet& sheet, std::string_view name, const std::vector<std::string_view>& codes,
                         std::vector<std::uint32_t>* out);
// Whether some `street_names` key begins with name 0x1F.
bool street_name_filed(const Sheet& sheet, std::string_view name);
// Adds `street` to `map`, merging flags when it is there already.
void add_candidate(CandidateMap& map, std::uint32_t street, const MatchFlags& f);
// Adds the streets filed under one name variant: with commune `codes`, the
// street of that name in each of them; without (`scoped` false), up to
// `unscoped_hits` keys of that name in any commune, skipping streets of another
// postcode district. Each gets `base` plus its postcode flags.
void add_variant_streets(const Sheet& sheet, std::string_view variant, bool scoped,
                         const std::vector<std::string_view>& codes, std::size_t unscoped_hits, const MatchFlags& base,
                         const QueryPostcode& postcode, CandidateMap* map);
std::string join_tokens(const QueryTokens& q, const Interpretation& in, std::size_t from, std::size_t to);
void add_postcode_flags(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc, MatchFlags* f);
bool outside_postcode_district(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc);
// Keeps `map` (and its interpretation) when it beats the retained one.
void retain_better(CandidateMap&& map, std::size_t interp, CandidateMap* retained, std::size_t* retained_interp,
                   int* retained_best);

}  // namespace orbisto
