/*
 * Turns German address text into keys and fields by splitting it at commas or white space and
 * refusing whatever does not fit the expected shape. The field parser first reads postcode and
 * locality from the second part, then either keeps the street part as typed or splits a house
 * number off it and keys the rest. The query readers work on a whole query instead, scanning its
 * words from the end. Refusals come back as an empty optional, and no state is kept here between
 * calls.
 */
#include "country/de/address_field.h"

#include <algorithm>

#include "country/de/rewrite.h"
#include "country/de/text.h"
#include "query/parse/components.h"
#include "query/search/scoring.h"
#include "sheet/street_keys.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {
namespace {

// Matches whole words, so a type fused to a name, as in hauptstr, passes through unchanged and is
// left to the caller. The result views either a constant or the caller's text, which must outlive
// it.
std::string_view spelled_out(std::string_view w) {
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"g", "gasse"}, {"pl", "platz"}, {"al", "allee"}, {"uf", "ufer"},
        {"wg", "weg"},  {"ch", "chaussee"}, {"str", "strasse"}};
    for (const auto& [a, b] : words)
        if (w == a) return b;
    return w;
}

// 1 to 4 ASCII digits not beginning with 0, then at most one ASCII letter
// (none for `digits`).
bool read_house(std::string_view w, bool letter_allowed, std::uint32_t* number, std::string* letter) {
    std::size_t d = 0;
    while (d < w.size() && is_ascii_digit(w[d])) ++d;
    // The d < 1 test comes first, so an empty word is refused before w[0] is read. The cap of four
    // digits also refuses a postcode: 10115 gives d = 5.
    if (d < 1 || d > 4 || w[0] == '0') return false;
    const std::string_view rest = w.substr(d);
    if (rest.size() > (letter_allowed ? 1u : 0u)) return false;
    if (!rest.empty() && !is_ascii_letter(rest[0])) return false;
    *number = *de::digits_value(w.substr(0, d));
    letter->assign(rest);
    if (!letter->empty() && (*letter)[0] >= 'A' && (*letter)[0] <= 'Z') (*letter)[0] = static_cast<char>((*letter)[0] + 32);
    return true;
}

// The second part, normalized: a five-digit postcode and a non-empty locality.
bool read_postcode_locality(std::string_view part, std::string* postcode, std::string* locality) {
    const std::string n = normalize(part);
    // Seven bytes is the shortest fit: five digits, a space and one byte of locality. The length
    // test also keeps the read of n[5] in range.
    if (n.size() < 7 || !de::is_five_digits(std::string_view(n).substr(0, 5)) || n[5] != ' ') return false;
    *postcode = n.substr(0, 5);
    *locality = n.substr(6);
    return !locality->empty();
}

// Finds a hyphen, en dash or em dash with a digit on both sides, spaces allowed between. In "5 -
// 7" the dash is at 2, l steps back to 1 and r forward to 4, so the digits at 0 and 4 are
// compared. A hyphen between letters, as in Karl-Marx, does not count.
bool dash_range_in(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::size_t len = 0;
        if (s[i] == '-')
            len = 1;
        else if (s.substr(i).starts_with("\u2013") || s.substr(i).starts_with("\u2014"))
            len = 3;
        // The two longer dashes take three bytes each in UTF-8, so r has to start past the whole
        // character.
        if (len == 0) continue;
        std::size_t l = i, r = i + len;
        while (l > 0 && s[l - 1] == ' ') --l;
        while (r < s.size() && s[r] == ' ') ++r;
        if (l > 0 && is_ascii_digit(s[l - 1]) && r < s.size() && is_ascii_digit(s[r])) return true;
    }
    return false;
}

}  // namespace

std::string german_street_key(std::string_view text) {
    const std::string folded = umlaut_fold(text);
    std::vector<std::string> words;
    for (std::string_view w : de::white_words(folded)) words.emplace_back(spelled_out(w));
    if (!words.empty()) {
        std::string& last = words.back();
        // Completes a fused type: hauptstr plus asse gives hauptstrasse. A separate str was
        // already spelled out in the loop above.
        if (last.size() >= 4 && last.ends_with("str")) last += "asse";
    }
    return join_words(words);
}

