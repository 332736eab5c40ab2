// Tables derived from a German sheet when it is opened: the postcode roster
// (which streets have houses under which postcode) and the blank-postcode
// projection (the streets without any postcode that share a street key and
// commune with streets that have one). The German rules read them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orbisto {

struct Sheet;

// Longest street list of one key of the blank-postcode projection.
inline constexpr std::size_t kMaxBlankPostcodeStreets = 8193;

// (street key, commune key) of the blank-postcode projection.
struct BlankPostcodeKey {
    std::string street;
    std::string commune;
    bool operator==(const BlankPostcodeKey&) const = default;
};
struct BlankPostcodeKeyHash {
    std::size_t operator()(const BlankPostcodeKey& k) const noexcept {
        return std::hash<std::string>{}(k.street) * 31 + std::hash<std::string>{}(k.commune);
    }
};

struct GermanTables {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> postcode_roster;  // (postcode, street), sorted
    std::unordered_map<BlankPostcodeKey, std::pair<std::uint32_t, std::uint32_t>, BlankPostcodeKeyHash>
        blank_postcode_index;  // key -> (start, length) in blank_postcode_streets
    std::vector<std::uint32_t> blank_postcode_streets;
};

// The German street key: the umlaut fold with a trailing ‹…str› spelled out
// (‹hauptstr› and ‹hauptstraße› both give ‹hauptstrasse›).
std::string blank_postcode_street_key(std::string_view name);

// Builds the tables of a loaded German sheet; fails with a message when a
// street's house-postcode dictionary is unreadable or the tables overflow.
Result<GermanTables> build_german_tables(const Sheet& sheet);

}  // namespace orbisto
