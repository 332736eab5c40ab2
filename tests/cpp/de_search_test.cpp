// German queries end to end on a German fixture sheet built with the shipped
// German profile: each rule family on a table of queries, with the answer's
// street, number, commune and the flags that name the rules used.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/thread_state.h"
#include "country/de/postcode_address.h"
#include "country/de/postcode_house.h"
#include "country/registry.h"
#include "de_fixture.h"
#include "query/attempt/ladder.h"
#include "query/pipeline/entry.h"
#include "query/pipeline/sheet_scope.h"

namespace orbisto {
namespace {

using test::commune;
using test::deg_north;
using test::house;
using test::houses;
using test::street;

// Shared by the commune Berlin and its Hauptstraße, so that street begins at the commune's own
// point.
constexpr double kLat = 52.52, kLon = 13.40;

// The second argument of street() is an index into d.communes, given by the numbers on the right.
// A new commune belongs at the end; put anywhere else it would shift the streets to other towns.
std::shared_ptr<const Sheet> german_town() {
    SheetDescription d = test::german_desc();
    d.communes = {commune("11000000", "Berlin", 5000, kLat, kLon),                //  0
                  commune("11003000", "Pankow", 300, 52.57, 13.40),               //  1
                  commune("09162000", "München", 3000, 48.137, 11.575),           //  2
                  commune("06412000", "Frankfurt am Main", 4000, 50.11, 8.68),    //  3
                  commune("12053000", "Frankfurt (Oder)", 500, 52.34, 14.55),     //  4
                  commune("14612000", "Dresden", 2000, 51.05, 13.74)};            //  5
    // The gaps carry the tests. Unter den Linden has both 36 and a registered "36-38", while
    // Hauptstraße has single houses only. Straße 9 has houses 1 to 5 and Straße 3 has 7 to 11, so
    // swapping street and house number doesn't find the same house.
    d.streets = {
        street("Hauptstraße", 0, houses(1, 20, kLat, kLon, "10115")),
        street("Unter den Linden", 0, {house(36, kLat, 13.39, "", "10117"), house(36, kLat, 13.3903, "-38", "10117"),
                                       house(40, kLat, 13.3906, "", "10117")}),
        street("Auguststraße", 0, houses(17, 21, kLat, 13.41, "10117")),
        street("Krautstraße", 0, houses(5, 9, 52.51, 13.42, "10243")),
        street("Wielandstraße", 0, houses(10, 14, 52.50, 13.30, "10625")),
        street("Müllerstraße", 0, houses(1, 9, 52.55, 13.35, "13353")),
        street("Breite Straße", 1, houses(1, 9, 52.57, 13.40, "13187")),
        street("Straße 9", 0, houses(1, 5, 52.58, 13.53, "13059")),
        street("Straße 3", 0, houses(7, 11, 52.585, 13.53, "13059")),
        street("Hedwigstraße", 0, [] {
            // One street in two postcode districts: houses 1 to 8 under 13053 and a second 4 to 6
            // under 12159, about five kilometres or more away, so numbers 4, 5 and 6 exist twice.
            auto hs = houses(1, 8, 52.55, 13.49, "13053");
            for (auto& h : houses(4, 6, 52.47, 13.34, "12159")) hs.push_back(h);
            // Merges the two runs into ascending numbers. The stable sort keeps the 13053 house
            // ahead of the 12159 house where the number is equal, so the order of 4, 5 and 6 is
            // fixed.
            std::stable_sort(hs.begin(), hs.end(), [](auto& a, auto& b) { return a.number < b.number; });
            return hs;
        }()),
        street("Ottostraße", 2, houses(20, 24, 48.14, 11.57, "80333")),
        street("Marienplatz", 2, houses(1, 10, 48.137, 11.575, "80331")),
        street("Sendlinger Straße", 2, houses(60, 64, 48.134, 11.568, "80331")),
        street("Hauptstraße", 3, houses(3, 7, 50.11, 8.68, "60311")),
        street("Hauptstraße", 4, houses(3, 7, 52.34, 14.55, "15230")),
        street("Hauptstraße", 5, houses(3, 7, 51.05, 13.74, "01067")),
        street("Lindenstraße", 0, {house(5, 52.53, 13.41, "", "10115"), house(9, 52.53 + deg_north(40), 13.41, "", "10115")}),
    };
    return test::load_desc(d);
}

// geocode fills this by position, so the member order is part of its contract: flags sits between
// commune and postcode and is passed as an empty list first.
struct Answer {
    std::string street, number, commune;
    std::vector<std::string> flags;
    std::string postcode;
    double lat = 0, lon = 0;
};

// k limits the number of answers. With the default of 1 a caller that expects size 1 is really
// checking that something was found.
std::vector<Answer> geocode(const Sheet& sheet, std::string_view q, std::uint64_t k = 1) {
    std::vector<Answer> out;
    for (const ResultRecord& r : search_sheet(sheet, q, k)) {
        // A result without a house number becomes an empty string, so the tables can compare plain
        // text. The flags are copied into strings for the same reason: std::count and std::find
        // then compare content.
        Answer a{r.street, r.housenumber.value_or(""), r.commune, {}, r.postcode, r.lat, r.lon};
        for (const char* f : r.flags) a.flags.emplace_back(f);
        out.push_back(std::move(a));
    }
    return out;
}

bool has(const std::vector<std::string>& flags, std::string_view f) {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

std::string show(const std::vector<std::string>& flags) {
    std::string s;
    for (const auto& f : flags) s += f + " ";
    return s;
}

// The sheet is built once for the whole suite and shared by its tests. That works because the
// pointer is to a const Sheet; a test that needs other data has to load its own.
class GermanSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sheet_ = german_town(); }
    static void TearDownTestSuite() { sheet_.reset(); }
    static std::shared_ptr<const Sheet> sheet_;
};
// A static member that is not inline needs this definition outside the class, or the program won't
// link.
std::shared_ptr<const Sheet> GermanSearch::sheet_;

// The flags are a lower bound: the answer may carry others, and an empty list means that only
// street, number and commune are checked.
struct Case {
    const char* query;
    const char* street;
    const char* number;
    const char* commune;
    std::vector<const char*> flags;  // flags the answer must carry
};

TEST_F(GermanSearch, RuleFamiliesFindTheHouse) {
    // Similar queries are meant to be read against each other. "12-14" falls back to house 12
    // because Hauptstraße registers no range, while "36-38" is answered as the range itself. "Str.
    // 9 3" must give house 3 on Straße 9 and "Straße 3 9" house 9 on Straße 3. For 13187 Berlin
    // the expected commune is Pankow, since that is where the sheet files Breite Straße.
    const Case cases[] = {
        // The README example: the abbreviated street type in its written forms.
        {"Hauptstr. 5, 10115 Berlin", "Hauptstraße", "5", "Berlin", {"street_exact", "pc_exact", "de_street_type"}},
        {"hauptstr 5 berlin", "Hauptstraße", "5", "Berlin", {"de_street_type"}},
        {"wielandstr. 12 berlin", "Wielandstraße", "12", "Berlin", {"de_street_type"}},
        {"ottostr. 22 munchen", "Ottostraße", "22", "München", {"commune_exact", "de_street_type"}},
        {"KRAUTSTRASSE 7 10243 Berlin", "Krautstraße", "7", "Berlin", {"pc_exact", "de_street_type"}},
        {"Haupt Str. 5, 10115 Berlin", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        {"mueller strasse 5, 13353 berlin", "Müllerstraße", "5", "Berlin", {"de_audited_compound"}},
        {"mueller strasse 5 berlin", "Müllerstraße", "5", "Berlin", {"de_umlaut", "de_street_type"}},
        // Recipient lines, sub-address tails, extra fields, reordered parts.
        {"z. Hd. Empfang, Hauptstr. 5, 10115 Berlin", "Hauptstraße", "5", "Berlin", {"de_recipient_prefix"}},
        {"Herrn Max Mustermann, Hauptstr. 5, 10115 Berlin", "Hauptstraße", "5", "Berlin", {"de_recipient_prefix"}},
        {"Firma Beispiel GmbH, z. Hd. Frau Müller, Auguststraße 19, 10117 Berlin", "Auguststraße", "19", "Berlin",
         {"de_recipient_prefix", "de_address_field"}},
        {"Auguststraße 19, 10117 Berlin, Vorderhaus, 3. OG links", "Auguststraße", "19", "Berlin",
         {"de_subaddress_tail"}},
        {"Auguststraße 19, 10117 Berlin, Hinterhaus 2. OG", "Auguststraße", "19", "Berlin", {"de_subaddress_tail"}},
        {"Hauptstr. 5, 10115 Berlin, Tel. 030 1234567", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        {"Hauptstr 5 (Hinterhaus), 10115 Berlin", "Hauptstraße", "5", "Berlin", {}},
        {"Musterfirma GmbH, Hauptstr 5, 10115 Berlin", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        {"Berlin, Hauptstr. 5, 10115", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        {"Hauptstr 5   10115 Berlin", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        // Country and administrative words, postcode forms.
        {"Hauptstr. 5, 10115 Berlin, Deutschland", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        {"Hauptstr. 5, D-10115 Berlin", "Hauptstraße", "5", "Berlin", {"pc_exact"}},
        {"Hauptstr 5 1067 Dresden", "Hauptstraße", "5", "Dresden", {"pc_exact", "de_postcode"}},
        {"Marienplatz 8, 80331 Munich, Germany", "Marienplatz", "8", "München", {"de_country", "de_city_alias"}},
        {"Marienplatz 8, 80331 München, Bayern", "Marienplatz", "8", "München", {"de_admin_tail"}},
        {"Marienpl. 8, 80331 München", "Marienplatz", "8", "München", {"de_street_type"}},
        // Houses: ranges, a range registered as such, numbered streets.
        {"Hauptstr. 12-14, 10115 Berlin", "Hauptstraße", "12", "Berlin", {"de_house_range"}},
        {"Unter den Linden 36-38, 10117 Berlin", "Unter den Linden", "36-38", "Berlin", {"house_rep", "de_house_range"}},
        {"unter den linden 36 berlin", "Unter den Linden", "36", "Berlin", {"house_rep"}},
        {"Str. 9 3, 13059 Berlin", "Straße 9", "3", "Berlin", {"pc_exact"}},
        {"Straße 3 9, Berlin", "Straße 3", "9", "Berlin", {}},
        // The strict search: a street across two postcode districts, an
        // audited locality, the two Frankfurts.
        {"Hedwigstraße 5, 12159 Berlin", "Hedwigstraße", "5", "Berlin", {"pc_exact"}},
        {"Breite Str. 5, 13187 Berlin", "Breite Straße", "5", "Pankow", {"pc_exact"}},
        {"Hauptstr. 5, 15230 Frankfurt (Oder)", "Hauptstraße", "5", "Frankfurt (Oder)", {"de_frankfurt"}},
        {"Hauptstr. 5, 60311 Frankfurt am Main", "Hauptstraße", "5", "Frankfurt am Main", {"de_frankfurt"}},
        // Repairs: a compound written apart.
        {"Linden Straße 5, 10115 Berlin", "Lindenstraße", "5", "Berlin", {"de_audited_compound"}},
        {"Sendlingerstraße 62, 80331 München", "Sendlinger Straße", "62", "München", {"de_audited_compound"}},
        {"Lindenstrasse 5/9 Aufgang, 10115 Berlin", "Lindenstraße", "5", "Berlin",
         {"de_audited_compound", "de_house_set_exact"}},
    };
    for (const Case& c : cases) {
        const auto got = geocode(*sheet_, c.query);
        // An ASSERT leaves the whole test, so a query without an answer hides the rows after it.
        // The EXPECTs below let the remaining rows run.
        ASSERT_EQ(got.size(), 1u) << c.query;
        const Answer& a = got[0];
        EXPECT_EQ(a.street, c.street) << c.query;
        EXPECT_EQ(a.number, c.number) << c.query;
        EXPECT_EQ(a.commune, c.commune) << c.query;
        for (const char* f : c.flags) EXPECT_TRUE(has(a.flags, f)) << c.query << ": no " << f << " in " << show(a.flags);
    }
}

TEST_F(GermanSearch, FlagsComeOnceAndOnlyFromRulesUsed) {
    // A plain query carries no rewrite flag.
    auto a = geocode(*sheet_, "Hauptstraße 5, 10115 Berlin", 3);
    ASSERT_FALSE(a.empty());
    // Only the first answer is held to this, though up to three were requested; lower ones may
    // have come from a rewritten query.
    for (const auto& f : a[0].flags) EXPECT_FALSE(f.starts_with("de_")) << f;
    // Every Frankfurt answer carries de_frankfurt exactly once.
    for (const Answer& r : geocode(*sheet_, "Hauptstr. 5, 15230 Frankfurt (Oder)", 10))
        EXPECT_EQ(std::count(r.flags.begin(), r.flags.end(), "de_frankfurt"), 1) << show(r.flags);
    // The strict answer on the other district's houses is the 12159 house.
    a = geocode(*sheet_, "Hedwigstraße 5, 12159 Berlin");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].postcode, "12159");
    // 52.47 is the latitude passed for the 12159 houses and deg_north(50) the offset of house 5
    // from it. The tolerance of 1e-6 degrees is about 11 cm, so the house of the same number at
    // 52.55 can't pass.
    EXPECT_NEAR(a[0].lat, 52.47 + deg_north(50), 1e-6);
    // Without a postcode the street's house in its own district answers.
    a = geocode(*sheet_, "Hedwigstraße 2, Berlin");
    ASSERT_EQ(a.size(), 1u);
    // House 2 exists only under 13053, because the 12159 houses start at 4.
    EXPECT_EQ(a[0].postcode, "13053");
}

TEST_F(GermanSearch, StrictSearchOnHousePairs) {
    // The strict search is called directly here and not through search_sheet, so the test puts the
    // sheet in force itself, for as long as the calls run.
    SheetScope scope(*sheet_);
    // An empty optional means that the strict search declined the query. It says nothing about the
    // full search, which finds "hauptstr 5 berlin" in the table above.
    auto strict = [&](std::string_view q) -> std::optional<ScoredResult> { return german_postcode_entry(*sheet_, q, 1); };
    // A range is searched under its left number and says so.
    auto r = strict("Hauptstr. 12-14, 10115 Berlin");
    ASSERT_TRUE(r);
    // The number is the left end, 12, although 14 is registered too; the flags below are what
    // tells a reader that a range was asked for.
    EXPECT_EQ(r->record.housenumber, "12");
    std::vector<std::string> flags(r->record.flags.begin(), r->record.flags.end());
    EXPECT_TRUE(has(flags, "de_house_left_endpoint")) << show(flags);
    EXPECT_TRUE(has(flags, "de_house_range")) << show(flags);
    EXPECT_TRUE(has(flags, "de_postcode_house")) << show(flags);
    // A "/" after a small number is a sub-number: not searched.
    EXPECT_FALSE(strict("Hauptstr. 5/7, 10115 Berlin"));
    // The same sign as in 5/7, but after 12 the slash is taken as a pair and its left number is
    // searched.
    r = strict("Hauptstr. 12/14, 10115 Berlin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record.housenumber, "12");
    flags.assign(r->record.flags.begin(), r->record.flags.end());
    EXPECT_TRUE(has(flags, "de_house_slash")) << show(flags);
    // Both ends of a pair must be registered when asked for.
    auto address = parse_german_postcode_address("Hauptstr. 12-14, 10115 Berlin");
    // Both levels are checked, since the calls below dereference the address and rely on the pair
    // that was read from it.
    ASSERT_TRUE(address && address->pair);
    // Further numbers that must exist on the same street besides the 12 that is searched.
    // Hauptstraße runs from 1 to 20, so 14 is found and the answer is marked as an exact set; the
    // 24 used below is not, and the whole search then returns nothing.
    const std::uint32_t both[] = {14};
    r = german_postcode_house_search(*sheet_, address->search_text("Hauptstr. 12-14, 10115 Berlin"), *address, 1, 12,
                                     both, false);
    ASSERT_TRUE(r);
    flags.assign(r->record.flags.begin(), r->record.flags.end());
    EXPECT_TRUE(has(flags, "de_house_set_exact")) << show(flags);
    const std::uint32_t missing[] = {24};
    EXPECT_FALSE(german_postcode_house_search(*sheet_, address->search_text("Hauptstr. 12-14, 10115 Berlin"),
                                              *address, 1, 12, missing, false));
    // No house under that postcode: nothing.
    EXPECT_FALSE(strict("Hauptstr. 5, 10117 Berlin"));
    EXPECT_FALSE(strict("Hauptstr. 5 Berlin"));
}

// The street texts an exact search makes for a text (the German forms of
// ‹hauptstr›, among others) are remembered per thread: the same texts on a
// French sheet, which makes no German forms, and on the German sheet again
// answer as each would on a fresh thread.
TEST_F(GermanSearch, RememberedStreetTextsFollowTheSheet) {
    SheetDescription fr;
    fr.meta = {{"country", "fr"}};
    fr.communes = {commune("75056", "Berlin", 100, kLat, kLon)};
    fr.streets = {street("Hauptstraße", 0, houses(1, 20, kLat, kLon, "10115"))};
    const auto other = test::load_desc(fr);
    ASSERT_TRUE(other);
    const std::vector<std::string> queries = {"Hauptstr. 5, 10115 Berlin", "hauptstr 5 berlin", "Hauptstrasse 5, Berlin",
                                              "Haupt Str. 7, 10115 Berlin"};
    auto answers = [&](const Sheet& sheet) {
        std::vector<std::string> out;
        for (const std::string& q : queries) {
            std::string a;
            for (const Answer& r : geocode(sheet, q, 3)) a += r.street + "|" + r.number + "|" + show(r.flags) + ";";
            out.push_back(a);
        }
        return out;
    };
    forget_thread_memos();
    const auto fresh_de = answers(*sheet_);
    forget_thread_memos();
    const auto fresh_fr = answers(*other);
    EXPECT_NE(fresh_de, fresh_fr);  // the German forms find what the French sheet does not
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(answers(*sheet_), fresh_de);
        EXPECT_EQ(answers(*other), fresh_fr);
    }
    forget_thread_memos();
}

// The ladder run for an answer with a street found exactly: it gives the
// whole ladder's answer, or nothing only when that answer holds no such
// street, whichever step would have found it (the main search, the text in
// another script, without leading or trailing words); a street found by the
// fuzzy fallback alone is no such answer.
TEST_F(GermanSearch, LadderLeftUnfinishedOnlyWithoutExactStreets) {
    SheetScope scope(*sheet_);
    struct Row {
        const char* text;
        bool unfinished;
    };
    const Row rows[] = {
        {"hauptstraße 5 10115 berlin", false},         // the main search finds it
        {"hauptstraße 5 berlin", false},               // the same, without a postcode
        {"hauptstrase 5 10115 berlin", true},          // only the main search's fuzzy fallback finds it
        {"hauptstraße 5 10115 berlin zyxwv", false},   // the text without its last word
        {"zyxw qvvu hauptstraße 5 10115", false},      // the text without its first words
        {"хауптштрассе 5 10115", false},               // the Latin form
        {"zyxwvq 5 10115 berlin", true},
        {"qqqq wwww", true},
    };
    auto shown = [](const std::vector<ScoredResult>& rs) {
        std::string s;
        for (const ScoredResult& r : rs) {
            s += r.record.street + "|" + r.record.housenumber.value_or("") + "|" + r.record.commune + "|" +
                 r.record.precision + "|";
            for (const char* f : r.record.flags) s += std::string(f) + ",";
            s += ";";
        }
        return s;
    };
    // The same ladder set up first and asked in parts: its main lookups,
    // whether it may find a street exactly (asked twice, the other question
    // in between), its answer.
    const SearchOptions no_options;
    auto pending_agrees = [&](const char* text, bool or_postcode, bool may_find, const std::string& full) {
        for (bool other_first : {false, true}) {
            PendingLadderPtr l = pending_ladder(*sheet_, text, 5, true, no_options);
            const bool main_finds = main_lookups_find(*l);
            if (other_first) may_find_exact(*l, !or_postcode);
            EXPECT_EQ(may_find_exact(*l, or_postcode), may_find) << text;
            EXPECT_EQ(may_find_exact(*l, or_postcode), may_find) << text;
            if (main_finds) {
                EXPECT_TRUE(may_find) << text;
            }
            EXPECT_EQ(shown(run_ladder(*l)), full) << text;
        }
    };
    for (const Row& row : rows) {
        const std::vector<ScoredResult> full = query_ladder(*sheet_, row.text, 5, true);
        const auto got = query_ladder_if_exact(*sheet_, row.text, 5, true);
        EXPECT_EQ(!got, row.unfinished) << row.text << ": " << shown(full);
        if (got) {
            EXPECT_EQ(shown(*got), shown(full)) << row.text;
        } else {
            EXPECT_TRUE(std::none_of(full.begin(), full.end(), [](const ScoredResult& r) { return r.flags.street_exact; }))
                << row.text << ": " << shown(full);
        }
        pending_agrees(row.text, false, !row.unfinished, shown(full));
    }
    // Counting a postcode too: a text that holds one is searched in full.
    for (const char* text : {"hauptstrase 5 10115 berlin", "hauptstrase 5 berlin"}) {
        const std::vector<ScoredResult> full = query_ladder(*sheet_, text, 5, true);
        const auto got = query_ladder_if_exact(*sheet_, text, 5, true, {}, true);
        EXPECT_EQ(got.has_value(), std::string_view(text).find("10115") != std::string_view::npos) << text;
        if (got) {
            EXPECT_EQ(shown(*got), shown(full)) << text;
        }
        pending_agrees(text, true, got.has_value(), shown(full));
    }
    // A misspelt street found by the fuzzy search first still yields to the
    // umlaut variant that finds it exactly, with the postcode and without.
    for (const char* q : {"Muellerstraße 5 13353 Berlin", "Muellerstraße 5 Berlin"}) {
        const auto a = geocode(*sheet_, q);
        ASSERT_EQ(a.size(), 1u) << q;
        EXPECT_EQ(a[0].street, "Müllerstraße") << q;
        EXPECT_TRUE(has(a[0].flags, "street_exact")) << q << ": " << show(a[0].flags);
        EXPECT_TRUE(has(a[0].flags, "de_umlaut")) << q << ": " << show(a[0].flags);
    }
}

// A text whose exact lookups found nothing is remembered, so that a search
// of it with exact lookups only need not run; not when the lookups passed
// over a street of another postcode district, which a strict search keeps.
TEST_F(GermanSearch, ExactLookupsRememberedEmpty) {
    SheetScope scope(*sheet_);
    forget_thread_memos();
    EXPECT_FALSE(exact_lookups_found_nothing(*sheet_, "zyxwvq 5 10115 berlin"));  // not searched yet
    search_streets(*sheet_, "zyxwvq 5 10115 berlin", 5);
    EXPECT_TRUE(exact_lookups_found_nothing(*sheet_, "Zyxwvq 5, 10115 Berlin"));
    EXPECT_FALSE(search_streets(*sheet_, "hauptstrase 5 10115 berlin", 5).empty());  // by the fuzzy fallback
    EXPECT_TRUE(exact_lookups_found_nothing(*sheet_, "hauptstrase 5 10115 berlin"));
    search_streets(*sheet_, "hauptstraße 5 10115 berlin", 5);
    EXPECT_FALSE(exact_lookups_found_nothing(*sheet_, "hauptstraße 5 10115 berlin"));
    search_streets(*sheet_, "hedwigstraße 5 12159", 5);
    EXPECT_FALSE(exact_lookups_found_nothing(*sheet_, "hedwigstraße 5 12159"));
    PrefixScanBudget budget;
    SearchOptions strict;
    strict.exact_only = true;
    strict.prefix_budget = &budget;
    EXPECT_FALSE(search_streets(*sheet_, "hedwigstraße 5 12159", 20, strict).empty());
    // Lookups only: nothing where only the fallbacks find a street, else
    // the full search's answer.
    SearchOptions lookups;
    lookups.lookups_only = true;
    EXPECT_TRUE(search_streets(*sheet_, "hauptstrase 5 10115 berlin", 5, lookups).empty());
    auto streets = [](const std::vector<ScoredResult>& rs) {
        std::string s;
        for (const ScoredResult& r : rs) s += r.record.street + "|" + r.record.housenumber.value_or("") + ";";
        return s;
    };
    for (const char* text : {"hauptstraße 5 10115 berlin", "hedwigstraße 5 12159", "hauptstr 5 berlin"})
        EXPECT_EQ(streets(search_streets(*sheet_, text, 5, lookups)), streets(search_streets(*sheet_, text, 5))) << text;
    forget_thread_memos();
}

TEST(GermanPostcodeAddress, Parsing) {
    auto a = parse_german_postcode_address("Hauptstr. 5, 10115 Berlin, Hinterhaus");
    ASSERT_TRUE(a);
    // Without a pair the parts keep the spelling of the query, capitals and dot included, and the
    // house number stays in the street. "Hinterhaus" after the locality is left out of both.
    EXPECT_EQ(a->street, "Hauptstr. 5");
    EXPECT_EQ(a->postcode, 10115u);
    EXPECT_EQ(a->locality, "Berlin");
    EXPECT_FALSE(a->pair);
    // An en dash with spaces around it is read as a range just like the plain hyphen in 12-14.
    a = parse_german_postcode_address("Hauptstr. 12 \u2013 14, 10115 Berlin");
    ASSERT_TRUE(a && a->pair);
    EXPECT_EQ(a->pair->rule, 12);
    EXPECT_EQ(a->pair->left, 12u);
    EXPECT_EQ(a->pair->right, 14u);
    // With a pair the text is rebuilt: the range shrinks to its left number, the postcode is part
    // of the street text, and the locality is in lower case, unlike the "Berlin" of the first
    // query.
    EXPECT_EQ(a->street, "Hauptstr. 12 10115");
    EXPECT_EQ(a->locality, "berlin");
    // A postcode without a locality after it, a six-digit run: none.
    EXPECT_FALSE(parse_german_postcode_address("Hauptstr. 5, 10115"));
    // A longer run of digits isn't cut down to five to make a postcode out of it.
    EXPECT_FALSE(parse_german_postcode_address("Tel 030123456 Berlin"));
    // The first run followed by a locality counts.
    a = parse_german_postcode_address("Tel 12345 6789, Hauptstr. 5, 10117 Berlin");
    ASSERT_TRUE(a);
    // 12345 is followed by more digits and not by a locality, so the reader moves on to 10117.
    EXPECT_EQ(a->postcode, 10117u);
    // 14 < 12 is no pair.
    a = parse_german_postcode_address("Hauptstr. 14-12, 10115 Berlin");
    // Descending numbers only cost the pair: the address itself is still parsed.
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->pair);
}

}  // namespace
}  // namespace orbisto
