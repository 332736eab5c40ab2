/*
 * Turns a German address query into a list of alternative query texts, each with the numbers of
 * the rules that led to it. A first stage works on the text as typed, since its rules read commas,
 * parentheses and runs of spaces; a second stage compares normalized words against fixed tables
 * and the word lists of the current profile. A rule is a function that returns the new text, or
 * nothing when it does not apply. A rule that applies hands its text on to the next one, so the
 * order of the rules decides what later ones see. Rule numbers are finally translated into flag
 * names.
 */
#include "country/de/rewrite.h"

#include <algorithm>
#include <array>

#include "country/de/text.h"
#include "query/parse/components.h"
#include "sheet/profile.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {
namespace {

using de::has_letter;
using de::is_five_digits;
using de::is_street_part;
using de::white_words;

// ---- words of a raw text ----------------------------------------------------

// A white-space word as typed and its comparison form.
struct Word {
    // Keeps case, umlauts and a closing comma; the output text is built from this form.
    std::string raw;
    // May itself hold a space: the country rule below expects one typed word such as ‹D-10115› to
    // compare as ‹d 10115›.
    std::string cmp;
};

// Both forms are owned copies, so the words stay valid when the text they were read from is
// replaced, as happens between the steps of the second stage.
std::vector<Word> words_of(std::string_view text) {
    const std::vector<std::string_view> words = white_words(text);
    std::vector<Word> out;
    out.reserve(words.size());
    for (std::string_view w : words) out.push_back({std::string(w), normalize(w)});
    return out;
}

// The words joined with single spaces, without commas left dangling at the end.
std::string rejoin(const std::vector<Word>& words) {
    // Reads nothing but the raw forms. A rule may therefore change `raw` and leave `cmp` stale or
    // empty in the words it passes here, as long as the result is split again before the next
    // comparison.
    std::string s;
    for (const Word& w : words) {
        if (!s.empty()) s += ' ';
        s += w.raw;
    }
    return std::string(de::trim_trailing_commas(s));
}

// A replacement keeps the comma that ended the word it replaces.
std::string with_trailing_comma(std::string replacement, std::string_view replaced) {
    // Later comma parts depend on this: replacing ‹10115,› by ‹01067› must give ‹01067,›, or the
    // part would run into the one after it.
    if (!replaced.empty() && replaced.back() == ',') replacement += ',';
    return replacement;
}

bool has_control_break(std::string_view text) { return has_any_byte(text, "\t\n\r"); }

// The text of a part that is a five-digit postcode, a single space and a
// locality holding a letter and no digit; the (postcode, locality) pieces.
struct PostcodeLocality {
    // Both are views into the part that was read and live no longer than its text.
    std::string_view postcode, locality;
};
// With `single_space` exactly one space may follow the postcode; without it a run of white space
// is accepted and trimmed away, so the caller can write its own single space.
std::optional<PostcodeLocality> postcode_then_locality(std::string_view part, bool single_space) {
    // Seven bytes are the least that can match: five digits, a separator and one byte of locality.
    if (part.size() < 7 || !is_five_digits(part.substr(0, 5))) return std::nullopt;
    std::string_view rest = part.substr(5);
    if (single_space) {
        if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ') return std::nullopt;
        rest.remove_prefix(1);
    } else {
        const std::string_view trimmed = trim_white_space(rest);
        if (trimmed.size() == rest.size()) return std::nullopt;  // no space after the postcode
        rest = trimmed;
    }
    // A digit after the postcode means that more than a locality follows, as in ‹10115 Berlin 5›,
    // so the part is not taken.
    if (rest.empty() || !has_letter(rest) || has_ascii_digit(rest)) return std::nullopt;
    return PostcodeLocality{part.substr(0, 5), rest};
}

// The three comma parts of a text with two commas, none of them empty; none
// for any other text (which is told before splitting it).
std::vector<std::string_view> three_parts(std::string_view text) {
    // An empty result is the refusal. Callers must test for it before they index parts 0 to 2.
    if (std::count(text.begin(), text.end(), ',') != 2) return {};
    std::vector<std::string_view> parts = split_commas(text);
    // ‹Hauptstr 5,,10115 Berlin› has two commas but an empty middle part, and is refused here.
    for (std::string_view p : parts)
        if (p.empty()) return {};
    return parts;
}

// ---- stage 1 ----------------------------------------------------------------

// Rule 10: ‹Hauptstr 5   10115 Berlin› (one run of three spaces) gets a comma.
std::optional<std::string> missing_postcode_comma(std::string_view text) {
    // A text with a comma is already divided, and other white space would upset the counting of
    // spaces below.
    if (has_any_byte(text, ",\t\n\r")) return std::nullopt;
    text = trim_white_space(text);
    // Start of the one run of three spaces. Each other run must be a single space: a run of two,
    // of four or more, or a second run of three refuses the text, because the gap would no longer
    // mark one clear boundary.
    std::size_t split = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != ' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        // In ‹Hauptstr 5   10115 Berlin› the run starts at byte 10, so the left side is ‹Hauptstr
        // 5› and the right side begins at byte 13.
        if (j - i == 3) {
            if (split != std::string_view::npos) return std::nullopt;
            split = i;
        } else if (j - i != 1) {
            return std::nullopt;
        }
        i = j;
    }
    if (split == std::string_view::npos) return std::nullopt;
    const std::string_view left = text.substr(0, split), right = text.substr(split + 3);
    if (!is_street_part(left)) return std::nullopt;
    const std::vector<std::string_view> lw = white_words(left);
    // There is a last word to read: the text was trimmed, so the run of three cannot stand at its
    // start and the left side is not empty.
    const std::string_view number = lw.back();
    // The left side must end in a plain number of one to four digits. ‹5a› is refused, and so is a
    // five-digit number, which could be a postcode.
    if (number.size() > 4 || !all_ascii_digits(number)) return std::nullopt;
    // ‹Hauptstr 5 - 7› ends in a number too, but that number closes a range whose first half
    // stands before the dash; such a text is left as it is.
    if (lw.size() >= 3) {
        const std::string_view dash = lw[lw.size() - 2];
        const bool range_dash = dash == "-" || dash == "\u2013" || dash == "\u2014";
        if (range_dash && de::is_house_number_word(lw[lw.size() - 3]) && has_ascii_digit(lw[lw.size() - 3]))
            return std::nullopt;
    }
    if (!postcode_then_locality(right, true)) return std::nullopt;
    return std::string(left) + ", " + std::string(right);
}

