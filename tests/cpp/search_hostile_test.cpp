// Hostile queries against forward geocoding: walls of digits, repeated
// words, emoji, mixed scripts, control characters, separators, invalid UTF-8,
// very long words and random token soups. Every query must return, with at
// most k sane results (finite coordinates on the globe, confidences in 0..1,
// never increasing down the list).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "writer/inputs.h"
#include "hostile_queries.h"
#include "query/pipeline/entry.h"
#include "de_fixture.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

// Builds the fixture both synthetic tests start from. Streets name their commune by position in
// `desc.communes`, and the German test appends a sixth commune and refers to it as 5, so adding or
// removing one here shifts that index too.
SheetDescription hostile_desc() {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {
        commune("75056", "Paris", 2000000, 48.8566, 2.3522),
        commune("69123", "Lyon", 500000, 45.764, 4.8357),
        commune("RU1", "Москва", 12000000, 55.75, 37.62),
        commune("45270", "St Denis en Val", 7000, 47.88, 1.96),
        commune("ZZ", "Zéro", 10, 0, 0),  // no coordinates
    };
    // The trailing number is a street-wide postcode; streets without it keep the default 0. House
    // suffixes cover a word, a Latin letter and a Cyrillic letter.
    desc.streets = {
        street("Rue de Rivoli", 0, {house(1, 48.86, 2.33), house(3, 48.8602, 2.33, "bis"), house(10, 48.861, 2.33, "b")},
               75001),
        street("Rue de Rivoli", 1, {house(2, 45.767, 4.834)}, 69001),
        street("Grande Rue", 3, {house(1, 47.88, 1.96), house(5, 47.8801, 1.96)}),
        street("Тверская улица", 2, {house(7, 55.76, 37.6, "а")}),
        street("Rue Zéro", 4, {house(1, 0.0001, 0.0001)}),
    };
    return desc;
}

// Checks one query. The ASSERT macros return from this function only, so each caller has to test
// `HasFatalFailure()` before going on.
void check(const Sheet& sheet, const std::string& q, std::uint64_t k) {
    const std::vector<ResultRecord> rs = geocode_query(sheet, nullptr, q, k);
    // No more than 100 results are accepted whatever k asks for: k = 1000 gives a limit of 100,
    // while k = 0 demands an empty list.
    const std::uint64_t limit = std::min<std::uint64_t>(k, 100);
    ASSERT_LE(rs.size(), limit);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const ResultRecord& r = rs[i];
        ASSERT_TRUE(std::isfinite(r.lat) && std::isfinite(r.lon)) << i;
        ASSERT_LE(std::fabs(r.lat), 90.0) << i;
        ASSERT_LE(std::fabs(r.lon), 180.0) << i;
        ASSERT_TRUE(std::isfinite(r.score)) << i;
        // These bounds also reject NaN, since every ordered comparison with it is false.
        ASSERT_GE(r.confidence, 0.0f) << i;
        ASSERT_LE(r.confidence, 1.0f) << i;
        // Equal neighbours pass. The first result has no predecessor, and `i - 1` would wrap
        // around there because the index is unsigned.
        if (i > 0) {
            ASSERT_LE(r.confidence, rs[i - 1].confidence) << i;
        }
        ASSERT_NE(r.precision, nullptr);
        for (const char* f : r.flags) ASSERT_NE(f, nullptr);
    }
}

