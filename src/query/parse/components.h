// The small grammars query analysis shares: house-number tokens, number
// signs, comma segments and dash tails, postcodes and region words. All are
// total: they never fail, and a missing or invalid setting switches off what
// needs it. Functions returning a view return a slice of their argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

// 1 to 5 ASCII digits, then nothing or exactly one ASCII letter:
// ‹12›, ‹12b›, ‹99999Z› are tokens; ‹123456›, ‹12bis›, ‹12-14›, ‹b12› are not.
bool is_house_number_token(std::string_view text);

// The text trimmed of White_Space, without a leading number sign (‹n.º›,
// ‹N.º›, ‹nº›, ‹n°›, ‹Nº›, ‹N°›) and the White_Space after it:
// ‹ nº 12 › → ‹12›; ‹No 12› and ‹# 12› stay (trimmed).
std::string_view strip_number_sign(std::string_view text);

// The leading ASCII digits as a u32: ‹12b› → 12. None without a leading
// digit or when the value exceeds 4294967295.
std::optional<std::uint32_t> house_number_value(std::string_view text);

// The text split at every ‘,’, each segment trimmed of White_Space; empty
// segments stay in the list.
std::vector<std::string_view> split_commas(std::string_view text);

// The text before the first ‹ - ›, then before the first ‹ – › (U+2013),
// then before the first ‹ — › (U+2014), trimmed.
std::string_view cut_dash_tail(std::string_view text);

// A numeric setting ("postal_digits", "postal_split"): decimal digits with an
// optional leading ‘+’. None for an empty value, a lone sign, any other
// character, or a value beyond 64 bits.
std::optional<std::uint64_t> parse_numeric_setting(std::string_view value);
// The current profile's setting `key` read that way; none when it is missing.
std::optional<std::uint64_t> numeric_setting(std::string_view key);

// Postcodes of N = "postal_digits" digits, optionally written split after the
// first M = "postal_split" digits (‹75-001›). The digits of the text (all
// other characters dropped) must number exactly N, and the text must be those
// digits or, when 0 < M < N, the first M digits, ‘-’ and the rest. An absent
// N (missing or invalid setting) or N = 0 admits nothing; an absent M admits
// only the unsplit form. With N = 5, M = 2: ‹75001›, ‹75-001› yes; ‹75 001› no.
bool is_postcode(std::string_view text, std::optional<std::uint64_t> postal_digits,
                 std::optional<std::uint64_t> postal_split);

// Inserts ‘-’ after the first M digits of every maximal run of exactly N ASCII
// digits that is neither preceded nor followed by ‘-’ or a numeric character
// (letters next to the run are fine): ‹Main 5 31001 Town› → ‹Main 5 31-001
// Town›. Only when the current profile's setting "enabled" is ‹1› and
// 0 < M < N; none when nothing qualified.
std::optional<std::string> postcode_split_rewrite(std::string_view query, std::optional<std::uint64_t> postal_digits,
                                                  std::optional<std::uint64_t> postal_split);

// `regions` is the "regions" setting: words separated by White_Space. A word
// is a region word when it equals one of them under ASCII case folding (only
// A–Z fold); `has_region_word` tests every White_Space-separated word.
bool is_region_word(std::string_view word, std::string_view regions);

// Whether a setting's White_Space-separated words include `word`.
bool has_setting_word(std::string_view setting, std::string_view word);

// A letter: an ASCII letter or an Alphabetic character from U+00AA on.
bool is_letter(char32_t c);
bool contains_letter(std::string_view text);
// Letters, White_Space and apostrophes (‘'’ and ‘’’), plus ‘-’ when `hyphen`.
bool only_name_characters(std::string_view text, bool hyphen);
// A locality as the regional forms and the driver accept it: a letter, and
// nothing but letters, White_Space, ‘'’, ‘-’ and ‘’’.
bool is_locality_text(std::string_view text);
bool has_region_word(std::string_view text, std::string_view regions);

}  // namespace orbisto