// Recipient lines: the three exact forms, and a line that names no number and
// begins with a marker of a recipient (‹z. Hd.›, ‹c/o›, ‹Herrn›, ‹Firma›...).
bool is_recipient_line(std::string_view head) {
    const std::string n = normalize(head);
    if (n == "z hd empfang" || n == "fur den empfang" || n == "an die poststelle") return true;
    // A digit may be a house number, so ‹Frau Holle Weg 5› is not taken for a recipient although
    // it begins with a marker.
    if (has_ascii_digit(n)) return false;
    static constexpr std::string_view markers[] = {"z hd",   "zhd",   "z h",  "zu handen", "zu hd", "c o",
                                                   "attn",   "herrn", "herr", "frau",      "firma", "fa",
                                                   "familie", "fam"};
    // A marker has to match as whole words: ‹firma› fits ‹firma› and ‹firma muster›, but not
    // ‹firmament›.
    for (std::string_view m : markers)
        if (n == m || (n.size() > m.size() && n.starts_with(m) && n[m.size()] == ' ')) return true;
    return false;
}

// Rule 5: a recipient line before the first comma is dropped.
std::optional<std::string> recipient_prefix(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_white_space(text.substr(comma + 1));
    // The remainder must hold a digit, so that dropping the line leaves something with a number in
    // it; ‹Herrn Muster, Berlin› stays whole.
    if (!has_ascii_digit(rest) || !is_recipient_line(text.substr(0, comma))) return std::nullopt;
    return std::string(rest);
}

// Words of a sub-address tail (building parts, floors, flats, sides).
bool is_tail_anchor(std::string_view w) {
    // The entries are in comparison form (‹quergebaude›), so the word passed in must be normalized
    // already.
    static constexpr std::string_view anchors[] = {
        "hinterhaus",   "vorderhaus",     "seitenflugel", "gartenhaus",    "quergebaude",  "hinterhof",
        "og",           "eg",             "ug",           "dg",            "etage",        "stock",
        "stockwerk",    "obergeschoss",   "erdgeschoss",  "untergeschoss", "dachgeschoss", "souterrain",
        "hochparterre", "kellergeschoss", "whg",          "wohnung",       "app",          "appartement",
        "apartment",    "aufgang",        "eingang",      "treppenhaus"};
    return std::find(std::begin(anchors), std::end(anchors), w) != std::end(anchors);
}

bool is_tail_word(std::string_view w) {
    if (is_tail_anchor(w)) return true;
    // These words may stand in a tail but do not make one by themselves; see the anchor test in
    // `is_subaddress_tail`.
    static constexpr std::string_view others[] = {"links", "rechts", "mitte", "li", "re", "parterre", "nr"};
    if (std::find(std::begin(others), std::end(others), w) != std::end(others)) return true;
    // Numbers, letters and their mixtures: ‹2›, ‹b›, ‹3a›.
    return w.size() <= 4 && (has_ascii_digit(w) || w.size() == 1);
}

