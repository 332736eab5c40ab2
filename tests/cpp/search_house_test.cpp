// House-number resolution on one street, the confidence formula, the order of
// results and the rules that finish a search (promotion, ambiguous_far, k).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "query/pipeline/sheet_scope.h"
#include "query/search/house.h"
#include "sheet/profile.h"
#include "query/search/scoring.h"
#include "search_fixture.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

// Every valid house lies on this meridian at an offset north of the base point, so an expected
// position is one number of metres and the expected longitude is always kLon.
constexpr double kLat = 45.0, kLon = 5.0;

BuildHouse at(std::uint32_t n, double metres, std::string suffix = "", std::string pc = "") {
    return house(n, kLat + deg_north(metres), kLon, std::move(suffix), std::move(pc));
}

// The enumerators serve both as indexes into desc.streets and as the street ids given to the
// search, so a new street goes before kStreetCount, which sizes the vector.
enum Street : std::uint32_t {
    kExact, kSuffix, kNear200, kFar400, kGap20, kSides, kFrom7, kTwoPostcodes, kOddUpper, kSingle, kGap13,
    kGap12, kBroken, kOutOfRange, kPadded, kStreetCount
};

// Builds one commune and one small street per rule, so that a case can name the street whose
// spacing of numbers and metres triggers the rule under test.
SheetDescription house_desc() {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("V1", "Ville", 1000, kLat, kLon)};
    auto& s = desc.streets;
    // The streets are assigned by index below, so the vector needs its full size first. An
    // enumerator without an assignment would leave a default street in the sheet.
    s.resize(kStreetCount);
    s[kExact] = street("Rue Exacte", 0, {at(10, 0), at(12, 20), at(14, 40)});
    s[kSuffix] = street("Rue Suffixe", 0, {at(10, 0), at(12, 20, "a"), at(12, 25, "b")});
    // The ends are 200 m apart, below the 0.3 km limit, so 12 is interpolated halfway at 100 m.
    // The next street differs only in its 400 m, which turns the same query into a nearest match.
    s[kNear200] = street("Rue Proche", 0, {at(10, 0), at(14, 200)});
    s[kFar400] = street("Rue Loin", 0, {at(10, 0), at(14, 400)});
    s[kGap20] = street("Rue Ecart", 0, {at(10, 0), at(30, 20)});
    // 11 and 13 sit far from the line 10-14, so their midpoint is told apart.
    s[kSides] = street("Rue Cotes", 0, {at(10, 0), at(11, 100), at(13, 100), at(14, 40)});
    // No number lies below 7 or above 40, so queries for 5 and 50 have a neighbour on one side
    // only and must give the end house instead of a point beyond it.
    s[kFrom7] = street("Rue Debut", 0, {at(7, 0), at(20, 20), at(40, 40)});
    // Number 5 occurs twice under different postcodes. For 7 the lower end is the second 5, at 100
    // m, and the upper end is 9 at 10 m, so the midpoint is 55 m. The ends disagree on the
    // postcode, so the result carries none.
    s[kTwoPostcodes] = street("Rue Double", 0, {at(5, 0, "", "75001"), at(5, 100, "", "75002"), at(9, 10, "", "75001")});
    // There is no even number above 12, so interpolation falls back to 10 and 13: two thirds of 30
    // m gives 20 m.
    s[kOddUpper] = street("Rue Impaire", 0, {at(10, 0), at(13, 30)});
    s[kSingle] = street("Rue Seule", 0, {at(20, 0)});
    // This street and the next fix the limit on the number gap: 23 - 10 = 13 is too wide and gives
    // the nearest house, while 22 - 10 = 12 still interpolates, 2/12 of 24 m being 4 m.
    s[kGap13] = street("Rue Treize", 0, {at(10, 0), at(23, 20)});
    s[kGap12] = street("Rue Douze", 0, {at(10, 0), at(22, 24)});
    s[kBroken] = street("Rue Cassee", 0, {at(10, 0), at(14, 20)});  // house count patched to 3
    // Latitude 95 lies outside the range of -90 to 90, so the record of number 12 is malformed.
    // Only a query that ends at number 10, before that record, can still succeed.
    s[kOutOfRange] = street("Rue Hors", 0, {at(10, 0), house(12, 95.0, kLon)});
    // The street gets a valid point of its own, which leaves the house latitude as the only
    // coordinate out of range.
    s[kOutOfRange].point = std::make_pair(e7(kLat), e7(kLon));
    // The postcode is given as the number 1000 and must come back as the five-digit text 01000.
    s[kPadded] = street("Rue Code", 0, {at(1, 0)}, 1000);
    return desc;
}

