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

constexpr std::size_t kNoSkip = ~std::size_t{0};

// Whether words[from, to), `skip` left out, are all locality words.
bool all_locality_words(const std::vector<std::string>& words, std::size_t from, std::size_t to,
                        std::size_t skip = kNoSkip) {
    for (std::size_t i = from; i < to; ++i)
        if (i != skip && !is_locality_word(words[i])) return false;
    return true;
}

// Whether the group words[from, to), `skip` left out, names this city and
// arrondissement number (‹arrondissement› words aside).
bool agrees(const std::vector<std::string>& words, std::size_t from, std::size_t to, const std::string& city,
            std::uint32_t n, std::size_t skip = kNoSkip) {
    const std::string* group[2];
    std::size_t size = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (i == skip || words[i].starts_with("arrondissement")) continue;
        if (size == 2) return false;  // three words or more
        group[size++] = &words[i];
    }
    auto ordinal_of_n = [&](const std::string& w) {
        auto o = ordinal_word(w);
        return o && *o == n;
    };
    if (size == 0) return true;
    if (size == 1) return *group[0] == city || ordinal_of_n(*group[0]);
    return (*group[0] == city && ordinal_of_n(*group[1])) || (*group[1] == city && ordinal_of_n(*group[0]));
}

// One arrondissement postcode among the words: nothing when the locality
// words around it name another arrondissement, the arrondissement itself
// when the other words only name it.
std::optional<Results> city_shortcut(const Sheet& sheet, const std::vector<std::string>& words) {
    const std::size_t n = words.size();
    std::size_t five_count = 0, p = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (is_digits(words[i], 5, 5)) ++five_count, p = i;
    if (five_count != 1) return std::nullopt;
    const auto ap = arrondissement_postcode(words[p]);
    if (!ap) return std::nullopt;
    if (p + 1 < n && all_locality_words(words, p + 1, n) && !agrees(words, p + 1, n, ap->city, ap->number))
        return Results{};
    std::size_t run = 0;
    while (run < p && is_locality_word(words[p - 1 - run])) ++run;
    // A city name after a particle or a street type ends the street's own
    // name (‹rue de lyon paris 75012›), it is not a locality word.
    if (run > 0 && run < p && names_street(words[p - 1 - run])) --run;
    if (run >= 2 && !agrees(words, p - run, p, ap->city, ap->number)) return Results{};
    if (agrees(words, 0, n, ap->city, ap->number, p)) {
        auto city = resolve_city_variants(sheet, arrondissement_name(ap->city, ap->number).value_or(""));
        if (!city) return Results{};
        return Results{city_result(*city)};
    }
    if (n > 1 && all_locality_words(words, 0, n, p)) return Results{};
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
