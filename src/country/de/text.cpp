/*
 * Small tests and splitters for address text in UTF-8. ASCII bytes are mostly judged directly, and
 * other characters are decoded one code point at a time before is_letter sees them. The word tests
 * build on each other: is_street_part splits with white_words and hands the last word to
 * is_house_number_word. Returned views point into the argument, so its text must outlive them.
 */
#include "country/de/text.h"

#include <algorithm>

#include "text/scan.h"
#include "text/utf8.h"

namespace orbisto::de {


bool is_letter(char32_t c) {
    if (c < 0x80) return is_ascii_letter(static_cast<char>(c));
    // No code point from 0x80 to 0xA9 is alphabetic, so the lookup is spared there. U+FFFD, the
    // replacement character, never counts as a letter.
    return c >= 0xAA && c != 0xFFFD && is_alphabetic(c);
}

bool has_letter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (is_ascii_letter(static_cast<char>(b))) return true;
            ++i;
            continue;
        }
        // next_code_point moves `i` past the character, so this branch has no step of its own.
        if (is_letter(next_code_point(text, i))) return true;
    }
    return false;
}

bool is_five_digits(std::string_view word) { return word.size() == 5 && all_ascii_digits(word); }

std::optional<std::uint32_t> digits_value(std::string_view word) {
    // Nine digits are at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    // Leading zeros are lost: ‹01067› gives 1067.
    if (word.empty() || word.size() > 9 || !all_ascii_digits(word)) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : word) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
}

bool is_house_number_word(std::string_view word) {
    std::size_t d = 0;
    while (d < word.size() && is_ascii_digit(word[d])) ++d;
    // One to four digits, then nothing but letters: ‹12› and ‹12a› pass, ‹12345› and ‹12-14› do
    // not.
    if (d < 1 || d > 4) return false;
    for (std::size_t i = d; i < word.size();)
        if (!is_letter(next_code_point(word, i))) return false;
    return true;
}

bool is_street_part(std::string_view text) {
    // The letter may stand in the number itself: ‹hauptstr 12› and a lone ‹12a› pass, ‹12› does
    // not.
    if (!has_letter(text)) return false;
    const std::vector<std::string_view> words = white_words(text);
    return !words.empty() && is_house_number_word(words.back());
}

std::vector<std::string_view> white_words(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(8);  // an address's words, in one allocation
    std::size_t pos = 0;
    std::string_view w;
    while (next_white_space_word(text, &pos, &w)) out.push_back(w);
    return out;
}

std::string_view trim_trailing_commas(std::string_view text) {
    // Trims again after each comma, so ‹berlin , ,› becomes ‹berlin›. Commas at the front stay.
    for (;;) {
        text = trim_white_space(text);
        if (text.empty() || text.back() != ',') return text;
        text.remove_suffix(1);
    }
}

bool has_phrase(std::string_view text, std::string_view phrase) {
    if (phrase.empty() || text.size() < phrase.size()) return false;
    // A hit inside a word does not end the search: ‹bad› in ‹badstr bad› fails at 0 and is found
    // at 7. Only spaces and the text's ends bound a phrase.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
        const bool left = at == 0 || text[at - 1] == ' ';
        const std::size_t end = at + phrase.size();
        const bool right = end == text.size() || text[end] == ' ';
        if (left && right) return true;
    }
    return false;
}

bool has_house_range(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Starts only at the first digit of a run, so the tail of a long number is not taken for a
        // house number.
        if (!is_ascii_digit(text[i]) || (i > 0 && is_ascii_digit(text[i - 1]))) continue;
        std::size_t j = i;
        while (j < n && is_ascii_digit(text[j])) ++j;
        // Runs of five or more digits, such as postcodes, cannot open a range.
        if (j - i > 4) {
            i = j;
            continue;
        }
        std::size_t k = j;
        // One letter may follow the number: in ‹12a-14› the dash is at 3 and the digit at 4
        // completes the range. Spaces around the dash rule it out.
        if (k < n && is_ascii_letter(text[k])) ++k;
        std::size_t after = 0;
        if (k < n && text[k] == '-')
            after = k + 1;
        else if (text.substr(k).starts_with("\u2013") || text.substr(k).starts_with("\u2014"))
            after = k + 3;
        if (after != 0 && after < n && is_ascii_digit(text[after])) return true;
        // The loop's own step then lands on j, the first byte after the digits.
        i = j - 1;
    }
    return false;
}

}  // namespace orbisto::de