std::optional<GermanAddressField> parse_german_address_field(std::string_view text, AddressFieldForm form) {
    if (text.size() > 256 && form != AddressFieldForm::strict) return std::nullopt;
    if (form != AddressFieldForm::strict && has_any_byte(text, "\t\n\r;|"))
        return std::nullopt;
    if (text.find(',') == std::string_view::npos) return std::nullopt;  // one part, split or not
    const std::vector<std::string_view> parts = split_commas(text);
    GermanAddressField out;
    std::string locality;
    if (parts.size() < 2 || !read_postcode_locality(parts[1], &out.postcode_text, &locality)) return std::nullopt;
    // Safe to dereference, since read_postcode_locality accepted exactly five digits.
    out.postcode = *de::digits_value(out.postcode_text);
    const std::string_view street = parts[0];
    if (form == AddressFieldForm::strict) {
        if (parts.size() == 3) {
            const std::string third = normalize(parts[2]);
            if (third != "germany" && third != "deutschland") return std::nullopt;
        } else if (parts.size() != 2) {
            return std::nullopt;
        }
        // Checked on the whole text, because the rewrite rules work on a query and not on its
        // street part alone.
        if (!german_no_house_pair(text)) return std::nullopt;
        if (apply_german_rule(de_rule::parenthetical, text)) {
            const std::size_t close = text.find(')');
            // When the parenthetical rule applies, a slash after the first closing parenthesis
            // refuses the text. Without a parenthesis close is npos, and the search from there
            // finds nothing.
            if (text.find('/', close) != std::string_view::npos) return std::nullopt;
        }
        if (street.find('/') != std::string_view::npos || dash_range_in(street) || street.empty()) return std::nullopt;
        out.street = std::string(street);
        out.locality = std::move(locality);
        return out;
    }
    if (parts.size() != 2) return std::nullopt;
    const std::vector<std::string_view> words = de::white_words(street);
    if (words.size() < 2) return std::nullopt;
    if (!read_house(words.back(), form == AddressFieldForm::letter, &out.number, &out.letter)) return std::nullopt;
    // The last word is a view into street, so the pointer difference is its byte offset. In
    // "Hauptstr. 5a" it is 10, and the ten bytes before it become the street key.
    out.street = german_street_key(street.substr(0, static_cast<std::size_t>(words.back().data() - street.data())));
    // Cut from the part as typed, not from the normalized locality, so that it gets the same
    // umlaut fold as the street.
    out.locality = umlaut_fold(parts[1].substr(parts[1].find_first_not_of("0123456789")));
    if (out.street.empty() || out.locality.empty()) return std::nullopt;
    return out;
}

std::optional<GermanAddressField> digits_field_of(const std::optional<GermanAddressField>& letter_field) {
    if (!letter_field || !letter_field->letter.empty()) return std::nullopt;
    return letter_field;
}

std::optional<QueryPostcodeLocality> german_query_postcode(std::string_view query) {
    const std::string n = normalize(query);
    const std::vector<std::string_view> words = de::white_words(n);
    for (std::size_t i = words.size(); i-- > 0;) {
        if (!de::is_five_digits(words[i])) continue;
        // A postcode at the very end refuses the query; an earlier one is not tried, so "10115
        // berlin 10117" gives none.
        if (i + 1 == words.size()) return std::nullopt;
        return QueryPostcodeLocality{*de::digits_value(words[i]), join_words(words, i + 1)};
    }
    return std::nullopt;
}

std::optional<std::string> cityless_street_key(std::string_view query) {
    if (query.find(',') != std::string_view::npos) return std::nullopt;
    const std::string key = street_key(query);
    // These words are views into key, which therefore has to stay alive until the joined result is
    // built.
    std::vector<std::string_view> words = de::white_words(key);
    // Drops a detached house letter, so "hauptstrasse 5 a" goes on as "hauptstrasse 5".
    if (!words.empty() && words.back().size() == 1 && is_ascii_letter(words.back()[0])) words.pop_back();
    if (words.size() < 2) return std::nullopt;
    const std::string_view number = words.back();
    std::size_t d = 0;
    while (d < number.size() && is_ascii_digit(number[d])) ++d;
    if (d < 1 || d > 4) return std::nullopt;
    // Letters attached to the number are accepted and dropped with it, but another character, as
    // in 5/7, refuses the query.
    for (std::size_t i = d; i < number.size(); ++i)
        if (!is_ascii_letter(number[i])) return std::nullopt;
    words.pop_back();
    for (std::string_view w : words)
        if (has_ascii_digit(w)) return std::nullopt;
    return sorted_word_key(join_words(words));
}

bool german_no_house_pair(std::string_view query) { return german_no_house_pair(rewrite_chain(query)); }

bool german_no_house_pair(const std::vector<GermanVariant>& chain) {
    // One variant carrying either rule is enough to refuse; an empty chain passes.
    for (const GermanVariant& v : chain)
        for (std::uint8_t r : v.rules)
            if (r == de_rule::house_range || r == de_rule::house_slash) return false;
    return true;
}

}  // namespace orbisto
