#include "country/es/attempt.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "fst/fst.h"
#include "query/attempt/ladder.h"
#include "query/search/search.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"
#include "sheet/subaddress.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/script.h"
#include "text/words.h"

namespace orbisto {
namespace {

// The particles placed between a street type and a name, in the order the
// rewrites try them; the first is none.
constexpr std::array<std::string_view, 10> kConnectors = {"", "de", "del", "dels", "de la", "de les",
                                                          "de los", "de las", "de l", "d"};

bool is_article(std::string_view w) { return w == "l" || w == "la" || w == "las" || w == "los" || w == "les"; }

// How many leading words a street type and its particle take: 2 for ‹calle
// del›, 3 for ‹calle de la›, 1 for a type alone.
std::size_t type_and_particle(const std::vector<std::string>& w) {
    // With a single word, the result 1 makes the remainder empty, and no rewrite is built.
    if (w.size() < 2) return 1;
    if (w[1] == "d" || w[1] == "del" || w[1] == "dels") return 2;
    // An article counts only after ‹de›: ‹calle de la paz› gives 3, ‹calle de paz› 2, and ‹calle
    // la paz› 1, which leaves ‹la› in the name.
    if (w[1] == "de") return w.size() > 2 && is_article(w[2]) ? 3 : 2;
    return 1;
}

// Without a comma, find gives npos and substr returns the whole text.
std::string_view before_comma(std::string_view text) { return text.substr(0, text.find(',')); }

bool begins_with_digit(std::string_view w) { return !w.empty() && is_ascii_digit(w.front()); }

// The position of the first word that begins with an ASCII digit; the word
// count when none does.
std::size_t first_number(const std::vector<std::string>& words) {
    return static_cast<std::size_t>(
        std::find_if(words.begin(), words.end(), [](const std::string& w) { return begins_with_digit(w); }) -
        words.begin());
}

// Coordinates are compared exactly, without tolerance, so this recognizes the same entry and not
// merely a near one.
bool same_house(const ScoredResult& a, const ScoredResult& b) {
    return a.record.lat == b.record.lat && a.record.lon == b.record.lon && a.record.housenumber == b.record.housenumber;
}

}  // namespace

// ‹Calle de la Paz 12, Madrid› is cut to ‹calle de la paz›, loses ‹calle› and then ‹de la›, and
// gives ‹paz›. A particle is removed only behind a street type, so ‹de la paz› stays whole.
std::string spanish_core(std::string_view text, bool first_segment_only) {
    if (first_segment_only) text = before_comma(text);
    std::vector<std::string> words = space_word_strings(normalize(text));
    if (first_segment_only) {
        const std::size_t d = first_number(words);
        // Zero means either no words at all or a number in front; both leave no name.
        if (d == 0) return {};
        words.resize(d);
    }
    if (words.empty()) return {};
    if (is_street_type_word(words[0])) {
        words.erase(words.begin());
        if (words.empty()) return {};
        if (words[0] == "d" || words[0] == "del" || words[0] == "dels") {
            words.erase(words.begin());
        } else if (words[0] == "de") {
            const bool article = words.size() > 1 && is_article(words[1]);
            words.erase(words.begin(), words.begin() + (article ? 2 : 1));
        }
        if (words.empty()) return {};
    }
    return join_words(words);
}

bool looks_like_address(std::string_view text) {
    const std::string t = repair_mixed_script(normalize(text));
    return has_ascii_digit(t) || t.find("paris") != std::string::npos || t.find("lyon") != std::string::npos ||
           t.find("marseille") != std::string::npos;
}

namespace {

// The street map's cursor after ‹type› and a space: invalid when no key
// begins so.
FstCursor after_street_type(const Sheet& sheet, std::string_view type) {
    FstCursor at = sheet.street_names.cursor();
    if (sheet.street_names.walk(&at, type)) sheet.street_names.walk(&at, " ");
    return at;
}

// Whether some key begins with what the cursor has read, `name` and 0x1F.
bool street_name_exists_after(const Sheet& sheet, FstCursor at, std::string_view name) {
    return sheet.street_names.walk(&at, name) && sheet.street_names.walk(&at, "\x1f");
}

}  // namespace

bool street_name_exists(const Sheet& sheet, std::string_view type, std::string_view name) {
    return street_name_exists_after(sheet, after_street_type(sheet, type), name);
}

// The result is cached in the sheet. call_once lets concurrent searches share it: one computes
// while the others wait, and later changes to the profile have no effect on it.
bool address_like_abbreviations(const Sheet& sheet) {
    std::call_once(sheet.address_like_abbreviations_once, [&] {
        const CountryProfile& profile = *sheet.profile;
        auto expansion_looks_like_address = [](const auto& pair) { return looks_like_address(pair.second); };
        sheet.address_like_abbreviations =
            std::any_of(profile.locality_abbreviations.begin(), profile.locality_abbreviations.end(),
                        expansion_looks_like_address) ||
            std::any_of(profile.street_abbreviations.begin(), profile.street_abbreviations.end(),
                        expansion_looks_like_address);
    });
    return sheet.address_like_abbreviations;
}

Results spanish_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k) {
    Results received = query_ladder(sheet, text, k, true);

    // The received answer stands when it names the queried street in the
    // queried locality.
    const std::string segment = normalize(before_comma(text));
    const std::vector<std::string> words = space_word_strings(segment);
    const std::string locality = locality_text(text);
    if (!received.empty()) {
        const std::string street_words = join_words(words, 0, first_number(words));
        if (!locality.empty() && normalize(received[0].record.commune) == locality && !street_words.empty() &&
            normalize(received[0].record.street) == street_words)
            return received;
    }
    const std::string core = spanish_core(text, true);
    if (core.empty()) return received;
    if (!looks_like_address(text) && !address_like_abbreviations(sheet)) return received;

    // The street type followed by each particle and the rest of the segment.
    std::vector<std::string> rewrites;
    if (words.size() >= 2 && is_street_type_word(words[0])) {
        const std::string rest = join_words(words, type_and_particle(words));
        const std::size_t comma = text.find(',');
        for (std::string_view connector : kConnectors) {
            if (rest.empty()) break;
            std::string street = words[0];
            if (!connector.empty()) (street += ' ') += connector;
            (street += ' ') += rest;
            if (street == segment) continue;
            if (comma != std::string_view::npos) {
                street += ',';
                street += text.substr(comma + 1);
            }
            rewrites.push_back(std::move(street));
        }
    }

    if (rewrites.empty()) return received;
    const CountryProfile& profile = current_profile();
    StreetSearchMemoScope memo;  // the rewrites' ladders repeat many street searches
    // The walks past each prefix street type, made once for all the rewrites
    // (on the first that needs them).
    std::vector<FstCursor> after_types;
    for (const std::string& rewrite : rewrites) {
        // Only a rewrite that names a street of the sheet is searched.
        const std::vector<std::string> v = space_word_strings(normalize(rewrite));
        const std::size_t d = first_number(v);
        if (d < v.size()) {
            if (d < 2) continue;
            const std::string name = join_words(v, 1, d);
            bool exists = street_name_exists(sheet, v[0], name);
            if (!exists && after_types.empty())
                for (const std::string& type : profile.prefix_street_types)
                    after_types.push_back(after_street_type(sheet, type));
            for (std::size_t i = 0; i < after_types.size() && !exists; ++i)
                exists = street_name_exists_after(sheet, after_types[i], name);
            if (!exists) continue;
        }
        Results found = query_ladder(sheet, rewrite, k, true);
        if (found.empty() || std::string_view(found[0].record.precision) != "house" ||
            spanish_core(found[0].record.street, false) != core || locality.empty() ||
            normalize(found[0].record.commune) != locality)
            continue;
        if (!received.empty() && same_house(received[0], found[0]) &&
            received[0].record.confidence >= found[0].record.confidence)
            return received;
        return found;
    }
    return received;
}

}  // namespace orbisto
