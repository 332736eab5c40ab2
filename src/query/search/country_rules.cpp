#include "query/search/country_rules.h"

#include "base/thread_state.h"

namespace orbisto {

const CountryRules& current_rules() {
    static const CountryRules none{};
    return thread_state.rules != nullptr ? *thread_state.rules : none;
}

CountryRulesScope::CountryRulesScope(const CountryRules& rules) noexcept : previous_(thread_state.rules) {
    thread_state.rules = &rules;
}

CountryRulesScope::~CountryRulesScope() { thread_state.rules = previous_; }

}  // namespace orbisto
