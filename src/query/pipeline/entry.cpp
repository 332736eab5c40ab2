/*
 * Searches the address sheet and, when that answer is weak, the POI sheet, returning one list or
 * the other, never a mixture. Each search runs under its own SheetScope, which has to live through
 * both the driver and the region check, because the check reads the current profile.
 */
#include "query/pipeline/entry.h"

#include <algorithm>
#include <limits>

#include "query/pipeline/driver.h"
#include "query/pipeline/region_mentions.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/sheet.h"

namespace orbisto {

std::string_view cut_query(std::string_view q) {
    if (q.size() <= kMaxQueryBytes) return q;
    // The byte at end is the first one dropped: for a three-byte character starting at 1023, bytes
    // 1024 and 1023 are looked at and the cut falls at 1023.
    std::size_t end = kMaxQueryBytes;
    // Step back over continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(q[end]) & 0xC0) == 0x80) --end;
    return q.substr(0, end);
}

std::vector<ResultRecord> search_sheet(const Sheet& sheet, std::string_view q, std::uint64_t k) {
    std::vector<ResultRecord> results;
    if (k == 0) return results;
    q = cut_query(q);
    SheetScope scope(sheet);
    for (ScoredResult& r : geocode_driver(sheet, q, k)) results.push_back(std::move(r.record));
    results = region_mentions(q, std::move(results));
    // Confidences never increase down the list.
    float running = std::numeric_limits<float>::max();
    // Confidences 0.9, 0.5, 0.7 become 0.9, 0.5, 0.5; the order stays as it was.
    for (ResultRecord& r : results) {
        if (r.confidence > running) r.confidence = running;
        running = r.confidence;
    }
    return results;
}

std::vector<ResultRecord> geocode_query(const Sheet& sheet, const Sheet* poi, std::string_view q, std::uint64_t k) {
    q = cut_query(q);
    const std::uint64_t limit = std::min(k, kMaxResultsPerQuery);
    std::vector<ResultRecord> main = search_sheet(sheet, q, limit);
    if (!poi) return main;
    bool consult;
    if (main.empty()) {
        consult = true;
    } else {
        const ResultRecord& top = main.front();
        auto has = [&](std::string_view flag) {
            return std::any_of(top.flags.begin(), top.flags.end(), [&](const char* f) { return flag == f; });
        };
        // At 0.5 an answer stands without the POI sheet, unless its street match was fuzzy, which
        // takes 0.6.
        const std::string_view precision(top.precision);
        if (precision == "city")
            consult = true;
        else if (precision == "house" && has("street_exact"))
            consult = false;
        else
            consult = top.confidence < 0.3f || (has("street_fuzzy") && top.confidence < 0.6f);
    }
    if (!consult || q.empty()) return main;
    std::vector<ResultRecord> poi_results = search_sheet(*poi, q, limit);
    // On equal confidence the address answer stays.
    if (!poi_results.empty() && (main.empty() || poi_results.front().confidence > main.front().confidence)) {
        for (ResultRecord& r : poi_results) r.flags.push_back("poi_layer");
        return poi_results;
    }
    return main;
}

}  // namespace orbisto
