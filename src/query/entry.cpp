/*
 * Answers one query against one sheet: the text is cut to a byte limit, searched while the sheet's
 * profile scope is open, and each scored result is reduced to its record.
 */
#include "query/entry.h"

#include <algorithm>

#include "levenshtein/levenshtein.h"
#include "query/profile.h"
#include "query/search.h"
#include "sheet/sheet.h"

namespace orbisto {

std::string_view cut_query(std::string_view q) {
    if (q.size() <= kMaxQueryBytes) return q;
    // Here q is longer than the limit, so q[end], the first byte left out, can be read.
    std::size_t end = kMaxQueryBytes;
    // Step back over continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(q[end]) & 0xC0) == 0x80) --end;
    return q.substr(0, end);
}

std::vector<ResultRecord> geocode_query(const Sheet& sheet, const Sheet* poi, std::string_view q, std::uint64_t k) {
    (void)poi;
    std::vector<ResultRecord> results;
    const std::uint64_t limit = std::min(k, kMaxResultsPerQuery);
    if (limit == 0) return results;
    ProfileScope scope(*sheet.profile);
    clear_automaton_cache();
    for (ScoredResult& r : search_streets(sheet, cut_query(q), limit)) results.push_back(std::move(r.record));
    // Confidences never increase down the list.
    for (std::size_t i = 1; i < results.size(); ++i)
        results[i].confidence = std::min(results[i].confidence, results[i - 1].confidence);
    return results;
}

}  // namespace orbisto
