// The region-mention check against a small mention table: street and district
// spans, region words and phrases, city mentions with aliases and the longest
// phrase, region qualifiers, and the final decision against the commune of
// the top result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheet/profile.h"
#include "query/pipeline/region_mentions.h"
#include "base/result.h"

namespace orbisto {
namespace {

CountryProfile mention_profile() {
    CountryProfile p = default_profile();
    p.region_mention_table = {
        {"regions", "north south ny il"},
        {"street_markers", "ulitsa"},
        {"district_markers", "rayon novo"},
        {"city:springfield", "north"},
        {"city:shelbyville", "south"},
        {"city:new york", "ny"},
        {"city:york", "ny"},
        {"city:buffalo", "ny"},
        {"city:chicago", "il"},
        {"city:novo selo", "north"},
        {"alias:nyc", "new york"},
        {"state:new york", "ny"},
        {"state:illinois", "il"},
    };
    return p;
}

std::vector<ResultRecord> results_in(const std::string& commune, const char* precision = "house") {
    ResultRecord first, second;
    first.precision = precision;
    first.commune = commune;
    first.street = "First";
    second.precision = "street";
    second.commune = "Elsewhere";
    second.street = "Second";
    return {first, second};
}

// True when the list came back unchanged, false when it was emptied.
bool kept(const std::string& query, const std::string& commune, const char* precision = "house") {
    const std::vector<ResultRecord> in = results_in(commune, precision);
    const std::vector<ResultRecord> out = region_mentions(query, in);
    if (out.empty()) return false;
    EXPECT_EQ(out.size(), in.size()) << query;
    for (std::size_t i = 0; i < out.size() && i < in.size(); ++i) EXPECT_EQ(out[i].street, in[i].street) << query;
    return true;
}

TEST(RegionMentions, Decisions) {
    const CountryProfile profile = mention_profile();
    const ProfileScope scope(profile);
    const struct {
        const char* query;
        const char* commune;
        bool kept;
    } cases[] = {
        // A city in another region than the one named.
        {"Main Street 5, Springfield, South", "Springfield", false},
        {"Main Street 5, Springfield, North", "Springfield", true},
        {"Main Street 5, Springfield, North", "Shelbyville", false},
        {"Main Street 5, Springfield", "Shelbyville", true},  // no region: nothing to compare
        {"Main Street 5, Chicago", "Springfield", true},      // one pair but no region
        // A region phrase names a region word.
        {"Main St 5, Chicago, Illinois", "Chicago", true},
        {"Main St 5, Chicago, Illinois", "Springfield", false},
        // After a street marker a city name is part of the street.
        {"Ulitsa Springfield 5", "Springfield", false},
        {"Ulitsa Springfield 5", "Shelbyville", true},
        {"Ulitsa Lenina s/n Springfield", "Springfield", true},  // ‹s› ends the street
        {"Ulitsa South 5, Springfield", "Springfield", true},     // no region inside a street
        // Only a spaced dash cuts a segment.
        {"Ulitsa Lenina - Springfield", "Springfield", true},
        {"Ulitsa Lenina – Springfield", "Springfield", true},
        {"Ulitsa Lenina-Springfield", "Springfield", false},
        {"Ulitsa Lenina -Springfield", "Springfield", false},
        {"Ulitsa Lenina; Springfield", "Springfield", true},
        {"Ulitsa Lenina\nSpringfield", "Springfield", true},
        // The longest city phrase wins over the city inside it.
        {"5 Main Street, New York, NY", "New York", true},
        {"5 Main Street, New York, NY", "York", false},
        {"5 Main Street, New York, South", "York", false},  // the shadowed name is still in the query
        // Aliases, in the query and for the commune.
        {"Main St 5, NYC, NY", "NYC", true},
        {"Main St 5, NYC, NY", "York", false},
        // A city that names the region of the city before it qualifies it.
        {"Main St 5, Buffalo, New York", "Buffalo", true},
        {"Main St 5, Buffalo, New York", "New York", false},
        {"Main St 5, New York, Buffalo", "New York", true},
        // Districts: a city inside a district span confirms nothing unless a
        // region word (and at most digits) follows it, or it is the whole
        // span and agrees with the only region named.
        {"Main Street 5, Rayon Springfield North", "Springfield", true},
        {"Main Street 5, Rayon Springfield North 12345", "Springfield", true},
        {"Main Street 5, Rayon Springfield North", "Shelbyville", false},
        {"Main Street 5, Rayon Springfield", "Springfield", false},
        {"Lenina 5, Novo Selo, North, Land", "Novo Selo", true},
        {"Lenina 5, Novo Selo, Land", "Novo Selo", false},
        // A commune the table does not know, named in the query, is refused.
        {"Main Street 5, Ogdenville", "Ogdenville", false},
        {"Main Street 5", "Ogdenville", true},
    };
    for (const auto& c : cases) EXPECT_EQ(kept(c.query, c.commune), c.kept) << c.query << " / " << c.commune;
}

TEST(RegionMentions, Preconditions) {
    const CountryProfile profile = mention_profile();
    const ProfileScope scope(profile);
    const char* vetoed = "Main Street 5, Springfield, South";
    ASSERT_FALSE(kept(vetoed, "Springfield"));
    for (const char* precision : {"near", "interp", "street"}) EXPECT_FALSE(kept(vetoed, "Springfield", precision));
    for (const char* precision : {"city", "approximate", ""}) EXPECT_TRUE(kept(vetoed, "Springfield", precision));
    EXPECT_TRUE(region_mentions(vetoed, {}).empty());

    const ProfileScope built_in(default_profile());  // no mention table
    EXPECT_TRUE(kept(vetoed, "Springfield"));
}

}  // namespace
}  // namespace orbisto
