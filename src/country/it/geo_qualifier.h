// The Italian geo qualifier: ‹via roma castelnuovo verona› names the
// Castelnuovo near Verona among the communes of that name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/search/search.h"

namespace orbisto {

struct Sheet;

// When the last words name a place and the words before them a commune with
// far-apart namesakes, the namesake nearest the place is chosen and the
// search of the words before the place keeps its results in that commune
// only, flagged "geo_qualifier". None when the rule does not apply.
std::optional<std::vector<ScoredResult>> geo_qualifier(const Sheet& sheet, const std::vector<std::string>& words,
                                                       std::uint64_t k, const SearchOptions& options = {});

}  // namespace orbisto
