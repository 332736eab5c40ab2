// The French rules: the postcodes of the municipal arrondissements of Paris,
// Lyon and Marseille (75001-75020 and 75116, 69001-69009, 13001-13016) name
// the arrondissement, which the sheets hold as communes of their own
// (‹paris 4e arrondissement›). A query that names an arrondissement, by
// postcode or by ordinal, is answered within it, and one whose postcode and
// words disagree is answered with nothing.
#include "country/fr/rules.h"

#include <algorithm>

#include "query/attempt/ladder.h"
#include "query/parse/arrondissements.h"
#include "query/search/communes.h"
#include "sheet/profile.h"
#include "text/scan.h"

namespace orbisto {
namespace {

struct ArrondissementPostcode {
    std::string city;
    std::uint32_t number;
};

std::optional<ArrondissementPostcode> arrondissement_postcode(std::string_view w) {
    if (!is_digits(w, 5, 5)) return std::nullopt;
    const std::uint32_t v = digits_value(w);
    if (v == 75116) return ArrondissementPostcode{"paris", 16};
    if (v >= 75001 && v <= 75020) return ArrondissementPostcode{"paris", v - 75000};
    if (v >= 69001 && v <= 69009) return ArrondissementPostcode{"lyon", v - 69000};
    if (v >= 13001 && v <= 13016) return ArrondissementPostcode{"marseille", v - 13000};
    return std::nullopt;
}

bool is_locality_word(std::string_view w) {
    return arrondissement_count(w).has_value() || w.starts_with("arrondissement") || ordinal_word(w);
}

// A word after which a city name is part of a street name: a particle or a
// street-type word (‹rue de lyon›, ‹avenue de paris›, ‹quai de marseille›).
bool names_street(std::string_view w) {
    return w == "de" || w == "du" || w == "des" || w == "d" || w == "la" || w == "l" || is_street_type_word(w);
}

bool all_locality_words(const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_locality_word(w); });
}

// Whether a group of words names this city and arrondissement number.
bool agrees(std::vector<std::string> group, const std::string& city, std::uint32_t n) {
    std::erase_if(group, [](const std::string& w) { return w.starts_with("arrondissement"); });
    auto ordinal_of_n = [&](const std::string& w) {
        auto o = ordinal_word(w);
        return o && *o == n;
    };
    if (group.empty()) return true;
    if (group.size() == 1) return group[0] == city || ordinal_of_n(group[0]);
    if (group.size() == 2)
        return (group[0] == city && ordinal_of_n(group[1])) || (group[1] == city && ordinal_of_n(group[0]));
    return false;
}

// One arrondissement postcode among the words: nothing when the locality
// words around it name another arrondissement, the arrondissement itself
// when the other words only name it.
std::optional<Results> city_shortcut(const Sheet& sheet, const std::vector<std::string>& words) {
    const std::size_t n = words.size();
    std::vector<std::size_t> five;
    for (std::size_t i = 0; i < n; ++i)
        if (is_digits(words[i], 5, 5)) five.push_back(i);
    if (five.size() != 1) return std::nullopt;
    const auto ap = arrondissement_postcode(words[five[0]]);
    if (!ap) return std::nullopt;
    const std::size_t p = five[0];
    const std::vector<std::string> after(words.begin() + static_cast<std::ptrdiff_t>(p) + 1, words.end());
    if (!after.empty() && all_locality_words(after) && !agrees(after, ap->city, ap->number)) return Results{};
    std::size_t run = 0;
    while (run < p && is_locality_word(words[p - 1 - run])) ++run;
    // A city name after a particle or a street type ends the street's own
    // name (‹rue de lyon paris 75012›), it is not a locality word.
    if (run > 0 && run < p && names_street(words[p - 1 - run])) --run;
    if (run >= 2 && !agrees(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(p - run),
                                                     words.begin() + static_cast<std::ptrdiff_t>(p)),
                            ap->city, ap->number))
        return Results{};
    std::vector<std::string> others;
    for (std::size_t i = 0; i < n; ++i)
        if (i != p) others.push_back(words[i]);
    if (agrees(others, ap->city, ap->number)) {
        auto city = resolve_city_variants(sheet, arrondissement_name(ap->city, ap->number).value_or(""));
        if (!city) return Results{};
        return Results{city_result(*city)};
    }
    if (!others.empty() && all_locality_words(others)) return Results{};
    return std::nullopt;
}

// The arrondissements the words name: by postcode, or as ‹city ordinal›.
std::vector<std::string> commune_targets(const Sheet&, const std::vector<std::string>& words) {
    const CountryProfile& profile = current_profile();
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (auto ap = arrondissement_postcode(words[i]))
            if (auto t = arrondissement_name(ap->city, ap->number)) targets.push_back(*t);
        if (i + 1 < words.size() && profile.arrondissement_cities.contains(words[i]))
            if (auto o = ordinal_word(words[i + 1]))
                if (auto t = arrondissement_name(words[i], *o)) targets.push_back(*t);
    }
    return targets;
}

}  // namespace

const CountryRules kFrenchRules{
    .country = "fr",
    .city_shortcut = city_shortcut,
    .commune_targets = commune_targets,
};

}  // namespace orbisto
