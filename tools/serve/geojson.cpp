/*
 * Writes answers as GeoJSON straight onto the end of the caller's string, with no document tree in
 * between, so several collections can be placed in one larger text. append_feature_collection
 * calls append_feature for each record, and the label from feature_type, together with the POI
 * flag, decides which properties carry the place's name.
 */
#include "serve/geojson.h"

#include <cstring>

#include "serve/json_writer.h"

namespace orbisto::serve {

namespace {

bool is_poi(const ResultRecord& r) {
    // Flags are C strings, so strcmp compares their text; == would compare addresses.
    for (const char* f : r.flags)
        if (std::strcmp(f, "poi_layer") == 0) return true;
    return false;
}

// The comma comes first, so the object must already have a member; append_feature writes type
// beforehand. name is not escaped and has to be plain text.
void key(std::string* out, const char* name) {
    out->push_back(',');
    out->push_back('"');
    out->append(name);
    out->append("\":");
}

void text_property(std::string* out, const char* name, std::string_view value) {
    if (value.empty()) return;
    key(out, name);
    append_json_string(out, value);
}

}  // namespace

const char* feature_type(const ResultRecord& r) {
    // Tested before the precision, so a POI is a house whatever its label says.
    if (is_poi(r)) return "house";
    const std::string_view p = r.precision ? r.precision : "";
    if (p == "house" || p == "interp" || p == "near" || p == "approximate") return "house";
    if (p == "street") return "street";
    if (p == "city") return "city";
    return "other";
}

void append_feature(std::string* out, const ResultRecord& r, std::string_view countrycode) {
    out->append(R"({"type":"Feature","geometry":{"type":"Point","coordinates":[)");
    append_json_number(out, r.lon);
    out->push_back(',');
    append_json_number(out, r.lat);
    out->append(R"(]},"properties":{"type":)");
    const char* type = feature_type(r);
    append_json_string(out, type);
    const std::string_view t = type;
    // A POI also has type "house", so it is tested before t; otherwise its name would be written
    // as street.
    if (is_poi(r)) {
        text_property(out, "name", r.street);
        text_property(out, "postcode", r.postcode);
        text_property(out, "city", r.commune);
    } else if (t == "street") {
        text_property(out, "name", r.street);
        text_property(out, "postcode", r.postcode);
        text_property(out, "city", r.commune);
    } else if (t == "city") {
        text_property(out, "name", r.commune);
        text_property(out, "postcode", r.postcode);
    } else {
        // House and "other" answers both end here, the latter including records with a null
        // precision.
        if (r.housenumber) text_property(out, "housenumber", *r.housenumber);
        text_property(out, "street", r.street);
        text_property(out, "postcode", r.postcode);
        text_property(out, "city", r.commune);
    }
    text_property(out, "countrycode", countrycode);
    key(out, "confidence");
    append_json_number(out, r.confidence);
    key(out, "precision");
    // A string_view must not be built from a null pointer, hence the empty text.
    append_json_string(out, r.precision ? r.precision : "");
    key(out, "flags");
    out->push_back('[');
    for (std::size_t i = 0; i < r.flags.size(); ++i) {
        if (i) out->push_back(',');
        append_json_string(out, r.flags[i]);
    }
    out->push_back(']');
    if (r.region) text_property(out, "region", *r.region);
    if (r.distance_m) {
        key(out, "distance_m");
        append_json_number(out, *r.distance_m);
    }
    out->append("}}");
}

void append_feature_collection(std::string* out, std::span<const ResultRecord> records, std::string_view countrycode) {
    out->append(R"({"type":"FeatureCollection","features":[)");
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out->push_back(',');
        append_feature(out, records[i], countrycode);
    }
    out->append("]}");
}

}  // namespace orbisto::serve
