// The Italian rules: a province code after the commune (‹Milano MI›), the
// geo qualifier of namesake communes, the place rule of texts that end in a
// commune name, and street-type words that are never commune names.
#include "country/it/rules.h"

#include <algorithm>

#include "country/it/geo_qualifier.h"
#include "query/attempt/ladder.h"
#include "query/search/communes.h"
#include "sheet/profile.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {
namespace {

// A lone street-type word (‹via›, ‹borgo›) is not a commune name.
bool street_type_word(std::string_view name) {
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.find(' ') != std::string_view::npos) return false;
    return is_street_type_word(name) || name == "borgo" || name == "piazzale";
}

// A province code (two capital letters) right after a commune name is
// dropped before the ladder runs.
Results attempt(const Sheet& sheet, std::string_view text, std::uint64_t k) {
    std::vector<std::string> words = space_word_strings(text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() != 2 || !(w[0] >= 'A' && w[0] <= 'Z') || !(w[1] >= 'A' && w[1] <= 'Z')) continue;
        bool commune = false;
        for (std::size_t m = 1; m <= std::min<std::size_t>(i, 9) && !commune; ++m) {
            std::string before = join_words(words, i - m, i);
            std::erase(before, ',');
            commune = !communes_by_name(sheet, normalize(before)).empty();
        }
        if (commune) {
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
            return query_ladder(sheet, join_words(words), k, true);
        }
    }
    return query_ladder(sheet, text, k, true);
}

std::optional<Results> after_main(const Sheet& sheet, const std::vector<std::string>& words, std::uint64_t k,
                                  const SearchOptions& options, const Results& main) {
    if (words.size() <= 3 ||
        std::any_of(main.begin(), main.end(), [](auto& r) { return r.flags.street_exact && r.flags.commune_exact; }))
        return std::nullopt;
    return geo_qualifier(sheet, words, k, options);
}

// Texts whose last one or two words name a commune: with a number that is
// not a postcode the deferred answer (or nothing), else the commune named by
// the longest tail.
std::optional<Results> place_tail(const Sheet& sheet, const std::vector<std::string>& words,
                                  const std::optional<Results>& deferred) {
    const std::size_t n = words.size();
    bool tail = false;
    for (std::size_t i = 1; n >= 2 && i <= std::min<std::size_t>(n - 2, 2) && !tail; ++i)
        tail = !communes_by_name(sheet, join_words(words, n - i)).empty();
    if (!tail) return std::nullopt;
    if (std::any_of(words.begin(), words.end(), [](auto& w) { return is_digits(w) && w.size() != 5; }))
        return deferred.value_or(Results{});
    for (std::size_t m = std::min<std::size_t>(n, 9); m >= 1; --m) {
        const std::string t = join_words(words, n - m);
        if (communes_by_name(sheet, t).empty()) continue;
        if (auto city = resolve_city(sheet, t)) return Results{city_result(*city)};
    }
    return deferred.value_or(Results{});
}

}  // namespace

const CountryRules kItalianRules{
    .country = "it",
    .attempt = attempt,
    .after_main = after_main,
    .place_tail = place_tail,
    .refuse_commune_text = street_type_word,
};

}  // namespace orbisto
