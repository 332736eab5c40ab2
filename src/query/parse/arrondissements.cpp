/*
 * Turns loosely written arrondissement numbers into the one spelling used for arrondissement
 * names. The small city table answers which numbers are possible, and both the name builder and
 * the text rewriter check against it. The rewriter works on space-separated words: it first
 * normalizes numbers in place, then may move a leading city and ordinal behind the street. That
 * order matters, because the move only recognizes ordinals that already carry an ending.
 */
#include "query/parse/arrondissements.h"

#include <array>
#include <vector>

#include "sheet/profile.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {
namespace {

struct ArrondissementCity {
    std::string_view name;
    std::uint32_t last;
};
constexpr std::array<ArrondissementCity, 3> kArrondissementCities = {{{"paris", 20}, {"marseille", 16}, {"lyon", 9}}};

std::optional<std::uint32_t> roman_value(std::string_view w) {
    static constexpr std::string_view numerals[] = {"i",   "ii",   "iii",   "iv",  "v",   "vi",  "vii",
                                                    "viii", "ix",   "x",     "xi",  "xii", "xiii", "xiv",
                                                    "xv",  "xvi",  "xvii",  "xviii", "xix", "xx"};
    for (std::uint32_t i = 0; i < 20; ++i)
        if (numerals[i] == w) return i + 1;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> arrondissement_count(std::string_view city) {
    for (const auto& [name, last] : kArrondissementCities)
        if (city == name) return last;
    return std::nullopt;
}

std::optional<std::string> arrondissement_name(std::string_view city, std::uint32_t n) {
    const auto last = arrondissement_count(city);
    if (!last || n < 1 || n > *last) return std::nullopt;
    std::string out(city);
    out += n == 1 ? " 1er" : " " + std::to_string(n) + "e";
    out += " arrondissement";
    return out;
}

std::optional<std::uint32_t> ordinal_word(std::string_view w) {
    std::size_t d = 0;
    while (d < w.size() && d < 3 && is_ascii_digit(w[d])) ++d;
    // The scan goes up to a third digit so that ‹123e› is rejected here instead of being read as
    // 12 with an odd tail. The value itself is not range-checked: ‹99e› gives 99.
    if (d < 1 || d > 2) return std::nullopt;
    const std::string_view tail = w.substr(d);
    if (tail != "e" && tail != "er" && tail != "eme") return std::nullopt;
    return digits_value(w.substr(0, d));
}

std::string arrondissement_words(std::string_view text) {
    std::vector<std::string_view> words = space_words(text);
    // Uses the built-in table, while the loop below asks the profile's list. A text naming no city
    // of the table comes back untouched, spacing included.
    const bool has_city =
        std::any_of(words.begin(), words.end(), [](std::string_view w) { return arrondissement_count(w).has_value(); });
    if (!has_city) return std::string(text);
    const CountryProfile& profile = current_profile();
    // The rewritten words; reserved in full, so the views into them hold.
    std::vector<std::string> rewritten;
    rewritten.reserve(words.size());
    bool changed = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool after_city = i > 0 && profile.arrondissement_cities.contains(words[i - 1]);
        const bool before_word = i + 1 < words.size() && words[i + 1].starts_with("arrondissement");
        if (!after_city && !before_word) continue;
        std::string_view w = words[i];
        // The longest ending is tried first, so ‹12eme› leaves 12 and not ‹12em›. A word that is
        // nothing but an ending is kept whole.
        for (std::string_view ending : {"eme", "er", "e"})
            if (w.size() > ending.size() && w.ends_with(ending)) {
                w.remove_suffix(ending.size());
                break;
            }
        std::optional<std::uint32_t> n = roman_value(w);
        if (!n && is_digits(w, 1, 2)) n = digits_value(w);
        // Only a number that can be an arrondissement of that city: in ‹rue de
        // lyon 46› the 46 is a house number, not the 46th arrondissement.
        const std::uint32_t most = after_city ? arrondissement_count(words[i - 1]).value_or(20) : 20;
        // A word before ‹arrondissement› with no listed city ahead of it is held to 20, as is one
        // after a profile city the table lacks.
        if (!n || *n < 1 || *n > most) continue;
        rewritten.push_back(*n == 1 ? std::string("1er") : std::to_string(*n) + "e");
        words[i] = rewritten.back();
        changed = true;
    }
    // ‹paris iv rue de rivoli› is by now ‹paris 4e rue de rivoli› and becomes ‹rue de rivoli paris
    // 4e arrondissement›. Requiring more than three words leaves at least one to stand in front,
    // even when ‹arrondissement› is skipped as well.
    if (words.size() > 3 && profile.arrondissement_cities.contains(words[0]) && ordinal_word(words[1])) {
        std::size_t take = 2;
        if (words.size() > 3 && words[2].starts_with("arrondissement")) take = 3;
        std::vector<std::string_view> moved(words.begin() + static_cast<std::ptrdiff_t>(take), words.end());
        moved.push_back(words[0]);
        moved.push_back(words[1]);
        moved.push_back("arrondissement");
        return join_words(moved);
    }
    // Unchanged text still goes through the join when its spacing is irregular.
    if (!changed && single_spaced(text)) return std::string(text);
    return join_words(words);
}

}  // namespace orbisto
