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
std::optional<CityMatch> resolve_city(const Sheet& sheet, std::string_view name);
// `resolve_city` on the text, then on its Serbian-Latin, Latin and Cyrillic forms.
std::optional<CityMatch> resolve_city_variants(const Sheet& sheet, std::string_view name);

// The commune codes of a scope, in scope order.
std::vector<std::string_view> commune_codes(const Sheet& sheet, const std::vector<std::uint32_t>& communes);

// Commune lookups of the street search in progress, by text: the same
// commune texts come back for every interpretation, split and fallback.
// Lookups depend only on the sheet, the text and the current profile, which
// stay the same for the whole search. Finished prefix scans are kept with
// their keys, so that a scan for a longer prefix (‹paris › after ‹paris›) is
// answered from them.
struct PrefixScan {
    std::string prefix;
    std::vector<std::pair<std::string, std::uint64_t>> keys;  // in key order, all of them
};
struct CommuneMemo {
    const Sheet* sheet = nullptr;
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_name, by_prefix;
    std::vector<PrefixScan> scans;
};

// Makes a fresh memo the calling thread's for one street search; the
// previous one comes back when the scope ends.
class CommuneMemoScope {
public:
    explicit CommuneMemoScope(const Sheet& sheet);
    ~CommuneMemoScope();
    CommuneMemoScope(const CommuneMemoScope&) = delete;
    CommuneMemoScope& operator=(const CommuneMemoScope&) = delete;

private:
    CommuneMemo memo_;
    CommuneMemo* previous_;
};

}  // namespace orbisto
