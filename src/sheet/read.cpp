// Read helpers over the sections of a loaded sheet.
#include <algorithm>
#include <cmath>
#include <string>

#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/utf8.h"

namespace orbisto {

// Shifts both coordinates to start at zero, counts whole 0.01-degree steps and packs row and
// column into one number. Latitude 48.855 gives row 13885, longitude 2.345 gives column 18234, so
// the key is 13885 * 36000 + 18234 = 499878234. The largest key, 647999999, fits in 32 bits.
std::uint32_t grid_cell_key(double lat, double lon) {
    const double r = std::floor((lat + 90.0) / 0.01);
    const double c = std::floor((lon + 180.0) / 0.01);
    // NaN becomes 0 first, because clamp would pass it through and converting it to an integer is
    // undefined. The clamp also folds the upper edges inwards: latitude 90 computes row 18000 and
    // lands in row 17999.
    const auto row = static_cast<std::uint32_t>(std::clamp(std::isnan(r) ? 0.0 : r, 0.0, double(kGridRows - 1)));
    const auto col = static_cast<std::uint32_t>(std::clamp(std::isnan(c) ? 0.0 : c, 0.0, double(kGridCols - 1)));
    return row * kGridCols + col;
}

std::string_view name_at(const Sheet& sheet, std::uint64_t offset) { return name_at(sheet.names, offset); }

StreetRecord street_record(const Sheet& sheet, std::uint64_t street) {
    StreetRecord r;
    // The decoder reads a full record without checking, so the index is tested here. An unknown
    // street yields the zeroed record, whose house_count of 0 means no houses.
    if (street >= sheet.street_count()) return r;
    return decode_street_record(sheet.streets_meta.data() + street * kStreetRecordSize);
}

CommuneRecord commune_record(const Sheet& sheet, std::uint64_t commune) {
    CommuneRecord r;
    if (commune >= sheet.commune_count()) return r;
    return decode_commune_record(sheet.communes_meta.data() + commune * kCommuneRecordSize);
}

std::pair<std::int32_t, std::int32_t> commune_point(const Sheet& sheet, std::uint64_t commune) {
    // An unknown commune gives {0, 0}, which a caller cannot tell from a stored point with those
    // values.
    if (commune >= sheet.commune_coords.size() / 8) return {0, 0};
    const char* p = sheet.commune_coords.data() + commune * 8;
    return {load_i32(p), load_i32(p + 4)};
}

// Prefers the written text and falls back to the number, also when the offset is the house
// dictionary marker or leads to an empty text. The number is padded to five digits, so 1234
// becomes "01234"; 0 means no postcode.
std::string street_postcode_text(const Sheet& sheet, const StreetRecord& record) {
    if (record.postcode_offset != 0 && record.postcode_offset != kHouseDictionaryMarker) {
        std::string_view text = name_at(sheet, record.postcode_offset);
        if (!text.empty()) return std::string(text);
    }
    if (record.postcode_number == 0) return {};
    std::string digits = std::to_string(record.postcode_number);
    if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
    return digits;
}

std::string_view street_name(const Sheet& sheet, const StreetRecord& record) {
    return name_at(sheet, record.name_offset);
}

std::string_view commune_name(const Sheet& sheet, std::uint64_t commune) {
    // Without this check an unknown commune would give a zeroed record, and the name at offset 0
    // would be returned for it.
    if (commune >= sheet.commune_count()) return {};
    return name_at(sheet, commune_record(sheet, commune).name_offset);
}

// The next record's offset is passed on unchecked, so house_entries tests it against the section
// before slicing.
std::uint64_t street_houses_end(const Sheet& sheet, std::uint64_t street) {
    if (street + 1 < sheet.street_count()) return street_record(sheet, street + 1).houses_offset;
    return sheet.houses.size();
}

HouseCursor house_entries(const Sheet& sheet, std::uint64_t street) {
    HouseCursor cursor;
    if (street >= sheet.street_count()) return cursor;
    const StreetRecord r = street_record(sheet, street);
    const std::uint64_t end = street_houses_end(sheet, street);
    // Equal offsets are a street without houses; descending ones or an end past the section are
    // malformed. Both return the default cursor, whose remaining count of 0 makes next() stop at
    // once with `broken` still false.
    if (r.houses_offset >= end || end > sheet.houses.size()) return cursor;
    Bytes data = sheet.houses.substr(r.houses_offset, end - r.houses_offset);
    std::size_t pos = 0;
    Bytes dictionary;
    const bool has_dictionary = sheet.format_version >= 7 && r.postcode_offset == kHouseDictionaryMarker;
    if (has_dictionary) {
        auto n = read_varint(data, &pos);
        // Allows at most one dictionary entry per house. Dividing the bytes left by 4, rather than
        // multiplying n, keeps a huge n from overflowing: with 10 bytes left, n may be at most 2.
        if (!n || *n == 0 || *n > r.house_count || *n > (data.size() - pos) / 4) return cursor;
        dictionary = data.substr(pos, *n * 4);
        pos += *n * 4;
    }
    cursor.data = data;
    cursor.dictionary = dictionary;
    // `data` still starts at the dictionary's count, so the position is what carries the cursor
    // past the dictionary to the first house.
    cursor.pos = pos;
    cursor.remaining = r.house_count;
    cursor.base_lat = r.lat;
    cursor.base_lon = r.lon;
    cursor.has_dictionary = has_dictionary;
    return cursor;
}

std::string_view suffix_text(const Sheet& sheet, std::uint32_t id) {
    return id < sheet.suffixes.texts.size() ? sheet.suffixes.texts[id] : std::string_view{};
}

std::optional<std::uint32_t> suffix_id(const Sheet& sheet, std::string_view text) {
    auto it = sheet.suffixes.ids.find(text);
    if (it == sheet.suffixes.ids.end()) return std::nullopt;
    return it->second;
}

std::string suffix_key(std::string_view text) {
    // Normalized after a digit, as it follows the number in a query: the
    // comparison form treats a hyphen between digits as a range and keeps
    // its first number (‹6-8 с4› → ‹6 с4›), so ‹-8 с4› is keyed ‹с4›.
    std::string written = "1";
    written += text;
    std::string key = normalize(written);
    // When the helper digit did not survive at the front, the text is normalized alone; otherwise
    // exactly that one digit is taken off again.
    if (key.empty() || key[0] != '1') key = normalize(text);
    else key.erase(0, 1);
    std::erase(key, ' ');
    return key;
}

std::optional<std::uint32_t> suffix_group_by_key(const Sheet& sheet, std::string_view key) {
    if (key.empty()) return std::nullopt;
    auto it = sheet.suffixes.by_key.find(key);
    if (it == sheet.suffixes.by_key.end()) return std::nullopt;
    return it->second;
}

// Equal ids match even when the table does not know them. Different ids match only when both have
// a group entry and the entries agree, so an unknown id equals nothing but itself.
bool same_suffix(const Sheet& sheet, std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    const auto& g = sheet.suffixes.group;
    return a < g.size() && b < g.size() && g[a] == g[b];
}

std::string house_number_text(const Sheet& sheet, std::uint32_t number, std::uint32_t suffix) {
    std::string s = std::to_string(number);
    s += suffix_text(sheet, suffix);
    return s;
}

namespace {

// Index of the first cell record whose key is not less than `key`.
std::size_t first_grid_record(const Sheet& sheet, std::uint32_t key) {
    // Binary search that relies on the cells being sorted by key. Records before `lo` are below
    // the key and records from `hi` on are not, so the result is n when no record reaches the key.
    const std::size_t n = sheet.grid_cells.size() / kGridRecordSize;
    const char* base = sheet.grid_cells.data();
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (load_u32(base + mid * kGridRecordSize) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

U32Array grid_list(const Sheet& sheet, std::size_t record) {
    const GridRecord r = decode_grid_record(sheet.grid_cells.data() + record * kGridRecordSize);
    const std::uint64_t start = r.start, count = r.count;
    const std::uint64_t tail = sheet.grid_tail.size() / 4;
    // Compares the count with what is left after start, so no sum is formed. With 10 values in the
    // tail, start 8 and count 3 fail because only 2 remain.
    if (start > tail || count > tail - start) return {};
    return U32Array{sheet.grid_tail.data() + start * 4, static_cast<std::size_t>(count)};
}

}  // namespace

U32Array grid_cell(const Sheet& sheet, std::uint32_t cell_key) {
    U32Array list;
    grid_cell_run(sheet, cell_key, 1, &list);
    return list;
}

// Searches once, then only moves forward through the records. Consecutive keys run across row
// ends: the cell after column 35999 is column 0 of the next row, so a caller wanting one row must
// limit the count.
void grid_cell_run(const Sheet& sheet, std::uint32_t first_key, std::size_t count, U32Array* out) {
    const std::size_t n = sheet.grid_cells.size() / kGridRecordSize;
    std::size_t at = first_grid_record(sheet, first_key);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = {};
        // Keys are sorted: the record of cell first_key + i, if any, is the
        // next one not yet passed.
        const std::uint64_t key = std::uint64_t{first_key} + i;
        while (at < n && load_u32(sheet.grid_cells.data() + at * kGridRecordSize) < key) ++at;
        if (at < n && load_u32(sheet.grid_cells.data() + at * kGridRecordSize) == key) out[i] = grid_list(sheet, at);
    }
}

// Rebuilds the street indexes by summing differences: the varints 3, 5, 2, 4 mean three streets,
// 5, 7 and 11. On failure `out` is left empty, never partly filled.
bool decode_postings(Bytes word_postings, std::uint64_t offset, std::vector<std::uint32_t>* out) {
    out->clear();
    if (offset >= word_postings.size()) return false;
    std::size_t pos = static_cast<std::size_t>(offset);
    auto count = read_varint(word_postings, &pos);
    // The cap comes before the reserve below, so a corrupt count cannot ask for a huge allocation.
    if (!count || *count == 0 || *count > kMaxPostings) return false;
    auto first = read_varint(word_postings, &pos);
    if (!first || *first > 0xFFFFFFFFu) return false;
    out->reserve(static_cast<std::size_t>(*count));
    std::uint64_t current = *first;
    out->push_back(static_cast<std::uint32_t>(current));
    for (std::uint64_t i = 1; i < *count; ++i) {
        auto delta = read_varint(word_postings, &pos);
        // Refusing a zero difference keeps the list strictly ascending and free of duplicates. The
        // 64-bit sum is tested for overflow before it is compared with the 32-bit limit.
        if (!delta || *delta == 0 || __builtin_add_overflow(current, *delta, &current) || current > 0xFFFFFFFFu) {
            out->clear();
            return false;
        }
        out->push_back(static_cast<std::uint32_t>(current));
    }
    return true;
}

std::vector<std::uint32_t> postings(const Sheet& sheet, std::string_view word) {
    std::vector<std::uint32_t> out;
    // The result can be ignored because a failed decode leaves the list empty, the same answer as
    // for an absent word.
    if (auto offset = sheet.words.get(word)) decode_postings(sheet.word_postings, *offset, &out);
    return out;
}

std::optional<std::string_view> meta_value(const Sheet& sheet, std::string_view key) {
    if (!sheet.meta) return std::nullopt;
    // The first entry wins if a key is repeated. An empty value still counts as present, unlike a
    // missing key.
    for (const auto& [k, v] : *sheet.meta)
        if (k == key) return v;
    return std::nullopt;
}

// Stored entries get ids from 1, since 0 is the empty suffix. Truncated data ends the loop and
// keeps the entries read so far, whereas parse_meta rejects its whole section.
SuffixTable parse_suffixes(Bytes section) {
    SuffixTable table;
    table.texts.push_back({});
    if (section.size() < 4) {
        table.ids.emplace(std::string_view{}, 0);
        return table;
    }
    const std::uint32_t count = load_u32(section.data());
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos >= section.size()) break;
        const std::size_t len = static_cast<std::uint8_t>(section[pos]);
        if (len > section.size() - pos - 1) break;
        std::string_view text = section.substr(pos + 1, len);
        // Invalid text is stored as empty rather than skipped, so the ids of the entries after it
        // do not shift.
        table.texts.push_back(is_valid_utf8(text) ? text : std::string_view{});
        pos += 1 + len;
    }
    for (std::uint32_t id = 0; id < table.texts.size(); ++id) table.ids[table.texts[id]] = id;  // later id wins
    return table;
}

