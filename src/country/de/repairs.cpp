/*
 * Tries four independent repairs on the results of a German query: lifting a street whose
 * bracketed qualifier names the locality, correcting a street typo, joining or splitting a
 * compound street name, and finding a house on a street filed without a postcode. Each repair
 * reads the same untouched results and reports an outcome only when its evidence points to a
 * single answer. The final step applies a repair only if exactly one of the four had an outcome;
 * otherwise the results go back as they came. New results are built from a street id, then checked
 * again before they are flagged.
 */
#include "country/de/repairs.h"

#include <algorithm>
#include <map>
#include <string>

#include "country/de/address_field.h"
#include "country/de/houses.h"
#include "country/de/rewrite.h"
#include "country/de/street_forms.h"
#include "country/de/text.h"
#include "query/parse/components.h"
#include "query/search/house.h"
#include "query/search/scoring.h"
#include "query/search/search.h"
#include "query/search/streets.h"
#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {
namespace {

using Results = std::vector<ScoredResult>;
// Bounds the work of one repair: a longer postcode range sends the typo repair to its filter
// branch, the compound repair stops after this many rows, and the blank-postcode repair refuses a
// longer list.
constexpr std::size_t kMaxStreets = 8192;

bool has_flag(const ScoredResult& r, std::string_view flag) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [&](const char* f) { return flag == f; });
}
// The pointer is stored as given, so the flag must outlive the record, as a string literal does.
void add_flag(ScoredResult& r, const char* flag) {
    if (!has_flag(r, flag)) r.record.flags.push_back(flag);
}
bool is_precision(const ScoredResult& r, std::string_view p) { return p == r.record.precision; }

std::string without_spaces(std::string s) {
    std::erase(s, ' ');
    return s;
}

// The folded locality and commune name one another: equal, or one begins
// with the other followed by a space.
bool folded_agree(std::string_view a, std::string_view b) {
    // Two empty names are equal and so agree; an empty name against any other does not.
    if (a == b) return true;
    auto begins = [](std::string_view x, std::string_view y) {
        // The space keeps the match on whole words: ‹frankfurt am main› begins with ‹frankfurt›,
        // but ‹berlinchen› does not begin with ‹berlin› in this sense. The size test also keeps
        // the index inside x.
        return x.size() > y.size() && x.starts_with(y) && x[y.size()] == ' ';
    };
    return !a.empty() && !b.empty() && (begins(a, b) || begins(b, a));
}

// Streets listed under a postcode in the German roster.
std::pair<std::size_t, std::size_t> roster_range(const Sheet& sheet, std::uint32_t postcode) {
    // The roster has to be sorted by postcode and then street. The lowest and highest possible
    // street ids bracket one postcode, and the result is a half-open index range, with both ends
    // equal when the postcode is not listed.
    const auto& roster = sheet.german.postcode_roster;
    auto lo = std::lower_bound(roster.begin(), roster.end(), std::make_pair(postcode, std::uint32_t(0)));
    auto hi = std::upper_bound(lo, roster.end(), std::make_pair(postcode, std::uint32_t(0xFFFFFFFF)));
    return {static_cast<std::size_t>(lo - roster.begin()), static_cast<std::size_t>(hi - roster.begin())};
}

// A result for `number` (with `suffix`) on a street found by a repair.
ScoredResult result_on(const Sheet& sheet, std::uint32_t street, MatchFlags flags, std::uint32_t number,
                       std::uint32_t suffix, std::uint32_t postcode, std::string_view query) {
    Interpretation in;
    in.has_number = true;
    in.number = number;
    in.suffix_id = suffix;
    const QueryPostcode pc{true, postcode};
    // The flags are this function's own copy. The postcode flags are added here, so callers set
    // only street and commune flags and test the postcode on the finished result.
    add_postcode_flags(sheet, street, pc, &flags);
    return build_result(sheet, street, flags, in, pc, similarity_words(normalize(query)));
}

