// Small text scans shared by query analysis: Unicode White_Space trimming and
// splitting, character-class tests, and word-wise and plain replacements.
// Ill-formed UTF-8 is read as U+FFFD, which is neither space, letter nor digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when every byte is an ASCII digit; true for the empty text.
bool all_ascii_digits(std::string_view text);
// True when the text is made of `min` to `max` ASCII digits (at least one by default).
bool is_digits(std::string_view text, std::size_t min = 1, std::size_t max = std::string_view::npos);
// The value of a run of ASCII digits, saturated at 2^32 - 1.
std::uint32_t digits_value(std::string_view digits);
// True when some byte is an ASCII digit.
bool has_ascii_digit(std::string_view text);
// True when some byte of `text` is one of `bytes` (a short set): one pass
// over the text, where find_first_of searches the set for every byte.
bool has_any_byte(std::string_view text, std::string_view bytes);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // any Unicode Numeric_Type (ASCII digits included)
inline bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c));
    return is_alphabetic(c) || is_numeric(c);
}
// A non-empty text of letters and digits only.
bool all_letters_or_digits(std::string_view text);

// The text without White_Space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// The next maximal run of non-White_Space characters at or after `*pos`;
// advances `*pos` past it. False when no word is left.
bool next_white_space_word(std::string_view text, std::size_t* pos, std::string_view* word);

// The only code point of a text made of exactly one (possibly ill-formed,
// then U+FFFD) character; none for an empty or longer text.
std::optional<char32_t> single_code_point(std::string_view text);

// True when the text holds a character in U+0400..U+04FF.
bool has_cyrillic(std::string_view text);

// Splits at the first / last ' ': (before, after). None without a space.
struct TextSplit {
    std::string_view head;
    std::string_view tail;
};
std::optional<TextSplit> split_first_space(std::string_view text);
std::optional<TextSplit> split_last_space(std::string_view text);

// In a text padded with one space at each end, replaces every occurrence of
// ‹ ›from‹ › by ‹ ›to‹ ›, including occurrences that share a bounding space
// with the previous one (‹ un un › → ‹ 1 1 ›). Returns the number replaced.
std::size_t replace_padded_words(std::string& padded, std::string_view from, std::string_view to);

// Plain substring replacement of from‹ › by to‹ ›, left to right and
// non-overlapping. Returns the number replaced. An empty `from` replaces
// nothing, and neither does a replacement whose result would be longer than
// `max_size` bytes (the text is left as it was).
std::size_t replace_before_space(std::string& text, std::string_view from, std::string_view to,
                                 std::size_t max_size = SIZE_MAX);

}  // namespace orbisto
