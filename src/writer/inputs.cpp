/*
 * Turns delimited address tables and JSON texts into a SheetDescription. For tables,
 * read_openaddresses picks a column layout from the header and passes rows to an AddressCollector,
 * which groups houses by commune and street and keeps its state between calls, so several files
 * can feed one collector. Its finish then moves the result out and must come after the last row.
 * The JSON path fills the description directly, communes before streets, because streets look
 * communes up by code. A bad table row is counted and skipped, while a JSON value that fails a
 * check ends the reading with an Error.
 */
#include "writer/inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "writer/csv.h"
#include "writer/model.h"
#include "text/normalize.h"
#include "sheet/records.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

using nlohmann::json;



// Degrees become whole ten-millionths, rounded to nearest: 48.8566 gives 488566000. Callers check
// the range first; the extreme, 180 degrees, gives 1800000000, which still fits a signed 32-bit
// integer.
std::int32_t to_e7(double deg) { return static_cast<std::int32_t>(std::llround(deg * 1e7)); }

bool valid_point(double lat, double lon) {
    // The finite test refuses NaN and infinity before the bounds are compared. The exact point (0,
    // 0) is refused too, though either coordinate may be 0 alone.
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

std::string_view trim(std::string_view s) { return trim_blanks(s); }

// The suffix as stored: a suffix of letters only in comparison form (so that
// "12B" and "12b" are one house and a query's "12 b" finds it), anything else
// as written ("9/b", "16/16 с1"), since that is how the number is shown.
std::string suffix_form(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty()) return {};
    const std::string n = normalize(raw);
    // The separators are looked for in the raw text, not in n, so that "B." keeps its dot whatever
    // normalize does with punctuation.
    const bool letters_only = !n.empty() && n.find(' ') == std::string::npos &&
                              n.find_first_of("0123456789") == std::string::npos &&
                              raw.find_first_of(" /-.,'\"()") == std::string_view::npos;
    return letters_only ? n : std::string(raw);
}

// Both a missing key and a non-numeric value are errors, so callers that treat a position as
// optional must test for the key themselves.
Result<std::int32_t> json_coord(const json& obj, const char* key, const std::string& where, bool lat) {
    if (!obj.contains(key) || !obj[key].is_number()) return Error(where + ": missing numeric '" + key + "'");
    const double v = obj[key].get<double>();
    if (!std::isfinite(v) || std::fabs(v) > (lat ? 90.0 : 180.0)) return Error(where + ": '" + key + "' out of range");
    return to_e7(v);
}

// A count or code given as a JSON number: finite, from 0 to 2^32 - 1, a
// fraction dropped. Anything else (a negative or huge number, a text) is an
// error rather than a value wrapped or cast out of range.
Result<std::uint32_t> json_u32(const json& v, const std::string& what) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // The JSON parser stores non-negative integers as unsigned, so parsed negatives arrive here
    // and fail the i >= 0 test.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const std::int64_t i = v.get<std::int64_t>();
        if (i >= 0 && i <= 0xFFFFFFFF) return static_cast<std::uint32_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound is exclusive at 2^32 because the cast drops the fraction: 4294967295.5 still
        // becomes 4294967295. Testing before the cast matters, since converting an out-of-range
        // double to an integer is undefined.
        if (std::isfinite(d) && d >= 0 && d < 4294967296.0) return static_cast<std::uint32_t>(d);
    }
    return Error(what + " must be a number from 0 to 4294967295");
}

// The value of `key` in `obj` as json_u32 reads it; `fallback` when absent.
Result<std::uint32_t> json_u32_at(const json& obj, const char* key, std::uint32_t fallback, const std::string& where) {
    // The fallback covers an absent key only; a key present with null reaches json_u32 and is an
    // error.
    if (!obj.is_object() || !obj.contains(key)) return fallback;
    return json_u32(obj[key], where + "'" + key + "'");
}