void run_hostile(const Sheet& sheet, int random_queries) {
    // The last entry is the largest 64-bit value, so arithmetic such as k + 1 inside the search
    // would wrap to 0.
    const std::uint64_t ks[] = {1, 10, 100, 1000, ~std::uint64_t(0)};
    std::size_t i = 0;
    for (const std::string& q : fixed_hostile_queries()) {
        // The trace identifies a query by its zero-based position and byte length, leaving its raw
        // text out of the failure output.
        SCOPED_TRACE("fixed query " + std::to_string(i++) + " of " + std::to_string(q.size()) + " bytes");
        for (std::uint64_t k : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(100)}) {
            check(sheet, q, k);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    HostileQueries gen;
    for (int n = 0; n < random_queries; ++n) {
        const std::string q = gen.next();
        SCOPED_TRACE("random query " + std::to_string(n));
        // Fixed queries run with three values of k, random ones with a single value taken in
        // rotation: query 7 gets `ks[2]`, which is 100. The modulus must match the array's length.
        check(sheet, q, ks[n % 5]);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Slower instrumented builds get fewer random queries.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRandomQueries = 150;
#elif defined(NDEBUG)
// The other two tests halve this count, giving 300 here; multiples of 5 after halving spread the
// queries evenly over the five values of k.
constexpr int kRandomQueries = 600;
#else
constexpr int kRandomQueries = 200;
#endif

}  // namespace

TEST(SearchHostile, FixtureSheet) {
    auto sheet = load_desc(hostile_desc());
    ASSERT_TRUE(sheet);
    run_hostile(*sheet, kRandomQueries);
}

// A German sheet runs the German attempt: rewritten variants, the strict
// search and the repairs, on hostile texts and on German forms pushed to
// their limits.
TEST(SearchHostile, GermanSheet) {
    SheetDescription desc = hostile_desc();
    desc.meta = {{"country", "de"}};
    desc.profile = shipped_german_profile();
    desc.communes.push_back(commune("11000000", "Berlin", 5000, 52.52, 13.40));
    desc.streets.push_back(street("Hauptstraße", 5, houses(1, 30, 52.52, 13.40, "10115")));
    // The street's own name ends in a number, so in "Straße 9 9 9" a 9 can belong to the name or
    // be a house number.
    desc.streets.push_back(street("Straße 9", 5, houses(1, 9, 52.58, 13.53, "13059")));
    desc.streets.push_back(street("Lindenstr.", 5, {house(7, 52.53, 13.41)}));
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    // 25 bytes of plain address followed by 100 tails of 7 bytes, 725 bytes in all.
    const std::string many_tails = [] {
        std::string q = "Hauptstr. 5, 10115 Berlin";
        for (int i = 0; i < 100; ++i) q += ", 2. OG";
        return q;
    }();
    const std::string long_compound = std::string(400, 'a') + "strasse 5, 10115 Berlin";
    // Each item is spelled out as `std::string` because the braced list needs one common type for
    // deduction. 4294967295 is the largest 32-bit unsigned value and 4294967296 the first that no
    // longer fits.
    for (const std::string& q :
         {std::string("z. Hd. Empfang, , , ,"), std::string("(((( )))), 10115 Berlin"), std::string("12-14-16-18-20"),
          std::string("Hauptstr. 12-14-16, 10115 Berlin"), std::string("Hauptstr. 1/2/3, 10115 Berlin"),
          std::string("Straße 9 9 9 9 9 9 9 9, 13059 Berlin"), std::string("D-D-D-10115 D 10115 DE 10115"),
          std::string("Hauptstr 5   10115 Berlin   "), std::string("Berlin, Hauptstr. 5, 10115, 10115, 10115"),
          std::string("Hauptstr 5 (((Hinterhaus)), 10115 Berlin"), std::string("str str str str 5"),
          std::string("Hauptstr. 5, 10115 Berlin, Tel. 0 0 0 0 0 0 0 0 0 0 0"), std::string("1067 1067 1067 Dresden"),
          std::string("Lindenstraße 7/2, 10115 Berlin"), std::string("Hauptstr. 4294967295-4294967296, 10115 Berlin"),
          std::string("Hauptstraße 99999/100000 Aufgang, 10115 Berlin"), std::string("ffm ffm ffm"),
          std::string("ß ß ß ss ss ae oe ue"), many_tails, long_compound}) {
        SCOPED_TRACE(q);
        for (std::uint64_t k : {std::uint64_t(1), std::uint64_t(10)}) {
            check(*sheet, q, k);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    run_hostile(*sheet, kRandomQueries / 2);
}

TEST(SearchHostile, ParisSheet) {
    const std::filesystem::path csv = std::filesystem::path(ORBISTO_SHARED_DATA) / "addresses" / "fr-paris.csv.gz";
    // The skip returns from the test at once, so nothing below runs without the data file.
    if (!std::filesystem::exists(csv)) GTEST_SKIP() << "no " << csv;
    AddressCollector collector;
    ASSERT_TRUE(read_openaddresses(csv, &collector).ok());
    SheetDescription desc;
    collector.finish(&desc);
    // Assigned after `finish()`, so this metadata stands whatever the collector put into the
    // description.
    desc.meta = {{"country", "fr"}};
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    // Sanity: the sheet answers a plain query.
    const auto plain = geocode_query(*sheet, nullptr, "1 avenue du general lemonnier 75001 paris", 1);
    // `check()` accepts an empty list, so a sheet that found nothing would pass the hostile run;
    // this query rules that out. It is an ASSERT because the next line reads `plain[0]`.
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_STREQ(plain[0].precision, "house");
    run_hostile(*sheet, kRandomQueries / 2);
}