// Loads the description after damaging its serialized bytes, because a house count that disagrees
// with the stored houses cannot be expressed in the description itself.
std::shared_ptr<const Sheet> house_sheet() {
    return load_desc(house_desc(), [](std::string& bytes) {
        // The offset is the start of the street section, plus kBroken whole records, plus the byte
        // position of the house count in a record. It must follow any change to the record layout.
        // The street stores two houses but now claims three.
        put_u32_at(bytes, section_offset(bytes, kSecStreetsMeta) + kStreetRecordSize * kBroken + 28, 3);
    });
}

// Id 0 stands for no suffix. Any other text has to be known to the sheet, as the lookup result is
// unwrapped directly; a and b are known through the houses of kSuffix.
std::uint32_t sid(const Sheet& sheet, const char* text) { return *text ? suffix_id(sheet, text).value() : 0; }

}  // namespace

// Runs the house lookup alone, one row per rule. The kind tells how the number was resolved, and
// the remaining columns tell which house or computed point was returned.
TEST(SearchHouse, FindHouse) {
    auto sheet = house_sheet();
    ASSERT_TRUE(sheet);
    constexpr auto nearest = HouseKind::nearest, other = HouseKind::other_suffix, exact = HouseKind::exact,
                   interp = HouseKind::interpolated;
    struct Case {
        Street street;
        std::uint32_t number;
        const char* suffix;
        // Empty means that the query has no postcode. The lookup takes this as a separate flag, so
        // the 0 passed along with it is not read as a postcode.
        std::optional<std::uint32_t> query_postcode;
        bool found;
        HouseKind kind;
        std::uint32_t number_out;
        const char* suffix_out;
        double metres;  // north of the base point
        // Counts from 1 in the street's postcodes, so on kTwoPostcodes 75001 is 1 and 75002 is 2.
        // 0 means that the result has no such postcode.
        std::uint32_t postcode_index;
    };
    const std::vector<Case> cases = {
        {kExact, 12, "", {}, true, exact, 12, "", 20, 0},
        {kExact, 12, "", 75001, true, exact, 12, "", 20, 0},  // postcode unconfirmed: still the house
        {kSuffix, 12, "", {}, true, other, 12, "a", 20, 0},   // the first other suffix
        {kSuffix, 12, "b", {}, true, exact, 12, "b", 25, 0},
        {kNear200, 12, "", {}, true, interp, 12, "", 100, 0},
        {kNear200, 12, "a", {}, true, interp, 12, "a", 100, 0},  // the requested suffix
        {kFar400, 12, "", {}, true, nearest, 10, "", 0, 0},      // 0.3 km or more; a tie goes down
        {kGap20, 12, "", {}, true, nearest, 10, "", 0, 0},       // 30 - 10 >= 13
        {kGap20, 25, "", {}, true, nearest, 30, "", 20, 0},
        {kSides, 12, "", {}, true, interp, 12, "", 20, 0},       // 10 and 14, not 11 and 13
        {kSides, 11, "", {}, true, exact, 11, "", 100, 0},
        {kFrom7, 5, "", {}, true, nearest, 7, "", 0, 0},
        {kFrom7, 50, "", {}, true, nearest, 40, "", 40, 0},
        {kTwoPostcodes, 5, "", 75002, true, exact, 5, "", 100, 2},  // the query postcode picks the second
        {kTwoPostcodes, 5, "", 75001, true, exact, 5, "", 0, 1},
        {kTwoPostcodes, 5, "", 75003, true, exact, 5, "", 0, 1},   // none confirmed: the first
        {kTwoPostcodes, 5, "", {}, true, exact, 5, "", 0, 1},
        {kTwoPostcodes, 7, "", {}, true, interp, 7, "", 55, 0},    // ends under different postcodes
        {kOddUpper, 12, "", {}, true, interp, 12, "", 20, 0},      // no even upper: the plain pair
        {kSingle, 12, "", {}, true, nearest, 20, "", 0, 0},
        {kSingle, 30, "", {}, true, nearest, 20, "", 0, 0},
        {kGap13, 12, "", {}, true, nearest, 10, "", 0, 0},
        {kGap12, 12, "", {}, true, interp, 12, "", 4, 0},
        // Malformed house data: what was found before the defect stands only
        // when the scan ended there.
        {kBroken, 10, "", {}, true, exact, 10, "", 0, 0},
        {kBroken, 12, "", {}, true, interp, 12, "", 10, 0},
        {kBroken, 20, "", {}, false, nearest, 0, "", 0, 0},
        {kOutOfRange, 10, "", {}, true, exact, 10, "", 0, 0},
        {kOutOfRange, 11, "", {}, false, nearest, 0, "", 0, 0},
        {kOutOfRange, 12, "", {}, false, nearest, 0, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("street " + std::to_string(c.street) + " number " + std::to_string(c.number) + c.suffix);
        const HouseMatch m = find_house(*sheet, c.street, c.number, sid(*sheet, c.suffix), c.query_postcode.has_value(),
                                        c.query_postcode.value_or(0));
        // A mismatch here ends the whole test, as the fields compared below mean nothing for a
        // house that was not found. The later checks only record a failure and go on.
        ASSERT_EQ(m.found, c.found);
        if (!c.found) continue;
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.number, c.number_out);
        EXPECT_EQ(m.suffix_id, sid(*sheet, c.suffix_out));
        // 2e-7 degrees is about 2 cm of latitude, which leaves room for rounding in the stored
        // coordinates but not for picking a wrong house.
        EXPECT_NEAR(m.lat, kLat + deg_north(c.metres), 2e-7);
        EXPECT_NEAR(m.lon, kLon, 2e-7);
        EXPECT_EQ(m.postcode_index, c.postcode_index);
    }
    EXPECT_FALSE(find_house(*sheet, 9999, 1, 0, false, 0).found);  // no such street
}

