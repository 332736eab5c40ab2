/*
 * Grades how well a commune fits the locality in a query, from 0 to 4. The query is first checked
 * for one of the two Frankfurts, and that target then decides the grade alone. Without a target,
 * the normalized names go through ever weaker tests, from equality over the fixed tables to a
 * shared beginning, and the first that holds gives the grade. The tables are compared byte for
 * byte, so their entries must be written as `normalize` would leave them.
 */
#include "country/de/locality.h"

#include <algorithm>
#include <string>

#include "country/de/text.h"
#include "text/normalize.h"

namespace orbisto {
namespace {

struct AuditedRow {
    std::string_view locality;
    std::uint32_t postcode;
    std::string_view commune;
};

// Localities as written in addresses that lie in a commune of another name
// under that postcode (postcodes as numbers: 3222 is 03222).
constexpr AuditedRow kAudited[] = {
    {"brandenburg an der havel", 14770, "brandenburg"},
    {"brandenburg an der havel", 14776, "brandenburg"},
    {"berlin", 13187, "pankow"},
    {"berlin", 13189, "pankow"},
    {"berlin", 13355, "gesundbrunnen"},
    {"berlin", 10317, "rummelsburg"},
    {"berlin", 13129, "blankenburg"},
    {"berlin", 13159, "blankenfelde"},
    {"berlin", 13127, "franzosisch buchholz"},
    {"berlin", 12165, "steglitz"},
    {"berlin", 12159, "friedenau"},
    {"berlin", 14052, "westend"},
    {"werder a d havel", 14542, "werder"},
    {"petershagen eggersdorf", 15345, "eggersdorf"},
    {"landkirchen", 23769, "fehmarn"},
    {"berlin kaulsdorf", 12621, "kaulsdorf"},
    {"zerkwitz", 3222, "lubbenau"},
    {"schwedt oder", 16303, "schwedt"},
    {"konigstein taunus", 61462, "konigstein im taunus"},
    {"freiburg breisgau", 79104, "freiburg im breisgau"},
    {"freiburg", 79115, "freiburg im breisgau"},
    {"oelsnitz vogtland", 8606, "oelsnitz vogtl"},
    {"frankenberg sachsen", 9669, "frankenberg sa"},
    {"lutherstadt wittenberg", 6886, "wittenberg"},
    {"wittenberg lutherstadt", 6886, "wittenberg"},
    {"weilheim teck", 73235, "weilheim an der teck"},
    {"berlin", 10587, "charlottenburg"},
    {"berlin", 10783, "schoneberg"},
    {"berlin", 13627, "charlottenburg nord"},
    {"berlin", 14059, "charlottenburg"},
    {"berlin", 14195, "lichterfelde"},
};

// This list and the next are checked independently of each other: position does not pair a
// postcode with a commune.
constexpr std::uint32_t kBerlinDistrictPostcodes[] = {10115, 10117, 10178, 10589, 10715, 10717, 10969, 12043,
                                                      12101, 12277, 12439, 12489, 12621, 14129, 14195};
constexpr std::string_view kBerlinDistrictCommunes[] = {
    "mitte",    "berlin",      "dahlem",     "neukolln",    "adlershof",      "kaulsdorf",         "kreuzberg",
    "tempelhof", "nikolassee", "marienfelde", "wilmersdorf", "charlottenburg", "niederschoneweide"};

// Pairs of spellings of one place (query locality, commune).
constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
    {"sankt wendel", "st wendel"},
    {"homburg saar", "homburg"},
    {"st peter ording", "sankt peter ording"},
    {"reichenbach vogt", "reichenbach im vogtland"},
    {"kottmar ot eibau", "eibau"},
    {"burg auf fehmarn", "fehmarn"},
};

// The space after the head makes it end at a word: ‹freiburg› begins ‹freiburg im breisgau›, but
// ‹berlin› does not begin ‹berlinchen›. Equal texts give false.
bool begins_with_word(std::string_view text, std::string_view head) {
    return text.size() > head.size() && text.starts_with(head) && text[head.size()] == ' ';
}

template <class T, std::size_t N>
bool contains(const T (&list)[N], const T& v) {
    return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

}  // namespace

// The names must be in normalized form, since `locality_agreement` compares them with a normalized
// commune.
std::string_view frankfurt_name(FrankfurtTarget target) {
    switch (target) {
        case FrankfurtTarget::am_main: return "frankfurt am main";
        case FrankfurtTarget::oder: return "frankfurt oder";
        default: return {};
    }
}

FrankfurtTarget frankfurt_target(std::string_view query, std::string_view locality) {
    const std::string q = normalize(query);
    // The phrases of the whole query go before the locality, and the Oder before the Main, so a
    // query with both phrases counts as the Oder.
    if (de::has_phrase(q, "frankfurt oder")) return FrankfurtTarget::oder;
    if (de::has_phrase(q, "frankfurt am main") || de::has_phrase(q, "frankfurt main") || de::has_phrase(q, "frankfurt a m"))
        return FrankfurtTarget::am_main;
    // Here the words need not be neighbours: ‹frankfurt an der oder› has no phrase from above but
    // still gives the Oder.
    const std::string l = normalize(locality);
    const std::vector<std::string_view> words = de::white_words(l);
    auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    if (has("frankfurt") && has("oder")) return FrankfurtTarget::oder;
    if (has("frankfurt") && has("main")) return FrankfurtTarget::am_main;
    return FrankfurtTarget::none;
}

// Expects both names already normalized, as `locality_agreement` passes them; a raw ‹Berlin› would
// match no row.
bool audited_locality(std::string_view locality, std::uint32_t postcode, std::string_view commune) {
    for (const AuditedRow& row : kAudited)
        if (row.postcode == postcode && row.locality == locality && row.commune == commune) return true;
    return false;
}

// The commune is left out, so this can be asked before there is a result to compare with.
bool audited_locality_postcode(std::string_view locality, std::uint32_t postcode) {
    for (const AuditedRow& row : kAudited)
        if (row.postcode == postcode && row.locality == locality) return true;
    return false;
}

int locality_agreement(std::string_view locality, FrankfurtTarget target, std::uint32_t postcode,
                       std::string_view commune) {
    const std::string q = normalize(locality), c = normalize(commune);
    // With a target there is only 4 or 0, and the weaker tests below are not reached. Otherwise
    // ‹frankfurt› would agree with either city as the beginning of its name. The bare commune
    // ‹frankfurt› counts only for the Oder, under 15230.
    if (target != FrankfurtTarget::none) {
        if (c == frankfurt_name(target)) return 4;
        if (target == FrankfurtTarget::oder && c == "frankfurt" && postcode == 15230) return 4;
        return 0;
    }
    // Without the test for empty, a missing locality would fully agree with a missing commune.
    if (!q.empty() && q == c) return 4;
    // Must come before the test of beginnings: ‹freiburg› with ‹freiburg im breisgau› gives 3
    // under 79115, but only 1 under a postcode that is not in the table.
    if (audited_locality(q, postcode, c)) return 3;
    // ‹berlin› with ‹mitte› under 10115 has no audited row and gets its 3 here. The commune is
    // wrapped in a string_view because `contains` deduces T from both arguments.
    if (q == "berlin" && contains(kBerlinDistrictPostcodes, postcode) &&
        contains(kBerlinDistrictCommunes, std::string_view(c)))
        return 3;
    if (!q.empty() && !c.empty() && (begins_with_word(c, q) || begins_with_word(q, c))) return 1;
    // Pairs are read one way only, with the query's spelling first; a spelling that should count
    // both ways needs two rows.
    for (const auto& [a, b] : kSpellings)
        if (q == a && c == b) return 1;
    return 0;
}

}  // namespace orbisto