// A sub-address tail: ‹2 OG›, ‹Erdgeschoss›, ‹Aufgang B, 3. OG›, ‹Hinterhaus
// 1. OG›, and the like: only sub-address words, at least one of them naming a
// building part, floor or flat.
bool is_subaddress_tail(std::string_view normalized) {
    // ‹3 og links› passes: a short number, an anchor and a filler. ‹2 b› fails for want of an
    // anchor, and ‹10117 berlin› fails at its first word, because a word with digits may have at
    // most four bytes. A five-digit postcode can therefore never be part of a tail.
    const std::vector<std::string_view> words = white_words(normalized);
    if (words.empty() || words.size() > 8) return false;
    bool anchored = false;
    for (std::string_view w : words) {
        if (!is_tail_word(w)) return false;
        anchored |= is_tail_anchor(w);
    }
    return anchored;
}

// More than four digits must follow, counted over all the words: ‹tel 030 12345› has eight and
// passes, ‹tel 110› has three and does not. One word with a letter after the first refuses the
// whole part.
bool is_telephone_tail(std::string_view normalized) {
    const std::vector<std::string_view> words = white_words(normalized);
    if (words.size() < 2 || (words[0] != "tel" && words[0] != "telefon")) return false;
    std::size_t digits = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (has_letter(words[i])) return false;
        digits += static_cast<std::size_t>(std::count_if(words[i].begin(), words[i].end(), is_ascii_digit));
    }
    return digits > 4;
}

// Rule 6: last comma parts that are sub-address or telephone tails are cut
// (‹…, 10117 Berlin, Vorderhaus, 3. OG links›), while the text before them
// holds a digit.
std::optional<std::string> subaddress_tail(std::string_view text) {
    // Each pass looks at the last comma part alone. ‹Hauptstr 5, 10117 Berlin, Vorderhaus, 3. OG
    // links› loses ‹3. OG links›, then ‹Vorderhaus›, and the loop stops at ‹10117 Berlin›.
    bool cut = false;
    for (;;) {
        const std::size_t comma = text.rfind(',');
        if (comma == std::string_view::npos) break;
        const std::string_view before = text.substr(0, comma);
        // Keeps the cut from removing the last number of the text: in ‹Hauptstr, 2. OG› nothing
        // before the comma holds a digit, so the tail stays.
        if (!has_ascii_digit(before)) break;
        const std::string last = normalize(trim_white_space(text.substr(comma + 1)));
        // A comma at the very end gives an empty last part, which is neither kind of tail and ends
        // the loop.
        if (!is_subaddress_tail(last) && !is_telephone_tail(last)) break;
        text = trim_white_space(before);
        cut = true;
    }
    if (!cut) return std::nullopt;
    return std::string(text);
}

// Rule 7: ‹Hauptstr 5 (Hinterhaus), 10115 Berlin› → ‹Hauptstr 5, 10115 Berlin›.
std::optional<std::string> parenthetical_subaddress(std::string_view text) {
    if (has_control_break(text)) return std::nullopt;
    // With exactly one of each sign there is no nesting and no second pair to choose from; the
    // test of `close < open` below then settles their order.
    if (std::count(text.begin(), text.end(), '(') != 1 || std::count(text.begin(), text.end(), ')') != 1)
        return std::nullopt;
    const std::size_t open = text.find('('), close = text.find(')');
    if (close < open || close + 1 >= text.size() || text[close + 1] != ',') return std::nullopt;
    const std::string_view before = text.substr(0, open);
    const std::string_view street = trim_white_space(before);
    // Both views look into the same text, so equal end addresses mean that trimming took nothing
    // off the end: no white space stood before the parenthesis, as in ‹Hauptstr 5(Hof)›. Such a
    // text is left alone.
    if (street.empty() || street.data() + street.size() == before.data() + before.size()) return std::nullopt;
    if (!is_street_part(street)) return std::nullopt;
    const std::string inner = normalize(text.substr(open + 1, close - open - 1));
    const std::size_t inner_chars = code_point_count(inner);
    if (!has_letter(inner) || inner_chars < 1 || inner_chars > 80) return std::nullopt;
    // A post-office box is an address of its own and not a part of the building, so it must not be
    // dropped.
    if (inner == "postfach" || inner == "po box" || inner.starts_with("postfach ")) return std::nullopt;
    // Skips the closing parenthesis and its comma. If that comma ends the text, the remainder is
    // empty and the postcode test below refuses it.
    const std::string_view after = trim_white_space(text.substr(close + 2));
    const auto pl = postcode_then_locality(after, false);
    if (!pl) return std::nullopt;
    return std::string(street) + ", " + std::string(pl->postcode) + " " + std::string(pl->locality);
}

