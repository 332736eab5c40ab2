// Commune lookups of the street search: a commune text to the communes of
// that name (with the alias, article and quarter-word fallbacks) or of names
// beginning with it, and a commune text to one point (a `CityMatch`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orbisto {

struct Sheet;

inline constexpr std::size_t kMaxPrefixCommunes = 40;

struct CityMatch {
    std::string name;
    double lat = 0, lon = 0;
    std::uint32_t weight = 0;
    bool exact = false;
};

// Exact commune lookup with the alias, article and quarter-word fallbacks.
std::vector<std::uint32_t> communes_by_name(const Sheet& sheet, std::string_view name);
// Communes whose name begins with the text; at most kMaxPrefixCommunes.
std::vector<std::uint32_t> communes_by_prefix(const Sheet& sheet, std::string_view name);
// The communes a commune text names (`exact`), else those whose names begin
// with it: communes_by_name, then communes_by_prefix when it finds none, with
// the memo asked once for both.
struct NamedCommunes {
    std::vector<std::uint32_t> communes;
    bool exact = false;  // found by name
};
NamedCommunes communes_named_or_begun(const Sheet& sheet, std::string_view name);
// Whether communes_by_name / communes_by_prefix would find any commune; the
// text is not remembered.
bool names_communes(const Sheet& sheet, std::string_view name);
bool begins_communes(const Sheet& sheet, std::string_view name);
std::optional<CityMatch> resolve_city(const Sheet& sheet, std::string_view name);
// `resolve_city` on the text, then on its Serbian-Latin, Latin and Cyrillic forms.
std::optional<CityMatch> resolve_city_variants(const Sheet& sheet, std::string_view name);

// The commune codes of a scope, in scope order.
std::vector<std::string_view> commune_codes(const Sheet& sheet, const std::vector<std::uint32_t>& communes);

// Commune lookups (and the cities of `resolve_city_variants`) are remembered
// per thread across queries: they depend only on the sheet, the text and the
// sheet's profile and rules, and batches name the same few localities over
// and over. Kept for the two sheets a thread used last (a sheet and its POI
// sheet), told apart by `Sheet::serial`, and emptied once a sheet's memo
// holds kMaxRememberedCommuneTexts texts.
inline constexpr std::size_t kMaxRememberedCommuneTexts = 4096;

}  // namespace orbisto