// Model numbers: finite and within the range of a float.
Result<float> json_float(const json& v, const std::string& what) {
    if (v.is_number()) {
        const double d = v.get<double>();
        // The range is tested on the double, before narrowing, because a larger value has no
        // defined conversion to float.
        if (std::isfinite(d) && std::fabs(d) <= double(std::numeric_limits<float>::max())) return static_cast<float>(d);
    }
    return Error(what + " must be a finite number within the range of a float");
}

// An absent key gives an empty list, not an error. Both callers catch that later:
// write_parser_model refuses empty biases, and the ranking model needs an exact weight count.
Result<std::vector<float>> json_floats_at(const json& obj, const char* key, const std::string& where) {
    std::vector<float> out;
    if (!obj.is_object() || !obj.contains(key)) return out;
    const json& list = obj[key];
    if (!list.is_array()) return Error(where + "'" + key + "' must be a list of numbers");
    for (const json& v : list) {
        auto f = json_float(v, where + "'" + key + "'");
        if (!f.ok()) return f.take_error();
        out.push_back(*f);
    }
    return out;
}

// Lets codes and postcodes be written as text or as integers: 75001 and "75001" give the same
// result. Null, booleans, fractions, lists and objects become the empty text.
std::string json_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned() || v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return {};
}

}  // namespace

std::uint64_t RejectReport::total() const {
    std::uint64_t n = 0;
    for (const auto& [_, r] : reasons) n += r.count;
    return n;
}

void RejectReport::add(const std::string& reason, std::string_view line) {
    Reason& r = reasons[reason];
    // The count rises for every row, but only the first row of a reason goes on to build a sample,
    // so later refusals cost no more than a map lookup.
    if (r.count++ != 0) return;
    // The sample as one printable line: no line ending, control bytes and
    // invalid UTF-8 shown as '?', cut at 200 bytes on a character boundary.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string sample;
    for (std::size_t i = 0; i < line.size() && sample.size() < 200;) {
        const auto b = static_cast<unsigned char>(line[i]);
        // The sequence length is read from the lead byte; 0 marks a stray continuation byte. A
        // sequence that runs past the end or fails validation yields one '?' and advances a single
        // byte, so the scan picks up again at the next readable character.
        std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > line.size() || !is_valid_utf8(line.substr(i, len))) {
            sample.push_back('?');
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            sample.push_back('?');
            ++i;
        } else {
            sample.append(line.substr(i, len));
            i += len;
        }
    }
    r.sample = std::move(sample);
}

void AddressCollector::reject(const std::string& reason, std::string_view line) {
    // Rows refused before they reach add are counted here, the others in add itself. Each row is
    // thus counted once, and rows equals stored houses plus duplicates plus rejects.total().
    ++rows;
    rejects.add(reason, line);
}

bool AddressCollector::add_place(std::string_view name, std::string_view city, std::string_view postcode,
                                 double lat, double lon, std::string_view line) {
    // A place is a street-like record whose single house (number 0) is the place's point.
    return add(name, "0", city, postcode, lat, lon, line);
}

