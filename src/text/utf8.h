// UTF-8 reading and writing: the one place where text is taken apart into
// code points.
//
// Ill-formed input is read the way ICU reads it: every maximal ill-formed
// subsequence becomes one U+FFFD REPLACEMENT CHARACTER. So every text
// function accepts arbitrary bytes and always returns well-formed UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace orbisto {

// Reads the code point at `i` and advances `i` past it (U+FFFD for an
// ill-formed sequence). Requires i < s.size().
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    return static_cast<char32_t>(c);
}

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Reads the code point that ends right before byte `i` and moves `i` back to
// its start (U+FFFD for an ill-formed sequence). Requires i > 0.
inline char32_t previous_code_point(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto at = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_PREV_OR_FFFD(p, 0, at, c);
    i = static_cast<std::size_t>(at);
    return static_cast<char32_t>(c);
}

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD;
// well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// Calls fn(c) for each code point in order until it returns false.
template <class Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
    for (std::size_t i = 0; i < s.size();)
        if (!fn(next_code_point(s, i))) return;
}

}  // namespace orbisto
