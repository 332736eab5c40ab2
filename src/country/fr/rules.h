// The French country rules (src/country/registry.cpp lists them).
#pragma once

#include "query/search/country_rules.h"

namespace orbisto {

extern const CountryRules kFrenchRules;

}  // namespace orbisto
