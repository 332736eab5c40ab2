#include "text/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/bytes.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

constexpr bool ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What a byte is to the word scan: ASCII inside a word, ASCII white space,
// or the lead or continuation byte of a longer character.
enum ByteClass : std::uint8_t { kWordByte, kWhiteByte, kWideByte };
constexpr auto kByteClass = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned b = 0; b < 256; ++b)
        classes[b] = b >= 0x80 ? kWideByte : ascii_white_space(static_cast<char>(b)) ? kWhiteByte : kWordByte;
    return classes;
}();

}  // namespace

bool all_ascii_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_ascii_digit); }

bool is_digits(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max && all_ascii_digits(text);
}

// The clamp after each digit keeps the next v * 10 + 9 far below 2^64, so a run of any length is
// accepted. ‹4294967296› reaches 429496729 after nine digits and is cut to 4294967295 by the
// tenth; further digits leave it there. Empty text gives 0. The caller must pass ASCII digits
// only, as nothing here checks them.
std::uint32_t digits_value(std::string_view digits) {
    std::uint64_t v = 0;
    for (const char c : digits) v = std::min<std::uint64_t>(v * 10 + std::uint64_t(c - '0'), 0xFFFFFFFFu);
    return static_cast<std::uint32_t>(v);
}

bool all_letters_or_digits(std::string_view text) {
    bool ok = !text.empty();
    // The lambda both stores and returns the verdict, so the walk stops at the first character
    // that fails and `ok` keeps that false.
    for_each_code_point(text, [&](char32_t c) { return ok = is_letter_or_digit(c); });
    return ok;
}

bool has_ascii_digit(std::string_view text) { return std::any_of(text.begin(), text.end(), is_ascii_digit); }

bool has_any_byte(std::string_view text, std::string_view bytes) {
    // A few bytes are looked for eight text bytes at a time: a word XOR a
    // byte repeated has a zero byte exactly where the text holds that byte.
    std::size_t i = 0;
    if (bytes.size() <= 6 && text.size() >= 8) {
        constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
        std::uint64_t repeated[6];
        for (std::size_t k = 0; k < bytes.size(); ++k) repeated[k] = kOnes * static_cast<std::uint8_t>(bytes[k]);
        for (; i + 8 <= text.size(); i += 8) {
            const std::uint64_t w = load_u64(text.data() + i);
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                const std::uint64_t x = w ^ repeated[k];
                if ((x - kOnes) & ~x & kHighs) return true;
            }
        }
        text.remove_prefix(i);
    }
    std::uint64_t set[4] = {};
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        set[b >> 6] |= std::uint64_t(1) << (b & 63);
    }
    for (const char c : text) {
        const auto b = static_cast<std::uint8_t>(c);
        if (set[b >> 6] >> (b & 63) & 1) return true;
    }
    return false;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return ascii_white_space(static_cast<char>(c));
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Wider than decimal digits: a fraction such as ‹½› has a numeric type too.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* p = bytes(text);
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < n) {
        std::int32_t i = start;
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        if (!is_white_space(static_cast<char32_t>(c))) break;
        start = i;
    }
    std::int32_t end = n;
    while (end > start) {
        std::int32_t i = end;
        UChar32 c;
        // The backward read is bounded by `start`, not 0, so it never re-enters the space already
        // trimmed; text of white space only ends as an empty view.
        U8_PREV_OR_FFFD(p, start, i, c);
        if (!is_white_space(static_cast<char32_t>(c))) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool next_white_space_word(std::string_view text, std::size_t* pos, std::string_view* word) {
    const auto* p = bytes(text);
    const auto n = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(*pos);
    // White space before the word: ASCII runs read a byte at a time from a
    // table, longer characters decoded.
    for (;;) {
        while (i < n && kByteClass[p[i]] == kWhiteByte) ++i;
        if (i >= n) {
            *pos = text.size();
            return false;
        }
        if (p[i] < 0x80) break;
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        if (!is_white_space(static_cast<char32_t>(c))) {
            i = at;
            break;
        }
    }
    const std::int32_t start = i;
    for (;;) {
        while (i < n && kByteClass[p[i]] == kWordByte) ++i;
        if (i >= n) {
            *pos = text.size();
            *word = text.substr(static_cast<std::size_t>(start));
            return true;
        }
        const std::int32_t at = i;
        bool white;
        if (p[i] < 0x80) {
            white = true;  // not a word byte
            ++i;
        } else {
            UChar32 c;
            U8_NEXT_OR_FFFD(p, i, n, c);
            white = is_white_space(static_cast<char32_t>(c));
        }
        if (white) {
            *word = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
            *pos = static_cast<std::size_t>(i);
            return true;
        }
    }
}

std::optional<char32_t> single_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes(text), i, n, c);
    // One decoded character must use up all the bytes: ‹é› ends at 2 of 2 and is returned, ‹ab›
    // stops at 1 of 2 and gives none.
    if (i != n) return std::nullopt;
    return static_cast<char32_t>(c);
}

