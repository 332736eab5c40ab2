/*
 * Checks whether bytes are well-formed UTF-8 and repairs them when they are not: text that passes
 * is copied whole, the rest is re-encoded code point by code point.
 */
#include "text/utf8.h"

#include <cstring>

namespace orbisto {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        // Eight ASCII bytes at a time (most names are ASCII throughout).
        if (i + 8 <= n) {
            std::uint64_t word;
            // Copied because p + i need not be aligned for a 64-bit read.
            std::memcpy(&word, p + i, 8);
            // A non-ASCII byte has its top bit set.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
    return out;
}

}  // namespace orbisto
