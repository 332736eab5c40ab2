// The loaded, validated and immutable model of one sheet file (an address
// sheet or a POI layer), and the read helpers every query uses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fst/fst.h"
#include "fst/position_grams.h"
#include "sheet/container.h"
#include "sheet/model.h"
#include "sheet/profile.h"
#include "sheet/street_index.h"
#include "sheet/admin.h"
#include "sheet/german_tables.h"
#include "sheet/records.h"

namespace orbisto {

// Section ids of an address sheet.
enum SectionId : unsigned {
    kSecCommuneNames = 1,
    kSecCommunesMeta = 2,
    kSecCommuneLists = 3,
    kSecStreetNames = 4,
    kSecStreetsMeta = 5,
    kSecHouses = 6,
    kSecNames = 7,
    kSecSuffixes = 8,
    kSecGrid = 9,
    kSecParser = 10,
    kSecRank = 11,
    kSecWords = 12,
    kSecWordPostings = 13,
    kSecCommuneCoords = 14,
    kSecProfile = 15,
    kSecMeta = 17,
};

// Grid cells are 0.01-degree squares keyed row * 36000 + column.
inline constexpr std::uint32_t kGridRows = 18000;
inline constexpr std::uint32_t kGridCols = 36000;
std::uint32_t grid_cell_key(double lat, double lon);

struct SuffixTable {
    std::vector<std::string_view> texts;  // index = suffix id; entry 0 is empty
    std::unordered_map<std::string_view, std::uint32_t> ids;
    // Suffixes compared in comparison form: the sheet keeps a suffix as
    // written (‹/a›, ‹/16 с1›), a query names it in words (‹a›, ‹16 с1›,
    // ‹bis›). `group[id]` names the suffixes with the same suffix key
    // (`suffix_key`) by one of them, the one written as its key when there
    // is one; `by_key` maps a key, and each suffix word of the profile's
    // "house_suffix_words" setting, to that id.
    std::vector<std::uint32_t> group;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_key;
};

// The bounding box of a street's decodable houses (1e-7 degree); `empty`
// when the street has none.
struct StreetBox {
    std::int32_t min_lat = 0, min_lon = 0, max_lat = 0, max_lon = 0;
    bool empty = true;
};

// One house of the reverse index: its position, its street and its place in
// the street's house list (reverse/house_index.h).
struct IndexedHouse {
    std::int32_t lat = 0, lon = 0;  // 1e-7 degree
    std::uint32_t street = 0;
    std::uint32_t position : 31 = 0;
    // Whether the street is in the street list of the grid cell that holds
    // the house (so a reverse query need not search that list).
    std::uint32_t listed_in_cell : 1 = 0;
};

// Where a street's house list resumes at every kHouseCheckpointStride-th
// house: the entry's byte offset in the street's house data and the number
// of the house before it (numbers are stored as differences).
struct HouseCheckpoint {
    std::uint32_t offset = 0;
    std::uint32_t previous_number = 0;
};

using MetaEntries = std::vector<std::pair<std::string_view, std::string_view>>;

struct Sheet {
    std::string path;  // as given by the caller, for messages
    // Unique per loaded sheet in this process (never reused), so that caches
    // kept across queries can tell sheets apart; 0 for a sheet not loaded
    // from a file or image, which such caches pass over.
    std::uint64_t serial = 0;
    std::shared_ptr<const Mapping> mapping;
    std::uint8_t format_version = 0;

    FstMap commune_names;
    FstMap street_names;
    FstMap words;

    Bytes communes_meta, commune_lists, streets_meta, houses, names, word_postings, commune_coords;
    Bytes grid_cells;  // 12-byte cell records, sorted by key
    Bytes grid_tail;   // u32 street indexes
    SuffixTable suffixes;

    std::optional<ParserModel> parser;
    std::optional<RankModel> rank;
    std::shared_ptr<const CountryProfile> profile;  // the sheet's own or the shared default
    std::optional<GeoPoint> country_anchor;
    std::optional<MetaEntries> meta;
    std::vector<AdminRegion> regions;

    GermanTables german;  // empty unless the sheet's country is de

    std::uint64_t street_count() const { return streets_meta.size() / kStreetRecordSize; }
    std::uint64_t commune_count() const { return communes_meta.size() / kCommuneRecordSize; }

    // ---- street indexes, built on first use (query/street_keys.h) ----------
    // Each is filled once under its one-time initialisation and read-only
    // afterwards; access them through `street_index`, `title_free_street_index`
    // and `street_type_classes(sheet)`, never directly.
    mutable std::once_flag street_index_once;
    mutable TextMap street_index_classes;  // street-type classes the keys were made with
    mutable StreetKeyIndex street_index_keys;
    mutable std::once_flag title_free_index_once;
    mutable StreetKeyIndex title_free_index_keys;

    // ---- whether an expansion of the profile's abbreviations looks like an
    // address (country/es/attempt.h), computed on first use
    mutable std::once_flag address_like_abbreviations_once;
    mutable bool address_like_abbreviations = false;

    // ---- the distinct nonzero street postcodes, ascending, built on first
    // use (query/search/streets.h: street_postcode_listed)
    mutable std::once_flag street_postcodes_once;
    mutable std::vector<std::uint32_t> street_postcodes;

