#include "sheet/records.h"

#include "text/utf8.h"

#include <unicode/utf8.h>

namespace orbisto {


std::string_view name_at(Bytes names, std::uint64_t offset) {
    if (offset >= names.size()) return {};
    const std::size_t len = static_cast<std::uint8_t>(names[offset]);
    // The length byte itself takes one of the bytes left: at offset 10 of a 12-byte blob a text
    // may be at most 1 byte long.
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
    // The code runs to its first NUL byte (at most 8 bytes), found in one
    // word: the lowest byte of `w` that is zero sets the lowest bit of `zero`.
    const std::uint64_t w = load_u64(p);
    const std::uint64_t zero = (w - 0x0101010101010101u) & ~w & 0x8080808080808080u;
    const std::size_t length = zero == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
    const std::string_view code(p, length);
    const std::uint64_t in_code = length == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
    const bool ascii = (w & in_code & 0x8080808080808080u) == 0;
    r.code = ascii || is_valid_utf8(code) ? code : std::string_view{};
    r.name_offset = load_u32(p + 8);
    r.weight = load_u32(p + 12);
    return r;
}

void encode_commune_record(std::string& out, std::string_view code, std::uint32_t name_offset, std::uint32_t weight) {
    // Cutting to 8 bytes keeps the padding count below from wrapping and the record at 16 bytes.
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
    // A repeated street would write a difference of 0, which decode_postings rejects.
    for (std::size_t i = 1; i < count; ++i) put_varint(out, streets[i] - streets[i - 1]);
}

void encode_short_text(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(text.size()));
    out.append(text);
}

// House numbers build on the previous house, but coordinates are offsets from the street's own
// point. Zigzag puts the sign in the lowest bit, so a stored 3 means -2.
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
    // The limits are 90 and 180 degrees in 1e-7 degree units; passing them also makes the
    // narrowing casts below lossless.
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
    // Entry numbers start at 1, so entry 1 reads dictionary slot 0. A number beyond the dictionary
    // leaves the house without a postcode but does not end the list.
    if (postcode_entry >= 1 && postcode_entry <= dictionary.size() / 4) {
        out->postcode = load_u32(dictionary.data() + 4 * (postcode_entry - 1));
        out->postcode_entry = static_cast<std::uint32_t>(postcode_entry);
    }
    // State moves on only after the whole entry has decoded and passed its checks.
    number = n;
    pos = static_cast<std::size_t>(p - base);
    --remaining;
    return true;
}

namespace {

// Bit i set where byte i of the little-endian word `w` ends a varint (its
// high bit is clear).
unsigned varint_ends(std::uint64_t w) {
    const std::uint64_t ends = ~w & 0x8080808080808080u;
    return static_cast<unsigned>(((ends >> 7) * 0x0102040810204080u) >> 56);
}

// The length of the entry at `p`, which has sixteen bytes after it, when its
// number difference and suffix take one byte each and its other varints at
// most nine: 0 otherwise.
std::size_t entry_length_at(const std::uint8_t* p, bool has_dictionary) {
    const unsigned ends = varint_ends(load_u64(reinterpret_cast<const char*>(p))) |
                          (varint_ends(load_u64(reinterpret_cast<const char*>(p) + 8)) << 8);
    if ((ends & 3) != 3) return 0;
    unsigned rest = ends >> 2;
    unsigned last = 1;  // the byte that ends the previous varint
    for (unsigned i = 0, n = has_dictionary ? 3 : 2; i < n; ++i) {
        if (rest == 0) return 0;
        const unsigned at = 2 + static_cast<unsigned>(__builtin_ctz(rest));
        if (at - last > 9) return 0;
        last = at;
        rest &= rest - 1;
    }
    return last + 1;
}

}  // namespace

bool HouseCursor::skip_below(std::uint32_t limit, BelowMarks* marks) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t size = data.size();
    BelowMarks found;
    // The cursor's place is kept in locals while it moves.
    Mark here = mark();
    while (here.remaining != 0) {
        // Most entries have a number difference and a suffix of one byte
        // each and coordinates of a few bytes: with sixteen bytes at hand,
        // the ends of the varints are read from their high bits at once.
        const std::size_t length = size - here.pos >= 16 ? entry_length_at(base + here.pos, has_dictionary) : 0;
        Mark after;
        if (length != 0) {
            after = {here.pos + length, here.remaining - 1, here.number + base[here.pos]};
        } else {
            go_to(here);
            if (!skip(1)) {  // an entry that cannot be read: the cursor is broken, as `skip` leaves it
                *marks = found;
                return false;
            }
            after = mark();
        }
        if (after.number >= limit) break;
        found.last = here;
        found.any = true;
        if ((after.number & 1) == (limit & 1)) {
            found.last_same_parity = here;
            found.any_same_parity = true;
        }
        here = after;
    }
    go_to(here);
    *marks = found;
    return true;
}

bool HouseCursor::skip(std::uint32_t n) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::uint8_t* p = base + pos;
    const std::uint8_t* end = base + data.size();
    std::uint64_t running = number;
    for (; n > 0; --n) {
        std::uint64_t num, suffix;
        if (remaining == 0) return false;
        if (!decode_varint(p, end, &num) || !decode_varint(p, end, &suffix) || suffix > 0xFFFFFFFFu ||
            !pass_varint(p, end) || !pass_varint(p, end) || (has_dictionary && !pass_varint(p, end)) ||
            __builtin_add_overflow(running, num, &running) || running > 0xFFFFFFFFu) {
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
