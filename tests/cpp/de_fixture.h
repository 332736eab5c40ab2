// German fixture sheets: communes and streets described here, the shipped
// German profile (profiles/de.json) on top, written by our builder.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "search_fixture.h"
#include "writer/inputs.h"

namespace orbisto::test {

// The entries of the shipped German profile.
inline std::vector<ProfileEntry> shipped_german_profile() {
    std::ifstream in(std::string(ORBISTO_PROFILES) + "/de.json");
    std::stringstream text;
    text << in.rdbuf();
    auto entries = read_profile_json(text.str());
    EXPECT_TRUE(entries.ok()) << (entries.ok() ? "" : entries.error().message);
    return entries.ok() ? *entries : std::vector<ProfileEntry>{};
}

// Houses numbered `from`..`to` (step `step`) 10 m apart going north from a point.
inline std::vector<BuildHouse> houses(std::uint32_t from, std::uint32_t to, double lat, double lon,
                                      std::string postcode = "", std::uint32_t step = 1) {
    std::vector<BuildHouse> out;
    for (std::uint32_t n = from; n <= to; n += step) out.push_back(house(n, lat + deg_north(10.0 * n), lon, "", postcode));
    return out;
}

inline SheetDescription german_desc() {
    SheetDescription d;
    d.meta = {{"country", "de"}};
    d.profile = shipped_german_profile();
    return d;
}

}  // namespace orbisto::test
