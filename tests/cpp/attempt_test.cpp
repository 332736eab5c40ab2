// The search attempt ladder on small French and Italian fixture sheets.
#include <gtest/gtest.h>

#include "test_paths.h"

#include <filesystem>
#include <fstream>

#include "writer/description.h"
#include "country/it/geo_qualifier.h"
#include "query/attempt/ladder.h"
#include "query/parse/arrondissements.h"
#include "query/pipeline/search_attempt.h"
#include "query/pipeline/entry.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"

using namespace orbisto;

namespace {

// Degrees scaled by 1e7 still fit a signed 32-bit integer, since 180 degrees gives 1,800,000,000.
// The cast cuts towards zero, so a value can land one unit short of the written decimal.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(deg * 1e7); }

// `commune` is a position in desc.communes, counted from 0, not the code string stored there. Each
// house lies n * 1e-5 degrees north of `lat`, so number 5 is 0.00005 degrees up and different
// numbers get different points.
BuildStreet street(std::string name, std::uint32_t commune, double lat, double lon, std::vector<std::uint32_t> numbers,
                   std::uint32_t postcode = 0) {
    BuildStreet s;
    s.name = std::move(name);
    s.commune = commune;
    s.postcode_number = postcode;
    for (std::uint32_t n : numbers) s.houses.push_back({n, "", e7(lat + n * 1e-5), e7(lon), ""});
    return s;
}

// Goes through a real file, so the tests read what write_sheet produced and not the description
// itself. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
// Sheets saved under the same name replace each other.
std::shared_ptr<const Sheet> load(const SheetDescription& desc, const std::string& name) {
    auto bytes = write_sheet(desc);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    auto dir = test_dir("attempt");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // load_sheet opens the file.
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(bytes->data(), std::streamsize(bytes->size()));
    auto r = load_sheet(dir / name);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return *r;
}

// ‹Rue X› exists in both Paris arrondissements and both hold numbers 1 and 5, so only a postcode
// or an ordinal in the query can tell them apart. ‹Rue de Lyon› lies in Lyon itself.
std::shared_ptr<const Sheet> french_sheet() {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {{"75104", "Paris 4e Arrondissement", 30000, e7(48.854), e7(2.357)},
                     {"75105", "Paris 5e Arrondissement", 60000, e7(48.845), e7(2.350)},
                     {"69381", "Lyon", 500000, e7(45.76), e7(4.83)}};
    desc.streets = {street("Rue X", 0, 48.855, 2.356, {1, 3, 5, 7}, 75004),
                    street("Rue X", 1, 48.846, 2.349, {1, 2, 5}, 75005),
                    street("Rue de Lyon", 2, 45.761, 4.831, {2, 4}, 69001)};
    return load(desc, "fr.sheet");
}

// Flags are copied from C strings into std::string, so comparing them compares text and not
// pointers.
struct Row {
    std::string street, number, commune, precision;
    std::vector<std::string> flags;
    float confidence;
};

// Runs search_attempt directly, without geocode_query, and keeps its order of results. The
// SheetScope has to outlive the search, so it is a named local.
std::vector<Row> ladder(const Sheet& sheet, std::string_view q, std::uint64_t k = 10) {
    SheetScope scope(sheet);
    std::vector<Row> rows;
    for (const ScoredResult& r : search_attempt(sheet, q, k)) {
        // The values follow the order of Row's fields. Flags start empty and are filled below; a
        // result without a house number gets an empty string.
        Row row{r.record.street, r.record.housenumber.value_or(""), r.record.commune, r.record.precision, {},
                r.record.confidence};
        for (const char* f : r.record.flags) row.flags.emplace_back(f);
        rows.push_back(row);
    }
    return rows;
}

bool has(const Row& r, const std::string& flag) {
    return std::find(r.flags.begin(), r.flags.end(), flag) != r.flags.end();
}

}  // namespace

