/*
 * Stores each distinct text once and returns its byte offset, which must fit 32 bits.
 */
#include "writer/names.h"

#include "sheet/records.h"

namespace orbisto {

std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    // s[end] is the first byte dropped; while it continues a character, the cut moves back, so
    // that character is left out whole.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

Result<std::uint32_t> NamesBlob::add(std::string_view text) {
    text = cut_utf8(text, 255);
    auto it = offsets.find(std::string(text));
    if (it != offsets.end()) return it->second;
    if (bytes.size() + 1 + text.size() >= 0xFFFFFFFFull) return Error("names section exceeds 4 GiB");
    const auto off = static_cast<std::uint32_t>(bytes.size());
    encode_short_text(bytes, text);
    offsets.emplace(std::string(text), off);
    return off;
}

}  // namespace orbisto
