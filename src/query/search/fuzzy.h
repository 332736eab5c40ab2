// Fallbacks of the street search when no interpretation names a street
// exactly: streets one edit away (by key, then by a Levenshtein automaton
// scan of the street map) and streets of the named commune containing every
// significant word of the text (the word index).
#pragma once

#include <cstddef>
#include <vector>

#include "query/search/tokens.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// The candidates of the best interpretation; `*chosen` is its position.
CandidateMap fuzzy_streets(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                           std::size_t* chosen);
// Off while ORBISTO_NO_SUBSET is set.
CandidateMap subset_streets(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                            std::size_t* chosen);

}  // namespace orbisto