TEST(Ladder, ArrondissementWords) {
    // No sheet is loaded in this test, so the profile is set by hand.
    ProfileScope scope(default_profile());
    struct Case {
        const char* in;
        const char* out;
    };
    // Roman and Arabic numbers both become ordinals, with 1 written ‹1er›. The city decides
    // whether a number qualifies: 4 after Nantes stays, and 46 after Lyon stays while 4 becomes
    // ‹4e›. A city written first moves behind the street.
    for (const Case& c : std::vector<Case>{{"paris iv arrondissement rue x", "rue x paris 4e arrondissement"},
                                           {"rue x paris 4eme", "rue x paris 4e"},
                                           {"rue x paris 1", "rue x paris 1er"},
                                           {"rue x paris xx", "rue x paris 20e"},
                                           {"rue x lyon 3 arrondissement", "rue x lyon 3e arrondissement"},
                                           {"rue x nantes 4", "rue x nantes 4"},
                                           {"rue de lyon 46 paris", "rue de lyon 46 paris"},
                                           {"rue de lyon 4 paris", "rue de lyon 4e paris"},
                                           {"paris 12 rue x", "rue x paris 12e arrondissement"}})
        EXPECT_EQ(arrondissement_words(c.in), c.out) << c.in;
    EXPECT_EQ(split_letter_number("ул д12 корп"), "ул д 12 корп");
    EXPECT_EQ(split_letter_number("bd5"), "bd 5");
    // A result that tests false means nothing was split: neither the three letters of ‹abc5› nor a
    // letter after the digits is separated.
    EXPECT_FALSE(split_letter_number("abc5 12345a"));
}

TEST(Ladder, PlaceAndArrondissementShortcuts) {
    auto sheet = french_sheet();
    auto lyon = ladder(*sheet, "Lyon");
    ASSERT_EQ(lyon.size(), 1u);
    EXPECT_EQ(lyon[0].precision, "city");
    // The field is a float, so the literal needs its f suffix: 0.05 as a double would not compare
    // equal.
    EXPECT_EQ(lyon[0].confidence, 0.05f);
    EXPECT_EQ(lyon[0].flags, std::vector<std::string>{"place_exact"});

    for (const char* q : {"75004 paris", "75004", "paris 75004 4e"}) {
        auto r = ladder(*sheet, q);
        ASSERT_EQ(r.size(), 1u) << q;
        EXPECT_EQ(r[0].precision, "city") << q;
    }
    // Contradictions give no answer: 75004 is not a Lyon postcode, and it names the 4th
    // arrondissement where the query says ‹5e›.
    for (const char* q : {"75004 lyon", "rue x 75004 paris 5e"}) EXPECT_TRUE(ladder(*sheet, q).empty()) << q;

    // A street query with an arrondissement postcode keeps that arrondissement only.
    auto r = ladder(*sheet, "5 rue x 75004 paris");
    // Without this check the loop below would pass on an empty result.
    ASSERT_FALSE(r.empty());
    for (const Row& row : r) EXPECT_EQ(row.commune, "Paris 4e Arrondissement");
    // City first with a Roman ordinal.
    r = ladder(*sheet, "paris iv arrondissement 5 rue x");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].commune, "Paris 4e Arrondissement");
    EXPECT_EQ(r[0].number, "5");
    // Two different arrondissements named: no answer.
    EXPECT_TRUE(ladder(*sheet, "rue x 75004 paris 5e arrondissement").empty());
}

TEST(Ladder, PhoneRunsAndDroppedWords) {
    auto sheet = french_sheet();
    // ‹01› could be taken for house 1, which this street also holds, so the answer 5 shows that
    // the phone number was left out.
    auto r = ladder(*sheet, "01 23 45 67 89 rue x 5 paris 5e arrondissement");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].number, "5");
    EXPECT_EQ(r[0].commune, "Paris 5e Arrondissement");

    // Noise in front: one leading word dropped, found with an exact street.
    r = ladder(*sheet, "xyzzy 5 rue x paris 5e arrondissement");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].street, "Rue X");
    EXPECT_EQ(r[0].number, "5");
    EXPECT_TRUE(has(r[0], "dropped_prefix"));
    // Street, number and commune all match here, yet an answer reached by dropping a word may not
    // exceed 0.6.
    EXPECT_LE(r[0].confidence, 0.6f);
}

// A commune filed under an arrondissement postcode without the city's name
// (‹Ville›, 75002): the postcode still suggests Paris 2e, but the houses the
// sheet files under that very postcode are the answer, with their number,
// not the street reached by dropping the number as a leading word.
TEST(Ladder, PostcodeOfTheSheetOutranksTheArrondissementItSuggests) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {{"1", "Ville", 100, e7(48.85), e7(2.35)}};
    desc.streets = {street("Rue de la Paix", 0, 48.85, 2.35, {1, 2, 3}, 75002)};
    auto sheet = load(desc, "fr-ville.sheet");
    // The number comes before or after the street, with and without the commune name; the postcode
    // is the part common to all three.
    for (const char* q : {"3 rue de la paix 75002 ville", "3 rue de la paix 75002", "rue de la paix 3, 75002 Ville"}) {
        auto r = ladder(*sheet, q);
        ASSERT_FALSE(r.empty()) << q;
        EXPECT_EQ(r[0].precision, "house") << q;
        EXPECT_EQ(r[0].number, "3") << q;
        EXPECT_FALSE(has(r[0], "dropped_prefix")) << q;
    }
    // Another postcode still narrows to the arrondissement it names: nothing here.
    auto other = ladder(*sheet, "3 rue de la paix 75005 ville");
    // The empty case is tested first, so other[0] is read only when it exists.
    EXPECT_TRUE(other.empty() || other[0].number != "3");
}