// Rule 8: ‹Hauptstr 5, Gebäudeteil B, 10115 Berlin› → ‹Hauptstr 5, 10115 Berlin›.
std::optional<std::string> address_field(std::string_view text) {
    const std::vector<std::string_view> parts = three_parts(text);
    if (parts.empty() || !postcode_then_locality(parts[2], false)) return std::nullopt;
    const bool first = is_street_part(parts[0]), second = is_street_part(parts[1]);
    // Exactly one of the two parts must read as a street. With two the choice would be open, with
    // none there is nothing to keep. The order does not matter: ‹Gebäudeteil B, Hauptstr 5, 10115
    // Berlin› gives the same result.
    if (first == second) return std::nullopt;
    const std::string_view street = first ? parts[0] : parts[1];
    const std::string_view extra = first ? parts[1] : parts[0];
    // A five-digit word in the part to be dropped may be a second postcode, so the text is left
    // alone.
    for (std::string_view w : white_words(extra))
        if (is_five_digits(normalize(w))) return std::nullopt;
    const std::string extra_norm = normalize(extra);
    const std::vector<std::string_view> ew = white_words(extra_norm);
    if (!ew.empty()) {
        // Parts whose first word is one of these stay in the query. The word is compared whole, so
        // ‹Gebäude B› is kept while ‹Gebäudeteil B› can be dropped.
        static constexpr std::string_view kept[] = {"tor", "haus", "campus", "gebaude", "building"};
        if (std::find(std::begin(kept), std::end(kept), ew[0]) != std::end(kept)) return std::nullopt;
    }
    return std::string(street) + ", " + std::string(parts[2]);
}

// Rule 9: ‹Berlin, Hauptstr. 5, 10115› → ‹Hauptstr. 5, 10115 Berlin›.
std::optional<std::string> locality_first(std::string_view text) {
    const std::vector<std::string_view> parts = three_parts(text);
    // The last part must be the postcode and nothing else, and the first must be free of digits,
    // so that it can pass for a locality.
    if (parts.empty() || !is_five_digits(normalize(parts[2])) || has_ascii_digit(parts[0])) return std::nullopt;
    bool numbered = false;
    const std::string street = normalize(parts[1]);
    // The middle part needs a word that starts with a digit: ‹5a› counts as a house number, ‹a5›
    // does not.
    for (std::string_view w : white_words(street)) numbered |= is_ascii_digit(w[0]);
    if (!numbered) return std::nullopt;
    return std::string(parts[1]) + ", " + std::string(parts[2]) + " " + std::string(parts[0]);
}

// ---- stage 2 ----------------------------------------------------------------

std::size_t white_word_count(std::string_view phrase) {
    std::size_t n = 0, pos = 0;
    std::string_view w;
    while (next_white_space_word(phrase, &pos, &w)) ++n;
    return n;
}

// Whether the words from `at` on compare equal to the words of `phrase`
// (which has no more words than follow `at`).
bool phrase_at(const std::vector<Word>& words, std::size_t at, std::string_view phrase) {
    // An empty phrase would match anywhere, so callers rule it out first. The phrase must be in
    // comparison form, and a typed word whose `cmp` holds a space equals no single word of it.
    std::size_t pos = 0;
    std::string_view w;
    for (std::size_t j = at; next_white_space_word(phrase, &pos, &w); ++j)
        if (words[j].cmp != w) return false;
    return true;
}
// The rules of the second stage read the words of their text (`words_of`):
// the chain hands each the words of the text before it, split and normalized
// once for as long as the rules leave that text alone.

// Rule 14: ‹D-10115›, ‹D 10115›, ‹DE 10115› → ‹10115›.
std::optional<std::string> country_postcode(const std::vector<Word>& words) {
    // The postcode digits of a word of the form ‹d10115›, ‹d 10115› or ‹de 10115›.
    auto digits_of = [](const std::string& c) -> std::string_view {
        // Returns a view into the word's own `cmp`, empty when the word has neither form; it is
        // valid only while the words are unchanged.
        if (c.size() == 6 && c[0] == 'd' && is_five_digits(std::string_view(c).substr(1)))
            return std::string_view(c).substr(1);
        if ((c.starts_with("d ") || c.starts_with("de ")) && is_five_digits(c.substr(c.find(' ') + 1)))
            return std::string_view(c).substr(c.find(' ') + 1);
        return {};
    };
    // Covers the country code typed as a word of its own. It counts only directly before a
    // five-digit word, so a lone ‹D› elsewhere stays.
    auto country_before = [&](std::size_t i) {
        const std::string& c = words[i].cmp;
        return (c == "d" || c == "de") && i + 1 < words.size() && is_five_digits(words[i + 1].cmp);
    };
    // Looks before copying, so a text without such a postcode returns nothing and no variant equal
    // to its source is made.
    bool changes = false;
    for (std::size_t i = 0; i < words.size() && !changes; ++i) changes = country_before(i) || !digits_of(words[i].cmp).empty();
    if (!changes) return std::nullopt;
    std::vector<Word> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // ‹D 10115› loses its first word and keeps the second as typed; ‹D-10115,› is one word and
        // becomes ‹10115,› below.
        if (country_before(i)) continue;
        out.push_back(words[i]);
        if (const std::string_view digits = digits_of(words[i].cmp); !digits.empty())
            out.back().raw = with_trailing_comma(std::string(digits), words[i].raw);
    }
    return rejoin(out);
}

