// Repairs of a German answer, each looking for one well-evidenced
// improvement: a house on a street whose name carries the queried locality in
// parentheses, a street name with a typo among the streets of the query
// postcode, a street written as another compound than the sheet's, and a
// house registered on the postcode-less record of the same street. A repair
// is applied only when it is the only one with an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "country/de/address_field.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;

std::vector<ScoredResult> german_repairs(const Sheet& sheet, std::string_view query, std::vector<ScoredResult> best);
// The same with the query already read in the letter form of the address
// field (parse_german_address_field(query, AddressFieldForm::letter)).
std::vector<ScoredResult> german_repairs(const Sheet& sheet, std::string_view query,
                                         const std::optional<GermanAddressField>& letter_field,
                                         std::vector<ScoredResult> best);

// Edit distance with adjacent transpositions (optimal string alignment),
// over bytes.
std::size_t osa_distance(std::string_view a, std::string_view b);
// Characters matched by the longest-common-block-first alignment (the
// longest common block, earliest on ties, then the parts left and right of
// it, recursively), over bytes.
std::size_t matching_characters(std::string_view a, std::string_view b);

}  // namespace orbisto
