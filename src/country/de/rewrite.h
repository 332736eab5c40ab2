// German query rewriting: the rule catalogue that derives, from one query, an
// ordered list of rewritten variants (recipient line dropped, sub-address tail
// cut, parts reordered, abbreviations expanded, country words removed, ...).
// Each variant remembers the numbers of the rules that made it, and results
// found through a variant carry the flags of those rules.
//
// Rules read the current profile: city aliases, abbreviation pairs, country
// words and administrative tail words; a profile without them never fires the
// rule concerned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

// Rule numbers (one byte each in a variant's rule list).
namespace de_rule {
inline constexpr std::uint8_t umlaut = 0;
inline constexpr std::uint8_t city_alias = 1;
inline constexpr std::uint8_t official_alias = 2;
inline constexpr std::uint8_t abbreviation = 3;
inline constexpr std::uint8_t admin_tail = 4;
inline constexpr std::uint8_t recipient = 5;
inline constexpr std::uint8_t subaddress_tail = 6;
inline constexpr std::uint8_t parenthetical = 7;
inline constexpr std::uint8_t address_field = 8;
inline constexpr std::uint8_t locality_first = 9;
inline constexpr std::uint8_t missing_comma = 10;
inline constexpr std::uint8_t country = 11;
inline constexpr std::uint8_t house_range = 12;
inline constexpr std::uint8_t house_slash = 13;
inline constexpr std::uint8_t country_postcode = 14;
inline constexpr std::uint8_t short_postcode = 15;
// Not a rewrite: the strict search's "no house pair" marker.
inline constexpr std::uint8_t none = 16;
}  // namespace de_rule

struct GermanVariant {
    std::string text;                         // not normalized unless a rule says so
    std::vector<std::uint8_t> rules;          // in the order applied
    std::optional<std::string> alias_target;  // the official commune name (rule 2)
};

// Every variant in the order to try: variant 0 (the normalized query), the
// first stage (rules 10, 5, 7, 6, 8, 9 and the house-slash variant), then the
// second stage (rules 14, 11, 4, 3, 2, 1, 15, 0) on the last chained variant.
// Empty only for a query whose normalized form is empty.
std::vector<GermanVariant> german_query_variants(std::string_view query);
// The same, continuing the first stage already made (`rewrite_chain(query)`).
std::vector<GermanVariant> german_query_variants(std::vector<GermanVariant> chain);

// The first stage alone: variant 0, the chained variants of rules 10, 5, 7,
// 6, 8 and 9 (those whose normalized text differs from variant 0's), then the
// house-slash variant (rule 13) when it applies.
std::vector<GermanVariant> rewrite_chain(std::string_view query);

// Flag names of a rule list, in rule order without repeats.
std::vector<const char*> german_rule_flags(std::span<const std::uint8_t> rules);

// Appends the flags of `rules` that `flags` does not carry yet.
void append_rule_flags(std::vector<const char*>& flags, std::span<const std::uint8_t> rules);

// One rule on one text: the rewritten text, or none when the rule does not
// apply. For rules 10, 5, 7, 6, 8, 9, 11, 4, 3, 14, 15 and 1 (rules 0, 2, 12
// and 13 have their own forms below; other numbers never apply).
std::optional<std::string> apply_german_rule(std::uint8_t rule, std::string_view text);

// Rule 2: a text holding one written form of an official commune alias pair
// as whole words gets the other form; `official` is the pair's official name.
struct OfficialAlias {
    std::string text;
    std::string official;
};
std::optional<OfficialAlias> official_commune_alias(std::string_view text);

// Rule 0: the written forms ‹ae oe ue ss› → ‹a o u ß›, and ‹ß› → ‹ss›, each
// only when it differs from the text.
std::vector<std::string> umlaut_forms(std::string_view text);

// Rule 13: ‹Hauptstr 12/2› → ‹hauptstr 12 1 2›; none when it does not apply.
std::optional<std::string> house_slash_text(std::string_view query);

}  // namespace orbisto
