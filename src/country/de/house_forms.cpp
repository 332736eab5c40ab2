/*
 * Adjusts house numbers on both sides of the German search. Before a variant is searched, its text
 * is reordered when a filed street name ends in a number. After the repairs, the first result is
 * swapped for the house filed under the number range in the query. Both steps depend on the sheet
 * confirming the reading: without a filed street or range house, the caller keeps what it had.
 */
#include "country/de/house_forms.h"

#include <algorithm>

#include "country/de/street_forms.h"
#include "country/de/text.h"
#include "query/search/house.h"
#include "query/search/scoring.h"
#include "query/search/streets.h"
#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {
namespace {

// At most four digits, so a five-digit postcode is not taken for the number of a street name.
bool is_number_word(std::string_view w) { return !w.empty() && w.size() <= 4 && all_ascii_digits(w); }

bool street_filed(const Sheet& sheet, const std::string& name) {
    if (street_name_filed(sheet, name)) return true;
    for (const std::string& form : german_street_forms(name))
        if (street_name_filed(sheet, form)) return true;
    return false;
}

}  // namespace

// With "strasse 12" filed, "strasse 12 5 berlin" becomes "5 strasse 12 berlin": the house number
// moves ahead of the name and the other words keep their order. The result is built from the
// normalized text.
std::optional<std::string> numbered_street_text(const Sheet& sheet, std::string_view text) {
    const std::string n = normalize(text);
    const std::vector<std::string_view> words = de::white_words(n);
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        // words[i - 1] ends the street name's words, words[i] is its number,
        // words[i + 1] the house number.
        if (!is_number_word(words[i]) || !de::is_house_number_word(words[i + 1]) || !de::has_letter(words[i - 1]))
            continue;
        // The longest name is tried first. A word holding a digit cannot start the name, but may
        // stand inside it.
        for (std::size_t from = 0; from < i; ++from) {
            if (has_ascii_digit(words[from])) continue;
            const std::string name = join_words(words, from, i + 1);
            if (!street_filed(sheet, name)) continue;
            std::vector<std::string_view> moved;
            moved.insert(moved.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(from));
            moved.push_back(words[i + 1]);
            moved.insert(moved.end(), words.begin() + static_cast<std::ptrdiff_t>(from),
                         words.begin() + static_cast<std::ptrdiff_t>(i + 1));
            moved.insert(moved.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 2), words.end());
            return join_words(moved);
        }
        // Only the first place with this word pattern is tried, even if a later one would name a
        // filed street.
        return std::nullopt;
    }
    return std::nullopt;
}

void prefer_range_house(const Sheet& sheet, std::string_view query, std::vector<ScoredResult>& results) {
    if (results.empty() || !results[0].record.housenumber) return;
    ScoredResult& first = results[0];
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (!is_ascii_digit(query[i]) || (i > 0 && is_ascii_digit(query[i - 1]))) continue;
        std::size_t j = i;
        while (j < query.size() && is_ascii_digit(query[j])) ++j;
        // ‹12-14›, ‹12 - 14›, ‹12–14›: the house is filed as 12 with the suffix ‹-14›.
        std::size_t d = j;
        while (d < query.size() && query[d] == ' ') ++d;
        std::string dash_text;
        if (d < query.size() && query[d] == '-')
            dash_text = "-";
        else if (query.substr(d).starts_with("\u2013"))
            dash_text = "\u2013";
        else if (query.substr(d).starts_with("\u2014"))
            dash_text = "\u2014";
        // The dash is skipped by its byte length, since the two longer dashes take several bytes
        // in UTF-8.
        std::size_t from = d + dash_text.size();
        while (!dash_text.empty() && from < query.size() && query[from] == ' ') ++from;
        std::size_t e = from;
        while (!dash_text.empty() && e < query.size() && is_ascii_digit(query[e])) ++e;
        // Not a range, so the scan resumes after this run of digits. The four-digit limit also
        // keeps a postcode before a dash from being read as a left end.
        if (dash_text.empty() || e == from || j - i > 4) {
            i = j;
            continue;
        }
        const std::string left(query.substr(i, j - i));
        // The first range in the query decides: if its left end is not the house found, later
        // ranges are not read.
        if (*first.record.housenumber != left) return;
        // For "12–14" the suffix "-14" is looked up first, then "–14" as typed.
        auto suffix = suffix_id(sheet, "-" + std::string(query.substr(from, e - from)));
        if (!suffix && dash_text != "-") suffix = suffix_id(sheet, dash_text + std::string(query.substr(from, e - from)));
        if (!suffix) return;
        Interpretation in;
        in.has_number = true;
        in.number = *de::digits_value(left);
        in.suffix_id = *suffix;
        QueryPostcode pc;
        if (auto p = parse_decimal_postcode(first.record.postcode); p && first.flags.pc_exact) pc = {true, static_cast<std::uint32_t>(*p)};
        MatchFlags flags = first.flags;
        // Cleared so that the house check below cannot pass on values carried over from the old
        // result.
        flags.house = flags.house_rep = flags.number_requested = false;
        ScoredResult r = build_result(sheet, first.street, flags, in, pc, similarity_words(normalize(query)));
        if (std::string_view(r.record.precision) != "house" || !r.flags.house_rep) return;
        // The rebuilt result would otherwise lose flags added earlier, such as those of the
        // rewrite rules. The left-endpoint flag is dropped because the whole range is now matched.
        for (const char* f : first.record.flags) {
            if (std::string_view(f) == "de_house_left_endpoint") continue;
            if (std::none_of(r.record.flags.begin(), r.record.flags.end(),
                             [&](const char* g) { return std::string_view(g) == f; }))
                r.record.flags.push_back(f);
        }
        first = std::move(r);
        return;
    }
}

}  // namespace orbisto