    // ---- the bytes the street map's keys hold (FstMap::input_bytes), found
    // on first use (query/search/fuzzy.cpp)
    mutable std::once_flag street_key_bytes_once;
    mutable std::array<std::uint64_t, 4> street_key_bytes{};
    // ---- how far the street map's names reach below each node (before the
    // 0x1F of a key), found on first use (query/search/fuzzy.cpp)
    mutable std::once_flag street_name_reach_once;
    mutable FstStopReach street_name_reach;
    // ---- where pieces of the street map's keys stand (position_grams), built
    // on first use (query/search/fuzzy.cpp)
    mutable std::once_flag street_name_grams_once;
    mutable FstPositionGrams street_name_grams;

    // ---- reverse indexes, built on first use (reverse/) -------------------
    mutable std::once_flag street_boxes_once;
    mutable std::vector<StreetBox> street_boxes;
    mutable std::once_flag house_index_once;
    mutable std::vector<IndexedHouse> house_index;  // by fine cell (reverse/house_index.h)
    // First house of every fine row from house_index_first_row on, and one
    // past the last row's end: row r's houses are [starts[r - first], starts[r - first + 1]).
    mutable std::uint32_t house_index_first_row = 0;
    mutable std::vector<std::uint32_t> house_index_row_starts;
    mutable bool grid_lists_sorted = false;         // every grid cell's street list ascending
    mutable bool house_index_whole = false;         // every decodable house is in house_index
    // Checkpoints of every street's house list, the street's first at
    // house_checkpoint_starts[street] (reverse/house_index.h).
    mutable std::vector<HouseCheckpoint> house_checkpoints;
    mutable std::vector<std::uint32_t> house_checkpoint_starts;
};

// The most keys one scan of the commune or street map visits. Each commune
// or street has a few keys, but a map of a few hundred bytes can hold 2^40
// keys (every node leading to the same next node): scans that skip keys stop
// here rather than walk such a map for ever. No well-formed sheet comes near.
inline std::uint64_t commune_scan_limit(const Sheet& sheet) { return 256 + 16 * sheet.commune_count(); }
inline std::uint64_t street_scan_limit(const Sheet& sheet) { return 256 + 16 * sheet.street_count(); }

// Loads and validates a sheet; every defect is reported with a message that
// names the file. The sheet's profile is the thread's current one meanwhile.
Result<std::shared_ptr<const Sheet>> load_sheet(const std::filesystem::path& path);

// The same for a sheet image held in memory (copied), reported under `name`.
// No admin sidecar is looked for: the sheet has no regions.
Result<std::shared_ptr<const Sheet>> load_sheet_bytes(std::string_view bytes, const std::string& name);

// ---- read helpers (bounds-checked; malformed data reads as absent) --------

std::string_view name_at(const Sheet& sheet, std::uint64_t offset);
StreetRecord street_record(const Sheet& sheet, std::uint64_t street);
CommuneRecord commune_record(const Sheet& sheet, std::uint64_t commune);
std::pair<std::int32_t, std::int32_t> commune_point(const Sheet& sheet, std::uint64_t commune);
std::string street_postcode_text(const Sheet& sheet, const StreetRecord& record);
std::string_view street_name(const Sheet& sheet, const StreetRecord& record);
std::string_view commune_name(const Sheet& sheet, std::uint64_t commune);

// The house entries of a street; a cursor that yields nothing when the street
// is unknown or its data (or house-postcode dictionary) is unreadable.
HouseCursor house_entries(const Sheet& sheet, std::uint64_t street);
// End of a street's house data: the next street's offset, or the section end.
std::uint64_t street_houses_end(const Sheet& sheet, std::uint64_t street);

std::string_view suffix_text(const Sheet& sheet, std::uint32_t id);
std::optional<std::uint32_t> suffix_id(const Sheet& sheet, std::string_view text);
// The comparison key of a house-number suffix: its comparison form after a
// number, without spaces (‹/a› → ‹a›, ‹/16 с1› → ‹16с1›, ‹-8 с4› → ‹с4›,
// since the comparison form keeps only the first number of a range).
std::string suffix_key(std::string_view text);
// The suffix group (see SuffixTable) of a key; `key` is already a suffix key
// (query words in comparison form, concatenated without spaces).
std::optional<std::uint32_t> suffix_group_by_key(const Sheet& sheet, std::string_view key);
// Whether two suffix ids name the same suffix in comparison form.
bool same_suffix(const Sheet& sheet, std::uint32_t a, std::uint32_t b);
// Number immediately followed by its suffix text ("12" + "a" = "12a").
std::string house_number_text(const Sheet& sheet, std::uint32_t number, std::uint32_t suffix);

// Street indexes registered for a grid cell (a view into the mapping); empty
// for an absent cell or one whose range does not lie inside the tail.
U32Array grid_cell(const Sheet& sheet, std::uint32_t cell_key);
// The street lists of `count` consecutive cells from `first_key` (one search
// for all of them), into out[0..count).
void grid_cell_run(const Sheet& sheet, std::uint32_t first_key, std::size_t count, U32Array* out);
// Decoded posting list of a word of the `words` map; empty when absent.
std::vector<std::uint32_t> postings(const Sheet& sheet, std::string_view word);
// Decodes the posting list at `offset` of word_postings; false when malformed.
bool decode_postings(Bytes word_postings, std::uint64_t offset, std::vector<std::uint32_t>* out);

std::optional<std::string_view> meta_value(const Sheet& sheet, std::string_view key);

// Parsers used by the loader (exposed for tests).
SuffixTable parse_suffixes(Bytes section);
// Fills the suffix groups and keys of a parsed table, with the suffix words
// of the profile (setting "house_suffix_words": ‹bis:b ter:t›).
void index_suffix_keys(SuffixTable* table, const CountryProfile& profile);
std::optional<MetaEntries> parse_meta(Bytes section);

}  // namespace orbisto
