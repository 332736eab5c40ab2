// The German search attempt: every rewritten variant of the query is searched
// through the ladder and the best answer kept; the strict postcode-and-house
// search and the answer repairs may then replace it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// Results best first, at most k; empty when nothing is found.
std::vector<ScoredResult> german_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k);

// The comparison of two variant answers (from their first results): evidence,
// precision class, whole text, score. Exposed for tests.
struct GermanRank {
    int evidence = 0;
    int precision = 0;
    int whole_text = 0;
    float score = 0;
};
GermanRank german_rank(const ScoredResult& first);
// -1, 0 or 1.
int compare_german_rank(const GermanRank& a, const GermanRank& b);

}  // namespace orbisto
