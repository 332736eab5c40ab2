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

void encode_street_record(std::string& out, const StreetRecord& r) {
    put_i32(out, r.lat);
    put_i32(out, r.lon);
    put_u32(out, r.commune);
    put_u32(out, r.postcode_number);
    put_u32(out, r.name_offset);
    put_u64(out, r.houses_offset);
    put_u32(out, r.house_count);
    put_u32(out, r.postcode_offset);
}

CommuneRecord decode_commune_record(const char* p) {
    CommuneRecord r;
    std::string_view code(p, 8);
    const auto nul = code.find('\0');
    if (nul != std::string_view::npos) code = code.substr(0, nul);
    r.code = is_valid_utf8(code) ? code : std::string_view{};
    r.name_offset = load_u32(p + 8);
    r.weight = load_u32(p + 12);
    return r;
}

void encode_commune_record(std::string& out, std::string_view code, std::uint32_t name_offset, std::uint32_t weight) {
    code = code.substr(0, 8);
    out.append(code);
    out.append(8 - code.size(), '\0');
    put_u32(out, name_offset);
    put_u32(out, weight);
}

GridRecord decode_grid_record(const char* p) { return {load_u32(p), load_u32(p + 4), load_u32(p + 8)}; }

void encode_grid_record(std::string& out, const GridRecord& r) {
    put_u32(out, r.cell);
    put_u32(out, r.start);
    put_u32(out, r.count);
}

void encode_posting_list(std::string& out, const std::uint32_t* streets, std::size_t count) {
    put_varint(out, count);
    put_varint(out, streets[0]);
    for (std::size_t i = 1; i < count; ++i) put_varint(out, streets[i] - streets[i - 1]);
}

void encode_short_text(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(text.size()));
    out.append(text);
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

bool HouseCursor::skip(std::uint32_t n) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::uint8_t* p = base + pos;
    const std::uint8_t* end = base + data.size();
    std::uint64_t running = number;
    for (; n > 0; --n) {
        std::uint64_t num, ignored;
        if (remaining == 0) return false;
        if (!decode_varint(p, end, &num) || !decode_varint(p, end, &ignored) || ignored > 0xFFFFFFFFu ||
            !decode_varint(p, end, &ignored) || !decode_varint(p, end, &ignored) ||
            (has_dictionary && !decode_varint(p, end, &ignored)) || __builtin_add_overflow(running, num, &running) ||
            running > 0xFFFFFFFFu) {
            remaining = 0;
            broken = true;
            return false;
        }
        --remaining;
    }
    number = running;
    pos = static_cast<std::size_t>(p - base);
    return true;
}

}  // namespace orbisto
