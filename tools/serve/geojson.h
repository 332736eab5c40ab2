// Result records as GeoJSON in the shape the Photon geocoder answers, so
// that Photon's clients and map plugins read them unchanged.
//
// Each record becomes a Feature with a Point geometry [lon, lat] and
// properties: Photon's `type` ("house", "street" or "city", from the
// precision label), `name`, `housenumber`, `street`, `postcode`, `city`,
// `countrycode`, then ours: `confidence`, `precision`, `flags`, `region` and,
// for reverse answers, `distance_m`. As in Photon, a house address has no
// `name`, a street is named by `name` (no `street`), and a city answer is
// named by `name` (no `city`); an answer of the POI layer is a "house"
// named by `name`. Empty texts are left out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orbisto::serve {

// Photon's type of an answer: "house" for house-level answers (house,
// interp, near, approximate and POIs), "street", "city", else "other".
const char* feature_type(const ResultRecord& r);

// `countrycode` (upper case, empty when unknown) goes into every feature.
void append_feature(std::string* out, const ResultRecord& r, std::string_view countrycode);
void append_feature_collection(std::string* out, std::span<const ResultRecord> records, std::string_view countrycode);

}  // namespace orbisto::serve
