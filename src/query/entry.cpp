#include "query/entry.h"

#include <algorithm>

#include "query/profile.h"
#include "sheet/sheet.h"

namespace orbisto {

std::string_view cut_query(std::string_view q) {
    if (q.size() <= kMaxQueryBytes) return q;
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
    (void)cut_query(q);
    // The street search is not wired in yet: every query answers no match.
    return results;
}

}  // namespace orbisto
