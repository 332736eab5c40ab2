#include "sheet/features.h"

#include <blake2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "text/scan.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Character counts are in Unicode scalar values; tokens are valid UTF-8, so
// counting the bytes that start a sequence is exact.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !is_continuation(c);
    return n;
}

// The first `n` characters of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < s.size(); ++pos) {
        if (!is_continuation(s[pos]) && seen++ == n) break;
    }
    return s.substr(0, pos);
}

// The last `n` characters of `s` (all of it when shorter).
std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t pos = s.size();
    for (std::size_t seen = 0; pos > 0 && seen < n;) {
        --pos;
        if (!is_continuation(s[pos])) ++seen;
    }
    return s.substr(pos);
}

bool all_digits(std::string_view s) { return is_digits(s); }

// Exactly two characters, each an ASCII letter or Alphabetic.
bool two_letters(std::string_view s) {
    if (s.size() < 2 || s.size() > 8) return false;  // two characters take 2 to 8 bytes
    int count = 0;
    for (std::size_t i = 0; i < s.size();)
        if (++count > 2 || !is_alphabetic(next_code_point(s, i))) return false;
    return count == 2;
}

}  // namespace

TokenFeatures token_features(std::span<const std::string_view> tokens, std::size_t i, std::string& scratch) {
    const std::string_view tok = tokens[i];
    const bool has_prev = i > 0;
    const bool has_next = i + 1 < tokens.size();
    const std::string_view prev = has_prev ? tokens[i - 1] : std::string_view("^");
    const std::string_view next = has_next ? tokens[i + 1] : std::string_view("$");
    const bool digits = all_digits(tok);
    const std::size_t chars = char_count(tok);

    scratch.clear();
    std::array<std::pair<std::size_t, std::size_t>, kTokenFeatureCount> spans{};
    std::size_t k = 0;
    auto add = [&](std::string_view prefix, std::string_view value) {
        const std::size_t start = scratch.size();
        scratch.append(prefix);
        scratch.append(value);
        spans[k++] = {start, scratch.size() - start};
    };
    auto add_char = [&](std::string_view prefix, char value) { add(prefix, std::string_view(&value, 1)); };

    add("w=", tok);
    add("p=", prev);
    add("n=", next);
    add("sfx=", last_chars(tok, 3));
    add("pfx=", first_chars(tok, 3));
    add_char("dig=", digits ? '1' : has_ascii_digit(tok) ? 'm' : '0');
    add_char("len=", static_cast<char>('0' + std::min<std::size_t>(chars, 7)));
    add_char("pos=", i == 0 ? 'a' : !has_next ? 'z' : 'm');
    add_char("d5=", digits && chars == 5 ? '1' : '0');
    add_char("d4n2=", digits && chars == 4 && has_next && two_letters(next) ? '1' : '0');
    add_char("pdig=", has_prev && all_digits(prev) ? '1' : '0');

    // Views are taken only now: appending may have moved the buffer.
    TokenFeatures out;
    for (std::size_t f = 0; f < kTokenFeatureCount; ++f)
        out[f] = std::string_view(scratch).substr(spans[f].first, spans[f].second);
    return out;
}

std::uint32_t feature_hash(std::string_view feature) {
    std::uint8_t digest[4] = {0, 0, 0, 0};
    // libb2's argument order: out, in, key, outlen, inlen, keylen.
    blake2b(digest, feature.data(), nullptr, sizeof digest, feature.size(), 0);
    return load_u32(reinterpret_cast<const char*>(digest));
}

}  // namespace orbisto
