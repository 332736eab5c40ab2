// House-number resolution on one candidate street: the house itself, the same
// number with another suffix, an interpolated position, or the nearest number.
#pragma once

#include <cstdint>
#include <string>

#include "base/geo.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;

enum class HouseKind : std::uint8_t { nearest = 0, other_suffix = 1, exact = 2, interpolated = 3 };

struct HouseMatch {
    bool found = false;
    double lat = 0, lon = 0;
    std::uint32_t number = 0;
    std::uint32_t suffix_id = 0;
    HouseKind kind = HouseKind::nearest;
    std::uint32_t postcode_index = 0;  // dictionary entry (1..n); 0 = none
};

inline constexpr std::uint32_t kNoHouseDistance = 0xFFFFFFFFu;

HouseMatch find_house(const Sheet& sheet, std::uint32_t street, std::uint32_t number, std::uint32_t suffix_id,
                      bool check_postcode, std::uint32_t postcode);

// Whether some candidate street holds the interpretation's house with its
// suffix, or (unless `exact`) with another: what an interpretation marked
// `needs_house` must show.
bool holds_house(const Sheet& sheet, const CandidateMap& candidates, const Interpretation& interp, bool exact = false);

// The postcode text of a street, or of one of its houses (dictionary entry).
std::string postcode_text(const Sheet& sheet, std::uint32_t street, std::uint32_t postcode_index);

// Position, precision, house number and postcode of one candidate; updates
// the house flags (and, for dictionary streets, the postcode flags).
struct Position {
    const char* precision = "street";
    double lat = 0, lon = 0;
    std::optional<std::string> housenumber;
    std::string postcode;
    std::uint32_t house_distance = 0;
};
Position resolve_position(const Sheet& sheet, std::uint32_t street, MatchFlags* flags, const Interpretation& interp,
                          const QueryPostcode& postcode);

// "+123" or "123" as a number; nullopt for anything else (empty, "+", "-", letters).
std::optional<std::uint64_t> parse_decimal_postcode(std::string_view text);

}  // namespace orbisto
