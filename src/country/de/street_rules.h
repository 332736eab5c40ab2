// The German rules inside one street search: the preferred street kept past
// the candidate cut, the postcode exception for streets of another postcode
// district, and three rules that may move one finished result to the front
// of the list (each appending its flag).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/search/search.h"

namespace orbisto {

struct Sheet;

// ‹Stadt Neustadt› → ‹neustadt›: normalized, without leading and trailing
// words ‹stadt›.
std::string commune_key(std::string_view name);
// 2: the locality is the commune (by `commune_key`); 1: the commune begins
// with it; 0: otherwise or when either is empty.
int locality_match(std::string_view locality, std::string_view commune);

// Whether a strict search may keep a street of another postcode district:
// the queried number and every further number are registered on it under the
// query postcode (sheets of format version 7 and later).
bool keeps_other_district(const Sheet& sheet, std::uint32_t street, const MatchFlags& flags,
                          const Interpretation& interp, const QueryPostcode& postcode, const SearchOptions& options);

// Whether a prefix-scan hit of another postcode district stays a hit in a
// strict search: tested while the search's budget lasts.
bool keeps_prefix_hit(const Sheet& sheet, std::uint32_t street, const Interpretation& interp,
                      const QueryPostcode& postcode, const SearchOptions& options);

// The one street_exact candidate on which the queried house (and every
// further number) is registered under the query postcode, in a strict search.
std::optional<std::uint32_t> preferred_street(const Sheet& sheet,
                                              const std::vector<std::pair<std::uint32_t, MatchFlags>>& candidates,
                                              const Interpretation& interp, const QueryPostcode& postcode,
                                              const SearchOptions& options);

// The three reorderings, in this order; each may move one result to the front.
bool cityless_prominence(std::vector<ScoredResult>& results, const QueryPostcode& postcode,
                         const SearchOptions& options);
bool retained_locality(std::vector<ScoredResult>& results, const SearchOptions& options);
bool postal_tail(std::vector<ScoredResult>& results, const QueryPostcode& postcode, const SearchOptions& options);
void german_reorder(std::vector<ScoredResult>& results, const QueryPostcode& postcode, const SearchOptions& options);

}  // namespace orbisto
