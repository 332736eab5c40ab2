// What a query on a sheet runs under: the sheet's profile and its country's
// rules as the calling thread's current ones, for the lifetime of the guard.
#pragma once

#include "country/registry.h"
#include "query/search/country_rules.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"

namespace orbisto {

class SheetScope {
public:
    explicit SheetScope(const Sheet& sheet) : profile_(*sheet.profile), rules_(country_rules(sheet)) {}

private:
    ProfileScope profile_;
    CountryRulesScope rules_;
};

}  // namespace orbisto
