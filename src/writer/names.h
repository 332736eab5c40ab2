// The names section as it is written: deduplicated length-prefixed texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace orbisto {

// Longest text a name offset can hold (one length byte).
inline constexpr std::size_t kMaxNameBytes = 255;

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max);

// The names blob. Offset 0 holds the empty text so that a zero offset never
// names anything real; texts longer than 255 bytes are cut at a character
// boundary.
struct NamesBlob {
    std::string bytes = std::string(1, '\0');
    std::unordered_map<std::string, std::uint32_t> offsets{{"", 0}};

    Result<std::uint32_t> add(std::string_view text);
};

}  // namespace orbisto
