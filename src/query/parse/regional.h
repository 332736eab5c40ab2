// Regional address forms: countries that write an address as comma-separated
// parts ending in a locality, an optional region and a postcode
// (‹Street 5, Locality, Region, 12345›), that put the region after the
// locality with a dash (‹Locality - Region›), or that put the locality after
// the house number without a comma. The parsers below read these forms and
// build the rewrites the geocode driver tries.
//
// Everything reads the thread's current profile and is off unless the setting
// "enabled" is ‹1›; the other settings used are "regions" (region words),
// "forms" (‹comma› and/or ‹hyphen›), "postal_digits" and "postal_split".
// A missing or invalid setting switches off the operations that need it.
// No operation fails: an unreadable query simply has no form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

struct Sheet;

// A two-segment ‹street, number› query.
struct StreetNumberForm {
    std::string street;  // a `street_key`
    std::uint32_t number = 0;
};

// Street, number, locality and region of a comma query.
struct RegionalForm {
    std::string locality;               // in `normalize` form
    // 12 query texts to try (10 when the number has a segment of its own);
    // callers skip the empty entries (repeats of the query or of an earlier one).
    std::vector<std::string> variants;
    std::uint32_t number = 0;
};

// A locality written after the house number, moved into its own segment.
struct TailLocality {
    std::string rewritten;     // street, ‹, ›, number token, ‹, ›, locality
    std::string locality;      // a commune name of the sheet, in `normalize` form
    std::string house_number;  // the number token as written (‹12b›)
    std::uint32_t number = 0;  // its value
};

// ‹Gagarina, 12a› → (‹gagarina›, 12). Exactly two comma segments; the first
// holds a letter and gives a non-empty street key, the second (number sign
// and dash tail removed) is a house-number token and, when "regions" is set,
// holds no region word.
std::optional<StreetNumberForm> parse_street_number(std::string_view query);

// ‹Calle Mayor 5, Villa, Region, 28001› → locality ‹villa›, number 5 and the
// recombined queries to try (‹Calle Mayor 5, Villa›, ‹…, 28-001›, ‹…, 28›,
// ‹Calle Mayor, 5, Villa›, ...). The region is searched from the last segment
// backwards: a whole segment in the comma form, the text after ‹ - › in the
// hyphen form; a postcode in the locality's place moves the locality one
// segment to the left.
std::optional<RegionalForm> parse_regional_address(std::string_view query);

// ‹Main Street, 12 Springfield› → ‹Main Street, 12, springfield›: the commune
// name of the sheet found after the house number (which may also end the text
// before the first comma). Names after a region word must repeat the locality
// found before it; two different names before any region word keep the later
// one unless the text also holds a postcode.
std::optional<TailLocality> split_tail_locality(const Sheet& sheet, std::string_view query);

// The comma form of a query written without commas, cut after the house
// number of a known street and around the postcode and a trailing region
// word: ‹Main Street nº 5 12345 Springfield Region› →
// ‹Main Street, nº 5, 12345, Springfield, Region›.
std::optional<std::string> insert_regional_commas(const Sheet& sheet, std::string_view query);

}  // namespace orbisto
