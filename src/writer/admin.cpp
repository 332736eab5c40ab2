/*
 * Turns GeoJSON polygon features into regions and serializes them as the binary sidecar.
 * build_admin_sidecar reads the whole input, parses it with admin_regions_from_geojson, encodes it
 * with write_admin_sidecar, and opens the output only once both have succeeded, so bad input
 * leaves an existing sidecar as it was. During parsing, collect_rings walks the geometry and
 * read_ring converts each ring to integer points. These two report a bare reason, to which the
 * caller adds the feature's index and name.
 */
#include "writer/admin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "base/bytes.h"

namespace orbisto {
namespace {

using Json = nlohmann::json;

// Largest value of the sidecar's u16 count fields; ring and point counts are compared with it
// before they are narrowed.
constexpr std::size_t kMaxU16 = 0xFFFF;

// The feature's name: the requested property, or the first default key with
// a text value, or the GADM "NAME_<n>" of highest n.
std::optional<std::string> feature_name(const Json& feature, std::string_view name_property) {
    const auto props = feature.find("properties");
    if (props == feature.end() || !props->is_object()) return std::nullopt;
    // A requested property may be a number, which is taken as its JSON text: 75 becomes "75". The
    // default keys further down accept strings only.
    auto text_of = [](const Json& v) -> std::optional<std::string> {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number()) return v.dump();
        return std::nullopt;
    };
    // A requested property is final: if it is missing, the default keys are not tried in its
    // place.
    if (!name_property.empty()) {
        const auto it = props->find(std::string(name_property));
        if (it == props->end()) return std::nullopt;
        return text_of(*it);
    }
    for (std::string_view key : kAdminNameKeys) {
        const auto it = props->find(std::string(key));
        // An empty string does not count as a name, so a later key can still supply one.
        if (it != props->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    std::optional<std::string> best;
    long best_level = -1;
    for (auto it = props->begin(); it != props->end(); ++it) {
        const std::string& key = it.key();
        // Sizes 6 to 9 leave one to four characters after "NAME_". With the digit check below,
        // this keeps std::stol from throwing on a non-number or an overflow.
        if (key.size() <= 5 || key.compare(0, 5, "NAME_") != 0 || key.size() > 9) continue;
        if (!std::all_of(key.begin() + 5, key.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (!it->is_string() || it->get_ref<const std::string&>().empty()) continue;
        const long level = std::stol(key.substr(5));
        // Levels are compared as numbers because keys are iterated in text order, where "NAME_10"
        // comes before "NAME_2"; level 10 still wins.
        if (level > best_level) {
            best_level = level;
            best = it->get<std::string>();
        }
    }
    return best;
}

// One GeoJSON linear ring in 1e-7 degree units, latitude first, without the
// closing point and without consecutive repeats.
std::optional<std::vector<AdminPoint>> read_ring(const Json& ring, std::string& error) {
    if (!ring.is_array()) {
        error = "a ring is not an array of positions";
        return std::nullopt;
    }
    std::vector<AdminPoint> points;
    points.reserve(ring.size());
    for (const Json& pos : ring) {
        // Further members, such as an altitude, are accepted and ignored.
        if (!pos.is_array() || pos.size() < 2 || !pos[0].is_number() || !pos[1].is_number()) {
            error = "a position is not [lon, lat]";
            return std::nullopt;
        }
        const double lon = pos[0].get<double>();
        const double lat = pos[1].get<double>();
        // The range check also protects the narrowing below: 180 degrees become 1,800,000,000,
        // which fits in an int32.
        if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) {
            error = "position [" + pos[0].dump() + ", " + pos[1].dump() + "] is outside the degree ranges";
            return std::nullopt;
        }
        // GeoJSON puts longitude first, AdminPoint latitude first. Rounding rather than truncating
        // keeps a product that lands just under a whole unit from losing one: 48.8566 becomes
        // 488566000.
        const AdminPoint p{static_cast<std::int32_t>(std::llround(lat * 1e7)),
                           static_cast<std::int32_t>(std::llround(lon * 1e7))};
        // Compared after rounding, so positions that differ by less than the stored unit can merge
        // too.
        if (!points.empty() && points.back().lat == p.lat && points.back().lon == p.lon) continue;
        points.push_back(p);
    }
    // A B C A becomes A B C, and a ring that was not closed is taken as it is. The size test keeps
    // a ring that collapsed to one point from matching itself and being emptied.
    while (points.size() > 1 && points.front().lat == points.back().lat && points.front().lon == points.back().lon)
        points.pop_back();
    // Checked after repeats and the closing point are gone, so the limit applies to the points
    // actually stored.
    if (points.size() > kMaxU16) {
        error = "a ring has " + std::to_string(points.size()) + " points, more than 65535";
        return std::nullopt;
    }
    return points;
}

// Appends the rings of a Polygon, MultiPolygon or GeometryCollection.
// Returns false with `error` set on malformed coordinates.
bool collect_rings(const Json& geometry, std::vector<std::vector<AdminPoint>>& rings, std::string& error) {
    // A geometry that is not an object, or has no text type, adds nothing and is not an error;
    // only malformed polygon data is.
    if (!geometry.is_object()) return true;
    const auto type = geometry.find("type");
    if (type == geometry.end() || !type->is_string()) return true;
    const std::string& t = type->get_ref<const std::string&>();
    // Outer rings and holes are appended alike, in input order, with nothing recorded to tell them
    // apart.
    auto add_polygon = [&](const Json& polygon) {
        if (!polygon.is_array()) {
            error = "a polygon is not an array of rings";
            return false;
        }
        for (const Json& ring : polygon) {
            auto points = read_ring(ring, error);
            if (!points) return false;
            // Fewer than three points enclose no area, so the ring is dropped without failing the
            // feature.
            if (points->size() >= 3) rings.push_back(std::move(*points));
        }
        return true;
    };
    if (t == "Polygon" || t == "MultiPolygon") {
        const auto coords = geometry.find("coordinates");
        if (coords == geometry.end() || !coords->is_array()) {
            error = "the geometry has no coordinates array";
            return false;
        }
        if (t == "Polygon") return add_polygon(*coords);
        for (const Json& polygon : *coords)
            if (!add_polygon(polygon)) return false;
        return true;
    }
    if (t == "GeometryCollection") {
        const auto members = geometry.find("geometries");
        if (members == geometry.end() || !members->is_array()) return true;
        // Recursion handles nested collections, and all their rings land in the same region.
        for (const Json& g : *members)
            if (!collect_rings(g, rings, error)) return false;
    }
    return true;
}

// Decides from the type alone whether a feature becomes a candidate region. It runs before the
// name lookup, so a nameless point or line feature is skipped instead of failing the import; the
// coordinates are left for collect_rings to check.
bool has_polygon(const Json& geometry) {
    if (!geometry.is_object()) return false;
    const auto type = geometry.find("type");
    if (type == geometry.end() || !type->is_string()) return false;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "Polygon" || t == "MultiPolygon") return true;
    if (t != "GeometryCollection") return false;
    const auto members = geometry.find("geometries");
    if (members == geometry.end() || !members->is_array()) return false;
    return std::any_of(members->begin(), members->end(), has_polygon);
}

// At most 255 bytes, never ending inside a UTF-8 sequence.
std::string_view name_field(std::string_view name) {
    // The sidecar stores the name's length in a single byte, hence 255.
    if (name.size() <= 255) return name;
    // name[cut] is the first byte left out. While it is a continuation byte the cut moves back to
    // the lead byte, dropping the whole character: a two-byte character at 254 and 255 gives a cut
    // of 254.
    std::size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// The error number is a parameter because the callers do not all take it from errno: a failed read
// passes EIO.
Error os_error(const std::string& what, const std::filesystem::path& path, int err) {
    return Error(what + " " + path.string() + ": " + std::strerror(err), Error(std::strerror(err)));
}

}  // namespace

Result<std::vector<AdminRegion>> admin_regions_from_geojson(std::string_view geojson, std::string_view name_property) {
    // With exceptions off, a syntax error yields a discarded value, which the next line turns into
    // an Error.
    const Json doc = Json::parse(geojson.begin(), geojson.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Error("GeoJSON: not valid JSON");
    if (!doc.is_object()) return Error("GeoJSON: the top level is not an object");

    // Pointers into doc, which stays alive and unchanged until the function returns, so no feature
    // is copied.
    std::vector<const Json*> features;
    const auto type = doc.find("type");
    const auto list = doc.find("features");
    // A "features" array is enough; the top-level type is looked at only when there is none.
    if (list != doc.end() && list->is_array()) {
        for (const Json& f : *list) features.push_back(&f);
    } else if (type != doc.end() && type->is_string() && type->get_ref<const std::string&>() == "Feature") {
        features.push_back(&doc);
    } else {
        return Error("GeoJSON: neither a FeatureCollection nor a Feature");
    }

    std::vector<AdminRegion> regions;
    for (std::size_t index = 0; index < features.size(); ++index) {
        const Json& feature = *features[index];
        // Skipped entries still advance index, so error messages give the zero-based position in
        // the input list.
        if (!feature.is_object()) continue;
        const auto geometry = feature.find("geometry");
        if (geometry == feature.end() || !has_polygon(*geometry)) continue;

        const std::string where = "GeoJSON: feature " + std::to_string(index);
        std::optional<std::string> name = feature_name(feature, name_property);
        if (!name || name->empty()) {
            return Error(where + " has no name property " +
                         (name_property.empty() ? std::string("(tried name, NAME, Name, GEN, nom, NOM, NAME_<n>)")
                                                : "\"" + std::string(name_property) + "\""));
        }
        AdminRegion r;
        r.name = std::move(*name);
        std::string error;
        if (!collect_rings(*geometry, r.rings, error)) return Error(where + " (" + r.name + "): " + error);
        // The result can therefore be empty without an error; write_admin_sidecar refuses such a
        // list.
        if (r.rings.empty()) continue;  // nothing but degenerate rings
        if (r.rings.size() > kMaxU16)
            return Error(where + " (" + r.name + "): " + std::to_string(r.rings.size()) +
                         " rings, more than 65535");

        // Reversed extremes let the first point set all four bounds. They cannot survive, since
        // there is at least one ring here and each holds at least three points.
        r.min_lat = r.min_lon = std::numeric_limits<std::int32_t>::max();
        r.max_lat = r.max_lon = std::numeric_limits<std::int32_t>::min();
        for (const auto& ring : r.rings)
            for (const AdminPoint p : ring) {
                r.min_lat = std::min(r.min_lat, p.lat);
                r.max_lat = std::max(r.max_lat, p.lat);
                r.min_lon = std::min(r.min_lon, p.lon);
                r.max_lon = std::max(r.max_lon, p.lon);
            }
        regions.push_back(std::move(r));
    }
    return regions;
}

// After the magic and a u32 region count, each region is a length byte, the name, the box as four
// i32 (minimum latitude and longitude, then maximum), a u16 ring count, and per ring a u16 point
// count with its latitude and longitude pairs.
Result<std::string> write_admin_sidecar(std::span<const AdminRegion> regions) {
    if (regions.empty()) return Error("admin sidecar: no regions to write");
    if (regions.size() > std::numeric_limits<std::uint32_t>::max())
        return Error("admin sidecar: too many regions");
    std::string out;
    out.append(kAdminMagic);
    put_u32(out, static_cast<std::uint32_t>(regions.size()));
    for (const AdminRegion& r : regions) {
        // Checked again here because this function accepts regions from any caller, and the cast
        // below would silently wrap a larger count.
        if (r.rings.size() > kMaxU16) return Error("admin sidecar: region " + r.name + " has more than 65535 rings");
        const std::string_view name = name_field(r.name);
        // Fits in one byte because name_field has capped the size at 255.
        out.push_back(static_cast<char>(name.size()));
        out.append(name);
        put_i32(out, r.min_lat);
        put_i32(out, r.min_lon);
        put_i32(out, r.max_lat);
        put_i32(out, r.max_lon);
        put_u16(out, static_cast<std::uint16_t>(r.rings.size()));
        for (const auto& ring : r.rings) {
            if (ring.size() > kMaxU16)
                return Error("admin sidecar: region " + r.name + " has a ring of more than 65535 points");
            put_u16(out, static_cast<std::uint16_t>(ring.size()));
            for (const AdminPoint p : ring) {
                put_i32(out, p.lat);
                put_i32(out, p.lon);
            }
        }
    }
    return out;
}

Status build_admin_sidecar(const std::filesystem::path& geojson_path, const std::filesystem::path& sidecar_path,
                           std::string_view name_property) {
    std::FILE* in = std::fopen(geojson_path.c_str(), "rb");
    if (in == nullptr) return os_error("cannot open", geojson_path, errno);
    std::string text;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so the stream must be asked
    // before it is closed.
    const bool read_failed = std::ferror(in) != 0;
    std::fclose(in);
    if (read_failed) return os_error("cannot read", geojson_path, EIO);

    auto regions = admin_regions_from_geojson(text, name_property);
    if (!regions) return Error(geojson_path.string() + ": " + regions.error().message);
    auto bytes = write_admin_sidecar(*regions);
    if (!bytes) return Error(geojson_path.string() + ": " + bytes.error().message);

    // Mode "wb" truncates an existing file, which is why this waits until the bytes are ready.
    std::FILE* out = std::fopen(sidecar_path.c_str(), "wb");
    if (out == nullptr) return os_error("cannot create", sidecar_path, errno);
    const bool written = std::fwrite(bytes->data(), 1, bytes->size(), out) == bytes->size();
    // Buffered bytes may reach the file only on close, so a failure here means a failed write as
    // well.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) return os_error("cannot write", sidecar_path, errno != 0 ? errno : EIO);
    return ok_status();
}

}  // namespace orbisto