bool has_cyrillic(std::string_view text) {
    // U+0400..U+04FF are exactly the two-byte sequences D0 80 .. D3 BF.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        // A lead byte D0 to D3 can't also be a continuation byte, so looking at byte pairs without
        // decoding never matches across two characters.
        if (b >= 0xD0 && b <= 0xD3 && (static_cast<std::uint8_t>(text[i + 1]) & 0xC0) == 0x80) return true;
    }
    return false;
}

std::optional<TextSplit> split_first_space(std::string_view text) {
    const std::size_t at = text.find(' ');
    if (at == std::string_view::npos) return std::nullopt;
    // Only that one space is removed: ‹a  b› has the tail ‹ b›, and a leading space gives an empty
    // head.
    return TextSplit{text.substr(0, at), text.substr(at + 1)};
}

std::optional<TextSplit> split_last_space(std::string_view text) {
    const std::size_t at = text.rfind(' ');
    if (at == std::string_view::npos) return std::nullopt;
    return TextSplit{text.substr(0, at), text.substr(at + 1)};
}

std::size_t replace_padded_words(std::string& padded, std::string_view from, std::string_view to) {
    const std::string_view s = padded;
    auto match_at = [&](std::size_t p) {
        // The size test must come before the compare and the last index, which would otherwise run
        // past the end.
        return s[p] == ' ' && s.size() - p >= from.size() + 2 && s.compare(p + 1, from.size(), from) == 0 &&
               s[p + 1 + from.size()] == ' ';
    };
    // Find the first occurrence with the library search (this runs once per
    // number word and phrase), then rewrite from there.
    std::size_t p = std::string_view::npos;
    for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, at + 1))
        if (at > 0 && match_at(at - 1)) {
            p = at - 1;
            break;
        }
    if (p == std::string_view::npos || from.empty()) return 0;

    std::string out(s.substr(0, p));
    std::size_t count = 0;
    while (p < s.size()) {
        if (match_at(p)) {
            out += ' ';
            out += to;
            // With ‹ un un ›, `un` and `1`, p goes 0, 3, 6: the space at 3 closes the first match
            // and opens the second, and the one at 6 is copied as the final bound.
            p += 1 + from.size();  // the bounding space may open the next occurrence
            ++count;
        } else {
            out += s[p++];
        }
    }
    padded = std::move(out);
    return count;
}

// There is no check on what stands before `from`, so it also matches the end of a longer word:
// `st` to `street` turns ‹west › into ‹westreet ›. An occurrence at the very end of the text, with
// no space after it, is not replaced.
std::size_t replace_before_space(std::string& text, std::string_view from, std::string_view to,
                                 std::size_t max_size) {
    if (from.empty()) return 0;
    const std::string_view s = text;
    auto find_from = [&](std::size_t start) {
        for (std::size_t at = s.find(from, start); at != std::string_view::npos; at = s.find(from, at + 1))
            if (at + from.size() < s.size() && s[at + from.size()] == ' ') return at;
        return std::string_view::npos;
    };
    std::size_t at = find_from(0);
    if (at == std::string_view::npos) return 0;

    std::string out;
    out.reserve(s.size() + to.size());
    std::size_t done = 0, count = 0;
    while (at != std::string_view::npos) {
        out.append(s.substr(done, at - done));
        out.append(to);
        out += ' ';
        done = at + from.size() + 1;
        ++count;
        // `out` only grows, so once it is over the limit the full result would be too. Stopping
        // here also keeps memory bounded when there are many matches.
        if (out.size() > max_size) return 0;
        at = find_from(done);
    }
    out.append(s.substr(done));
    if (out.size() > max_size) return 0;
    text = std::move(out);
    return count;
}

}  // namespace orbisto
