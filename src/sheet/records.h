// Record layouts of an address sheet and the bounds-checked helpers that read
// them in place. Malformed data always reads as absent (an empty text, a
// zeroed record, an ended house list); nothing here fails loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace orbisto {

inline constexpr std::size_t kCommuneRecordSize = 16;
inline constexpr std::size_t kStreetRecordSize = 36;
inline constexpr std::size_t kGridRecordSize = 12;
inline constexpr std::uint32_t kHouseDictionaryMarker = 0xFFFFFFFFu;
// Longest posting list of the word index (streets per word).
inline constexpr std::uint32_t kMaxPostings = 16384;

// Unsigned LEB128 of at most 10 bytes at `*pos` inside `data`; advances `*pos`.
// Fails at or past the end, inside a truncated varint, or on a bad tenth byte.
// Pointer form of the same decoder for hot loops: advances `p` on success.
inline bool decode_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t* out) {
    if (p != end && *p < 0x80) {  // one byte, as most are
        *out = *p++;
        return true;
    }
    const std::uint8_t* q = p;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 9; ++i) {
        if (q == end) return false;
        const std::uint8_t byte = *q++;
        value |= std::uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            *out = value;
            p = q;
            return true;
        }
    }
    if (q == end || *q > 1) return false;  // the tenth byte only supplies bit 63
    *out = value | (std::uint64_t(*q) << 63);
    p = q + 1;
    return true;
}

// Moves `p` past one varint that `decode_varint` accepts, without working
// out its value; false where `decode_varint` fails.
inline bool pass_varint(const std::uint8_t*& p, const std::uint8_t* end) {
    const std::uint8_t* q = p;
    for (unsigned i = 0; i < 9; ++i) {
        if (q == end) return false;
        if ((*q++ & 0x80) == 0) {
            p = q;
            return true;
        }
    }
    if (q == end || *q > 1) return false;
    p = q + 1;
    return true;
}

inline std::optional<std::uint64_t> read_varint(Bytes data, std::size_t* pos) {
    if (*pos >= data.size()) return std::nullopt;
    const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::uint8_t* p = base + *pos;
    std::uint64_t v;
    if (!decode_varint(p, base + data.size(), &v)) return std::nullopt;
    *pos = static_cast<std::size_t>(p - base);
    return v;
}

inline std::int64_t zigzag_decode(std::uint64_t v) {
    return (v & 1) ? -static_cast<std::int64_t>(v >> 1) - 1 : static_cast<std::int64_t>(v >> 1);
}

// The writing side of the two encodings above.
inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline std::uint64_t zigzag_encode(std::int64_t v) {
    return v < 0 ? (std::uint64_t(-(v + 1)) << 1) | 1 : std::uint64_t(v) << 1;
}


// Length-prefixed text at `offset` of the names blob; empty on any defect.
std::string_view name_at(Bytes names, std::uint64_t offset);

// A borrowed array of little-endian u32 values.
struct U32Array {
    const char* data = nullptr;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::uint32_t operator[](std::size_t i) const { return load_u32(data + 4 * i); }
};

struct StreetRecord {
    std::int32_t lat = 0;
    std::int32_t lon = 0;
    std::uint32_t commune = 0;
    std::uint32_t postcode_number = 0;
    std::uint32_t name_offset = 0;
    std::uint64_t houses_offset = 0;
    std::uint32_t house_count = 0;
    std::uint32_t postcode_offset = 0;
};

struct CommuneRecord {
    std::string_view code;  // bytes before the first NUL; empty when not UTF-8
    std::uint32_t name_offset = 0;
    std::uint32_t weight = 0;
};

// One 12-byte grid cell record: `count` street indexes from position `start`
// of the grid's tail.
struct GridRecord {
    std::uint32_t cell = 0;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
};

// The fixed-size records, both ways. Decoders read exactly the record size
// at `p` (the caller checks bounds); encoders append exactly that many bytes.
// Street record: lat, lon, commune, postcode_number, name_offset (u32 each
// but lat/lon signed), houses_offset u64, house_count, postcode_offset.
inline StreetRecord decode_street_record(const char* p) {
    StreetRecord r;
    r.lat = load_i32(p);
    r.lon = load_i32(p + 4);
    r.commune = load_u32(p + 8);
    r.postcode_number = load_u32(p + 12);
    r.name_offset = load_u32(p + 16);
    r.houses_offset = load_u64(p + 20);
    r.house_count = load_u32(p + 28);
    r.postcode_offset = load_u32(p + 32);
    return r;
}
void encode_street_record(std::string& out, const StreetRecord& r);
// Commune record: 8-byte NUL-padded code, name_offset, weight.
CommuneRecord decode_commune_record(const char* p);
void encode_commune_record(std::string& out, std::string_view code, std::uint32_t name_offset, std::uint32_t weight);
GridRecord decode_grid_record(const char* p);
void encode_grid_record(std::string& out, const GridRecord& r);

// One posting list: a count, the first street index, then the positive
// differences. `streets` must be strictly ascending and non-empty.
void encode_posting_list(std::string& out, const std::uint32_t* streets, std::size_t count);

// A length-prefixed text (one length byte): the names blob's and the suffix
// table's entry form. `text` must be at most 255 bytes.
void encode_short_text(std::string& out, std::string_view text);

struct GeoPoint {
    double lat = 0;
    double lon = 0;
};

inline double from_e7(std::int32_t v) { return static_cast<double>(v) / 1e7; }

// One decoded house. `postcode` is the name offset of the house's dictionary
// postcode text, 0 when it has none.
struct HouseEntry {
    std::uint32_t number = 0;
    std::uint32_t suffix = 0;
    std::int32_t lat = 0;  // 1e-7 degree
    std::int32_t lon = 0;
    std::uint32_t postcode = 0;
    std::uint32_t postcode_entry = 0;  // its dictionary entry number (1..n), 0 when none
};

// Decodes one street's house entries lazily, without allocating. `next`
// returns false at the end or at the first entry that cannot be decoded.
struct HouseCursor {
    Bytes data;             // the street's house data (after the dictionary)
    Bytes dictionary;       // n u32 name offsets, empty when none
    std::size_t pos = 0;
    std::uint32_t remaining = 0;
    std::uint64_t number = 0;
    std::int32_t base_lat = 0;
    std::int32_t base_lon = 0;
    bool has_dictionary = false;
    bool broken = false;  // decoding stopped at a malformed entry, not at the end

    bool next(HouseEntry* out);
    // Moves past `n` entries, reading of each only its number and its
    // length: the same position and running number as `n` calls of `next`
    // for entries that decode (such as those the house index was made
    // from), without checking their coordinates. False, like `next`, when
    // fewer remain or one cannot be read.
    bool skip(std::uint32_t n);

    // Where the cursor stands, to come back to an entry read past.
    struct Mark {
        std::size_t pos = 0;
        std::uint32_t remaining = 0;
        std::uint64_t number = 0;
    };
    Mark mark() const { return {pos, remaining, number}; }
    void go_to(const Mark& m) {
        pos = m.pos;
        remaining = m.remaining;
        number = m.number;
    }
    // Moves past the leading entries whose number is below `limit`, reading
    // of each only its number and its length as `skip` does, and marks the
    // last of them and the last whose number has the parity of `limit`.
    // False when an entry cannot be read (`broken` is then set).
    struct BelowMarks {
        Mark last, last_same_parity;
        bool any = false, any_same_parity = false;
    };
    bool skip_below(std::uint32_t limit, BelowMarks* marks);
};

}  // namespace orbisto