// ---- street-locality qualifier ----------------------------------------------

// ‹Bahnhofstraße (Altstadt)›: (base, qualifier); none for another form.
std::optional<std::pair<std::string_view, std::string_view>> qualified_name(std::string_view name) {
    // The returned views point into the given name, which must outlive them. For ‹Weg (Ost)› the
    // size is 9 and the bracket stands at 4, so the qualifier is the 3 bytes from position 5.
    if (name.size() > 192 || name.empty() || name.back() != ')') return std::nullopt;
    const std::size_t open = name.rfind('(');
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    const std::string_view qualifier = name.substr(open + 1, name.size() - open - 2);
    if (qualifier.empty() || has_any_byte(qualifier, "()")) return std::nullopt;
    if (has_any_byte(name.substr(0, open), "()")) return std::nullopt;
    // Bytes are read unsigned so that those of umlauts, from 0x80 up, are not taken for control
    // characters.
    for (unsigned char c : qualifier)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    return std::make_pair(trim_white_space(name.substr(0, open)), qualifier);
}

// Gives the position of the result to move to the front, not a new list. It applies when the first
// result is the right house on the right street but under another postcode, and exactly one of the
// next five has the same house on a street of that base name whose qualifier fits the locality.
std::optional<std::size_t> qualifier_repair(const std::optional<GermanAddressField>& field, const Results& b) {
    if (!field || b.empty()) return std::nullopt;
    const ScoredResult& first = b[0];
    const std::string house = field->house_text();
    // Spaces are taken out of the registered number, so ‹12 a› compares as ‹12a›.
    auto same_house = [&](const ScoredResult& r) {
        return r.record.housenumber && without_spaces(umlaut_fold(*r.record.housenumber)) == house;
    };
    if (!is_precision(first, "house") || !first.flags.street_exact || !first.flags.house_rep || !first.flags.pc_dept ||
        first.flags.pc_exact || first.record.postcode == field->postcode_text ||
        german_street_key(first.record.street) != field->street || !same_house(first))
        return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = 1; i < b.size() && i <= 5; ++i) {
        const ScoredResult& r = b[i];
        const auto q = qualified_name(r.record.street);
        if (!q || german_street_key(q->first) != field->street) continue;
        if (!is_precision(r, "house") || !r.flags.street_exact || !r.flags.house_rep || !same_house(r)) continue;
        const std::string qualifier = umlaut_fold(q->second);
        // Either text may contain the other. An empty qualifier is turned away first because it
        // would be found in every locality.
        if (qualifier.empty() || (qualifier.find(field->locality) == std::string::npos &&
                                  field->locality.find(qualifier) == std::string::npos))
            continue;
        // A second fitting street makes the choice ambiguous, so neither is moved.
        if (found) return std::nullopt;
        found = i;
    }
    return found;
}

// ---- street typo ------------------------------------------------------------

