#include "writer/inputs.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "writer/model.h"
#include "text/normalize.h"
#include "sheet/records.h"

namespace orbisto {
namespace {

using nlohmann::json;



std::int32_t to_e7(double deg) { return static_cast<std::int32_t>(std::llround(deg * 1e7)); }

bool valid_point(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The suffix as stored: a suffix of letters only in comparison form (so that
// "12B" and "12b" are one house and a query's "12 b" finds it), anything else
// as written ("9/b", "16/16 с1"), since that is how the number is shown.
std::string suffix_form(std::string_view raw) {
    raw = trim(raw);
    const std::string n = normalize(raw);
    const bool letters_only = !n.empty() && n.find(' ') == std::string::npos &&
                              n.find_first_of("0123456789") == std::string::npos &&
                              raw.find_first_of(" /-.,'\"()") == std::string_view::npos;
    return letters_only ? n : std::string(raw);
}

bool parse_double(std::string_view s, double* out) {
    s = trim(s);
    if (s.empty() || s.size() > 64) return false;
    char buf[65];
    s.copy(buf, s.size());
    buf[s.size()] = '\0';
    char* end = nullptr;
    *out = std::strtod(buf, &end);
    return end == buf + s.size();
}

// Splits one CSV record (RFC 4180 quoting) into fields; false when a quoted
// field is still open at the end of `line` (the caller appends the next line).
bool split_csv(std::string_view line, std::vector<std::string>* fields) {
    fields->clear();
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields->push_back(std::move(field));
            field.clear();
        } else if (c != '\r' && c != '\n') {
            field += c;
        }
    }
    if (quoted) return false;
    fields->push_back(std::move(field));
    return true;
}

Result<std::int32_t> json_coord(const json& obj, const char* key, const std::string& where, bool lat) {
    if (!obj.contains(key) || !obj[key].is_number()) return Error(where + ": missing numeric '" + key + "'");
    const double v = obj[key].get<double>();
    if (!std::isfinite(v) || std::fabs(v) > (lat ? 90.0 : 180.0)) return Error(where + ": '" + key + "' out of range");
    return to_e7(v);
}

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
    if (r.count++ == 0) r.sample = std::string(line.substr(0, 200));
}

bool AddressCollector::add_place(std::string_view name, std::string_view city, std::string_view postcode,
                                 double lat, double lon, std::string_view line) {
    // A place is a street-like record whose single house (number 0) is the place's point.
    return add(name, "0", city, postcode, lat, lon, line);
}

bool AddressCollector::add(std::string_view street, std::string_view number, std::string_view city,
                           std::string_view postcode, double lat, double lon, std::string_view line) {
    ++rows;
    street = trim(street);
    if (street.empty()) return rejects.add("no street name", line), false;
    if (!valid_point(lat, lon)) return rejects.add("coordinates missing or out of range", line), false;
    auto parsed = split_house_number(trim(number));
    if (!parsed) return rejects.add("house number without leading digits or beyond 32 bits", line), false;

    const std::string city_name(trim(city));
    auto [cit, new_commune] = commune_index.emplace(city_name, static_cast<std::uint32_t>(communes.size()));
    if (new_commune) {
        communes.push_back(BuildCommune{"", city_name, 0, 0, 0});
        commune_lat_sum.push_back(0);
        commune_lon_sum.push_back(0);
    }
    const std::uint32_t c = cit->second;
    ++communes[c].weight;
    commune_lat_sum[c] += lat;
    commune_lon_sum[c] += lon;

    std::string key = street_map_key(street);
    key += '\x1f';
    key += std::to_string(c);
    auto [sit, new_street] = street_index.emplace(std::move(key), static_cast<std::uint32_t>(streets.size()));
    if (new_street) {
        streets.push_back(BuildStreet{});
        streets.back().commune = c;
        street_spellings.emplace_back();
    }
    const std::uint32_t s = sit->second;
    ++street_spellings[s][std::string(street)];

    BuildHouse h{parsed->first, suffix_form(parsed->second), to_e7(lat), to_e7(lon), std::string(trim(postcode))};
    auto& houses = streets[s].houses;
    for (auto it = houses.rbegin(); it != houses.rend() && it - houses.rbegin() < 64; ++it)
        if (it->number == h.number && it->suffix == h.suffix) return ++duplicates, true;  // units of one house
    houses.push_back(std::move(h));
    return true;
}

void AddressCollector::finish(SheetDescription* desc) {
    for (std::uint32_t c = 0; c < communes.size(); ++c) {
        communes[c].code = std::to_string(c);
        const double n = communes[c].weight ? double(communes[c].weight) : 1.0;
        communes[c].lat = to_e7(commune_lat_sum[c] / n);
        communes[c].lon = to_e7(commune_lon_sum[c] / n);
    }
    for (std::uint32_t s = 0; s < streets.size(); ++s) {
        std::uint32_t best = 0;
        for (const auto& [spelling, n] : street_spellings[s])
            if (n > best) best = n, streets[s].name = spelling;
    }
    desc->communes = std::move(communes);
    desc->streets = std::move(streets);
}

Status read_openaddresses(const std::filesystem::path& path, AddressCollector* collector,
                          const std::function<void(std::uint64_t)>& progress) {
    gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
    if (!f) return Error("cannot open " + path.string());
    gzbuffer(f, 1 << 17);
    std::string line, record;
    char buf[1 << 16];
    auto read_line = [&](std::string* out) {
        out->clear();
        while (gzgets(f, buf, sizeof buf)) {
            out->append(buf);
            if (!out->empty() && out->back() == '\n') return true;
        }
        return !out->empty();
    };
    std::vector<std::string> fields;
    if (!read_line(&record) || !split_csv(record, &fields)) {
        gzclose(f);
        return Error(path.string() + ": empty file or unreadable header");
    }
    std::unordered_map<std::string, std::size_t> col;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string name(trim(fields[i]));
        if (i == 0 && name.starts_with("\xEF\xBB\xBF")) name.erase(0, 3);  // byte-order mark
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        col.emplace(name, i);
    }
    // A file of named places (a POI layer) has NAME instead of STREET and NUMBER.
    const bool places = !col.count("STREET") && col.count("NAME");
    for (const char* required : {"LON", "LAT", places ? "NAME" : "NUMBER", places ? "NAME" : "STREET"})
        if (!col.count(required)) {
            gzclose(f);
            return Error(path.string() + ": header has no " + required + " column");
        }
    auto field = [&](const char* name) -> std::string_view {
        auto it = col.find(name);
        return it != col.end() && it->second < fields.size() ? std::string_view(fields[it->second]) : std::string_view{};
    };
    std::uint64_t n = 0;
    while (read_line(&record)) {
        while (!split_csv(record, &fields)) {  // a quoted field spans lines
            if (!read_line(&line)) break;
            record += line;
        }
        if (trim(record).empty()) continue;
        double lat = NAN, lon = NAN;
        parse_double(field("LAT"), &lat);
        parse_double(field("LON"), &lon);
        std::string_view city = field("CITY");
        if (trim(city).empty()) city = field("DISTRICT");
        if (trim(city).empty()) city = field("REGION");
        if (places)
            collector->add_place(field("NAME"), city, field("POSTCODE"), lat, lon, record);
        else
            collector->add(field("STREET"), field("NUMBER"), city, field("POSTCODE"), lat, lon, record);
        if (progress && (++n % 100000) == 0) progress(n);
    }
    int err = 0;
    const char* msg = gzerror(f, &err);
    const bool failed = err != Z_OK && err != Z_STREAM_END;
    const std::string detail = failed ? msg : "";
    gzclose(f);
    if (failed) return Error(path.string() + ": read error: " + detail);
    return ok_status();
}

