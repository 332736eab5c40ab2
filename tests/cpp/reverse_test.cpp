// Reverse geocoding: edge cases on small fixture sheets, and agreement with a
// brute-force nearest-house search over every house of a real sheet.
#include <gtest/gtest.h>

#include "test_paths.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <tuple>

#include "writer/inputs.h"
#include "writer/description.h"
#include "reverse/reverse.h"
#include "sheet/sheet.h"

using namespace orbisto;

namespace {

// Rounding to the nearest unit keeps mirrored points symmetric. 49 m is 4401.72 units, so around
// latitude 0.5 the houses land 4402 units away on both sides. Cutting toward zero would give 4401
// and 4402 and break the tie that the ordering test depends on.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(std::lround(deg * 1e7)); }

// Goes through a real file, so writer and loader are both exercised. Callers pass different names
// because a file is overwritten in place and not removed, and two sheets may be in use in one
// test.
std::shared_ptr<const Sheet> load_desc(const SheetDescription& desc, const std::string& name) {
    auto bytes = write_sheet(desc);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    auto dir = test_dir("reverse");
    auto p = dir / name;
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before load_sheet reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes->data(), std::streamsize(bytes->size()));
    auto r = load_sheet(p);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : nullptr;
}

// The commune is an index into the description's communes; the default 0 fits the fixtures here,
// which have a single one.
BuildStreet street(std::string name, std::vector<BuildHouse> houses, std::uint32_t commune = 0) {
    BuildStreet s;
    s.name = std::move(name);
    s.commune = commune;
    s.houses = std::move(houses);
    return s;
}

// Metres north of the equator-ish origin used by the fixtures.
double north(double metres) { return metres / 111320.0; }

}  // namespace

TEST(Reverse, InvalidCoordinates) {
    SheetDescription desc;
    desc.communes = {{"c", "Town", 1, e7(10), e7(10)}};
    desc.streets = {street("Main", {{1, "", e7(10), e7(10), ""}})};
    auto sheet = load_desc(desc, "tiny.sheet");
    const std::string tail = "); expected finite lat in [-90,90], lon in [-180,180]";
    struct Case {
        double lat, lon;
        std::uint64_t k;
        std::string shown;
    };
    // The messages show each coordinate in its shortest form, so -90.0000001 keeps all its digits
    // and can be told from the limit. The row with k = 0 must fail too: coordinates are checked
    // before an empty request is answered.
    for (const Case& c : std::vector<Case>{{90.5, 0, 3, "lat=90.5, lon=0"},
                                           {NAN, 1.25, 3, "lat=NaN, lon=1.25"},
                                           {91, 0, 0, "lat=91, lon=0"},
                                           {0, INFINITY, 3, "lat=0, lon=inf"},
                                           {0, -INFINITY, 3, "lat=0, lon=-inf"},
                                           {-90.0000001, 180, 3, "lat=-90.0000001, lon=180"}}) {
        auto r = reverse_entry(*sheet, c.lat, c.lon, c.k);
        ASSERT_FALSE(r.ok()) << c.shown;
        EXPECT_EQ(r.error().message, "reverse: coordinates out of range or non-finite (" + c.shown + tail);
    }
    // Both limits belong to the valid range. With valid coordinates, k = 0 is no error and yields
    // an empty list.
    EXPECT_TRUE(reverse_entry(*sheet, 90.0, 180.0, 3).ok());
    EXPECT_TRUE(reverse_entry(*sheet, -90.0, -180.0, 3).ok());
    EXPECT_TRUE(reverse_entry(*sheet, 10, 10, 0)->empty());
    EXPECT_EQ(shortest_float_text(0.1), "0.1");
}

