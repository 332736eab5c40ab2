// Street phrase variants: the other spellings under which a street phrase of
// a query may be filed (expanded street-type abbreviations, French number
// words as digits, Serbian honorific forms, a Russian street type moved to
// the other end).
// Phrases are in `normalize` form: lower-case words separated by single spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/flat_texts.h"

namespace orbisto {

// The expansion of a street-type abbreviation (‹bd› → ‹boulevard›, ‹ул› →
// ‹улица›), or none. The current profile's setting
// "street_type_abbreviations" (‹c:calle av:avenida›) comes before the shared
// table, so that a country's own reading of an abbreviation wins.
std::optional<std::string_view> street_type_abbreviation(std::string_view word);

// The phrase itself, then in this order and each only when it applies:
// the first word expanded as an abbreviation; the last word expanded; the
// French number words replaced (‹dix huit› → ‹18›); the Serbian forms (Latin
// phrases of two words or more); and, for the first two phrases of the list,
// a first word from the current profile's `cyrillic_street_types` moved to the
// end, or else such a last word moved to the front. Duplicates are possible.
std::vector<std::string> street_phrase_variants(std::string_view phrase);
// The same appended to `out` (duplicates kept); `phrase` must not be a view
// into `out`.
void street_phrase_variants(std::string_view phrase, FlatTexts& out);

// Serbian honorific forms made canonical word by word: ‹knez› → ‹kneza›,
// ‹kralj› → ‹kralja›, and a word of more than 4 characters ending in ‹ova› or
// ‹eva› ends in ‹a› instead (‹mihailova› → ‹mihaila›).
struct SerbianForms {
    std::vector<std::string> words;
    bool changed = false;  // some word was replaced
};
SerbianForms serbian_forms(const std::vector<std::string_view>& words);

}  // namespace orbisto