// Returns true for a duplicate as well as for a stored house; false means refused. All checks come
// before the first change to communes or streets, so a refused row leaves no empty commune or
// street behind.
bool AddressCollector::add(std::string_view street, std::string_view number, std::string_view city,
                           std::string_view postcode, double lat, double lon, std::string_view line) {
    ++rows;
    street = trim(street);
    number = trim(number);
    city = trim(city);
    postcode = trim(postcode);
    // Calls rejects.add and not reject(), because the row has already been counted above. The
    // comma operator records the reason and then yields false.
    if (street.empty()) return rejects.add("no street name", line), false;
    if (street.size() > kMaxFieldBytes || number.size() > kMaxFieldBytes || city.size() > kMaxFieldBytes ||
        postcode.size() > kMaxFieldBytes)
        return rejects.add("a name, number or postcode longer than 255 bytes", line), false;
    if (!valid_point(lat, lon)) return rejects.add("coordinates out of range or (0, 0)", line), false;
    auto parsed = split_house_number(number);
    if (!parsed) return rejects.add("house number without leading digits or beyond 32 bits", line), false;

    // The index stored for a new commune is the list's size before the push, so map and vectors
    // must grow together. Names are compared byte for byte after trimming: "Paris" and "PARIS" are
    // two communes, and an empty city makes a commune with an empty name.
    auto [cit, new_commune] = commune_index.try_emplace(std::string(city), static_cast<std::uint32_t>(communes.size()));
    if (new_commune) {
        communes.push_back(BuildCommune{"", std::string(city), 0, 0, 0});
        commune_lat_sum.push_back(0);
        commune_lon_sum.push_back(0);
    }
    const std::uint32_t c = cit->second;
    // The weight counts accepted rows, duplicates included. finish divides the coordinate sums by
    // it, so the three must change together.
    ++communes[c].weight;
    commune_lat_sum[c] += lat;
    commune_lon_sum[c] += lon;

    // A spelling seen before in this commune names its street without
    // computing the street key again.
    spelling_key.assign(street);
    // The commune index is part of the key, because the same street name in two communes is two
    // streets. "Main St" in commune 3 becomes "Main St", the byte 0x1F, then "3".
    spelling_key += '\x1f';
    spelling_key += std::to_string(c);
    auto sp = spellings.find(spelling_key);
    if (sp == spellings.end()) {
        // Different spellings can share one street-map key; they then lead to the same street
        // while keeping separate counts in spellings.
        std::string key = street_map_key(street);
        key += '\x1f';
        key += std::to_string(c);
        auto [sit, new_street] = street_index.emplace(std::move(key), static_cast<std::uint32_t>(streets.size()));
        if (new_street) {
            streets.push_back(BuildStreet{});
            streets.back().commune = c;
        }
        // The count starts at 0 because the line after this block raises it for new and known
        // spellings alike.
        sp = spellings.emplace(spelling_key, Spelling{sit->second, 0}).first;
    }
    ++sp->second.count;
    const std::uint32_t s = sp->second.street;

    BuildHouse h{parsed->first, suffix_form(parsed->second), to_e7(lat), to_e7(lon), std::string(postcode)};
    auto& houses = streets[s].houses;
    // Looks back from the newest house over at most 64 entries, which bounds the work per row on
    // long streets. A repeat is recognised only within that window; it keeps the position stored
    // first and drops the new one.
    for (auto it = houses.rbegin(); it != houses.rend() && it - houses.rbegin() < 64; ++it)
        // Units of one house; the same number under another postcode is
        // another house (one street name across two districts of a city).
        if (it->number == h.number && it->suffix == h.suffix && it->postcode == h.postcode)
            return ++duplicates, true;
    houses.push_back(std::move(h));
    return true;
}

// Call this once, after the last row: the lists are moved out, while the index maps still hold
// positions in them.
void AddressCollector::finish(SheetDescription* desc) {
    for (std::uint32_t c = 0; c < communes.size(); ++c) {
        communes[c].code = std::to_string(c);
        // The mean position of the commune's rows: latitudes 48.1 and 48.3 give 48.2, stored as
        // 482000000. The 1.0 avoids a division by zero.
        const double n = communes[c].weight ? double(communes[c].weight) : 1.0;
        communes[c].lat = to_e7(commune_lat_sum[c] / n);
        communes[c].lon = to_e7(commune_lon_sum[c] / n);
    }
    // A street is shown in its most common spelling (the first in byte
    // order among equally common ones).
    std::vector<std::uint64_t> best(streets.size(), 0);
    // The map has no fixed order, so the tie rule is what makes the result repeatable. With "Main
    // St" and "MAIN ST" used 3 times each, "MAIN ST" wins, since 'A' sorts before 'a'.
    for (const auto& [key, sp] : spellings) {
        // Searches from the end because a street name might itself contain 0x1F, while the commune
        // digits after the last one cannot.
        const std::string_view spelling = std::string_view(key).substr(0, key.rfind('\x1f'));
        BuildStreet& st = streets[sp.street];
        if (sp.count > best[sp.street] || (sp.count == best[sp.street] && spelling < st.name)) {
            best[sp.street] = sp.count;
            st.name = std::string(spelling);
        }
    }
    desc->communes = std::move(communes);
    desc->streets = std::move(streets);
}