std::optional<Results> typo_repair(const Sheet& sheet, std::string_view query,
                                   const std::optional<GermanAddressField>& letter_field, const Results& b) {
    // Looks for one street under the queried postcode whose key is a near miss of the typed one
    // and which has the house. Where the roster cannot be used, it only removes contradicting
    // results.
    const auto field = digits_field_of(letter_field);
    if (!field) return std::nullopt;
    const std::string number = std::to_string(field->number);
    // The first result already has the queried number and postcode, so there is nothing to
    // correct.
    if (!b.empty() && is_precision(b[0], "house") && b[0].record.housenumber == number &&
        b[0].record.postcode == field->postcode_text)
        return std::nullopt;
    const auto [lo, hi] = roster_range(sheet, field->postcode);
    // With no roster rows, or too many, no spelling is guessed. A result is dropped when it has
    // the queried number but a different, non-empty postcode and a commune that does not agree,
    // unless an alias flag explains that commune. If every result is dropped, the empty list still
    // counts as an outcome and replaces the old one.
    if (lo == hi || hi - lo > kMaxStreets) {
        Results kept;
        bool removed = false;
        for (const ScoredResult& r : b) {
            const bool drop = !has_flag(r, "de_city_alias") && !has_flag(r, "de_official_commune_alias") &&
                              !folded_agree(umlaut_fold(r.record.commune), field->locality) &&
                              r.record.housenumber == number && !r.record.postcode.empty() &&
                              r.record.postcode != field->postcode_text;
            if (drop)
                removed = true;
            else
                kept.push_back(r);
        }
        if (!removed) return std::nullopt;
        return kept;
    }
    const std::string& queried = field->street;
    // The length limit, applied to both keys, keeps the distance and matching steps cheap, as
    // their cost grows at least with the product of the lengths.
    if (queried.empty() || queried.size() > 96) return std::nullopt;
    const std::size_t queried_chars = code_point_count(queried);
    // Streets are grouped by key, so several streets of the same name count as one correction.
    std::map<std::string, std::vector<std::uint32_t>> by_key;
    const std::vector<std::uint16_t>& heads = sheet.german.roster_fold_heads;
    const auto queried_first = static_cast<unsigned char>(queried[0]);
    for (std::size_t i = lo; i < hi; ++i) {
        // A street key begins with the fold's first byte (the spelled-out
        // words keep theirs): the other streets are passed over unread.
        if (i < heads.size() && (heads[i] & 0xFF) != queried_first) continue;
        const std::uint32_t street = sheet.german.postcode_roster[i].second;
        const StreetRecord sr = street_record(sheet, street);
        const std::string key = german_street_key(street_name(sheet, sr));
        if (key.empty() || key.size() > 96 || key == queried || key[0] != queried[0]) continue;
        // Names that differ in spaces only are compound forms, not typos
        // (the audited-compound repair answers them).
        if (without_spaces(key) == without_spaces(queried)) continue;
        const std::size_t chars = code_point_count(key);
        // A difference of three or more characters cannot be bridged by two edits, so the distance
        // is not computed. The larger count comes first because the unsigned difference would
        // otherwise wrap.
        if ((chars > queried_chars ? chars - queried_chars : queried_chars - chars) >= 3) continue;
        const std::size_t d = osa_distance(key, queried);
        if (d < 1 || d > 2) continue;
        // Twice the matching bytes must make up at least nine tenths of both lengths together.
        // Keys of 14 and 13 bytes sharing 13 give 260 against 243 and pass; two keys of 9 bytes
        // sharing 8 give 160 against 162 and fail.
        if (20 * matching_characters(key, queried) < 9 * (key.size() + queried.size())) continue;
        if (!folded_agree(umlaut_fold(commune_name(sheet, sr.commune)), field->locality)) continue;
        if (!house_under_postcode(sheet, street, field->number, field->postcode)) continue;
        by_key[key].push_back(street);
    }
    // Two different keys would be two possible corrections, so only a single one is accepted.
    if (by_key.size() != 1) return std::nullopt;
    std::vector<std::uint32_t>& streets = by_key.begin()->second;
    // Of several streets sharing the key, the lowest id is taken, which keeps the answer
    // repeatable.
    std::sort(streets.begin(), streets.end());
    const std::uint32_t street = streets.front();
    MatchFlags flags;
    flags.street_fuzzy = true;
    // Only an equal commune name earns the exact flag; one that merely begins the other is marked
    // as a prefix match.
    const bool same = umlaut_fold(commune_name(sheet, street_record(sheet, street).commune)) == field->locality;
    (same ? flags.commune_exact : flags.commune_prefix) = true;
    ScoredResult r = result_on(sheet, street, flags, field->number, 0, field->postcode, query);
    // The finished result must still be the registered house with the plain number, since only
    // that justifies the typo flag.
    if (!is_precision(r, "house") || !r.flags.house_rep || r.record.housenumber != number) return std::nullopt;
    add_flag(r, "de_strict_source_street_typo");
    return Results{std::move(r)};
}

