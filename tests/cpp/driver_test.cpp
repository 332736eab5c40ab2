// The geocode driver on fixture sheets: direct house lookup on street lists,
// the label-prefix retry, the regional guard and the title-free fallback.
#include <gtest/gtest.h>

#include "test_paths.h"

#include <filesystem>
#include <fstream>

#include "writer/description.h"
#include "query/pipeline/driver.h"
#include "query/pipeline/entry.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"

using namespace orbisto;

namespace {

// Coordinates are stored as whole 1e-7 degrees. Even 180 degrees gives 1.8e9, which fits a signed
// 32-bit value. The cast truncates toward zero, so a result may be one unit short.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(deg * 1e7); }
// Turns a distance into degrees of latitude: 100 m is about 0.0009 degrees. It holds along a
// meridian only, so use it on the latitude and not on the longitude.
double north(double metres) { return metres / 111320.0; }

// The commune is the position of the commune in the description's list, not its code: 0 is the
// first entry, even where that entry's code is "2".
BuildStreet street(std::string name, std::uint32_t commune, std::vector<BuildHouse> houses) {
    BuildStreet s;
    s.name = std::move(name);
    s.commune = commune;
    s.houses = std::move(houses);
    return s;
}

std::shared_ptr<const Sheet> load(const SheetDescription& desc, const std::string& name) {
    auto bytes = write_sheet(desc);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    auto dir = test_dir("driver");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load_sheet reads it. The directory is shared by these tests, so each one passes its
    // own file name.
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(bytes->data(), std::streamsize(bytes->size()));
    auto r = load_sheet(dir / name);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return *r;
}

}  // namespace

TEST(Driver, ResolveHouseOnStreets) {
    // Both streets have a number 5. At 100 m the two are taken as one house and an answer comes
    // back; at 300 m they are in conflict and the lookup gives nothing.
    for (double apart : {100.0, 300.0}) {
        SheetDescription desc;
        desc.communes = {{"1", "Town", 10, e7(50), e7(8)}};
        desc.streets = {street("Main Street", 0, {{5, "", e7(50), e7(8), ""}, {7, "b", e7(50.0001), e7(8), ""}}),
                        street("Main Street North", 0, {{5, "", e7(50 + north(apart)), e7(8), ""}})};
        auto sheet = load(desc, "streets.sheet");
        SheetScope scope(*sheet);
        auto h = resolve_house_on_streets(*sheet, {0, 1}, 5);
        if (apart == 300.0) {
            EXPECT_FALSE(h) << "houses 300 m apart are not one house";
            continue;
        }
        ASSERT_TRUE(h);
        EXPECT_EQ(h->record.street, "Main Street");
        EXPECT_EQ(h->record.score, 6.0f);
        EXPECT_EQ(h->record.confidence, 0.6f);
        ASSERT_EQ(h->record.flags.size(), 2u);
        EXPECT_STREQ(h->record.flags[0], "street_exact");
        EXPECT_STREQ(h->record.flags[1], "house_rep");
        // Number 7 exists only as 7b. The lookup still answers, but it reports the full number and
        // gives a score of 5 instead of 6 and a much lower confidence.
        auto b = resolve_house_on_streets(*sheet, {0}, 7);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b->record.housenumber, "7b");
        EXPECT_EQ(b->record.score, 5.0f);
        EXPECT_EQ(b->record.confidence, 0.29f);
        // No street has a number 9, and 99 is no position in the street list; the lookup must come
        // back empty for both.
        EXPECT_FALSE(resolve_house_on_streets(*sheet, {0, 99}, 9));
    }
}

TEST(Driver, LabelPrefixRetry) {
    SheetDescription desc;
    desc.communes = {{"1", "Town", 10, e7(50), e7(8)}};
    desc.streets = {street("Main Street", 0, {{5, "", e7(50), e7(8), ""}})};
    desc.profile = {profile_entry(ProfileKind::label_words, "hotel")};
    auto sheet = load(desc, "label.sheet");
    // The first segment names no street of the sheet. It begins with the profile's label word, and
    // the address after it has to be found.
    auto found = geocode_query(*sheet, nullptr, "Hotel Astoria, Main Street 5, Town", 3);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].street, "Main Street");
    EXPECT_EQ(found[0].housenumber, "5");
}

TEST(Driver, RegionalGuardRejectsAnotherLocality) {
    SheetDescription desc;
    desc.communes = {{"2", "Shelbyville", 10, e7(41), e7(-91)}};
    desc.streets = {street("Evergreen Terrace", 0, {{742, "", e7(41), e7(-91), ""}})};
    desc.profile = {profile_entry(ProfileKind::settings, "enabled", "1"),
                    profile_entry(ProfileKind::settings, "regions", "region"),
                    profile_entry(ProfileKind::settings, "forms", "comma"),
                    profile_entry(ProfileKind::settings, "postal_digits", "5"),
                    profile_entry(ProfileKind::settings, "postal_split", "2")};
    auto sheet = load(desc, "regional.sheet");
    // guarded_search is called directly here, so the test opens the scope itself. Tests that call
    // geocode_query alone open none.
    SheetScope scope(*sheet);
    // The best answer is the street in another commune: the guard empties the list.
    EXPECT_TRUE(guarded_search(*sheet, "Evergreen Terrace, Springfield, Region, 12345", 5).empty());
    // The regional reading finds the house in the named locality.
    auto r = geocode_query(*sheet, nullptr, "Evergreen Terrace 742, Shelbyville, Region, 12345", 5);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].commune, "Shelbyville");
    EXPECT_EQ(r[0].housenumber, "742");
}

TEST(Driver, TitleFreeFallbackGivesOneResult) {
    SheetDescription desc;
    desc.communes = {{"1", "Gorod", 10, e7(55), e7(37)}};
    desc.streets = {street("Ulitsa Zhukova", 0, {{12, "", e7(55.001), e7(37.001), ""}})};
    desc.profile = {profile_entry(ProfileKind::settings, "enabled", "1"),
                    profile_entry(ProfileKind::settings, "street_titles", "marshala generala"),
                    profile_entry(ProfileKind::settings, "street_title_aliases", "marsh:marshala")};
    auto sheet = load(desc, "titles.sheet");
    // The sheet's street lacks the word Marshala, which the profile lists as a title; the street
    // is reached once that word is left out.
    auto r = geocode_query(*sheet, nullptr, "Ulitsa Marshala Zhukova, 12", 5);
    // The limit passed is 5, yet exactly one record must come back.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].street, "Ulitsa Zhukova");
    EXPECT_EQ(r[0].housenumber, "12");
}
