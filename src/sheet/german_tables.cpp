/*
 * Derives two lookup tables from an opened German sheet. One pass over the streets collects
 * (postcode, street) pairs, which are then sorted and freed of duplicates. A walk over that roster
 * folds the street names and notes their street and commune keys. From format 7 on, two more
 * passes over the streets find the keys shared with a street that has no postcode and gather the
 * streets under them, and the lists are then laid end to end in one array. An unreadable
 * dictionary or an overflow ends the build with an error and no tables.
 */
#include "sheet/german_tables.h"

#include <algorithm>
#include <limits>

#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/scan.h"

namespace orbisto {

namespace {

// The blank-postcode street key of a name whose umlaut fold is `folded`.
std::string blank_key_of_fold(std::string folded) {
    // The last word must be longer than ‹str› itself: ‹hauptstr› becomes ‹hauptstrasse›, while
    // ‹lange str› stays as it is because its last word has three letters.
    const std::size_t last = folded.rfind(' ') == std::string::npos ? 0 : folded.rfind(' ') + 1;
    const std::string_view word = std::string_view(folded).substr(last);
    if (word.size() > 3 && word.ends_with("str")) folded += "asse";
    return folded;
}

}  // namespace

std::string blank_postcode_street_key(std::string_view name) { return blank_key_of_fold(umlaut_fold(name)); }

Result<GermanTables> build_german_tables(const Sheet& s) {
    GermanTables tables;
    const std::uint64_t count = s.street_count();
    // Ids start at 0, so 4294967296 streets still fit: the last id is 4294967295, the largest u32.
    if (count > std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1})
        return Error("DE postcode roster exceeds u32 street ids");
    auto& roster = tables.postcode_roster;
    for (std::uint64_t i = 0; i < count; ++i) {
        const StreetRecord r = street_record(s, i);
        const auto street = static_cast<std::uint32_t>(i);
        if (r.postcode_offset == kHouseDictionaryMarker) {
            if (s.format_version < 7) continue;
            const std::uint64_t end = street_houses_end(s, i);
            // Passing this check means the range is not empty and lies within the houses section,
            // which the substr and the subtraction below rely on.
            if (r.houses_offset >= end || end > s.houses.size())
                return Error("DE street " + std::to_string(i) + " has an unreadable mixed-postcode dictionary");
            Bytes data = s.houses.substr(r.houses_offset, end - r.houses_offset);
            std::size_t pos = 0;
            auto n = read_varint(data, &pos);
            // Each entry is a 4-byte name offset. Dividing the bytes left keeps the bound free of
            // overflow: with 10 bytes left, at most 2 entries are accepted.
            if (!n || *n == 0 || *n > r.house_count || *n > (data.size() - pos) / 4)
                return Error("DE street " + std::to_string(i) + " has an unreadable mixed-postcode dictionary");
            for (std::uint64_t e = 0; e < *n; ++e) {
                std::string_view text = name_at(s, load_u32(data.data() + pos + 4 * e));
                if (is_digits(text, 5, 5)) roster.emplace_back(digits_value(text), street);
            }
        } else if (r.postcode_offset != 0) {
            std::string_view text = name_at(s, r.postcode_offset);
            if (is_digits(text, 5, 5)) roster.emplace_back(digits_value(text), street);
        } else if (r.postcode_number >= 1 && r.postcode_number <= 99999) {
            // A street with neither text nor number adds nothing here; the blank-postcode passes
            // below look for such streets.
            roster.emplace_back(r.postcode_number, street);
        }
    }
    // The sort must come before the fold heads are built, since these are matched to the roster by
    // position. Duplicates arise when a dictionary names one postcode twice.
    std::sort(roster.begin(), roster.end());
    roster.erase(std::unique(roster.begin(), roster.end()), roster.end());

    // Each roster street's name is folded once, for its fold head and, from
    // format 7 on, its blank-postcode key.
    const bool blank_projection = s.format_version >= 7;
    // Must form keys exactly as the roster loop below does, or blank streets would miss their
    // partners.
    auto key_of = [&](std::uint64_t street) {
        const StreetRecord r = street_record(s, street);
        return BlankPostcodeKey{blank_postcode_street_key(street_name(s, r)), umlaut_fold(commune_name(s, r.commune))};
    };
    std::unordered_map<BlankPostcodeKey, bool, BlankPostcodeKeyHash> collected;  // key -> has a blank street
    tables.roster_fold_heads.reserve(roster.size());
    for (const auto& [pc, street] : roster) {
        const StreetRecord r = street_record(s, street);
        std::string folded = umlaut_fold(street_name(s, r));
        tables.roster_fold_heads.push_back(roster_fold_head(folded));
        if (!blank_projection) continue;
        BlankPostcodeKey k{blank_key_of_fold(std::move(folded)), umlaut_fold(commune_name(s, r.commune))};
        if (!k.street.empty() && !k.commune.empty()) collected.emplace(std::move(k), false);
    }
    if (!blank_projection) return tables;
    bool any = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const StreetRecord r = street_record(s, i);
        // Marks the keys that also belong to a street without a postcode; the other keys get no
        // list.
        if (r.postcode_offset != 0 || r.postcode_number != 0) continue;
        auto it = collected.find(key_of(i));
        if (it != collected.end()) it->second = any = true;
    }
    if (!any) return tables;
    std::unordered_map<BlankPostcodeKey, std::vector<std::uint32_t>, BlankPostcodeKeyHash> lists;
    for (const auto& [k, has_blank] : collected)
        if (has_blank) lists.emplace(k, std::vector<std::uint32_t>{});
    // Takes streets with and without a postcode alike, in ascending id, until a key's list is
    // full.
    for (std::uint64_t i = 0; i < count; ++i) {
        auto it = lists.find(key_of(i));
        if (it != lists.end() && it->second.size() < kMaxBlankPostcodeStreets)
            it->second.push_back(static_cast<std::uint32_t>(i));
    }
    std::uint64_t total = 0;
    for (auto& [k, list] : lists) {
        if (__builtin_add_overflow(total, list.size(), &total) || total > std::numeric_limits<std::uint32_t>::max())
            return Error("DE blank-postcode projection size overflow");
        // Read before the insert, so it is the index of this list's first street; the check above
        // keeps it within u32.
        const auto start = static_cast<std::uint32_t>(tables.blank_postcode_streets.size());
        tables.blank_postcode_streets.insert(tables.blank_postcode_streets.end(), list.begin(), list.end());
        tables.blank_postcode_index.emplace(k, std::make_pair(start, static_cast<std::uint32_t>(list.size())));
    }
    return tables;
}

}  // namespace orbisto