Result<std::vector<ProfileEntry>> read_profile_json(std::string_view text) {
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

static Result<SheetDescription> read_sheet_json_unchecked(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("sheet description: not a JSON object");
    SheetDescription desc;
    desc.format_version = static_cast<std::uint8_t>(j.value("format_version", 7));

    std::unordered_map<std::string, std::uint32_t> code_index;
    for (const json& c : j.value("communes", json::array())) {
        BuildCommune bc;
        bc.code = json_text(c.value("code", json()));
        bc.name = c.value("name", "");
        bc.weight = c.value("weight", 0u);
        const std::string where = "commune '" + bc.code + "'";
        if (c.contains("lat") || c.contains("lon")) {
            auto lat = json_coord(c, "lat", where, true);
            if (!lat.ok()) return lat.take_error();
            auto lon = json_coord(c, "lon", where, false);
            if (!lon.ok()) return lon.take_error();
            bc.lat = *lat;
            bc.lon = *lon;
        }
        code_index.emplace(bc.code, static_cast<std::uint32_t>(desc.communes.size()));
        desc.communes.push_back(std::move(bc));
    }
    for (const json& s : j.value("streets", json::array())) {
        BuildStreet st;
        st.name = s.value("name", "");
        const std::string where = "street '" + st.name + "'";
        const json& commune = s.value("commune", json());
        if (commune.is_number_unsigned()) {
            st.commune = commune.get<std::uint32_t>();
        } else {
            auto it = code_index.find(json_text(commune));
            if (it == code_index.end()) return Error(where + ": unknown commune");
            st.commune = it->second;
        }
        if (s.contains("postcode")) {
            const json& pc = s["postcode"];
            if (pc.is_number_unsigned())
                st.postcode_number = pc.get<std::uint32_t>();
            else
                st.postcode_text = json_text(pc);
        }
        if (s.contains("postcode_number")) st.postcode_number = s["postcode_number"].get<std::uint32_t>();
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
            if (num.is_number_unsigned()) {
                bh.number = num.get<std::uint32_t>();
            } else {
                auto parsed = split_house_number(json_text(num));
                if (!parsed) return Error(where + ": bad house number " + num.dump());
                bh.number = parsed->first;
                bh.suffix = parsed->second;
            }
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
    if (j.contains("country")) desc.meta.emplace_back("country", j["country"].get<std::string>());
    if (j.contains("layer")) desc.meta.emplace_back("layer", j["layer"].get<std::string>());
    if (j.contains("meta")) {
        const json& m = j["meta"];
        if (m.is_object())
            for (auto& [k, v] : m.items()) desc.meta.emplace_back(k, json_text(v));
        else
            for (const json& kv : m) desc.meta.emplace_back(json_text(kv[0]), json_text(kv[1]));
    }
    if (j.contains("profile")) {
        auto entries = read_profile_json(j["profile"].dump());
        if (!entries.ok()) return entries.take_error();
        desc.profile = std::move(*entries);
    }
    if (j.contains("parser_model")) {
        const json& m = j["parser_model"];
        ParserModelData data;
        data.buckets = m.value("buckets", 0u);
        data.biases = m.value("biases", std::vector<float>{});
        data.weights = m.value("weights", std::vector<float>{});
        auto bytes = write_parser_model(data);
        if (!bytes.ok()) return bytes.take_error();
        desc.parser_section = std::move(*bytes);
    }
    if (j.contains("rank_model")) {
        const json& m = j["rank_model"];
        RankModel model;
        model.bias = m.value("bias", 0.0f);
        auto w = m.value("weights", std::vector<float>{});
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
