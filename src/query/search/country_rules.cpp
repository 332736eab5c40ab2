/*
 * Reads and swaps the calling thread's rules pointer, with null read as an empty table.
 */
#include "query/search/country_rules.h"

#include "base/thread_state.h"

namespace orbisto {

const CountryRules& current_rules(const ThreadScopes& scopes) {
    static const CountryRules none{};
    return scopes.rules != nullptr ? *scopes.rules : none;
}

const CountryRules& current_rules() { return current_rules(thread_scopes); }

CountryRulesScope::CountryRulesScope(const CountryRules& rules) noexcept : previous_(thread_scopes.rules) {
    thread_scopes.rules = &rules;
}

// Nested guards must end in reverse order of construction, or an ended guard's rules become
// current again.
CountryRulesScope::~CountryRulesScope() { thread_scopes.rules = previous_; }

}  // namespace orbisto