// Rule 11: country words are dropped.
std::optional<std::string> country_words(const std::vector<Word>& words) {
    const TextSet& set = current_profile().de_country_words;
    if (set.empty()) return std::nullopt;
    // Without a hit the rule must return nothing, since the caller records whatever text it gets
    // as a new variant.
    if (std::none_of(words.begin(), words.end(), [&](const Word& w) { return set.contains(w.cmp); })) return std::nullopt;
    std::vector<Word> kept;
    for (const Word& w : words)
        if (!set.contains(w.cmp)) kept.push_back(w);
    return rejoin(kept);
}

// Rule 4: everything from the first administrative tail word on (after the
// first word) is cut.
std::optional<std::string> admin_tail(const std::vector<Word>& words) {
    const TextSet& set = current_profile().de_admin_tail_words;
    if (set.empty()) return std::nullopt;
    // Starting at the second word guarantees that at least one word remains. The cut takes
    // everything behind the hit too, even a postcode.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (!set.contains(words[i].cmp)) continue;
        return rejoin(std::vector<Word>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i)));
    }
    return std::nullopt;
}

// Rule 3: the profile's abbreviation pairs, else the street-type
// abbreviations before a number.
std::optional<std::string> abbreviation(const std::vector<Word>& words) {
    // Pairs are tried in the profile's order and the first match returns, so one call replaces one
    // abbreviation at most. The fixed list further down is reached only if no pair matched.
    for (const auto& [from, to] : current_profile().de_abbreviations) {
        // Only where the pair's first word stands can its words begin.
        std::size_t first_end = 0;
        std::string_view first;
        if (!next_white_space_word(from, &first_end, &first)) continue;
        std::size_t n = 0;  // the pair's word count, once its first word is found
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i].cmp != first) continue;
            if (n == 0) n = white_word_count(from);
            // Leaving the loop is enough: any later start would have even fewer words left for the
            // phrase.
            if (i + n > words.size()) break;
            if (!phrase_at(words, i, from)) continue;
            std::vector<Word> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
            const std::vector<std::string_view> b = white_words(to);
            for (std::size_t j = 0; j < b.size(); ++j) {
                std::string w(b[j]);
                // The comma belongs behind the whole replacement, so only its last word takes it
                // over, from the last word replaced.
                if (j + 1 == b.size()) w = with_trailing_comma(std::move(w), words[i + n - 1].raw);
                // The comparison form can stay empty because the words go straight to `rejoin`.
                out.push_back({std::move(w), {}});
            }
            out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i + n), words.end());
            return rejoin(out);
        }
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> fixed = {{{"str", "straße"},
                                                                                            {"pl", "platz"},
                                                                                            {"al", "allee"},
                                                                                            {"uf", "ufer"},
                                                                                            {"wg", "weg"},
                                                                                            {"ch", "chaussee"},
                                                                                            {"g", "gasse"}}};
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        // The number requirement keeps short forms such as ‹g› or ‹al› from being expanded where
        // they are ordinary words. ‹Berliner Str 5› becomes ‹Berliner straße 5›, while ‹Str
        // Berlin› is left alone.
        if (words[i + 1].raw.empty() || !is_ascii_digit(words[i + 1].raw[0])) continue;
        for (const auto& [abbr, full] : fixed) {
            if (words[i].cmp != abbr) continue;
            std::vector<Word> out = words;
            out[i].raw = with_trailing_comma(std::string(full), words[i].raw);
            return rejoin(out);
        }
    }
    return std::nullopt;
}

// Rule 1: the profile's city aliases, for a text that is the alias itself,
// or that ends in it (the locality after a street and postcode).
std::optional<std::string> city_alias(std::string_view text, const std::vector<Word>& words) {
    const TextPairList& aliases = current_profile().de_city_aliases;
    if (aliases.empty()) return std::nullopt;
    // The whole text is checked against every alias first, so an exact match wins over an earlier
    // pair that merely ends the text.
    const std::string n = normalize(text);
    for (const auto& [from, to] : aliases)
        if (n == from) return to;
    for (const auto& [from, to] : aliases) {
        // The pair's words end the text only if its last word is the text's.
        if (words.empty() || !trim_white_space(from).ends_with(words.back().cmp)) continue;
        const std::size_t n = white_word_count(from);
        // At least one word must stand before the alias; a text that is the alias alone belongs to
        // the check above. With five words and an alias of two, the comparison starts at word
        // index 3 and the first three words are kept.
        if (n == 0 || n >= words.size()) continue;
        const std::size_t at = words.size() - n;
        if (!phrase_at(words, at, from)) continue;
        std::vector<Word> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at));
        out.push_back({std::string(to), std::string(to)});
        return rejoin(out);
    }
    return std::nullopt;
}

