// Readers of the German address-field form ‹street number, postcode
// locality›, the German street key the German rules compare street names in,
// and the query facts the German attempt prepares once per query: postcode
// and locality, and the street key of a query without a locality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "country/de/rewrite.h"

namespace orbisto {

// ‹Hauptstr.› → ‹hauptstrasse›, ‹Am Markt Pl.› → ‹am markt platz›: the umlaut
// fold, the street-type abbreviation words spelled out, and a last word
// ending in ‹str› (four bytes or more) ending in ‹strasse› instead.
std::string german_street_key(std::string_view text);

enum class AddressFieldForm : std::uint8_t { letter, digits, strict };

struct GermanAddressField {
    std::string street;           // letter/digits: german_street_key; strict: the street part as typed
    std::uint32_t number = 0;     // letter/digits only
    std::string letter;           // letter form only: the house-number letter, lower case ("" for none)
    std::string postcode_text;    // five digits
    std::uint32_t postcode = 0;
    std::string locality;         // letter/digits: umlaut fold; strict: normalized
    std::string house_text() const { return std::to_string(number) + letter; }
};

// ‹Hauptstr. 5a, 10115 Berlin› reads as `letter` and `strict`, not as
// `digits`; ‹Hauptstr. 5, 10115 Berlin, Deutschland› only as `strict`.
std::optional<GermanAddressField> parse_german_address_field(std::string_view text, AddressFieldForm form);
// The `digits` reading of a text from its `letter` reading: the two forms
// read alike but for the house number, which `digits` takes only without a
// letter.
std::optional<GermanAddressField> digits_field_of(const std::optional<GermanAddressField>& letter_field);

// The last five-digit word of the normalized query and the words after it;
// none when there is no such word or nothing follows it.
struct QueryPostcodeLocality {
    std::uint32_t postcode = 0;
    std::string locality;  // normalized
};
std::optional<QueryPostcodeLocality> german_query_postcode(std::string_view query);

// For a query without a comma whose street key is ‹words number [letter]›
// (no digit in the words): the sorted word key of the words. ‹Hauptstrasse 5›
// and ‹hauptstrasse 5 a› give that of ‹hauptstrasse›; ‹5 Hauptstrasse› none.
// Reads the current profile (street key).
std::optional<std::string> cityless_street_key(std::string_view query);

// Whether no first-stage rewrite of the query carries a house range or slash.
bool german_no_house_pair(std::string_view query);
// The same, of the first-stage rewrites already made (`rewrite_chain(query)`).
bool german_no_house_pair(const std::vector<GermanVariant>& chain);

}  // namespace orbisto
