/*
 * Chooses the search by the rules current at the call, so the sheet's own rules must already be in
 * force.
 */
#include "query/pipeline/search_attempt.h"

#include "query/attempt/ladder.h"
#include "query/search/country_rules.h"

namespace orbisto {

std::vector<ScoredResult> search_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k) {
    if (const auto attempt = current_rules().attempt) return attempt(sheet, text, k);
    return query_ladder(sheet, text, k, true);
}

}  // namespace orbisto