// Rule 15: ‹Hauptstr 5 1067 Dresden› → ‹Hauptstr 5 01067 Dresden›.
std::optional<std::string> short_postcode(const std::vector<Word>& words) {
    // The word needs a neighbour on both sides: it is never the first, and the word after it must
    // hold a letter, as a locality does. Only the first such word is changed.
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i].cmp.size() != 4 || !all_ascii_digits(words[i].cmp) || !has_letter(words[i + 1].raw)) continue;
        std::vector<Word> out = words;
        // German postcodes may start with a zero, which is restored here: ‹1067,› gives ‹01067,›.
        out[i].raw = with_trailing_comma("0" + words[i].cmp, words[i].raw);
        return rejoin(out);
    }
    return std::nullopt;
}

// The search goes on behind the inserted text, so a replacement is not replaced again: ‹sss› with
// ‹ss› to ‹ß› gives ‹ßs›. `from` must not be empty, as it would be found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Touches only the bytes A to Z. Multi-byte UTF-8 characters pass unchanged, so a capital umlaut
// keeps its case.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Indexed by rule number, so the order of the rows must agree with the `de_rule` values. A row has
// room for two flags, with a null pointer in the unused place; rule 14 uses both, since it
// concerns the country and the postcode.
constexpr std::array<std::array<const char*, 2>, 16> kRuleFlags = {{{"de_umlaut", nullptr},
                                                                    {"de_city_alias", nullptr},
                                                                    {"de_official_commune_alias", nullptr},
                                                                    {"de_abbrev", nullptr},
                                                                    {"de_admin_tail", nullptr},
                                                                    {"de_recipient_prefix", nullptr},
                                                                    {"de_subaddress_tail", nullptr},
                                                                    {"de_parenthetical_subaddress", nullptr},
                                                                    {"de_address_field", nullptr},
                                                                    {"de_locality_first", nullptr},
                                                                    {"de_missing_postcode_comma", nullptr},
                                                                    {"de_country", nullptr},
                                                                    {"de_house_range", nullptr},
                                                                    {"de_house_slash", nullptr},
                                                                    {"de_country", "de_postcode"},
                                                                    {"de_postcode", nullptr}}};

// `a` and `b` are two spellings in comparison form, each replaced by the other; `official` is the
// name reported whichever of them was found.
struct OfficialPair {
    std::string_view a, b, official;
};
constexpr OfficialPair kOfficialAliases[] = {
    {"bad homburg vor der hohe", "bad homburg v d hohe", "bad homburg vor der hohe"},
    {"limburg an der lahn", "limburg a d lahn", "limburg an der lahn"},
    {"rotenburg an der fulda", "rotenburg a d fulda", "rotenburg an der fulda"},
    {"ludwigshafen rhein", "ludwigshafen am rhein", "ludwigshafen am rhein"},
};

// Serves as a cheap first test in `official_commune_alias`. The assertion below checks both
// spellings of each pair at compile time, so a new pair without one of these words does not build
// until its word is added.
constexpr std::string_view kOfficialMarks[] = {"hohe", "lahn", "fulda", "rhein"};
static_assert(std::all_of(std::begin(kOfficialAliases), std::end(kOfficialAliases), [](const OfficialPair& p) {
    auto marked = [](std::string_view phrase) {
        return std::any_of(std::begin(kOfficialMarks), std::end(kOfficialMarks),
                           [&](std::string_view m) { return phrase.find(m) != std::string_view::npos; });
    };
    return marked(p.a) && marked(p.b);
}));

// Replaces the first whole-word occurrence of `from` in a normalized text.
std::optional<std::string> replace_phrase(const std::string& text, std::string_view from, std::string_view to) {
    // Tries further occurrences when one is only part of a longer word: ‹ludwigshafen rhein› is
    // not found in ‹ludwigshafen rheinufer›. Only spaces count as word boundaries, hence the need
    // for normalized text.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        const std::size_t end = at + from.size();
        if ((at == 0 || text[at - 1] == ' ') && (end == text.size() || text[end] == ' '))
            return text.substr(0, at) + std::string(to) + text.substr(end);
    }
    return std::nullopt;
}

// A rule of the second stage on a text and its words.
std::optional<std::string> stage_two_rule(std::uint8_t rule, std::string_view text, const std::vector<Word>& words) {
    // `words` must be the words of `text`. The city alias alone needs both, because it also
    // compares the text as a whole.
    switch (rule) {
        case de_rule::country: return country_words(words);
        case de_rule::admin_tail: return admin_tail(words);
        case de_rule::abbreviation: return abbreviation(words);
        case de_rule::country_postcode: return country_postcode(words);
        case de_rule::short_postcode: return short_postcode(words);
        case de_rule::city_alias: return city_alias(text, words);
        default: return std::nullopt;
    }
}