// ---- audited compound ---------------------------------------------------------

struct CompoundQuery {
    std::string street;                  // as typed
    std::vector<std::uint32_t> numbers;  // the main number first
    // Set when two numbers came from a ‹12/14 Aufgang› form; both must then be registered.
    bool house_set = false;
    std::uint32_t postcode = 0;
    std::string locality;  // folded
};

// ‹street number, postcode locality› with a parenthetical sub-address before
// ‹),› and a leading ‹c/o› line set aside; ‹12/14 Aufgang› names the house set
// 12 and 14.
std::optional<CompoundQuery> read_compound_query(std::string_view query) {
    if (query.size() > 512 || has_any_byte(query, "\t\n\r;|")) return std::nullopt;
    std::string text(query);
    if (auto rewritten = apply_german_rule(de_rule::parenthetical, text)) text = *rewritten;
    if (text.find(',') == std::string::npos) return std::nullopt;  // one part, split or not
    // The parts are views into the local text, so everything kept in the result is copied out of
    // them.
    std::vector<std::string_view> parts = split_commas(text);
    if (parts.size() == 3 && normalize(parts[0]).starts_with("c o")) parts.erase(parts.begin());
    if (parts.size() != 2) return std::nullopt;
    const std::string pl = normalize(parts[1]);
    // Seven bytes are the least that can hold five digits, a space and one letter of the locality.
    if (pl.size() < 7 || !de::is_five_digits(std::string_view(pl).substr(0, 5)) || pl[5] != ' ') return std::nullopt;
    CompoundQuery out;
    out.postcode = *de::digits_value(std::string_view(pl).substr(0, 5));
    out.locality = umlaut_fold(parts[1].substr(parts[1].find_first_not_of("0123456789")));
    std::vector<std::string_view> words = de::white_words(parts[0]);
    if (words.size() >= 3 && normalize(words.back()) == "aufgang") {
        const std::string_view set = words[words.size() - 2];
        const std::size_t slash = set.find('/');
        const auto n = slash == std::string_view::npos ? std::nullopt : de::digits_value(set.substr(0, slash));
        const auto m = slash == std::string_view::npos ? std::nullopt : de::digits_value(set.substr(slash + 1));
        // The pair must rise and have no leading zero: ‹12/14› is accepted, ‹14/12› and ‹12/12›
        // are not. The two characters are read only after both values were found.
        if (!n || !m || set[0] == '0' || set[slash + 1] == '0' || *n >= *m) return std::nullopt;
        out.numbers = {*n, *m};
        out.house_set = true;
        words.resize(words.size() - 2);
    } else {
        if (words.size() < 2) return std::nullopt;
        const std::string_view w = words.back();
        // At most four digits are accepted, so the value below exists and cannot overflow.
        if (w.empty() || w.size() > 4 || !all_ascii_digits(w) || w[0] == '0') return std::nullopt;
        out.numbers = {*de::digits_value(w)};
        words.pop_back();
    }
    out.street = join_words(words);
    if (out.street.empty() || out.locality.empty()) return std::nullopt;
    return out;
}

// ‹lindenstrasse› → (‹linden›, ‹strasse›): one word of at most 96 bytes ending,
// after at least three further bytes, in a street-type word.
std::optional<std::pair<std::string, std::string>> compound_parts(std::string_view word) {
    // The types are in folded spelling, so the word must be folded too. ‹lindenweg› has 9 bytes,
    // at least 3 + 3, and splits into ‹linden› and ‹weg›; ‹amweg› has 5 and stays whole.
    static constexpr std::string_view types[] = {"chaussee", "strasse", "allee", "gasse", "platz", "ring", "ufer", "weg"};
    if (word.size() > 96 || word.find(' ') != std::string_view::npos) return std::nullopt;
    for (std::string_view t : types)
        if (word.size() >= t.size() + 3 && word.ends_with(t))
            return std::make_pair(std::string(word.substr(0, word.size() - t.size())), std::string(t));
    return std::nullopt;
}

