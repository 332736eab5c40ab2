#include "sheet/records.h"

#include "text/utf8.h"

#include <unicode/utf8.h>

namespace orbisto {


std::string_view name_at(Bytes names, std::uint64_t offset) {
    if (offset >= names.size()) return {};
    const std::size_t len = static_cast<std::uint8_t>(names[offset]);
    if (len > names.size() - offset - 1) return {};
    std::string_view text = names.substr(offset + 1, len);
    return is_valid_utf8(text) ? text : std::string_view{};
}

bool HouseCursor::next(HouseEntry* out) {
    if (remaining == 0) return false;
    const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::uint8_t* p = base + pos;
    const std::uint8_t* end = base + data.size();
    std::uint64_t num, suffix, dlat, dlon, postcode_entry = 0;
    if (!decode_varint(p, end, &num) || !decode_varint(p, end, &suffix) || suffix > 0xFFFFFFFFu ||
        !decode_varint(p, end, &dlat) || !decode_varint(p, end, &dlon) ||
        (has_dictionary && !decode_varint(p, end, &postcode_entry))) {
        remaining = 0;
        broken = true;
        return false;
    }
    // The first entry holds the number itself, later ones the difference.
    std::uint64_t n;
    std::int64_t lat, lon;
    if (__builtin_add_overflow(number, num, &n) || n > 0xFFFFFFFFu ||
        __builtin_add_overflow(std::int64_t(base_lat), zigzag_decode(dlat), &lat) ||
        __builtin_add_overflow(std::int64_t(base_lon), zigzag_decode(dlon), &lon) || lat < -900000000 ||
        lat > 900000000 || lon < -1800000000 || lon > 1800000000) {
        remaining = 0;
        broken = true;
        return false;
    }
    out->number = static_cast<std::uint32_t>(n);
    out->suffix = static_cast<std::uint32_t>(suffix);
    out->lat = static_cast<std::int32_t>(lat);
    out->lon = static_cast<std::int32_t>(lon);
    out->postcode = 0;
    out->postcode_entry = 0;
    if (postcode_entry >= 1 && postcode_entry <= dictionary.size() / 4) {
        out->postcode = load_u32(dictionary.data() + 4 * (postcode_entry - 1));
        out->postcode_entry = static_cast<std::uint32_t>(postcode_entry);
    }
    number = n;
    pos = static_cast<std::size_t>(p - base);
    --remaining;
    return true;
}

}  // namespace orbisto