// Rules accumulate: the new variant lists those of its source and then its own. An alias target is
// inherited unless a new one is given.
void record(std::vector<GermanVariant>& out, std::string text, const GermanVariant& from, std::uint8_t rule,
            std::optional<std::string> alias = std::nullopt) {
    GermanVariant v{std::move(text), from.rules, from.alias_target};
    v.rules.push_back(rule);
    if (alias) v.alias_target = std::move(alias);
    out.push_back(std::move(v));
}

}  // namespace

// Applies one rule to one text, outside any chain. Umlauts, official aliases, house ranges and
// house slashes have their own functions and give nothing here.
std::optional<std::string> apply_german_rule(std::uint8_t rule, std::string_view text) {
    switch (rule) {
        case de_rule::missing_comma: return missing_postcode_comma(text);
        case de_rule::recipient: return recipient_prefix(text);
        case de_rule::parenthetical: return parenthetical_subaddress(text);
        case de_rule::subaddress_tail: return subaddress_tail(text);
        case de_rule::address_field: return address_field(text);
        case de_rule::locality_first: return locality_first(text);
        case de_rule::country:
        case de_rule::admin_tail:
        case de_rule::abbreviation:
        case de_rule::country_postcode:
        case de_rule::short_postcode:
        case de_rule::city_alias: return stage_two_rule(rule, text, words_of(text));
        default: return std::nullopt;
    }
}

std::optional<OfficialAlias> official_commune_alias(std::string_view text) {
    const std::string n = normalize(text);
    // Every phrase of the table holds one of these words: a text with none of
    // them holds no phrase.
    if (std::none_of(std::begin(kOfficialMarks), std::end(kOfficialMarks),
                     [&](std::string_view m) { return n.find(m) != std::string::npos; }))
        return std::nullopt;
    // Each pair is tried in both directions. ‹Ludwigshafen Rhein› becomes ‹ludwigshafen am rhein›,
    // and that becomes ‹ludwigshafen rhein›; both report ‹ludwigshafen am rhein› as official. The
    // result is built on the normalized text, not on the typed one.
    for (const OfficialPair& p : kOfficialAliases) {
        if (auto t = replace_phrase(n, p.a, p.b)) return OfficialAlias{std::move(*t), std::string(p.official)};
        if (auto t = replace_phrase(n, p.b, p.a)) return OfficialAlias{std::move(*t), std::string(p.official)};
    }
    return std::nullopt;
}

// Gives no, one or two forms, each made from the lowered text and not from the other. ‹Muenchner
// Strasse 5› gives ‹munchner straße 5›; a text with ‹ß› also gets a form with ‹ss›.
std::vector<std::string> umlaut_forms(std::string_view text) {
    std::vector<std::string> out;
    const std::string lower = ascii_lower(text);
    // A text without the digraphs (most are) has no first form: none is made.
    auto holds = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (holds("ae") || holds("oe") || holds("ue") || holds("ss")) {
        std::string a =
            replace_all(replace_all(replace_all(replace_all(lower, "ae", "a"), "oe", "o"), "ue", "u"), "ss", "ß");
        if (a != lower) out.push_back(std::move(a));
    }
    if (holds("ß")) out.push_back(replace_all(lower, "ß", "ss"));
    return out;
}

std::optional<std::string> house_slash_text(std::string_view query) {
    const std::string n = normalize(query);
    // These words point to a range or a list of houses, where the slash would have another
    // meaning.
    if (de::has_phrase(n, "bis") || de::has_phrase(n, "und")) return std::nullopt;
    if (std::count(query.begin(), query.end(), '/') != 1) return std::nullopt;
    const std::size_t slash = query.find('/');
    if (slash == 0 || !is_ascii_digit(query[slash - 1])) return std::nullopt;
    const std::string_view after = query.substr(slash + 1);
    // Only a lone 2 may follow the slash: ‹5/2› and ‹5/2a› pass, ‹5/20› does not.
    if (after.empty() || after[0] != '2' || (after.size() > 1 && is_ascii_digit(after[1]))) return std::nullopt;
    // ‹Hauptstr 5/2, 10115 Berlin› becomes ‹hauptstr 5 1 2 10115 berlin›.
    return normalize(std::string(query.substr(0, slash)) + " 1 " + std::string(after));
}