namespace {

// The column layouts a delimited file may have, told apart by its header.
enum class TableKind { openaddresses, places, ban };

// Maps header names to positions. count is the header's width, which each data row must match
// before its fields are read by position.
struct Columns {
    TableKind kind = TableKind::openaddresses;
    std::unordered_map<std::string, std::size_t> index;  // upper-case header name -> column
    std::size_t count = 0;
    std::optional<std::size_t> get(const char* name) const {
        auto it = index.find(name);
        return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
};

Result<Columns> read_header(const std::vector<std::string_view>& fields, const std::string& path) {
    Columns cols;
    cols.count = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string name(trim(fields[i]));
        if (i == 0 && name.starts_with("\xEF\xBB\xBF")) name.erase(0, 3);  // byte-order mark
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // emplace keeps the first column when a header name occurs twice. Names were upper-cased
        // above, so "lat" and "LAT" are the same column.
        cols.index.emplace(name, i);
    }
    std::vector<const char*> required;
    // The order of the tests decides mixed headers: NUMERO with NOM_VOIE wins over the rest, and a
    // header with both STREET and NAME is an address table, not a places table. Only the required
    // names are checked; city and postcode columns may be missing.
    if (cols.get("NUMERO") && cols.get("NOM_VOIE")) {
        cols.kind = TableKind::ban;
        required = {"NUMERO", "NOM_VOIE", "LON", "LAT"};
    } else if (!cols.get("STREET") && cols.get("NAME")) {
        cols.kind = TableKind::places;  // a POI layer: NAME instead of STREET and NUMBER
        required = {"NAME", "LON", "LAT"};
    } else {
        required = {"LON", "LAT", "NUMBER", "STREET"};
    }
    for (const char* r : required)
        if (!cols.get(r)) return Error(path + ": header has no " + r + " column");
    return cols;
}

}  // namespace

