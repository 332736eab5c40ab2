// The attempt ladder: the street search run on the prepared query text and,
// while it finds nothing, on rewritten forms of it (split letter-number
// words, other scripts, without leading street types, without leading or
// trailing words), down to a commune-level answer from the comma-separated
// segments. Country rules take part through the current CountryRules.
#pragma once

#include <cstdint>
#include <memory>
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

// A ladder set up on a text and not run yet, for a caller that looks at
// what its main search's exact lookups find before it decides whether it
// needs the answer. The lookups and each question whether a search may find
// a street exactly are made once, and the run reuses the lookups. It keeps
// copies of the text and the options (what their pointers name must outlive
// it).
struct PendingLadder;
struct PendingLadderDeleter {
    void operator()(PendingLadder* l) const;
};
using PendingLadderPtr = std::unique_ptr<PendingLadder, PendingLadderDeleter>;
PendingLadderPtr pending_ladder(const Sheet& sheet, std::string_view text, std::uint64_t k, bool first_level,
                                const SearchOptions& options);
// Whether the main search's exact lookups find a street.
bool main_lookups_find(PendingLadder& ladder);
// Whether some search of the ladder may find a street exactly (or, with
// `or_postcode`, holds a postcode): query_ladder_if_exact gives none when not.
bool may_find_exact(PendingLadder& ladder, bool or_postcode);
// The answer, as query_ladder gives it; asked for once.
std::vector<ScoredResult> run_ladder(PendingLadder& ladder);

// When the first one or two words name a commune and the rest finds a house
// on an exactly matched street of that commune, that answer.
std::optional<std::vector<ScoredResult>> commune_first(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                                       const SearchOptions& options = {});
// ‹д12› → ‹д 12›, ‹bd5› → ‹bd 5›; none when no word was split.
std::optional<std::string> split_letter_number(std::string_view text);
// The commune-level ("city") result of a resolved city.
ScoredResult city_result(const CityMatch& city);

}  // namespace orbisto