// Covers the step above the house lookup: turning its match, or the lack of one, into the
// precision word, the printed number, the distance in numbers, the postcode text and the match
// flags.
TEST(SearchHouse, ResolvePosition) {
    auto sheet = house_sheet();
    ASSERT_TRUE(sheet);
    // The distance when a number was asked for but no house could be resolved. A query without a
    // number gets 0 instead, so a missing house ranks behind a near one without penalising plain
    // street queries.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        Street street;
        std::optional<std::uint32_t> number;
        std::optional<std::uint32_t> query_postcode;
        const char* precision;
        std::optional<std::string> housenumber;
        // The difference between the requested and the returned number, not metres: 30 answered by
        // 20 gives 10. An interpolated position counts as 0, since it stands for the requested
        // number itself.
        std::uint32_t house_distance;
        std::string postcode;
        // house is set for any real house with the requested number, house_rep only if the suffix
        // agrees too: 12 answered by 12a sets the first and not the second. pc_dept needs only the
        // same department, so 75003 against 75001 sets it and 13001 does not.
        bool house, house_rep, pc_exact, pc_dept;
    };
    const std::vector<Case> cases = {
        {kExact, 12, {}, "house", "12", 0, "", true, true, false, false},
        {kSuffix, 12, {}, "house", "12a", 0, "", true, false, false, false},
        {kNear200, 12, {}, "interp", "12", 0, "", false, false, false, false},
        {kFar400, 12, {}, "near", "10", 2, "", false, false, false, false},
        {kSingle, 30, {}, "near", "20", 10, "", false, false, false, false},
        {kBroken, 20, {}, "street", std::nullopt, kNone, "", false, false, false, false},
        {kExact, {}, {}, "street", std::nullopt, 0, "", false, false, false, false},
        {kPadded, {}, {}, "street", std::nullopt, 0, "01000", false, false, false, false},
        {kPadded, 1, {}, "house", "1", 0, "01000", true, true, false, false},
        // The house's own postcode decides the postcode flags.
        {kTwoPostcodes, 5, 75002, "house", "5", 0, "75002", true, true, true, true},
        {kTwoPostcodes, 5, 75003, "house", "5", 0, "75001", true, true, false, true},
        {kTwoPostcodes, 5, 13001, "house", "5", 0, "75001", true, true, false, false},
        {kTwoPostcodes, 7, 75001, "interp", "7", 0, "", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("street " + std::to_string(c.street) + " number " + std::to_string(c.number.value_or(0)));
        Interpretation in;
        in.has_number = c.number.has_value();
        in.number = c.number.value_or(0);
        const QueryPostcode pc{c.query_postcode.has_value(), c.query_postcode.value_or(0)};
        MatchFlags flags;
        flags.street_exact = true;
        flags.pc_exact = flags.pc_dept = true;  // replaced only from a house's dictionary postcode
        // The flags are passed by pointer because the call updates them while it builds the
        // position. The street and postcode flags set above are its input.
        const Position p = resolve_position(*sheet, c.street, &flags, in, pc);
        EXPECT_STREQ(p.precision, c.precision);
        EXPECT_EQ(p.housenumber, c.housenumber);
        EXPECT_EQ(p.house_distance, c.house_distance);
        EXPECT_EQ(p.postcode, c.postcode);
        EXPECT_EQ(flags.house, c.house);
        EXPECT_EQ(flags.house_rep, c.house_rep);
        EXPECT_EQ(flags.number_requested, c.number.has_value());
        // The two postcode columns are compared only on kTwoPostcodes with a query postcode; that
        // includes number 7, which expects both flags cleared. In all other rows the false in
        // these columns is not an expectation: the initial true must survive.
        const bool dictionary_house = c.street == kTwoPostcodes && c.query_postcode;
        EXPECT_EQ(flags.pc_exact, dictionary_house ? c.pc_exact : true);
        EXPECT_EQ(flags.pc_dept, dictionary_house ? c.pc_dept : true);
        // Both sides are C strings, so the view is needed to compare characters instead of
        // addresses.
        if (std::string_view(c.precision) == "street") {
            const StreetRecord r = street_record(*sheet, c.street);
            // Exact equality is right here, as both sides come from the same stored integer
            // through the same conversion.
            EXPECT_EQ(p.lat, from_e7(r.lat));
            EXPECT_EQ(p.lon, from_e7(r.lon));
        }
    }
    // Index 2 is the second postcode of the street, while 3 is past the end and gives an empty
    // text. Index 0 falls back to the street's own postcode, which kPadded has and kTwoPostcodes
    // lacks.
    EXPECT_EQ(postcode_text(*sheet, kTwoPostcodes, 2), "75002");
    EXPECT_EQ(postcode_text(*sheet, kTwoPostcodes, 0), "");
    EXPECT_EQ(postcode_text(*sheet, kTwoPostcodes, 3), "");
    EXPECT_EQ(postcode_text(*sheet, kPadded, 0), "01000");
}