// The folded written forms of a street text.
std::vector<std::string> compound_forms(std::string_view street) {
    std::vector<std::string> forms;
    // Forms are folded before they are compared, so spellings that differ only in what the fold
    // removes are kept once.
    auto add = [&](std::string_view text) {
        std::string f = umlaut_fold(text);
        if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
    };
    const std::string n = normalize(street);
    add(n);
    for (const GermanVariant& v : german_query_variants(street)) add(v.text);
    for (const std::string& f : german_street_forms(n)) add(f);
    // The count is fixed before the loop, so forms added inside it are not expanded in turn.
    for (std::size_t i = 0, count = forms.size(); i < count; ++i) {
        // A copy is needed: the words are views into it, and adding a form may move the strings
        // held in the vector.
        const std::string f = forms[i];
        std::vector<std::string_view> words = de::white_words(f);
        // A separate ‹strasse› joined to the word before, a joined one split off.
        for (std::size_t w = 1; w < words.size(); ++w)
            if (words[w] == "strasse") {
                std::vector<std::string> joined(words.begin(), words.end());
                // ‹linden strasse› becomes ‹lindenstrasse›: the word is appended to its neighbour,
                // then its own place is erased.
                joined[w - 1] += "strasse";
                joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(w));
                add(join_words(joined));
            }
        for (std::size_t w = 0; w < words.size(); ++w)
            if (auto parts = compound_parts(words[w]); parts && parts->second == "strasse") {
                std::vector<std::string> split(words.begin(), words.end());
                split[w] = parts->first + " strasse";
                add(join_words(split));
            }
    }
    return forms;
}

// Finds the one street under the postcode whose folded name equals a joined or split form of the
// typed street, in the named commune and with every queried number registered.
std::optional<Results> compound_repair(const Sheet& sheet, std::string_view query) {
    const auto q = read_compound_query(query);
    if (!q) return std::nullopt;
    const std::string typed = normalize(q->street);
    const std::string folded = umlaut_fold(q->street);
    const std::vector<std::string_view> typed_words = de::white_words(folded);
    bool compound = false;
    // Goes on only if some word ends in a street type, or ‹strasse› stands alone after another
    // word. Other names have no compound form to try, so the forms are not built for them.
    for (std::string_view w : typed_words) compound |= compound_parts(w).has_value();
    for (std::size_t w = 1; w < typed_words.size(); ++w) compound |= typed_words[w] == "strasse";
    if (!compound) return std::nullopt;
    const std::vector<std::string> forms = compound_forms(q->street);
    // The streets whose folded name begins as no form does are passed over
    // by their fold heads, without reading their names.
    std::vector<std::uint16_t> form_heads;
    // These heads must be computed by the same function as the roster's, or matching streets would
    // be skipped.
    for (const std::string& f : forms) form_heads.push_back(roster_fold_head(f));
    const auto [lo, hi] = roster_range(sheet, q->postcode);
    const std::vector<std::uint16_t>& heads = sheet.german.roster_fold_heads;
    std::optional<std::uint32_t> chosen;
    for (std::size_t i = lo; i < hi && i - lo < kMaxStreets; ++i) {
        if (i < heads.size() && std::find(form_heads.begin(), form_heads.end(), heads[i]) == form_heads.end()) continue;
        const std::uint32_t street = sheet.german.postcode_roster[i].second;
        const StreetRecord sr = street_record(sheet, street);
        const std::string_view name = street_name(sheet, sr);
        // One of the forms (few streets are), and not written as the sheet
        // writes it (nothing to repair then).
        if (std::find(forms.begin(), forms.end(), umlaut_fold(name)) == forms.end()) continue;
        if (normalize(name) == typed) continue;
        // The commune must equal the locality here; a shared beginning, enough for the typo
        // repair, is not.
        if (umlaut_fold(commune_name(sheet, sr.commune)) != q->locality) continue;
        bool all = true;
        for (std::uint32_t n : q->numbers) all = all && house_under_postcode(sheet, street, n, q->postcode);
        // The same street met again is no rival; a different one ends the repair without an
        // answer.
        if (!all || chosen == street) continue;
        if (chosen) return std::nullopt;
        chosen = street;
    }
    if (!chosen) return std::nullopt;
    MatchFlags flags;
    flags.street_exact = true;
    flags.commune_exact = true;
    ScoredResult r = result_on(sheet, *chosen, flags, q->numbers[0], 0, q->postcode, query);
    // The postcode flag was not set above but added while the result was built, so testing it
    // confirms that the street really answers for the queried postcode.
    if (!is_precision(r, "house") || r.record.housenumber != std::to_string(q->numbers[0]) || !r.flags.street_exact ||
        !r.flags.house_rep || !r.flags.pc_exact)
        return std::nullopt;
    add_flag(r, "de_audited_compound");
    if (q->house_set) add_flag(r, "de_house_set_exact");
    return Results{std::move(r)};
}

