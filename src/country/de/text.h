// Small scans of raw German query text shared by the German rules: comma
// parts, white-space words, postcodes, house-number words and street parts.
// Texts are raw UTF-8 as typed (case and punctuation kept) unless a function
// says otherwise; ill-formed bytes read as U+FFFD, which is no letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::de {

// A letter: an ASCII letter or an alphabetic character from U+00AA on.
bool is_letter(char32_t c);
bool has_letter(std::string_view text);

// Exactly five ASCII digits.
bool is_five_digits(std::string_view word);
// The value of a text of ASCII digits (at most 9 of them); none otherwise.
std::optional<std::uint32_t> digits_value(std::string_view word);

// One to four ASCII digits, optionally followed by letters (‹5›, ‹12a›).
bool is_house_number_word(std::string_view word);

// Contains a letter and ends with a house-number word.
bool is_street_part(std::string_view text);

// The White_Space-separated words of a text, as views into it.
std::vector<std::string_view> white_words(std::string_view text);

// The text without White_Space and commas at its end (a view into it).
std::string_view trim_trailing_commas(std::string_view text);

// Whole-word phrase test on space-separated text: the phrase equals the text,
// starts it followed by a space, ends it after a space, or occurs between spaces.
bool has_phrase(std::string_view text, std::string_view phrase);

// Whether a text holds a house-number range: a number of one to four ASCII
// digits (not part of a longer digit run), optionally followed by one ASCII
// letter, directly followed by ‹-›, U+2013 or U+2014 and a further number.
bool has_house_range(std::string_view text);

}  // namespace orbisto::de
