/*
 * Nested scopes chain through the pointers they save from thread state, so they must end in
 * reverse order of creation.
 */
#include "query/search/country_rules.h"

#include "base/thread_state.h"

namespace orbisto {

const CountryRules& current_rules() {
    // Static, so the returned reference outlives the call.
    static const CountryRules none{};
    return thread_scopes.rules != nullptr ? *thread_scopes.rules : none;
}

CountryRulesScope::CountryRulesScope(const CountryRules& rules) noexcept : previous_(thread_scopes.rules) {
    thread_scopes.rules = &rules;
}

CountryRulesScope::~CountryRulesScope() { thread_scopes.rules = previous_; }

}  // namespace orbisto
