/*
 * Splits a query around its postcode by scanning the digit runs from the left and taking the first
 * that has five digits and a locality behind it. The text before it becomes the street and the
 * text after it the locality. The end of the street is then read backwards for a house pair, and
 * if there is one, the street is rebuilt with the left number alone, ready for `search_text`.
 */
#include "country/de/postcode_address.h"

#include "country/de/text.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

// Whether a locality follows: a letter comes before any digit, "(", ";", "|"
// or line break.
bool locality_follows(std::string_view rest) {
    // The loop has no step of its own: next_code_point moves i on by a whole character, so a
    // letter such as ‹ö› is judged as one.
    for (std::size_t i = 0; i < rest.size();) {
        const char c = rest[i];
        if (is_ascii_digit(c) || c == '(' || c == ';' || c == '|' || c == '\n' || c == '\r') return false;
        if (de::is_letter(next_code_point(rest, i))) return true;
    }
    return false;
}

// Trailing number of a text and where it starts; none without one.
std::optional<std::pair<std::uint32_t, std::size_t>> trailing_number(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && is_ascii_digit(s[start - 1])) --start;
    // Longer runs are refused, so the value fits easily into 32 bits.
    if (start == s.size() || s.size() - start > 5) return std::nullopt;
    return std::make_pair(*de::digits_value(s.substr(start)), start);
}

// Reads from the right: number, separator, number, with spaces allowed around the separator.
// ‹Hauptstr. 12 - 14› gives 12 and 14 and leaves ‹Hauptstr.› in before. A pair that does not rise,
// such as ‹14-12›, gives none, and before is then not written.
std::optional<GermanHousePair> house_pair(std::string_view street, std::string_view* before) {
    const auto right = trailing_number(street);
    if (!right) return std::nullopt;
    std::string_view rest = street.substr(0, right->second);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    // The numbers must stay in step with the de_rule constants, with which the postcode-and-house
    // search compares them.
    std::uint8_t rule;
    if (rest.ends_with("-")) {
        rule = 12, rest.remove_suffix(1);
    } else if (rest.ends_with("\u2013") || rest.ends_with("\u2014")) {
        // Either dash takes three bytes in UTF-8.
        rule = 12, rest.remove_suffix(3);
    } else if (rest.ends_with("/")) {
        rule = 13, rest.remove_suffix(1);
    } else {
        return std::nullopt;
    }
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    const auto left = trailing_number(rest);
    if (!left || left->first >= right->first) return std::nullopt;
    *before = trim_white_space(rest.substr(0, left->second));
    return GermanHousePair{rule, left->first, right->first};
}

}  // namespace

std::string GermanPostcodeAddress::search_text(std::string_view query) const {
    if (!pair) return std::string(query);
    return street + " " + locality;
}

std::optional<GermanPostcodeAddress> parse_german_postcode_address(std::string_view query) {
    for (std::size_t i = 0; i + 5 <= query.size(); ++i) {
        if (!is_ascii_digit(query[i]) || (i > 0 && is_ascii_digit(query[i - 1]))) continue;
        std::size_t j = i;
        while (j < query.size() && is_ascii_digit(query[j])) ++j;
        // A run of another length is skipped whole, so no five digits are cut out of a longer
        // number.
        if (j - i != 5 || !locality_follows(query.substr(j))) {
            i = j;
            continue;
        }
        GermanPostcodeAddress a;
        // The text keeps a leading zero that the number loses: ‹03222› has the value 3222.
        a.postcode_text = std::string(query.substr(i, 5));
        a.postcode = *de::digits_value(a.postcode_text);
        std::string_view street = de::trim_trailing_commas(query.substr(0, i));
        std::string_view locality = query.substr(j);
        const std::size_t end = locality.find_first_of(",;|(\n\r");
        if (end != std::string_view::npos) locality = locality.substr(0, end);
        a.locality = std::string(trim_white_space(locality));
        std::string_view before;
        // The right number is dropped from the street and lives on only in the pair. ‹Hauptstr.
        // 12-14› before 10115 becomes ‹Hauptstr. 12 10115›, to which `search_text` adds the
        // locality.
        if (auto pair = house_pair(street, &before)) {
            a.pair = pair;
            a.street = std::string(before) + " " + std::to_string(pair->left) + " " + a.postcode_text;
            a.locality = normalize(a.locality);
        } else {
            a.street = std::string(street);
        }
        return a;
    }
    return std::nullopt;
}

}  // namespace orbisto
