/*
 * Finds a country's rules by exact comparison with the code in each listed table; a sheet is
 * looked up through its metadata value.
 */
#include "country/registry.h"

#include "country/de/rules.h"
#include "country/es/rules.h"
#include "country/fr/rules.h"
#include "country/it/rules.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

// One line per country with rules of its own.
const CountryRules* const kCountries[] = {
    &kGermanRules,
    &kSpanishRules,
    &kFrenchRules,
    &kItalianRules,
};

}  // namespace

const CountryRules& country_rules(std::string_view country) {
    // Static, so the reference returned for an unlisted country stays valid after the call.
    static const CountryRules none{};
    for (const CountryRules* rules : kCountries)
        if (rules->country == country) return *rules;
    return none;
}

const CountryRules& country_rules(const Sheet& sheet) { return country_rules(meta_value(sheet, "country").value_or("")); }

}  // namespace orbisto