// ---- blank-postcode house ---------------------------------------------------------

std::optional<Results> blank_postcode_repair(const Sheet& sheet, std::string_view query,
                                             const std::optional<GermanAddressField>& field, const Results& b) {
    if (sheet.format_version < 7 || b.empty() || has_any_byte(query, "()/\\"))
        return std::nullopt;
    if (!field) return std::nullopt;
    const ScoredResult& first = b[0];
    // A first result reached through a dropped word or an alias is too loose a base for this
    // repair.
    for (const char* f : {"dropped_prefix", "dropped_suffix", "de_city_alias", "de_official_commune_alias"})
        if (has_flag(first, f)) return std::nullopt;
    // Street, commune and postcode must already fit, with the house only estimated. That is the
    // case where the number may be filed on a street of the same name without a postcode.
    if (!(is_precision(first, "near") || is_precision(first, "interp")) || !first.flags.street_exact ||
        !first.flags.commune_exact || !first.flags.pc_exact || first.record.postcode != field->postcode_text ||
        german_street_key(first.record.street) != field->street || umlaut_fold(first.record.commune) != field->locality)
        return std::nullopt;
    const auto it = sheet.german.blank_postcode_index.find(
        BlankPostcodeKey{blank_postcode_street_key(first.record.street), umlaut_fold(first.record.commune)});
    if (it == sheet.german.blank_postcode_index.end()) return std::nullopt;
    const auto [start, length] = it->second;
    // The sum is taken in 64 bits so that a start near the 32-bit limit cannot wrap round and pass
    // the bound.
    if (length == 0 || length > kMaxStreets || std::uint64_t(start) + length > sheet.german.blank_postcode_streets.size())
        return std::nullopt;
    std::uint32_t suffix = 0;
    // Without a letter the suffix stays 0. A letter the sheet has no id for cannot belong to one
    // of its houses, so the search ends.
    if (!field->letter.empty()) {
        const auto id = suffix_id(sheet, field->letter);
        if (!id) return std::nullopt;
        suffix = *id;
    }
    std::optional<std::uint32_t> found;
    for (std::uint32_t i = start; i < start + length; ++i) {
        const std::uint32_t street = sheet.german.blank_postcode_streets[i];
        const StreetRecord sr = street_record(sheet, street);
        // Only streets with neither a postcode text nor a postcode number count as blank.
        if (sr.postcode_offset != 0 || sr.postcode_number != 0) continue;
        const HouseMatch h = find_house(sheet, street, field->number, suffix, false, 0);
        // A near or estimated house would be no better than the result being replaced.
        if (!h.found || h.kind != HouseKind::exact) continue;
        // The house on two blank streets leaves no way to choose between them.
        if (found) return std::nullopt;
        found = street;
    }
    if (!found) return std::nullopt;
    MatchFlags flags;
    flags.street_exact = true;
    flags.commune_exact = true;
    ScoredResult r = result_on(sheet, *found, flags, field->number, suffix, field->postcode, query);
    // Unlike the other rebuilt results, this one is not asked for an exact postcode, because its
    // street has none.
    if (!is_precision(r, "house")) return std::nullopt;
    add_flag(r, "de_blank_postcode_house_override");
    return Results{std::move(r)};
}

}  // namespace

