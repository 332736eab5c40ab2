/*
 * Recognizes and cuts up the small pieces of an address query: house numbers, comma segments,
 * postcodes, region words and locality names. The functions hold no state of their own; only the
 * numeric setting lookup and the postcode rewrite read the current profile. Text is scanned
 * bytewise where ASCII decides the matter, and by code point where letters or neighbouring
 * characters of other scripts count. Postcode checks take the digit count and split position as
 * optionals, so an unreadable setting passes through as an absent value.
 */
#include "query/parse/components.h"

#include <algorithm>

#include "sheet/profile.h"
#include "text/scan.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The code point that ends right before byte `at` / starts at byte `at`.
char32_t code_point_before(std::string_view s, std::size_t at) { return previous_code_point(s, at); }
// Takes `at` by value because next_code_point advances the position it is given, and the caller's
// offset must stay put.
char32_t code_point_at(std::string_view s, std::size_t at) { return next_code_point(s, at); }

// Keeps the rewrite off digits that belong to something longer, such as ‹31001-12345›, or that
// touch a numeric character outside ASCII, which the ASCII digit scan would not include in the
// run.
bool blocks_postcode_run(char32_t c) { return c == U'-' || is_numeric(c); }

}  // namespace

bool is_house_number_token(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && is_ascii_digit(text[digits])) ++digits;
    if (digits == 0 || digits > 5) return false;
    const std::size_t rest = text.size() - digits;
    return rest == 0 || (rest == 1 && is_ascii_letter(text.back()));
}

// The sign lengths are UTF-8 bytes: º and ° take two each, so ‹nº› is 3 and ‹n.º› is 4.
std::string_view strip_number_sign(std::string_view text) {
    std::string_view s = trim_white_space(text);
    std::size_t sign = 0;
    if (s.starts_with("n.\u00BA") || s.starts_with("N.\u00BA")) {
        sign = 4;
    } else if (s.starts_with("n\u00BA") || s.starts_with("n\u00B0") || s.starts_with("N\u00BA") ||
               s.starts_with("N\u00B0")) {
        sign = 3;
    }
    if (sign == 0) return s;
    return trim_white_space(s.substr(sign));  // the end is trimmed already
}

std::optional<std::uint32_t> house_number_value(std::string_view text) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Checked after every digit, so the 64-bit value never gets far past the 32-bit limit and
        // cannot wrap however long the run is. ‹4294967296› gives none.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Always yields one segment more than there are commas: empty text gives one empty segment, and
// ‹a,› gives ‹a› and an empty one.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> segments;
    segments.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);  // one allocation
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - start;
        segments.push_back(trim_white_space(text.substr(start, len)));
        if (comma == std::string_view::npos) return segments;
        start = comma + 1;
    }
}

std::string_view cut_dash_tail(std::string_view text) {
    // Each cut works on what the previous one left, so the result ends before the earliest dash of
    // any kind. The spaces are part of the pattern, which leaves hyphenated names such as
    // ‹Saint-Denis› whole.
    for (std::string_view dash : {" - ", " \u2013 ", " \u2014 "}) {
        const std::size_t at = text.find(dash);
        if (at != std::string_view::npos) text = text.substr(0, at);
    }
    return trim_white_space(text);
}

std::optional<std::uint64_t> parse_numeric_setting(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + d against the 64-bit maximum before computing it, since the sum would
        // wrap silently.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::uint64_t> numeric_setting(std::string_view key) {
    const std::optional<std::string_view> value = profile_setting(key);
    if (!value) return std::nullopt;
    return parse_numeric_setting(*value);
}

bool is_postcode(std::string_view text, std::optional<std::uint64_t> postal_digits,
                 std::optional<std::uint64_t> postal_split) {
    if (!postal_digits || *postal_digits == 0) return false;
    const std::uint64_t n = *postal_digits;
    std::uint64_t digits = 0;
    for (char c : text) digits += is_ascii_digit(c);
    if (digits != n) return false;
    if (text.size() == n) return true;  // n digits and nothing else
    // A split at 0 or at n would leave one side empty. Requiring it below n also keeps the index
    // text[m] inside the text.
    if (!postal_split || *postal_split == 0 || *postal_split >= n) return false;
    const std::uint64_t m = *postal_split;
    // The only other admitted shape: m digits, '-', n - m digits. With n digits
    // in n + 1 bytes, the one other byte must be that '-'.
    return text.size() == n + 1 && text[m] == '-';
}

std::optional<std::string> postcode_split_rewrite(std::string_view query, std::optional<std::uint64_t> postal_digits,
                                                  std::optional<std::uint64_t> postal_split) {
    if (profile_setting("enabled") != std::optional<std::string_view>("1")) return std::nullopt;
    if (!postal_digits || !postal_split || *postal_split == 0 || *postal_split >= *postal_digits) return std::nullopt;
    const std::uint64_t n = *postal_digits, m = *postal_split;

    std::string out;
    std::size_t copied = 0;
    bool rewritten = false;
    // Stepping by bytes is fine in UTF-8, where no byte of a multi-byte character equals an ASCII
    // digit.
    for (std::size_t i = 0; i < query.size();) {
        if (!is_ascii_digit(query[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < query.size() && is_ascii_digit(query[end])) ++end;
        const bool qualifies = end - i == n && (i == 0 || !blocks_postcode_run(code_point_before(query, i))) &&
                               (end == query.size() || !blocks_postcode_run(code_point_at(query, end)));
        if (qualifies) {
            // Copies everything since the last cut up to the split point. With N = 5 and M = 2,
            // ‹Main 5 31001 Town› has its run at byte 7, so ‹Main 5 31› and ‘-’ are written and
            // copying resumes at byte 9 with ‹001 Town›.
            out.append(query.substr(copied, i + m - copied));
            out += '-';
            copied = i + m;
            rewritten = true;
        }
        // Jumps past the whole run whether or not it qualified, so the tail of a longer number is
        // never tested as a run of its own.
        i = end;
    }
    if (!rewritten) return std::nullopt;
    out.append(query.substr(copied));
    return out;
}

bool is_region_word(std::string_view word, std::string_view regions) {
    std::size_t pos = 0;
    std::string_view region;
    while (next_white_space_word(regions, &pos, &region))
        if (equal_ascii_fold(word, region)) return true;
    return false;
}

bool has_region_word(std::string_view text, std::string_view regions) {
    std::size_t pos = 0;
    std::string_view word;
    while (next_white_space_word(text, &pos, &word))
        if (is_region_word(word, regions)) return true;
    return false;
}

// Compares exactly, case included, unlike is_region_word.
bool has_setting_word(std::string_view setting, std::string_view word) {
    std::size_t pos = 0;
    std::string_view w;
    while (next_white_space_word(setting, &pos, &w))
        if (w == word) return true;
    return false;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return is_ascii_letter(static_cast<char>(c));
    return c >= 0xAA && is_alphabetic(c);
}

bool contains_letter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (is_letter(next_code_point(text, i))) return true;
    return false;
}

// True for empty text, so a caller that needs a real name must also ask for a letter, as
// is_locality_text does; that rejects ‹-› and blank text.
bool only_name_characters(std::string_view text, bool hyphen) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (!(is_letter(c) || is_white_space(c) || c == U'\'' || c == U'\u2019' || (hyphen && c == U'-')))
            return false;
    }
    return true;
}

bool is_locality_text(std::string_view text) { return contains_letter(text) && only_name_characters(text, true); }

}  // namespace orbisto
