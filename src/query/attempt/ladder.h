// The attempt ladder: the street search run on the prepared query text and,
// while it finds nothing, on rewritten forms of it (split letter-number
// words, other scripts, without leading street types, without leading or
// trailing words), down to a commune-level answer from the comma-separated
// segments. Country rules take part through the current CountryRules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/communes.h"
#include "query/search/search.h"

namespace orbisto {

struct Sheet;

// The ladder on `text`; `first_level` is false for the ladder run again on
// the text without its leading street-type words.
std::vector<ScoredResult> query_ladder(const Sheet& sheet, std::string_view text, std::uint64_t k, bool first_level,
                                       const SearchOptions& options = {});

// The ladder's answer as query_ladder gives it, or none when that answer
// holds no street found exactly: none is given when no search the ladder can
// make finds a street exactly, which is learnt from their exact lookups
// alone (the fallbacks of the main search are then not run). For a caller
// that only takes an answer with such a street; `or_postcode`: or with a
// street under the query's postcode, so that none is given only when no
// search the ladder can make holds a postcode either.
std::optional<std::vector<ScoredResult>> query_ladder_if_exact(const Sheet& sheet, std::string_view text,
                                                               std::uint64_t k, bool first_level,
                                                               const SearchOptions& options = {},
                                                               bool or_postcode = false);

// When the first one or two words name a commune and the rest finds a house
// on an exactly matched street of that commune, that answer.
std::optional<std::vector<ScoredResult>> commune_first(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                                       const SearchOptions& options = {});
// ‹д12› → ‹д 12›, ‹bd5› → ‹bd 5›; none when no word was split.
std::optional<std::string> split_letter_number(std::string_view text);
// The commune-level ("city") result of a resolved city.
ScoredResult city_result(const CityMatch& city);

}  // namespace orbisto