TEST(SearchScore, ConfidenceFormula) {
    // Sets the listed flags through pointers to members, so that a row names only the flags that
    // are on and all others keep their defaults.
    auto flags = [](std::initializer_list<bool MatchFlags::*> set) {
        MatchFlags f;
        for (auto m : set) f.*m = true;
        return f;
    };
    using F = MatchFlags;
    struct Case {
        const char* precision;
        MatchFlags flags;
        float confidence;
    };
    // The first two rows differ only in house_rep, which accounts for 0.97 against 0.90. The last
    // two show that an unknown precision is rated like a city, at 0.04.
    const std::vector<Case> cases = {
        {"house", flags({&F::street_exact, &F::commune_exact, &F::house_rep, &F::pc_exact, &F::house}), 0.97f},
        {"house", flags({&F::street_exact, &F::commune_exact, &F::pc_exact, &F::house}), 0.90f},
        {"street", flags({&F::street_exact, &F::commune_exact, &F::pc_exact}), 0.74f},
        {"street", {}, 0.05f},
        {"interp", flags({&F::street_exact, &F::commune_prefix, &F::pc_dept}), 0.28f},
        {"near", flags({&F::street_fuzzy, &F::commune_exact, &F::ml}), 0.19f},
        {"city", {}, 0.04f},
        {"", {}, 0.04f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.precision);
        EXPECT_FLOAT_EQ(confidence_of(c.precision, c.flags), c.confidence);
    }
}

