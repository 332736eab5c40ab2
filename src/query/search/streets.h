// Exact street lookups in the street map (keys ‹name› 0x1F ‹commune code›):
// by name within commune scopes or in any commune, the candidate map that
// collects them with their match flags, and the exact search of one
// interpretation over its street/commune splits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "fst/fst.h"
#include "query/search/tokens.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;
struct SearchOptions;

inline constexpr std::size_t kMaxSplits = 9;        // commune texts tried per interpretation
inline constexpr std::size_t kUnscopedHits = 300;   // keys of one name read without a commune

// The street a `street_names` value names (its low 32 bits); none when it
// lies past `streets_meta`.
std::optional<std::uint32_t> street_of_value(const Sheet& sheet, std::uint64_t value);
// Appends the streets filed under `name` in the communes of `codes` (one
// exact lookup of name 0x1F code per code, in code order); the common part of
// the keys is walked only once, and not at all further when no key begins
// with it.
void streets_in_communes(const Sheet& sheet, std::string_view name, const std::vector<std::string_view>& codes,
                         std::vector<std::uint32_t>* out);
// The same for the name whose beginning has been walked to `from` already
// (a `street_names` cursor) and whose rest is `rest`.
void streets_in_communes_from(const Sheet& sheet, FstCursor from, std::string_view rest,
                              const std::vector<std::string_view>& codes, std::vector<std::uint32_t>* out);
// Whether some `street_names` key begins with name 0x1F.
bool street_name_filed(const Sheet& sheet, std::string_view name);
// The same for a name whose first bytes `from` has read already (a cursor of
// the street map) and whose `rest` follows.
bool street_name_filed_from(const Sheet& sheet, FstCursor from, std::string_view rest);
// Adds `street` to `map`, merging flags when it is there already.
void add_candidate(CandidateMap& map, std::uint32_t street, const MatchFlags& f);
// Adds the streets filed under one name variant: with commune `codes`, the
// street of that name in each of them; without (`scoped` false), up to
// `unscoped_hits` keys of that name in any commune, skipping streets of another
// postcode district. Each gets `base` plus its postcode flags.
// Given the search's interpretation and options, a hit of another postcode
// district may stay when the country's rules keep it.
void add_variant_streets(const Sheet& sheet, std::string_view variant, bool scoped,
                         const std::vector<std::string_view>& codes, std::size_t unscoped_hits, const MatchFlags& base,
                         const QueryPostcode& postcode, CandidateMap* map, const Interpretation* interp = nullptr,
                         const SearchOptions* options = nullptr);
// The scoped case of add_variant_streets for a name whose beginning has been
// walked to `from` already and whose rest is `rest`.
void add_scoped_streets_from(const Sheet& sheet, FstCursor from, std::string_view rest,
                             const std::vector<std::string_view>& codes, const MatchFlags& base,
                             const QueryPostcode& postcode, CandidateMap* map);
void add_postcode_flags(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc, MatchFlags* f);
// Whether some street of the sheet carries the query's postcode, that is,
// whether add_postcode_flags can set pc_exact for this query at all.
bool street_postcode_listed(const Sheet& sheet, const QueryPostcode& pc);
bool outside_postcode_district(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc);
// Keeps `map` (and its interpretation) when it beats the retained one.
void retain_better(CandidateMap&& map, std::size_t interp, CandidateMap* retained, std::size_t* retained_interp,
                   int* retained_best);

// The streets one interpretation names exactly: for each split of its tokens
// into street text and commune text (none, then one to kMaxSplits trailing
// tokens), the street text's phrase variants looked up in the communes of
// that name (else of that prefix), or in any commune without a split. The
// country's street forms are looked up too.
CandidateMap exact_search(const Sheet& sheet, const QueryTokens& q, const Interpretation& in,
                          const SearchOptions& options);

// Whether a search could give a street of the interpretation a commune part
// of its flag score (3 for a commune named in full, 2 for a prefix) above
// `score`: whether one of its splits' commune texts names a commune (when
// `score` < 3) or begins a commune's name (when `score` < 2).
bool commune_score_above(const Sheet& sheet, const QueryTokens& q, const Interpretation& in, int score);

// Whether one of the `later` interpretations could find streets scoring
// above `best`, their street and postcode part at most that of `base` and
// their commune part the best their splits allow. The interpretation loops
// stop when none can: a later interpretation replaces the retained streets
// only with a strictly better score.
bool later_can_beat(const Sheet& sheet, const QueryTokens& q, std::span<const Interpretation> later, int best,
                    const MatchFlags& base);

}  // namespace orbisto
