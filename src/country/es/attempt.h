// The Spanish search attempt. The text is searched as received; when the
// first answer does not name the queried street in the queried locality,
// rewrites that put each particle (‹de›, ‹del›, ‹de la›, ‹d›…) between the
// street type and the name are searched, and the first whose first answer
// is a house on a street of the same bare name in the queried locality wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// The attempt on Spanish sheets; an empty list when nothing is found.
Results spanish_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k);

// The bare name of a street text: without its street type and the particle
// after it (‹calle de la paz› → ‹paz›). With `first_segment_only`, of the
// text before its first comma and before its first word that begins with a
// digit (empty when that is the first word).
std::string spanish_core(std::string_view text, bool first_segment_only);

// Whether a text (in comparison form, mixed scripts repaired) holds a digit
// or names one of the cities with arrondissements.
bool looks_like_address(std::string_view text);

// Whether some commune has a street named exactly ‹type name›.
bool street_name_exists(const Sheet& sheet, std::string_view type, std::string_view name);

// Whether an expansion of the profile's city or street abbreviations looks
// like an address; computed once per sheet.
bool address_like_abbreviations(const Sheet& sheet);

}  // namespace orbisto