namespace {

// Makes a street result that is level with every other one except for its arguments. The flag is
// set both as a boolean, which the rules read, and in the text list, which the tests compare.
ScoredResult scored(const char* name, float score, double lat = kLat, double lon = kLon) {
    ScoredResult r;
    r.record.street = name;
    r.record.score = score;
    r.record.lat = lat;
    r.record.lon = lon;
    r.record.precision = "street";
    r.record.confidence = 0.9f;
    r.flags.street_exact = true;
    r.record.flags = {"street_exact"};
    return r;
}

// Joins the street names in result order, so one string comparison checks both the order and the
// number of results.
std::string names(const std::vector<ScoredResult>& rs) {
    std::string s;
    for (const auto& r : rs) s += (s.empty() ? "" : ",") + r.record.street;
    return s;
}

}  // namespace

// Each row makes two or three results differ in the key under test and leaves them level
// otherwise, so the order can be traced to that key.
TEST(SearchOrder, SortKeys) {
    const QueryPostcode none{}, pc75011{true, 75011};
    const SearchReference no_ref{};
    // Works on a copy and returns it, which lets a row change one field of a result inside an
    // initializer list.
    auto with = [](ScoredResult r, auto edit) {
        edit(r);
        return r;
    };
    struct Case {
        const char* what;
        std::vector<ScoredResult> in;
        QueryPostcode postcode;
        bool caller;
        SearchReference reference;
        std::string expected;
    };
    const double far = kLat + 1.0;
    // Where a key should decide, the input starts with the loser, so a key that is ignored leaves
    // the wrong order. Against 75011, 75020 is 9 away and 75012 only 1, so b wins; 75012 and 75010
    // are both 1 away, and the house distance decides. Rows that expect the input order show that
    // a key is not applied.
    const std::vector<Case> cases = {
        {"score", {scored("a", 7), scored("b", 8)}, none, false, no_ref, "b,a"},
        {"similarity",
         {with(scored("a", 8), [](auto& r) { r.similarity = 50; }), with(scored("b", 8), [](auto& r) { r.similarity = 90; })},
         none, false, no_ref, "b,a"},
        {"score before similarity",
         {with(scored("a", 7), [](auto& r) { r.similarity = 90; }), scored("b", 8)}, none, false, no_ref, "b,a"},
        {"postcode distance",
         {with(scored("a", 8), [](auto& r) { r.record.postcode = "75020"; }),
          with(scored("b", 8), [](auto& r) { r.record.postcode = "75012"; })},
         pc75011, false, no_ref, "b,a"},
        {"postcode key needs a query postcode",
         {with(scored("a", 8), [](auto& r) { r.record.postcode = "75020"; }),
          with(scored("b", 8), [](auto& r) { r.record.postcode = "75012"; })},
         none, false, no_ref, "a,b"},
        {"unreadable postcode skips the key",
         {with(scored("a", 8), [](auto& r) { r.record.postcode = "750 20"; }),
          with(scored("b", 8), [](auto& r) { r.record.postcode = "75012"; r.house_distance = 2; })},
         pc75011, false, no_ref, "a,b"},
        {"equal postcode distance",
         {with(scored("a", 8), [](auto& r) { r.record.postcode = "75012"; r.house_distance = 1; }),
          with(scored("b", 8), [](auto& r) { r.record.postcode = "75010"; })},
         pc75011, false, no_ref, "b,a"},
        {"house distance",
         {with(scored("street", 8), [](auto& r) { r.house_distance = 0xFFFFFFFFu; }),
          with(scored("near", 8), [](auto& r) { r.house_distance = 2; }), scored("house", 8)},
         none, false, no_ref, "house,near,street"},
        {"caller list distance", {scored("a", 8, far), scored("b", 8)}, none, true, no_ref, "b,a"},
        {"reference distance", {scored("a", 8, far), scored("b", 8)}, none, false, {true, false, kLat, kLon}, "b,a"},
        {"no reference", {scored("a", 8, far), scored("b", 8)}, none, false, no_ref, "a,b"},
        {"commune weight",
         {with(scored("a", 8), [](auto& r) { r.commune_weight = 1; }),
          with(scored("b", 8), [](auto& r) { r.commune_weight = 9; })},
         none, false, no_ref, "b,a"},
        {"stable", {scored("a", 8), scored("b", 8), scored("c", 8)}, none, false, no_ref, "a,b,c"},
    };
    const CallerStreets caller{{}, kLat, kLon};
    // The row is copied because the results are sorted in place.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        order_results(&c.in, c.postcode, c.caller ? &caller : nullptr, c.reference);
        EXPECT_EQ(names(c.in), c.expected);
    }
}

