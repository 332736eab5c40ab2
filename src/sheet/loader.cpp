// Loading a sheet: open the container, validate every section that queries
// will trust without further checks, and build the tables derived at load.
#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <string>

#include "text/normalize.h"
#include "sheet/sheet.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

std::string key_text(std::string_view key) {
    // Keys are shown as text; ill-formed bytes become U+FFFD.
    std::string out;
    std::size_t i = 0;
    // Takes 1 to 4 bytes from i on until they form valid UTF-8. ‹ü› (C3 BC) fails at one byte and
    // passes at two. A lone FF fails at every length, gives one U+FFFD and advances a single byte,
    // so the text after it is still shown.
    while (i < key.size()) {
        std::size_t j = i + 1;
        while (j <= key.size() && j - i <= 4 && !is_valid_utf8(key.substr(i, j - i))) ++j;
        if (j <= key.size() && j - i <= 4) {
            out.append(key.substr(i, j - i));
            i = j;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Picks the point that stands for the country. The fallback b is the heaviest commune's point;
// preferred is the weighted centre of the communes listed under the anchor city with the greatest
// total weight. The result is empty when the fallback is needed but has no usable point.
std::optional<GeoPoint> compute_country_anchor(const Sheet& s) {
    const std::uint64_t communes = s.commune_count();
    std::uint64_t best = communes;
    std::uint32_t biggest = 0;
    for (std::uint64_t c = 0; c < communes; ++c) {
        const std::uint32_t w = commune_record(s, c).weight;
        if (best == communes || w > biggest) {
            best = c;
            biggest = w;
        }
    }
    std::optional<GeoPoint> b;
    // There is no fallback when all weights are zero or when the heaviest commune lies at exactly
    // (0, 0), which counts as having no coordinates.
    if (best < communes && biggest != 0 && best < s.commune_coords.size() / 8) {
        auto [lat, lon] = commune_point(s, best);
        if (lat != 0 || lon != 0) b = GeoPoint{from_e7(lat), from_e7(lon)};
    }

    std::uint64_t best_w = 0;
    GeoPoint best_centroid;
    const std::uint64_t list_len = s.commune_lists.size() / 4;
    for (const std::string& city : s.profile->anchor_cities) {
        std::uint64_t total = 0;
        double sum_lat = 0, sum_lon = 0;
        auto stream = s.commune_names.prefix_scan(city);
        std::uint64_t visits = 0;
        // The limit caps the keys visited for one city, including those that the tests below skip.
        while (++visits <= commune_scan_limit(s)) {
            auto item = stream.next();
            if (!item) break;
            // The prefix has to end at a word boundary: ‹berlin› takes ‹berlin› and ‹berlin mitte›
            // but not ‹berlinchen›.
            if (item->key.size() > city.size() && item->key[city.size()] != ' ') continue;
            // The value packs a slice of commune_lists, counted in u32 entries: 0x30002 means
            // start 3, count 2. A slice that leaves the section is skipped, not reported.
            const std::uint64_t start = item->value >> 16, count = item->value & 0xFFFF;
            if (count == 0 || start > list_len || count > list_len - start) continue;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint32_t c = load_u32(s.commune_lists.data() + 4 * (start + i));
                if (c >= communes || c >= s.commune_coords.size() / 8) continue;
                auto [lat, lon] = commune_point(s, c);
                if (lat == 0 && lon == 0) continue;
                const std::uint32_t w = commune_record(s, c).weight;
                // Latitudes 48 and 52 with weights 3 and 1 give (144 + 52) / 4 = 49.
                total += w;
                sum_lat += from_e7(lat) * w;
                sum_lon += from_e7(lon) * w;
            }
        }
        // A total that passes is above zero, so the divisions are defined. Between equal totals
        // the city listed first wins.
        if (total > best_w) {
            best_w = total;
            best_centroid = GeoPoint{sum_lat / double(total), sum_lon / double(total)};
        }
    }
    // The city must carry at least a twentieth of the heaviest commune's weight: with biggest at
    // 1000000, a total of 49999 falls back to b and 50000 is used.
    if (best_w == 0 || best_w < biggest / 20) return b;
    return best_centroid;
}

// Street records and their house-postcode dictionaries.
Status check_streets(const Sheet& s) {
    const std::string& path = s.path;
    const std::uint64_t count = s.street_count();
    const std::uint64_t houses_len = s.houses.size();
    const char* records = s.streets_meta.data();
    // Dictionary texts (postcodes) recur across streets: a text found valid
    // once, by its names offset, is not decoded and tested again.
    std::vector<bool> valid_text;
    for (std::uint64_t i = 0; i < count; ++i) {
        // One pass over the packed records. The name and the start of the
        // house data of each record are fetched ahead: one cache miss per
        // street otherwise dominates loading a country-sized sheet.
        if (i + 16 < count) {
            const char* ahead = records + (i + 16) * kStreetRecordSize;
            const std::uint32_t name = load_u32(ahead + 16);
            const std::uint64_t houses = load_u64(ahead + 20);
            // Neither offset has been validated yet, so each is compared with its section before a
            // pointer is formed from it.
            if (name < s.names.size()) __builtin_prefetch(s.names.data() + name);
            if (houses < s.houses.size()) __builtin_prefetch(s.houses.data() + houses);
        }
        const StreetRecord r = decode_street_record(records + i * kStreetRecordSize);
        // A record stores no length for its house data, which ends where the next record's begins,
        // or at the section end for the last one. Starts at 100 and 180 give the first street
        // bytes 100 to 179.
        const std::uint64_t end =
            i + 1 < count ? load_u64(records + (i + 1) * kStreetRecordSize + 20) : s.houses.size();
        // Messages only: built when a record fails, not for every record.
        auto head_text = [&] { return path + ": street record " + std::to_string(i); };
        // Requiring the start to lie below end also forces house offsets to rise strictly from
        // record to record, so no street has an empty run.
        bool bad = r.houses_offset >= houses_len || r.commune >= s.commune_count() || r.house_count == 0 ||
                   end > houses_len || r.name_offset >= s.names.size() || r.houses_offset >= end;
        if (!bad) {
            // A name is one length byte followed by that many bytes: in a section of 100 bytes, a
            // name at offset 90 can be at most 9 long. The subtraction cannot wrap, because the
            // test above has put the offset inside the section.
            const std::size_t len = static_cast<std::uint8_t>(s.names[r.name_offset]);
            bad = len > s.names.size() - r.name_offset - 1;
        }
        if (bad) return Error(head_text() + " violates structural invariants — corrupt (zeroed or misdirected section content)");

        if (s.format_version < 7 || r.postcode_offset != kHouseDictionaryMarker) continue;
        Bytes data = s.houses.substr(r.houses_offset, end - r.houses_offset);
        std::size_t pos = 0;
        auto n = read_varint(data, &pos);
        if (!n) return Error(head_text() + " has a malformed house-postcode dictionary count — corrupt");
        if (*n == 0 || *n > r.house_count) return Error(head_text() + " has an invalid house-postcode dictionary size — corrupt");
        // This becomes the position just past the dictionary: a one-byte count of 3 gives 3 * 4 +
        // 1 = 13 bytes, which the street's house data must hold.
        std::uint64_t after;
        if (__builtin_mul_overflow(*n, std::uint64_t{4}, &after) || __builtin_add_overflow(after, pos, &after))
            return Error(head_text() + " house-postcode dictionary overflows — corrupt");
        if (after > data.size()) return Error(head_text() + " house-postcode dictionary is truncated — corrupt");
        std::string_view previous;
        for (std::uint64_t e = 0; e < *n; ++e) {
            const std::uint32_t off = load_u32(data.data() + pos + 4 * e);
            if (off >= s.names.size() || static_cast<std::uint8_t>(s.names[off]) > s.names.size() - off - 1)
                return Error(head_text() + " house-postcode dictionary points outside names — corrupt");
            std::string_view text = s.names.substr(off + 1, static_cast<std::uint8_t>(s.names[off]));
            // Sized at the first dictionary, one bit for each byte of names, so a sheet without
            // dictionaries pays nothing.
            if (valid_text.empty()) valid_text.resize(s.names.size());
            bool plausible = valid_text[off];
            if (!plausible) {
                if (!is_valid_utf8(text)) return Error(head_text() + " house-postcode dictionary is not UTF-8 — corrupt");
                plausible = !text.empty() && text.size() <= 8 && text[0] >= '0' && text[0] <= '9';
                for (char ch : text)
                    plausible = plausible && (ch == ' ' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                                              (ch >= 'A' && ch <= 'Z'));
                valid_text[off] = plausible;
            }
            // Order depends on the neighbouring entry, so it is tested even for a text already
            // known to be valid. The comparison is bytewise and strict: ‹10115› before ‹10117›
            // passes, ‹10115› twice fails.
            if (!plausible || (e > 0 && !(text > previous)))
                return Error(head_text() + " house-postcode dictionary is empty, implausible, duplicated, or unsorted — corrupt");
            previous = text;
        }
    }
    return ok_status();
}

Status check_postings(const Sheet& s) {
    auto stream = s.words.range(std::nullopt, std::nullopt);
    // Empty postings are accepted only when the FST has no keys either; the full count is taken
    // for the message.
    if (s.word_postings.empty()) {
        std::uint64_t keys = 0;
        while (stream.next()) ++keys;
        if (keys == 0) return ok_status();
        return Error(s.path + ": word_postings is empty but the words FST has " + std::to_string(keys) +
                     " keys — corrupt (fuzzy search would silently fail)");
    }
    const std::uint64_t streets = s.street_count();
    const Bytes wp = s.word_postings;
    // Keys are the words of street names (of three characters or more, at
    // most 64 in a 255-byte name) and their sound-alike keys.
    const std::uint64_t max_keys = 256 * streets;
    std::uint64_t keys = 0;
    while (auto item = stream.next()) {
        // An FST shares prefixes and suffixes, so a small section can spell out an enormous number
        // of keys. The bound, 2560 keys for 10 streets, limits how long this loop can run.
        if (++keys > max_keys)
            return Error(s.path + ": words FST has more keys than the street names can hold — corrupt");
        auto fail = [&](const char* reason) {
            return Error(s.path + ": word_postings entry for " + key_text(item->key) + " " + reason +
                         " — corrupt (fuzzy search would silently fail)");
        };
        if (item->value >= wp.size()) return fail("points past the section");
        std::size_t pos = static_cast<std::size_t>(item->value);
        // A list is a count, the first street id, then the gaps between ids: count 3 followed by
        // 5, 2, 4 means streets 5, 7 and 11.
        auto count = read_varint(wp, &pos);
        if (!count) return fail("has a malformed/unterminated street count varint");
        if (*count == 0 || *count > kMaxPostings) return fail("has a zero/oversized street count");
        auto first = read_varint(wp, &pos);
        if (!first) return fail("is truncated mid-list (unterminated varint)");
        std::uint64_t current = *first;
        for (std::uint64_t i = 0;; ++i) {
            if (current >= streets) return fail("references a street id past the street table");
            // Leaving only after the range test covers the last id too, and no gap is read past
            // it.
            if (i + 1 == *count) break;
            auto delta = read_varint(wp, &pos);
            if (!delta) return fail("is truncated mid-list (unterminated varint)");
            if (*delta == 0) return fail("repeats a street id (deltas must be positive)");
            if (__builtin_add_overflow(current, *delta, &current)) return fail("overflows the street id accumulator");
        }
    }
    return ok_status();
}

// `fs_path` locates the admin sidecar; null for an image without a file.
Result<std::shared_ptr<const Sheet>> load_sections(SheetFile file, const std::string& path,
                                                   const std::filesystem::path* fs_path) {
    auto sheet = std::make_shared<Sheet>();
    Sheet& s = *sheet;
    s.path = path;
    // The shared counter gives concurrent loads different serials, starting from 1. Relaxed order
    // is enough because no other data is published through it.
    static std::atomic<std::uint64_t> next_serial{1};
    s.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    s.format_version = file.format_version;

    s.suffixes = parse_suffixes(file.section(kSecSuffixes));
    const Bytes grid = file.section(kSecGrid);
    if (grid.size() >= 4) {
        // Widened to 64 bits, so 4 + 12 * n cannot overflow. A grid whose cells do not fit leaves
        // both views empty, and loading goes on.
        const std::uint64_t n = load_u32(grid.data());
        if (4 + 12 * n <= grid.size()) {
            s.grid_cells = grid.substr(4, 12 * n);
            s.grid_tail = grid.substr(4 + 12 * n);
        }
    }

    auto parser = load_parser_model(file.section(kSecParser), path);
    if (!parser.ok()) return parser.take_error();
    s.parser = std::move(parser.value());
    auto rank = load_rank_model(file.section(kSecRank), path);
    if (!rank.ok()) return rank.take_error();
    s.rank = std::move(rank.value());

    const Bytes profile_section = file.section(kSecProfile);
    // The default profile is held through a shared_ptr with an empty owner, so dropping it frees
    // nothing.
    if (profile_section.empty())
        s.profile = std::shared_ptr<const CountryProfile>(std::shared_ptr<void>(), &default_profile());
    else
        s.profile = std::make_shared<const CountryProfile>(build_profile(profile_section));
    // The scope lasts until the function returns, so it also spans the anchor, the checks and the
    // German tables.
    ProfileScope scope(*s.profile);
    index_suffix_keys(&s.suffixes, *s.profile);

    // Opened ahead of the other maps because compute_country_anchor scans it; the loop further
    // down opens it again from the same bytes.
    auto communes = FstMap::open(file.section(kSecCommuneNames));
    if (!communes.ok()) return communes.take_error();
    s.commune_names = communes.value();
    s.communes_meta = file.section(kSecCommunesMeta);
    s.commune_lists = file.section(kSecCommuneLists);
    s.commune_coords = file.section(kSecCommuneCoords);
    s.streets_meta = file.section(kSecStreetsMeta);
    s.houses = file.section(kSecHouses);
    s.names = file.section(kSecNames);
    s.word_postings = file.section(kSecWordPostings);
    // Needs the profile, the commune names and the commune sections set above. The section lengths
    // are compared only afterwards, which is why the function tests its coordinate indexes itself.
    s.country_anchor = compute_country_anchor(s);

    if (s.streets_meta.size() % kStreetRecordSize != 0)
        return Error(path + ": streets_meta length is not a whole number of records — corrupt");
    if (s.communes_meta.size() % kCommuneRecordSize != 0)
        return Error(path + ": communes_meta length is not a whole number of records — corrupt");
    // Coordinates take 8 bytes for each commune and its record 16: 100 communes mean 800 and 1600
    // bytes.
    if (s.commune_coords.size() * 2 != s.communes_meta.size())
        return Error(path + ": commune_coords does not match the commune count — corrupt");

    if (Status st = check_streets(s); !st.ok()) return st.take_error();

    for (auto [id, map] : {std::pair{kSecCommuneNames, &s.commune_names}, std::pair{kSecStreetNames, &s.street_names},
                           std::pair{kSecWords, &s.words}}) {
        auto opened = FstMap::open(file.section(id));
        if (!opened.ok()) return opened.take_error();
        *map = opened.value();
    }
    if (Status st = check_postings(s); !st.ok()) return st.take_error();

    if (fs_path != nullptr) s.regions = load_admin_regions(*fs_path);
    s.meta = parse_meta(file.section(kSecMeta));
    if (meta_value(s, "country") == "de") {
        // Relies on check_streets having passed, since it reads names and house data through the
        // offsets tested there.
        auto tables = build_german_tables(s);
        if (!tables.ok()) return tables.take_error();
        s.german = std::move(tables.value());
    }

    // Moved last because file.section() reads through it. The views in the sheet point into the
    // same memory, which stays in place when its owner changes.
    s.mapping = std::move(file.mapping);
    return std::shared_ptr<const Sheet>(std::move(sheet));
}

Result<std::shared_ptr<const Sheet>> load_opened(Result<SheetFile> file, const std::string& shown,
                                                 const std::filesystem::path* fs_path) {
    if (!file.ok()) return file.take_error();
    try {
        // Reading damaged content may throw, as section() does with logic_error. That becomes an
        // ordinary error result, while running out of memory passes through to the caller.
        return load_sections(std::move(file.value()), shown, fs_path);
    } catch (const std::bad_alloc&) {
        throw;  // not a file defect
    } catch (const std::exception&) {
        return Error(shown + ": corrupt index (panic while reading sections)");
    }
}

}  // namespace

Result<std::shared_ptr<const Sheet>> load_sheet(const std::filesystem::path& path) {
    return load_opened(open_sheet_file(path), path.string(), &path);
}

// The name stands in for the path in the sheet and its messages. Without a file path no sidecar is
// looked for, so the sheet has no regions.
Result<std::shared_ptr<const Sheet>> load_sheet_bytes(std::string_view bytes, const std::string& name) {
    return load_opened(open_sheet_bytes(bytes), name, nullptr);
}

}  // namespace orbisto