TEST(Ladder, QueryEntryCleansFlagsAndConfidences) {
    auto sheet = french_sheet();
    auto rs = geocode_query(*sheet, nullptr, "5 rue x 75005 paris", 5);
    ASSERT_FALSE(rs.empty());
    for (std::size_t i = 1; i < rs.size(); ++i) EXPECT_LE(rs[i].confidence, rs[i - 1].confidence);
    // The marker is internal to the search and must be gone from what geocode_query returns. The
    // string_view makes this a comparison of text.
    for (const auto& r : rs)
        for (const char* f : r.flags) EXPECT_NE(std::string_view(f), "__deferred_locality_drop");
    // The query has matches, but a limit of 0 returns none.
    EXPECT_TRUE(geocode_query(*sheet, nullptr, "5 rue x", 0).empty());
    const std::string longq(1500, 'a');
    EXPECT_EQ(cut_query(longq).size(), 1024u);
    std::string multibyte(1023, 'a');
    // In UTF-8 ‹é› takes two bytes, here the 1024th and 1025th. Cutting at 1024 would split it, so
    // the whole character goes and 1023 bytes remain.
    multibyte += "é and more";
    EXPECT_EQ(cut_query(multibyte).size(), 1023u);
}

TEST(Ladder, ItalianSheets) {
    SheetDescription desc;
    desc.meta = {{"country", "it"}};
    // Two communes called Castelnuovo 300 km apart; Verona near the first.
    desc.communes = {{"1", "Castelnuovo", 5000, e7(45.44), e7(10.76)},
                     {"2", "Castelnuovo", 4000, e7(43.00), e7(12.00)},
                     {"3", "Verona", 250000, e7(45.44), e7(10.99)},
                     {"4", "Milano", 1000000, e7(45.46), e7(9.19)}};
    // Both streets called ‹Via Roma› hold the same numbers, so a house number cannot decide
    // between them.
    desc.streets = {street("Via Roma", 0, 45.441, 10.761, {1, 2, 3}),
                    street("Via Roma", 1, 43.001, 12.001, {1, 2, 3}),
                    street("Via Dante", 3, 45.461, 9.191, {4})};
    auto sheet = load(desc, "it.sheet");
    // A trailing place picks the namesake near it.
    {
        SheetScope scope(*sheet);
        auto q = geo_qualifier(*sheet, {"via", "roma", "castelnuovo", "verona"}, 10);
        // No value means the rule does not apply; an empty list would mean that it applied and
        // found nothing.
        ASSERT_TRUE(q.has_value());
        ASSERT_FALSE(q->empty());
        for (const ScoredResult& res : *q) {
            // The namesakes share their name, so the commune's position is compared: 0 is the one
            // near Verona.
            EXPECT_EQ(street_record(*sheet, res.street).commune, 0u);
            // The rule adds its flag last, and since the place has settled the choice, no result
            // may still be marked as ambiguous.
            EXPECT_STREQ(res.record.flags.back(), "geo_qualifier");
            for (const char* f : res.record.flags) EXPECT_STRNE(f, "ambiguous_far");
        }
        // A commune without namesakes: the rule does not apply.
        EXPECT_FALSE(geo_qualifier(*sheet, {"via", "roma", "milano", "verona"}, 10).has_value());
    }
    // The commune named first, the street after it.
    auto r = ladder(*sheet, "castelnuovo via roma 2");
    // Either Castelnuovo could answer, as both hold number 2, so only the street name is checked.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].street, "Via Roma");
    auto rs = ladder(*sheet, "milano");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].precision, "city");
    // A province code after a commune name is ignored.
    r = ladder(*sheet, "Via Dante 4, Milano MI");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].street, "Via Dante");
    EXPECT_EQ(r[0].number, "4");
    // A city's other name (‹milan›) is read as its commune's.
    r = ladder(*sheet, "Via Dante 4, Milan");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].number, "4");
    // The other name counts as a full match of the commune, not as a near spelling.
    EXPECT_TRUE(has(r[0], "commune_exact"));
}