// Tests the promotion of a nearer street of the same name over a distant first result.
// finish_search keeps the order it is given apart from that: in the rows without promotion, Rue Y
// at 1 km stays behind Rue X at 61 km.
TEST(SearchOrder, FinishSearch) {
    SheetDescription desc = house_desc();
    auto fr = load_desc(desc);
    // Only the country changes between the two sheets, so any difference between a French and a
    // German row comes from the country rules.
    desc.meta = {{"country", "de"}};
    auto de = load_desc(desc);
    ASSERT_TRUE(fr && de);
    const SearchReference anchor{true, true, kLat, kLon};
    // Degrees of latitude per kilometre on a sphere with a radius of 6371 km. The results move
    // only north, so multiplying by it gives their distance from the anchor.
    const double km = 1 / 111.19493;
    auto near_house_rep = [](ScoredResult r) {
        r.record.precision = "near";
        r.flags.house_rep = true;
        return r;
    };
    // Clears the boolean but leaves the text list alone, which is why the check of the texts at
    // the end holds for this result too.
    auto fuzzy = [](ScoredResult r) {
        r.flags.street_exact = false;
        return r;
    };
    auto pc_exact = [](ScoredResult r) {
        r.flags.pc_exact = true;
        return r;
    };
    // 61 km from the anchor; the same name found inexactly; another street;
    // the same words in another order 39 km from the anchor.
    auto list = [&] {
        // The first result is beyond 60 km, so a replacement is sought. The second has the name
        // but no exact match, the third is near but is another street, and the fourth qualifies
        // despite its score of 5 and moves to the front.
        return std::vector<ScoredResult>{scored("Rue X", 8, kLat + 61 * km), fuzzy(scored("Rue X", 8, kLat + 61 * km)),
                                         scored("Rue Y", 8, kLat + 1 * km), scored("X Rue", 5, kLat + 39 * km)};
    };
    struct Case {
        const char* what;
        const Sheet* sheet;
        std::vector<ScoredResult> in;
        QueryPostcode postcode;
        bool caller;
        SearchReference reference;
        std::string expected;
    };
    // The distance rows sit just around the limits: 59 km keeps the first result, and a candidate
    // at 40.5 km is too far. In the German row with house_rep, the two Rue X in front of X Rue
    // prove that the third result was promoted, not the second.
    const std::vector<Case> cases = {
        {"promotion", fr.get(), list(), {}, false, anchor, "X Rue,Rue X,Rue X,Rue Y"},
        {"named reference commune", fr.get(), list(), {}, false, {true, false, kLat, kLon}, "Rue X,Rue X,Rue Y,X Rue"},
        {"caller list", fr.get(), list(), {}, true, anchor, "Rue X,Rue X,Rue Y,X Rue"},
        {"first within 60 km", fr.get(),
         {scored("Rue X", 8, kLat + 59 * km), scored("X Rue", 5, kLat + 1 * km)}, {}, false, anchor, "Rue X,X Rue"},
        {"candidate 40 km out", fr.get(),
         {scored("Rue X", 8, kLat + 70 * km), scored("X Rue", 5, kLat + 40.5 * km)}, {}, false, anchor, "Rue X,X Rue"},
        {"German postcode match stays", de.get(),
         {pc_exact(scored("Rue X", 8, kLat + 61 * km)), scored("X Rue", 5, kLat + 39 * km)}, {true, 75001}, false,
         anchor, "Rue X,X Rue"},
        {"German postcode without match", de.get(),
         {scored("Rue X", 8, kLat + 61 * km), scored("X Rue", 5, kLat + 39 * km)}, {true, 75001}, false, anchor,
         "X Rue,Rue X"},
        {"German near house_rep skipped", de.get(),
         {scored("Rue X", 8, kLat + 61 * km), near_house_rep(scored("X Rue", 5, kLat + 39 * km)),
          scored("Rue X", 4, kLat + 38 * km)},
         {}, false, anchor, "Rue X,Rue X,X Rue"},
        {"French near house_rep promoted", fr.get(),
         {scored("Rue X", 8, kLat + 61 * km), near_house_rep(scored("X Rue", 5, kLat + 39 * km))}, {}, false, anchor,
         "X Rue,Rue X"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        const CallerStreets caller{{}, kLat, kLon};
        const SheetScope scope(*c.sheet);
        // The limit of 10 exceeds every list here, so nothing is cut and the names show the effect
        // of promotion alone.
        finish_search(*c.sheet, &c.in, 10, c.postcode, c.caller ? &caller : nullptr, c.reference);
        EXPECT_EQ(names(c.in), c.expected);
        // The single text also proves that neither promotion nor the distances in these rows add
        // ambiguous_far.
        for (const auto& r : c.in) EXPECT_EQ(r.record.flags, std::vector<const char*>{"street_exact"});
    }
}

TEST(SearchOrder, AmbiguousFarAndCut) {
    auto sheet = load_desc(house_desc());
    ASSERT_TRUE(sheet);
    const double km = 1 / 111.19493;
    struct Case {
        const char* what;
        float second_score;
        double second_km;
        bool flagged;
    };
    // The mark needs both a close score and a large distance. A gap of 0.5 is close and 1.0 is
    // not; 45 km is too near even with a gap of 0.1, and 51 km is enough. A second result that
    // scores higher than the first counts as close as well.
    for (const Case& c : std::vector<Case>{{"8.0 and 7.5, 120 km", 7.5f, 120, true},
                                          {"8.0 and 7.0, 120 km", 7.0f, 120, false},
                                          {"8.0 and 7.9, 45 km", 7.9f, 45, false},
                                          {"8.0 and 9.0, 51 km", 9.0f, 51, true}}) {
        SCOPED_TRACE(c.what);
        std::vector<ScoredResult> rs{scored("a", 8), scored("b", c.second_score, kLat + c.second_km * km)};
        finish_search(*sheet, &rs, 10, {}, nullptr, {});
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(rs[0].record.confidence, c.flagged ? 0.2f : 0.9f);
        EXPECT_EQ(rs[0].record.flags.size(), c.flagged ? 2u : 1u);
        if (c.flagged) {
            EXPECT_STREQ(rs[0].record.flags.back(), "ambiguous_far");
        }
        // Only the first result is marked; the rival that caused it keeps its flags.
        EXPECT_EQ(rs[1].record.flags.size(), 1u);
    }
    // With k = 1 the distant rival is dropped from the answer but must still lower the confidence
    // of the first result. Cutting first would leave it at 0.9.
    std::vector<ScoredResult> rs{scored("a", 8), scored("b", 7.5f, kLat + 120 * km), scored("c", 7)};
    finish_search(*sheet, &rs, 1, {}, nullptr, {});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(names(rs), "a");
    EXPECT_EQ(rs[0].record.confidence, 0.2f);  // the rules ran before the cut
    std::vector<ScoredResult> none;
    // An empty list with an anchor set reaches the promotion rule without a first result to
    // measure, and must come back empty.
    finish_search(*sheet, &none, 5, {}, nullptr, {true, true, kLat, kLon});
    EXPECT_TRUE(none.empty());
}
