// The German postcode address: street (and number), a five-digit postcode
// and the locality after it, read from anywhere in a query, with the house
// pair of a range (‹12-14›) or a "/" pair (‹12/14›) at the end of the street.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto {

struct GermanHousePair {
    std::uint8_t rule = 0;  // 12 for a dash range, 13 for "/"
    std::uint32_t left = 0;
    std::uint32_t right = 0;
};

struct GermanPostcodeAddress {
    // The street text before the postcode (without a trailing comma); for a
    // house pair "{street before the pair} {left} {postcode}".
    std::string street;
    std::string postcode_text;
    std::uint32_t postcode = 0;
    // The locality after the postcode up to the next separator; normalized
    // for a house pair.
    std::string locality;
    std::optional<GermanHousePair> pair;

    // The text the strict search reads: the query itself, or for a house pair
    // the street (ending in the left number and the postcode) and locality.
    std::string search_text(std::string_view query) const;
};

// The first run of exactly five ASCII digits (no digit on either side) that a
// locality follows (a letter before any digit, "(", ";", "|" or line break);
// none when the query has no such postcode.
std::optional<GermanPostcodeAddress> parse_german_postcode_address(std::string_view query);

}  // namespace orbisto