std::vector<GermanVariant> rewrite_chain(std::string_view query) {
    std::vector<GermanVariant> out;
    // The first variant is the normalized query itself. If nothing is left after normalizing, the
    // list stays empty, and later stages rely on that to stop.
    GermanVariant v0{normalize(query), {}, std::nullopt};
    if (v0.text.empty()) return out;
    // Marks the query without changing its text. The chain below starts from these rules, so its
    // variants carry the mark too.
    if (de::has_house_range(query)) v0.rules.push_back(de_rule::house_range);
    out.push_back(v0);

    std::vector<GermanVariant> chained;
    // The chain starts from the query as typed, not from `v0.text`, because its rules need the
    // punctuation.
    GermanVariant last{std::string(query), v0.rules, std::nullopt};
    // Earlier rules can open the way for later ones. ‹z. Hd. Empfang, Hauptstr 5, Gebäudeteil B,
    // 10115 Berlin› has three commas, too many for the address-field rule; once the recipient is
    // dropped, two remain and that rule can reduce it to ‹Hauptstr 5, 10115 Berlin›.
    for (std::uint8_t rule : {de_rule::missing_comma, de_rule::recipient, de_rule::parenthetical,
                              de_rule::subaddress_tail, de_rule::address_field, de_rule::locality_first}) {
        auto text = apply_german_rule(rule, last.text);
        if (!text) continue;
        record(chained, std::move(*text), last, rule);
        last = chained.back();
    }
    // A variant that only repeats the query is dropped; a comma put in by
    // rule 10 counts although normalizing removes it, since the address-field
    // readers see it.
    for (GermanVariant& v : chained) {
        // Rules are inherited, so once rule 10 has applied, each later variant of the chain is
        // kept as well.
        const bool comma = std::find(v.rules.begin(), v.rules.end(), de_rule::missing_comma) != v.rules.end();
        if (comma || normalize(v.text) != v0.text) out.push_back(std::move(v));
    }
    // Built from the query alone, with no other rule in its list, and placed last;
    // `german_query_variants` relies on that place to step over it.
    if (auto slash = house_slash_text(query)) out.push_back({std::move(*slash), {de_rule::house_slash}, std::nullopt});
    return out;
}

std::vector<GermanVariant> german_query_variants(std::string_view query) {
    return german_query_variants(rewrite_chain(query));
}

// Expects a list in the order `rewrite_chain` gives: the normalized query first, a slash variant,
// if any, at the end.
std::vector<GermanVariant> german_query_variants(std::vector<GermanVariant> chain) {
    std::vector<GermanVariant> out = std::move(chain);
    if (out.empty()) return out;
    // Stage 2 continues from the last chained variant (the slash variant
    // stands apart).
    std::size_t from = out.size() - 1;
    // Stepping back cannot leave the list, as the normalized query always stands before a slash
    // variant.
    if (!out[from].rules.empty() && out[from].rules.back() == de_rule::house_slash) --from;
    // A copy, since `out` grows below and a reference into it could dangle. If no variant of the
    // first stage was kept, this is the normalized query.
    GermanVariant last = out[from];
    std::vector<Word> words = words_of(last.text);
    // Text and words must change together: a rule that applies becomes the source of the next one,
    // and its text is split anew. A rule that does not apply leaves both as they were.
    auto step = [&](std::uint8_t rule) {
        auto text = stage_two_rule(rule, last.text, words);
        if (!text) return;
        record(out, std::move(*text), last, rule);
        last = out.back();
        words = words_of(last.text);
    };
    // Runs while a country code still stands beside its postcode. Country words and administrative
    // tails go before the city alias, which matches only at the end of the text and would miss a
    // locality with words behind it.
    step(de_rule::country_postcode);
    step(de_rule::country);
    step(de_rule::admin_tail);
    step(de_rule::abbreviation);
    if (auto alias = official_commune_alias(last.text)) {
        record(out, std::move(alias->text), last, de_rule::official_alias, std::move(alias->official));
        last = out.back();
        // The official alias replaced the text outside `step`, so the words have to be refreshed
        // here as well.
        words = words_of(last.text);
    }
    step(de_rule::city_alias);
    step(de_rule::short_postcode);
    // Fixed before the loop so that both umlaut forms list the same source rules; neither builds
    // on the other.
    const GermanVariant base = last;
    for (std::string& form : umlaut_forms(base.text)) record(out, std::move(form), base, de_rule::umlaut);
    return out;
}

std::vector<const char*> german_rule_flags(std::span<const std::uint8_t> rules) {
    std::vector<const char*> out;
    append_rule_flags(out, rules);
    return out;
}

// Adds to what the caller already collected and keeps the order of first appearance. Rules 14, 11
// and 15 together give ‹de_country› and ‹de_postcode›, once each. The pointers refer to string
// literals and need no freeing.
void append_rule_flags(std::vector<const char*>& flags, std::span<const std::uint8_t> rules) {
    for (std::uint8_t rule : rules) {
        // A number beyond the table has no flag and is passed over.
        if (rule >= kRuleFlags.size()) continue;
        for (const char* f : kRuleFlags[rule]) {
            if (!f) continue;
            // Compares the characters, not the pointers, because equal literals need not share an
            // address.
            if (std::none_of(flags.begin(), flags.end(), [&](const char* g) { return std::string_view(g) == f; }))
                flags.push_back(f);
        }
    }
}

}  // namespace orbisto
