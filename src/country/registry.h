// The country rules of every country that has rules of its own.
#pragma once

#include <string_view>

#include "query/search/country_rules.h"

namespace orbisto {

struct Sheet;

// The rules for a sheet's "country" metadata value; a table with no entries
// for a country without rules of its own.
const CountryRules& country_rules(std::string_view country);
const CountryRules& country_rules(const Sheet& sheet);

}  // namespace orbisto
