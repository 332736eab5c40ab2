// One search attempt: the country dispatch and the ladder of rewritten texts
// that runs the street search until one reading of the query answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/search.h"

namespace orbisto {

struct Sheet;

std::vector<ScoredResult> search_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k);
std::vector<ScoredResult> query_ladder(const Sheet& sheet, std::string_view text, std::uint64_t k, bool first_level,
                                       const SearchOptions& options = {});
std::optional<std::vector<ScoredResult>> commune_first(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                                       const SearchOptions& options = {});
// ‹д12› → ‹д 12›, ‹bd5› → ‹bd 5›; none when no word was split.
std::optional<std::string> split_letter_number(std::string_view text);
// The commune-level ("city") result of a resolved city.
ScoredResult city_result(const CityMatch& city);

// The Italian geo qualifier: when the last words name a place and the words
// before them a commune with far-apart namesakes, the namesake nearest the
// place is chosen and the search keeps its results only. None when the rule
// does not apply.
std::optional<std::vector<ScoredResult>> geo_qualifier(const Sheet& sheet, const std::vector<std::string>& words,
                                                       std::uint64_t k, const SearchOptions& options = {});

// Rewrites ordinal arrondissement words (‹iv› → ‹4e›, ‹1› → ‹1er›) and moves
// a leading ‹city ordinal› to the end (exposed for tests).
std::string arrondissement_words(std::string_view text);

}  // namespace orbisto
