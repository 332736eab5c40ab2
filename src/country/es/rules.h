// The Spanish country rules (src/country/registry.cpp lists them).
#pragma once

#include "query/search/country_rules.h"

namespace orbisto {

extern const CountryRules kSpanishRules;

}  // namespace orbisto