TEST(Reverse, LabelsConfidenceTiesAndDuplicates) {
    SheetDescription desc;
    desc.communes = {{"c", "Town", 1, e7(0.5), e7(0.5)}};
    // All houses share lon0, so distances run purely north and south and the longitude scale plays
    // no part.
    const double lat0 = 0.5, lon0 = 0.5;
    desc.streets = {
        // Street 0: a house on the point, one 49 m and one 51 m north.
        street("Zero", {{1, "", e7(lat0), e7(lon0), "11111"},
                        {3, "", e7(lat0 + north(49)), e7(lon0), ""},
                        {5, "", e7(lat0 + north(51)), e7(lon0), ""}}),
        // Street 1: 249 m and 251 m south, and the same house (7) twice.
        street("One", {{7, "", e7(lat0 - north(249)), e7(lon0), ""},
                       {7, "", e7(lat0 - north(251)), e7(lon0), ""},
                       {9, "", e7(lat0 - north(600)), e7(lon0), ""}}),
        // Street 2: a house exactly as far as street 0's 49 m house, mirrored.
        street("Two", {{2, "", e7(lat0 - north(49)), e7(lon0), ""}}),
    };
    auto sheet = load_desc(desc, "labels.sheet");
    // k is larger than the number of houses, so nothing is cut off: seven houses give six results
    // because house 7 of street One counts once.
    auto r = reverse_entry(*sheet, lat0, lon0, 100);
    ASSERT_TRUE(r.ok());
    std::vector<std::pair<std::string, std::string>> got;
    for (const ResultRecord& rec : *r) got.emplace_back(rec.street + " " + *rec.housenumber, rec.precision);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Zero 1", "house"}, {"Zero 3", "house"}, {"Two 2", "house"},  // equal distance: street index order
        {"Zero 5", "near"},  {"One 7", "near"},    {"One 9", "approximate"}};
    EXPECT_EQ(got, want);
    const auto& first = (*r)[0];
    // Exact comparison works because the house lies on the query point, where both differences are
    // zero. The confidences are written as float literals, since 0.95 as a double differs from
    // 0.95 as a float.
    EXPECT_EQ(first.distance_m, 0.0);
    EXPECT_EQ(first.confidence, 0.95f);
    EXPECT_EQ(first.postcode, "11111");
    EXPECT_EQ(first.commune, "Town");
    EXPECT_EQ(first.score, 0.0f);
    EXPECT_TRUE(first.flags.empty());
    EXPECT_EQ(r->back().confidence, 0.1f);
    // Distances are rounded to 0.1 m, which can shift them by 0.05 m, and storing the position
    // adds less than 0.01 m. The tolerance covers both and still rules out the copy at 251 m.
    EXPECT_NEAR(*(*r)[4].distance_m, 249.0, 0.11);  // the nearer copy of house 7
    EXPECT_EQ(reverse_entry(*sheet, lat0, lon0, 2)->size(), 2u);
}

TEST(Reverse, WidensUntilThreeStreets) {
    // Two streets in the home square, a third two cells away: radius 2 is used.
    SheetDescription desc;
    desc.communes = {{"c", "Town", 1, e7(45), e7(5)}};
    desc.streets = {street("A", {{1, "", e7(45.0051), e7(5.0051), ""}}),
                    street("B", {{1, "", e7(45.0052), e7(5.0052), ""}}),
                    street("C", {{1, "", e7(45.0251), e7(5.0051), ""}})};
    auto sheet = load_desc(desc, "widen.sheet");
    // Street C lies about 2.2 km north. Since k would allow ten results, getting three shows that
    // the search went on past the home square, where it would have found two.
    auto r = reverse_entry(*sheet, 45.0055, 5.0055, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 3u);
    // Near a pole the longitude scale bottoms out at 0.01 but still counts.
    SheetDescription polar;
    polar.communes = {{"p", "Pole", 1, e7(89.999), e7(0)}};
    polar.streets = {street("Ice", {{1, "", e7(90), e7(0.005), ""}})};
    auto ps = load_desc(polar, "polar.sheet");
    auto pr = reverse_entry(*ps, 90, 0, 1);
    ASSERT_TRUE(pr.ok());
    ASSERT_EQ(pr->size(), 1u);
    // The cosine at 90 degrees is practically zero, so without the lower bound the house would
    // seem to lie on the query point. With 0.01 the distance is 0.005 * 111320 * 0.01 = 5.57 m,
    // reported as 5.6.
    EXPECT_NEAR(*(*pr)[0].distance_m, 0.005 * 111320 * 0.01, 0.1);
}

