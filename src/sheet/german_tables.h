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
    // The first two bytes of the umlaut fold of each roster street's name
    // (roster_fold_head), at the street's place in the roster: a scan of the
    // streets under a postcode for a folded name passes over most of them
    // without reading their names.
    std::vector<std::uint16_t> roster_fold_heads;
    std::unordered_map<BlankPostcodeKey, std::pair<std::uint32_t, std::uint32_t>, BlankPostcodeKeyHash>
        blank_postcode_index;  // key -> (start, length) in blank_postcode_streets
    std::vector<std::uint32_t> blank_postcode_streets;
};

// The first byte of a fold and the second one above it, each 0 where the
// fold ends.
inline std::uint16_t roster_fold_head(std::string_view folded) {
    const auto byte = [&](std::size_t i) { return i < folded.size() ? static_cast<unsigned char>(folded[i]) : 0u; };
    return static_cast<std::uint16_t>(byte(0) | byte(1) << 8);
}

// The German street key: the umlaut fold with a trailing ‹…str› spelled out
// (‹hauptstr› and ‹hauptstraße› both give ‹hauptstrasse›).
std::string blank_postcode_street_key(std::string_view name);

// Builds the tables of a loaded German sheet; fails with a message when a
// street's house-postcode dictionary is unreadable or the tables overflow.
Result<GermanTables> build_german_tables(const Sheet& sheet);

}  // namespace orbisto