// Counts the insertions, deletions, replacements and swaps of neighbours that turn one text into
// the other, in bytes, so a letter of two bytes can cost two. Three rows suffice, because a swap
// looks back two rows and the other edits one.
std::size_t osa_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
    for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // A swap of neighbours costs one: ‹starsse› is 1 from ‹strasse›, where replacements
            // alone would need 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev2[j - 2] + 1);
        }
        // After both swaps the last finished row is in prev and the one before it in prev2; cur
        // holds stale values that the next pass overwrites.
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    // The finished row was swapped into prev. For an empty first text the loop does not run and
    // prev still holds the start row, giving the length of the second.
    return prev[m];
}

// Takes the longest common run, then does the same with what lies left and right of it.
// ‹lindenweg› and ‹lindanweg› share ‹lind› and then ‹nweg›, 8 in all. Each call removes at least
// one byte from both sides, so the recursion ends.
std::size_t matching_characters(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0;
    std::size_t best = 0, at_a = 0, at_b = 0;
    std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Each cell holds the length of the common run ending at these two bytes, so
            // subtracting it from the positions gives where the run starts. Of equally long runs
            // the first found is kept.
            next[j] = a[i - 1] == b[j - 1] ? row[j - 1] + 1 : 0;
            if (next[j] > best) best = next[j], at_a = i - next[j], at_b = j - next[j];
        }
        std::swap(row, next);
    }
    if (best == 0) return 0;
    return best + matching_characters(a.substr(0, at_a), b.substr(0, at_b)) +
           matching_characters(a.substr(at_a + best), b.substr(at_b + best));
}

std::vector<ScoredResult> german_repairs(const Sheet& sheet, std::string_view query, std::vector<ScoredResult> best) {
    return german_repairs(sheet, query, parse_german_address_field(query, AddressFieldForm::letter), std::move(best));
}

std::vector<ScoredResult> german_repairs(const Sheet& sheet, std::string_view query,
                                         const std::optional<GermanAddressField>& letter_field,
                                         std::vector<ScoredResult> best) {
    // All four run before anything is changed, so each judges the same results and the position
    // found here stays valid for the move at the end.
    const std::optional<std::size_t> qualifier = qualifier_repair(letter_field, best);
    std::optional<Results> typo = typo_repair(sheet, query, letter_field, best);
    std::optional<Results> compound = compound_repair(sheet, query);
    std::optional<Results> blank = blank_postcode_repair(sheet, query, letter_field, best);
    const int outcomes = int(qualifier.has_value()) + int(typo.has_value()) + int(compound.has_value()) +
                         int(blank.has_value());
    // No outcome means nothing to repair, and two or more contradict each other; either way the
    // results stay as they were. Past this line exactly one is set, so the order of the tests
    // below does not matter.
    if (outcomes != 1) return best;
    if (typo) return std::move(*typo);
    if (compound) return std::move(*compound);
    if (blank) return std::move(*blank);
    const std::size_t i = *qualifier;
    // Moves one result to the front and keeps the order of the others: with position 2, a b c d
    // becomes c a b d.
    std::rotate(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(i), best.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    add_flag(best[0], "de_street_locality_qualifier");
    return best;
}

}  // namespace orbisto