// A long street is decoded from the checkpoint nearest the house asked for:
// every house of it answers with its own number, suffix and postcode, also
// past the first stride and right at each checkpoint.
TEST(Reverse, EveryHouseOfALongStreet) {
    SheetDescription desc;
    desc.communes = {{"c", "Town", 1, e7(45), e7(5)}};
    std::vector<BuildHouse> long_street;
    for (std::uint32_t i = 0; i < 70; ++i)
        long_street.push_back({3 * i + 1 + (i % 5 == 0 ? 7 : 0), i % 3 == 0 ? "b" : "", e7(45.0051 + north(20.0 * i)),
                               e7(5.0051), i % 4 == 0 ? "10001" : "10002"});
    desc.streets = {street("Long", std::move(long_street)), street("A", {{1, "", e7(45.0052), e7(5.0056), "10001"}}),
                    street("B", {{1, "", e7(45.0053), e7(5.0046), "10001"}})};
    auto sheet = load_desc(desc, "long.sheet");
    for (const BuildHouse& h : desc.streets[0].houses) {
        auto r = reverse_entry(*sheet, h.lat / 1e7, h.lon / 1e7, 1);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(*(*r)[0].housenumber, std::to_string(h.number) + h.suffix);
        EXPECT_EQ((*r)[0].postcode, h.postcode);
        EXPECT_EQ((*r)[0].street, "Long");
    }
    // Neighbours on one street that differ in postcode each keep their own.
    std::map<std::string, std::string> postcodes{{"A 1", "10001"}, {"B 1", "10001"}};
    for (const BuildHouse& h : desc.streets[0].houses) postcodes["Long " + std::to_string(h.number) + h.suffix] = h.postcode;
    for (const BuildHouse& h : desc.streets[0].houses) {
        auto r = reverse_entry(*sheet, h.lat / 1e7 + north(7.0), h.lon / 1e7, 5);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), 5u);
        for (const ResultRecord& x : *r) EXPECT_EQ(x.postcode, postcodes.at(x.street + " " + *x.housenumber));
    }
}

namespace {

// seq numbers the houses in decoding order over all streets and settles equal distances. The
// suffix is the sheet's numeric code, which house_number_text turns into text.
struct Brute {
    double d;
    std::uint64_t seq;
    std::uint32_t street, number, suffix;
    double lat, lon;
};

std::vector<Brute> brute_force(const Sheet& s, double lat, double lon, std::size_t k) {
    std::vector<Brute> all;
    // One scale, taken at the query's latitude, serves all houses. In Paris, near 48.86 degrees, a
    // degree of longitude counts about 0.66 of a degree of latitude. The lower bound of 0.01 is
    // the one the polar test checks.
    const double scale = std::max(std::cos(lat * std::numbers::pi / 180.0), 0.01);
    std::uint64_t seq = 0;
    for (std::uint32_t st = 0; st < s.street_count(); ++st) {
        HouseCursor cur = house_entries(s, st);
        HouseEntry h;
        while (cur.next(&h)) {
            const double dy = (from_e7(h.lat) - lat) * 111320.0;
            const double dx = (from_e7(h.lon) - lon) * 111320.0 * scale;
            all.push_back({std::sqrt(dx * dx + dy * dy), seq++, st, h.number, h.suffix, from_e7(h.lat), from_e7(h.lon)});
        }
    }
    // Ordering by (distance, decoding order) is the stable sort by distance.
    auto before = [](const Brute& a, const Brute& b) { return a.d < b.d || (a.d == b.d && a.seq < b.seq); };
    // Only the first head elements are in order after partial_sort, so the rest must be dropped.
    // Callers ask for at most 10 houses, which leaves room among 200 for duplicates; min covers
    // sheets with fewer houses.
    const std::size_t head = std::min(all.size(), std::size_t{200});
    std::partial_sort(all.begin(), all.begin() + head, all.end(), before);
    all.resize(head);
    std::vector<Brute> out;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
    for (const Brute& b : all) {
        if (out.size() == k) break;
        // The list runs from near to far, so the first copy of a house is the nearest and later
        // ones are skipped. The street is part of the key, so equal numbers in different streets
        // both stay.
        if (seen.emplace(b.street, b.number, b.suffix).second) out.push_back(b);
    }
    return out;
}

}  // namespace

// The Paris sheet built from the shared extract, once per test program;
// null when the data is absent.
std::shared_ptr<const Sheet> paris_sheet() {
    // A null result is remembered as well: when the extract is absent or unreadable, both tests
    // that use the sheet skip without another attempt.
    static const std::shared_ptr<const Sheet> sheet = []() -> std::shared_ptr<const Sheet> {
        const std::filesystem::path csv = std::filesystem::path(ORBISTO_SHARED_DATA) / "addresses/fr-paris.csv.gz";
        if (!std::filesystem::exists(csv)) return nullptr;
        AddressCollector collector;
        if (!read_openaddresses(csv, &collector).ok()) return nullptr;
        SheetDescription desc;
        collector.finish(&desc);
        // Set after finish(), because the assignment replaces the whole list.
        desc.meta = {{"country", "fr"}};
        return load_desc(desc, "paris.sheet");
    }();
    return sheet;
}