Status read_openaddresses(const std::filesystem::path& path, AddressCollector* collector,
                          const std::function<void(std::uint64_t)>& progress, const InputOptions& options) {
    LineReader reader;
    if (Status st = reader.open(path.string()); !st.ok()) return st;
    std::string_view line;
    bool too_long = false;
    if (!reader.next(&line, &too_long) || too_long) return Error(path.string() + ": empty file or unreadable header");
    // The delimiter is whichever of ';' and ',' the header uses more.
    const auto semis = std::count(line.begin(), line.end(), ';');
    const auto commas = std::count(line.begin(), line.end(), ',');
    // A header with equal counts, such as one with a single column, falls to the comma.
    RowSplitter splitter(semis > commas ? ';' : ',', options.encoding);
    if (auto bad = splitter.split(line)) return Error(path.string() + ": unreadable header (" + *bad + ")");
    auto cols = read_header(splitter.fields(), path.string());
    if (!cols.ok()) return cols.take_error();

    // Reads from the row split last, and gives an empty text for a column the header lacks. It
    // does no bounds check, so it may be called only after the row's width has been compared with
    // cols->count.
    auto column = [&](std::optional<std::size_t> c) -> std::string_view {
        return c ? splitter.fields()[*c] : std::string_view{};
    };
    const auto c_lat = cols->get("LAT"), c_lon = cols->get("LON");
    const auto c_number = cols->get(cols->kind == TableKind::ban ? "NUMERO" : "NUMBER");
    const auto c_rep = cols->get("REP");
    const auto c_street = cols->get(cols->kind == TableKind::ban ? "NOM_VOIE" : "STREET");
    const auto c_name = cols->get("NAME");
    const auto c_city = cols->get(cols->kind == TableKind::ban ? "NOM_COMMUNE" : "CITY");
    const auto c_district = cols->get("DISTRICT"), c_region = cols->get("REGION");
    const auto c_postcode = cols->get(cols->kind == TableKind::ban ? "CODE_POSTAL" : "POSTCODE");
    std::string number;
    std::uint64_t n = 0;
    while (reader.next(&line, &too_long)) {
        // n rises only when a progress function is given, and blank or refused rows count too. The
        // calls come at 100000, 200000 and so on.
        if (progress && (++n % 100000) == 0) progress(n);
        if (too_long) {
            collector->reject("row longer than 65536 bytes", "");
            continue;
        }
        // Blank lines are skipped without being counted as rows or refusals.
        if (trim(line).empty()) continue;
        if (auto bad = splitter.split(line)) {
            collector->reject(*bad, line);
            continue;
        }
        if (splitter.fields().size() != cols->count) {
            collector->reject(splitter.fields().size() < cols->count ? "fewer columns than the header"
                                                                     : "more columns than the header",
                              line);
            continue;
        }
        const std::string_view lat_text = trim(column(c_lat)), lon_text = trim(column(c_lon));
        if (lat_text.empty() || lon_text.empty()) {
            collector->reject("coordinates missing", line);
            continue;
        }
        const auto lat = parse_coordinate(lat_text), lon = parse_coordinate(lon_text);
        if (!lat || !lon) {
            collector->reject("coordinates not decimal numbers", line);
            continue;
        }
        std::string_view city = column(c_city);
        // The first non-blank of CITY, DISTRICT and REGION names the commune. The test trims, so a
        // cell of blanks falls through to the next column.
        if (trim(city).empty()) city = column(c_district);
        if (trim(city).empty()) city = column(c_region);
        switch (cols->kind) {
        case TableKind::places:
            // The returned bool is ignored in all three cases, because the collector has already
            // recorded any refusal and one bad row must not stop the file.
            collector->add_place(column(c_name), city, column(c_postcode), *lat, *lon, line);
            break;
        case TableKind::ban:
            // The number and its repetition index ("bis", "b", "ter") make the house number.
            number.assign(trim(column(c_number)));
            number += trim(column(c_rep));
            collector->add(column(c_street), number, city, column(c_postcode), *lat, *lon, line);
            break;
        case TableKind::openaddresses:
            collector->add(column(c_street), column(c_number), city, column(c_postcode), *lat, *lon, line);
            break;
        }
    }
    // The reader's closing status comes after the rows have been added, so on an error the
    // collector may already hold part of the file.
    return reader.finish();
}

Result<std::vector<ProfileEntry>> read_profile_json(std::string_view text) {
    // The false argument turns exceptions off: bad syntax gives a discarded value, which the next
    // line reports as an Error.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("profile: expected a JSON object of kind names");
    std::vector<ProfileEntry> entries;
    for (auto& [name, value] : j.items()) {
        auto kind = profile_kind_from_name(name);
        if (!kind) return Error("profile: unknown kind '" + name + "'");
        auto add = [&](const std::string& k, const std::string& v) { entries.push_back(profile_entry(*kind, k, v)); };
        if (value.is_object()) {
            for (auto& [k, v] : value.items()) add(k, json_text(v));
        } else if (value.is_array()) {
            // A plain text becomes a key with an empty value, a pair becomes key and value: ["a",
            // ["b", 1]] yields ("a", "") and ("b", "1"). The object form gives one entry per
            // member.
            for (const json& item : value) {
                if (item.is_string())
                    add(item.get<std::string>(), "");
                else if (item.is_array() && item.size() == 2)
                    add(json_text(item[0]), json_text(item[1]));
                else
                    return Error("profile: entries of '" + name + "' must be texts or [key, value] pairs");
            }
        } else {
            return Error("profile: '" + name + "' must be a list or an object");
        }
    }
    return entries;
}

