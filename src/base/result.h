// One answer of the geocoder: a forward match, a POI match or a reverse
// neighbour. The host turns each record into one Python dictionary.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orbisto {

struct ResultRecord {
    std::optional<double> distance_m;  // set by reverse geocoding only
    double lat = 0;
    double lon = 0;
    const char* precision = "";  // a constant label: "house", "interp", "near", ...
    float score = 0;
    std::string street;
    std::optional<std::string> housenumber;
    std::string commune;
    std::string postcode;
    float confidence = 0;
    std::vector<const char*> flags;  // constant flag names, in order
    std::optional<std::string> region;
};

}  // namespace orbisto