TEST(Reverse, MatchesBruteForceOnRealSheet) {
    auto sheet = paris_sheet();
    if (!sheet) GTEST_SKIP() << "no Paris extract";

    // Points within 200 m of random houses: the nearest houses then always lie
    // inside the searched grid squares, so the answers must agree exactly.
    std::mt19937 rng(42);
    // Both bounds are included, hence the minus one; the sheet must hold at least one street or
    // the bound would wrap round. The fixed seed makes a failing point come up again in the next
    // run.
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(sheet->street_count() - 1));
    std::uniform_real_distribution<double> jitter(-0.0018, 0.0018);
    int compared = 0;
    for (int i = 0; i < 1000; ++i) {
        HouseCursor cur = house_entries(*sheet, pick(rng));
        HouseEntry h;
        ASSERT_TRUE(cur.next(&h));
        const double lat = from_e7(h.lat) + jitter(rng), lon = from_e7(h.lon) + jitter(rng);
        const std::size_t k = 1 + i % 10;
        auto got = reverse_entry(*sheet, lat, lon, k);
        ASSERT_TRUE(got.ok());
        auto want = brute_force(*sheet, lat, lon, k);
        // Stops the test on a length mismatch, so the loop below cannot index past the end of the
        // answer.
        ASSERT_EQ(got->size(), want.size());
        for (std::size_t j = 0; j < want.size(); ++j) {
            const ResultRecord& r = (*got)[j];
            const StreetRecord sr = street_record(*sheet, want[j].street);
            ASSERT_EQ(r.street, street_name(*sheet, sr)) << "point " << lat << "," << lon << " rank " << j;
            ASSERT_EQ(*r.housenumber, house_number_text(*sheet, want[j].number, want[j].suffix));
            // The answer carries tenths of a metre, so the raw distance is rounded the same way
            // first: 12.34 becomes 123.4, then 123, then 12.3.
            ASSERT_EQ(*r.distance_m, std::round(want[j].d * 10) / 10);
            ASSERT_EQ(r.lat, want[j].lat);
            ASSERT_EQ(r.lon, want[j].lon);
        }
        ++compared;
    }
    EXPECT_EQ(compared, 1000);
}

// The house index answers exactly as the grid search it stands in for, near
// houses and in the gaps between them, for every k.
TEST(Reverse, IndexMatchesGridSearchOnRealSheet) {
    auto sheet = paris_sheet();
    if (!sheet) GTEST_SKIP() << "no Paris extract";
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(sheet->street_count() - 1));
    std::uniform_real_distribution<double> jitter(-0.0018, 0.0018);
    std::uniform_real_distribution<double> wide(-0.004, 0.004);
    for (int i = 0; i < 3000; ++i) {
        HouseCursor cur = house_entries(*sheet, pick(rng));
        HouseEntry h;
        ASSERT_TRUE(cur.next(&h));
        // Even passes stay within about 10 m of a house (0.0018 / 20 = 0.00009 degree), odd ones
        // go up to about 445 m away in latitude, into the gaps.
        const double lat = from_e7(h.lat) + (i % 2 ? wide(rng) : jitter(rng) / 20);
        const double lon = from_e7(h.lon) + (i % 2 ? wide(rng) : jitter(rng) / 20);
        // Every seventh pass asks for 100 houses, the others for 1 to 10: i = 7 gives 100, i = 8
        // gives 9, i = 12 gives 3.
        const std::size_t k = i % 7 == 0 ? 100 : 1 + i % 10;
        auto got = reverse_entry(*sheet, lat, lon, k);
        ASSERT_TRUE(got.ok());
        const auto want = reverse_by_grid_search(*sheet, lat, lon, k);
        ASSERT_EQ(got->size(), want.size()) << lat << "," << lon;
        for (std::size_t j = 0; j < want.size(); ++j) {
            const ResultRecord &a = (*got)[j], &b = want[j];
            // Distances and positions must match exactly, without a tolerance, and in the same
            // order, so equal distances have to be settled alike by both searches.
            ASSERT_TRUE(a.street == b.street && a.housenumber == b.housenumber && a.postcode == b.postcode &&
                        a.distance_m == b.distance_m && a.lat == b.lat && a.lon == b.lon)
                << "point " << lat << "," << lon << " k " << k << " rank " << j;
        }
    }
}