// The value() and get() calls below throw when a member has the wrong type, for example a name
// given as a number. Call it through read_sheet_json, which turns those exceptions into an Error.
static Result<SheetDescription> read_sheet_json_unchecked(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("sheet description: not a JSON object");
    SheetDescription desc;
    auto format_version = json_u32_at(j, "format_version", 7, "sheet description: ");
    if (!format_version.ok()) return format_version.take_error();
    // The version is kept in one byte; without this check the cast would turn 256 into 0.
    if (*format_version > 255) return Error("sheet description: 'format_version' must be a number from 0 to 255");
    desc.format_version = static_cast<std::uint8_t>(*format_version);

    std::unordered_map<std::string, std::uint32_t> code_index;
    for (const json& c : j.value("communes", json::array())) {
        BuildCommune bc;
        bc.code = json_text(c.value("code", json()));
        bc.name = c.value("name", "");
        const std::string where = "commune '" + bc.code + "'";
        auto weight = json_u32_at(c, "weight", 0, where + ": ");
        if (!weight.ok()) return weight.take_error();
        bc.weight = *weight;
        // Giving either coordinate makes both required, so a half position is an error. With
        // neither, the commune's point is left as it was initialised. Streets follow the same
        // rule.
        if (c.contains("lat") || c.contains("lon")) {
            auto lat = json_coord(c, "lat", where, true);
            if (!lat.ok()) return lat.take_error();
            auto lon = json_coord(c, "lon", where, false);
            if (!lon.ok()) return lon.take_error();
            bc.lat = *lat;
            bc.lon = *lon;
        }
        // When two communes share a code, streets that use the code get the first one.
        code_index.emplace(bc.code, static_cast<std::uint32_t>(desc.communes.size()));
        desc.communes.push_back(std::move(bc));
    }
    for (const json& s : j.value("streets", json::array())) {
        BuildStreet st;
        st.name = s.value("name", "");
        const std::string where = "street '" + st.name + "'";
        const json& commune = s.value("commune", json());
        // The JSON type chooses the meaning: the number 0 is a position in the list of communes,
        // while the text "0" is looked up as a commune code.
        if (commune.is_number_unsigned()) {
            auto index = json_u32(commune, where + ": 'commune'");
            if (!index.ok()) return index.take_error();
            st.commune = *index;
        } else {
            auto it = code_index.find(json_text(commune));
            if (it == code_index.end()) return Error(where + ": unknown commune");
            st.commune = it->second;
        }
        if (s.contains("postcode")) {
            const json& pc = s["postcode"];
            if (pc.is_number_unsigned()) {
                auto number = json_u32(pc, where + ": 'postcode'");
                if (!number.ok()) return number.take_error();
                st.postcode_number = *number;
            } else {
                st.postcode_text = json_text(pc);
            }
        }
        // Read after 'postcode', so it replaces a number taken from there, or stands beside a
        // postcode given as text.
        if (s.contains("postcode_number")) {
            auto number = json_u32(s["postcode_number"], where + ": 'postcode_number'");
            if (!number.ok()) return number.take_error();
            st.postcode_number = *number;
        }
        if (s.contains("lat") || s.contains("lon")) {
            auto lat = json_coord(s, "lat", where, true);
            if (!lat.ok()) return lat.take_error();
            auto lon = json_coord(s, "lon", where, false);
            if (!lon.ok()) return lon.take_error();
            st.point = std::make_pair(*lat, *lon);
        }
        for (const json& h : s.value("houses", json::array())) {
            BuildHouse bh;
            const json& num = h.value("number", json());
            // A plain number has no suffix. A text goes through split_house_number, and a missing
            // number is passed on as an empty text.
            if (num.is_number_unsigned()) {
                auto number = json_u32(num, where + ": house 'number'");
                if (!number.ok()) return number.take_error();
                bh.number = *number;
            } else {
                auto parsed = split_house_number(json_text(num));
                if (!parsed) return Error(where + ": bad house number " + num.dump());
                bh.number = parsed->first;
                bh.suffix = parsed->second;
            }
            // An explicit suffix replaces the one split from the number. It must be a text, as get
            // throws otherwise.
            if (h.contains("suffix")) bh.suffix = h["suffix"].get<std::string>();
            auto lat = json_coord(h, "lat", where, true);
            if (!lat.ok()) return lat.take_error();
            auto lon = json_coord(h, "lon", where, false);
            if (!lon.ok()) return lon.take_error();
            bh.lat = *lat;
            bh.lon = *lon;
            if (h.contains("postcode")) bh.postcode = json_text(h["postcode"]);
            st.houses.push_back(std::move(bh));
        }
        desc.streets.push_back(std::move(st));
    }
    // Country and layer come before the entries of 'meta', and repeated keys are not merged.
    if (j.contains("country")) desc.meta.emplace_back("country", j["country"].get<std::string>());
    if (j.contains("layer")) desc.meta.emplace_back("layer", j["layer"].get<std::string>());
    if (j.contains("meta")) {
        const json& m = j["meta"];
        if (m.is_object())
            for (auto& [k, v] : m.items()) desc.meta.emplace_back(k, json_text(v));
        else
            for (const json& kv : m) {
                if (!kv.is_array() || kv.size() != 2) return Error("sheet description: meta entries must be [key, value] pairs");
                desc.meta.emplace_back(json_text(kv[0]), json_text(kv[1]));
            }
    }
    if (j.contains("profile")) {
        // Written back to text so that an embedded profile passes the same parser and checks as a
        // profile file.
        auto entries = read_profile_json(j["profile"].dump());
        if (!entries.ok()) return entries.take_error();
        desc.profile = std::move(*entries);
    }
    if (j.contains("parser_model")) {
        const json& m = j["parser_model"];
        ParserModelData data;
        // A missing bucket count becomes 0 here and is then refused by write_parser_model, which
        // also checks that the list sizes agree.
        auto buckets = json_u32_at(m, "buckets", 0, "parser_model: ");
        if (!buckets.ok()) return buckets.take_error();
        data.buckets = *buckets;
        auto biases = json_floats_at(m, "biases", "parser_model: ");
        if (!biases.ok()) return biases.take_error();
        data.biases = std::move(*biases);
        auto weights = json_floats_at(m, "weights", "parser_model: ");
        if (!weights.ok()) return weights.take_error();
        data.weights = std::move(*weights);
        auto bytes = write_parser_model(data);
        if (!bytes.ok()) return bytes.take_error();
        desc.parser_section = std::move(*bytes);
    }
    if (j.contains("rank_model")) {
        const json& m = j["rank_model"];
        RankModel model;
        if (m.is_object() && m.contains("bias")) {
            auto bias = json_float(m["bias"], "rank_model: 'bias'");
            if (!bias.ok()) return bias.take_error();
            model.bias = *bias;
        }
        auto weights = json_floats_at(m, "weights", "rank_model: ");
        if (!weights.ok()) return weights.take_error();
        const std::vector<float>& w = *weights;
        // The count must be checked before the copy, because std::copy writes as many values as w
        // holds into the model's weights.
        if (w.size() != kRankFeatureCount) return Error("rank_model: expected 10 weights");
        std::copy(w.begin(), w.end(), model.weights.begin());
        auto bytes = write_rank_model(model);
        if (!bytes.ok()) return bytes.take_error();
        desc.rank_section = std::move(*bytes);
    }
    return desc;
}

Result<SheetDescription> read_sheet_json(std::string_view text) {
    try {
        return read_sheet_json_unchecked(text);
    } catch (const nlohmann::json::exception& e) {
        return Error(std::string("sheet description: ") + e.what());
    }
}

}  // namespace orbisto