// Must run after parse_suffixes, which leaves the groups and keys unfilled.
void index_suffix_keys(SuffixTable* table, const CountryProfile& profile) {
    const std::size_t n = table->texts.size();
    table->group.resize(n);
    table->by_key.clear();
    std::vector<std::string> keys(n);
    for (std::uint32_t id = 0; id < n; ++id) {
        table->group[id] = id;
        if (id > 0) keys[id] = suffix_key(table->texts[id]);
    }
    // A group is named by its plain member (‹a› rather than ‹/a›) when the
    // sheet has one, else by its first; a suffix whose key is empty (a range
    // end ‹-3›) stays a group of its own.
    for (int pass = 0; pass < 2; ++pass)
        for (std::uint32_t id = 1; id < n; ++id) {
            // Pass 0 takes suffixes written exactly as their key, pass 1 the rest. With ‹/a› as id
            // 1 and ‹a› as id 2, pass 0 registers key ‹a› for id 2, and in pass 1 the emplace
            // finds it there, so both ids end in group 2.
            if (keys[id].empty() || (pass == 0) != (keys[id] == table->texts[id])) continue;
            auto [it, fresh] = table->by_key.emplace(keys[id], id);
            table->group[id] = it->second;
        }
    // "house_suffix_words": word:letters entries, the suffix written as a
    // word (‹bis›) for the letters the sheet stores (‹b›).
    const std::optional<std::string_view> words = profile_setting(profile, "house_suffix_words");
    if (!words) return;
    std::size_t pos = 0;
    std::string_view entry;
    while (next_white_space_word(*words, &pos, &entry)) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string word = suffix_key(entry.substr(0, colon));
        auto target = table->by_key.find(suffix_key(entry.substr(colon + 1)));
        if (word.empty() || target == table->by_key.end()) continue;
        // emplace leaves an existing key alone, so a suffix the sheet stores itself takes
        // precedence over a profile word with the same key.
        table->by_key.emplace(word, target->second);
    }
}

// Reads a u32 count, then for each entry a u16 key length, the key, a u32 value length and the
// value. The returned views point into `section`, whose bytes must outlive them.
std::optional<MetaEntries> parse_meta(Bytes section) {
    if (section.size() < 4) return std::nullopt;
    const std::uint32_t count = load_u32(section.data());
    if (count > 1024) return std::nullopt;
    MetaEntries entries;
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `pos` never passes the section's end, because each advance follows a check of the bytes
        // left, so these subtractions cannot wrap.
        if (section.size() - pos < 2) return std::nullopt;
        const std::size_t klen = load_u16(section.data() + pos);
        pos += 2;
        if (section.size() - pos < klen) return std::nullopt;
        std::string_view key = section.substr(pos, klen);
        pos += klen;
        if (section.size() - pos < 4) return std::nullopt;
        const std::uint64_t vlen = load_u32(section.data() + pos);
        pos += 4;
        if (section.size() - pos < vlen) return std::nullopt;
        std::string_view value = section.substr(pos, vlen);
        pos += vlen;
        if (!is_valid_utf8(key) || !is_valid_utf8(value)) return std::nullopt;
        entries.emplace_back(key, value);
    }
    return entries;
}

}  // namespace orbisto
