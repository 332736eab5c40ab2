// The German rule pieces on their own: street-type forms, address-field
// readers and street keys, locality agreement, the reordering rules of the
// street search and the answer repairs on hand-made result lists.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "country/de/address_field.h"
#include "country/de/attempt.h"
#include "country/de/locality.h"
#include "country/de/repairs.h"
#include "country/de/street_forms.h"
#include "country/de/street_rules.h"
#include "de_fixture.h"
#include "query/pipeline/sheet_scope.h"

namespace orbisto {
namespace {

using S = std::vector<std::string>;

// Keeps a small German profile open for the length of each test that uses it, so the forms
// expected below follow from these few words and not from the shipped profile. Tests that need
// other lists open a further scope on top.
class GermanProfile : public ::testing::Test {
protected:
    // The order of the type words matters, because the form lists are compared element by element:
    // ‹str›, ‹strasse›, ‹straße› come back in this order.
    CountryProfile profile = [] {
        CountryProfile p = default_profile();
        p.de_street_types = {"str", "strasse", "straße", "pl", "weg", "platz"};
        // This pair is what ties ‹pl› to ‹platz›; the type list alone holds them as two unrelated
        // words.
        p.de_abbreviations = {{"pl", "platz"}};
        return p;
    }();
    // Must stay declared after the profile: members are built in declaration order and destroyed
    // in reverse, so the profile is filled before the scope opens on it and outlives it.
    ProfileScope scope{profile};
};

TEST_F(GermanProfile, StreetTypeForms) {
    // The word asked for is part of its own forms here, and a word outside the profile's list,
    // such as ‹gasse›, has none.
    EXPECT_EQ(street_type_forms("straße"), (S{"str", "strasse", "straße"}));
    EXPECT_EQ(street_type_forms("weg"), (S{"weg"}));
    EXPECT_EQ(street_type_forms("gasse"), S{});
    EXPECT_EQ(street_type_forms("pl"), (S{"pl", "platz"}));
    // For a whole street name the spelling passed in is left out, so ‹marienpl› yields only the
    // ‹platz› form. A type standing apart is joined to the word before it, so ‹haupt str› also
    // yields ‹hauptstr›, which ‹hauptstr› itself does not.
    EXPECT_EQ(german_street_forms("marienpl"), (S{"marienplatz"}));
    EXPECT_EQ(german_street_forms("haupt str"), (S{"hauptstr", "hauptstrasse", "hauptstraße"}));
    EXPECT_EQ(german_street_forms("hauptstr"), (S{"hauptstrasse", "hauptstraße"}));
    EXPECT_EQ(german_street_forms("hauptstraße"), (S{"hauptstr", "hauptstrasse"}));
    // Only the last two words are joined; ‹am› stays apart. The form with the type as written
    // comes first here, although ‹pl› stands before ‹platz› in the profile.
    EXPECT_EQ(german_street_forms("am markt platz"), (S{"am marktplatz", "am marktpl"}));
    // A stem of one character and a lone type word give nothing.
    EXPECT_EQ(german_street_forms("xstr"), S{});
    EXPECT_EQ(german_street_forms("str"), S{});
    EXPECT_EQ(german_street_forms("unter den linden"), S{});
    // The lists of a profile opened in a new scope are read afresh, even
    // when it lies where the last one did.
    CountryProfile other = default_profile();
    other.de_street_types = {"weg"};
    {
        ProfileScope in(other);
        EXPECT_EQ(german_street_forms("haupt weg"), (S{"hauptweg"}));
    }
    // Changes the same object between two scopes, so its address is unchanged. Word lists
    // remembered by address would still know only ‹weg› and give nothing for ‹haupt gasse›.
    other.de_street_types = {"gasse", "weg"};
    {
        ProfileScope in(other);
        EXPECT_EQ(german_street_forms("haupt gasse"), (S{"hauptgasse"}));
    }
    // The fixture's own scope is still open underneath, but the innermost one decides: without
    // street types in it, even ‹haupt str› has no forms.
    CountryProfile bare = default_profile();
    ProfileScope none(bare);
    EXPECT_EQ(german_street_forms("haupt str"), S{});
}

// The forms added to a list that holds their text already, as the exact
// search makes them: the text is read from the list while the list grows,
// and only forms it lacks are added.
TEST_F(GermanProfile, StreetFormsAddedToTheirOwnList) {
    FlatTexts texts;
    texts.push_back("haupt str");
    texts.push_back("hauptstrasse");
    german_street_forms(texts[0], texts);
    S got;
    for (std::size_t i = 0; i < texts.size(); ++i) got.emplace_back(texts[i]);
    // ‹haupt str› has three forms and ‹hauptstrasse› is already present, so two are appended,
    // behind the existing entries and in form order.
    EXPECT_EQ(got, (S{"haupt str", "hauptstrasse", "hauptstr", "hauptstraße"}));
}

TEST(GermanAddressField, Forms) {
    // The reader returns an optional, hence the assertion before the fields are used. The street
    // comes back as a key with its type spelt out, while the house letter stays with the number.
    const auto letter = parse_german_address_field("Hauptstr. 5a, 10115 Berlin", AddressFieldForm::letter);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->street, "hauptstrasse");
    EXPECT_EQ(letter->house_text(), "5a");
    EXPECT_EQ(letter->postcode, 10115u);
    EXPECT_EQ(letter->locality, "berlin");
    // The three forms differ in what they accept: strict and letter take ‹5a›, digits does not. A
    // trailing country is accepted by strict but not by letter, and strict still refuses another
    // third part such as ‹Mitte›.
    EXPECT_TRUE(parse_german_address_field("Hauptstr. 5a, 10115 Berlin", AddressFieldForm::strict));
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 5a, 10115 Berlin", AddressFieldForm::digits));
    EXPECT_TRUE(parse_german_address_field("Hauptstr. 5, 10115 Berlin, Deutschland", AddressFieldForm::strict));
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 5, 10115 Berlin, Deutschland", AddressFieldForm::letter));
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 5, 10115 Berlin, Mitte", AddressFieldForm::strict));
    // Pairs, leading zeros, missing parts.
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 12-14, 10115 Berlin", AddressFieldForm::strict));
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 12/14, 10115 Berlin", AddressFieldForm::strict));
    // Each of these breaks one thing in an otherwise readable address: a leading zero in the
    // number, no locality after the postcode, a semicolon for the comma, and an overlong street
    // name.
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 05, 10115 Berlin", AddressFieldForm::letter));
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 5, 10115", AddressFieldForm::letter));
    EXPECT_FALSE(parse_german_address_field("Hauptstr. 5; 10115 Berlin", AddressFieldForm::letter));
    EXPECT_FALSE(parse_german_address_field(std::string(300, 'a') + " 5, 10115 Berlin", AddressFieldForm::letter));
    // The digits reading follows from the letter reading.
    for (const std::string text : {"Hauptstr. 5a, 10115 Berlin", "Hauptstr. 5, 10115 Berlin", "Hauptstr. 5 A, 10115 Berlin",
                                   "Hauptstr. 12345, 10115 Berlin", "Hauptstr. 5ab, 10115 Berlin", "Hauptstr. 5-, 10115 Berlin",
                                   "Am Markt 07, 10115 Berlin", "Hauptstr. 5, 10115 Berlin, Deutschland", "Hauptstr. 5"}) {
        // Reads each text twice, once directly and once by narrowing the letter reading, where an
        // empty letter reading is passed on as it is. Both ways must agree on refusals as well as
        // on fields.
        const auto digits = parse_german_address_field(text, AddressFieldForm::digits);
        const auto derived = digits_field_of(parse_german_address_field(text, AddressFieldForm::letter));
        // Has to be an assertion that stops the test: the comparison below dereferences both
        // readings after checking only one of them.
        ASSERT_EQ(digits.has_value(), derived.has_value()) << text;
        if (digits) {
            EXPECT_EQ(std::tie(digits->street, digits->number, digits->letter, digits->postcode_text, digits->locality),
                      std::tie(derived->street, derived->number, derived->letter, derived->postcode_text, derived->locality))
                << text;
        }
    }

    // The type is spelt out only as the last word or word ending, so ‹Hauptstr 5› keeps its short
    // form. Unlike the street forms above, a type standing apart is not joined: ‹Große Str.›
    // becomes ‹grosse strasse›, with ß folded to ss.
    EXPECT_EQ(german_street_key("Hauptstr."), "hauptstrasse");
    EXPECT_EQ(german_street_key("Am Markt Pl."), "am markt platz");
    EXPECT_EQ(german_street_key("Hauptstr 5"), "hauptstr 5");
    EXPECT_EQ(german_street_key("Große Str."), "grosse strasse");
}

TEST(GermanQueryFacts, PostcodeLocalityAndCitylessKey) {
    CountryProfile p = default_profile();
    ProfileScope scope(p);
    auto pl = german_query_postcode("Hauptstr. 5, 10115 Berlin Mitte");
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->postcode, 10115u);
    EXPECT_EQ(pl->locality, "berlin mitte");
    // A postcode counts only with a locality behind it. With two postcodes in the query below, the
    // later one, which stands directly before the town, is taken.
    EXPECT_FALSE(german_query_postcode("Hauptstr. 5, Berlin 10115"));
    pl = german_query_postcode("10115 Hauptstr. 5, 10117 Berlin");
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->postcode, 10117u);

    // The key is the street with its house number and optional letter removed. There is none when
    // the number leads, a town follows, two numbers stand at the end, or no number is given.
    EXPECT_EQ(cityless_street_key("Hauptstrasse 5"), "hauptstrasse");
    EXPECT_EQ(cityless_street_key("hauptstrasse 5 a"), "hauptstrasse");
    EXPECT_EQ(cityless_street_key("Am Hof 12b"), "am hof");
    EXPECT_FALSE(cityless_street_key("5 Hauptstrasse"));
    EXPECT_FALSE(cityless_street_key("Hauptstrasse 5, Berlin"));
    EXPECT_FALSE(cityless_street_key("Straße 9 3"));
    EXPECT_FALSE(cityless_street_key("a"));
}

TEST(GermanLocality, Agreement) {
    using F = FrankfurtTarget;
    EXPECT_EQ(frankfurt_target("Hauptstr. 5, 15230 Frankfurt (Oder)", "Frankfurt (Oder)"), F::oder);
    EXPECT_EQ(frankfurt_target("Hauptstr. 5, 60311 Frankfurt a. M.", "Frankfurt a. M."), F::am_main);
    EXPECT_EQ(frankfurt_target("Hauptstr. 5 Frankfurt", "Frankfurt"), F::none);
    // The locality alone is enough, and the order of its words does not matter.
    EXPECT_EQ(frankfurt_target("x", "oder frankfurt"), F::oder);
    struct Row {
        const char* locality;
        F target;
        std::uint32_t postcode;
        const char* commune;
        int score;
    };
    // An equal name scores 4, a district tied to the town by its postcode 3, and a longer or
    // differently spelt name 1. The postcode can overrule the name: ‹berlin› against Pankow gives
    // 3 for 13187 but 0 for 13188, and an Oder target with 15232 gives 0 although the names are
    // equal. Two empty names score 0, not 4. The postcode 3222 has lost its leading zero because
    // postcodes are numbers here.
    const Row rows[] = {
        {"frankfurt", F::oder, 15230, "Frankfurt", 4},
        {"frankfurt", F::oder, 15232, "Frankfurt", 0},
        {"frankfurt", F::oder, 15230, "Frankfurt (Oder)", 4},
        {"frankfurt", F::am_main, 60311, "Frankfurt (Oder)", 0},
        {"Berlin", F::none, 10115, "Berlin", 4},
        {"berlin", F::none, 13187, "Pankow", 3},
        {"berlin", F::none, 13188, "Pankow", 0},
        {"zerkwitz", F::none, 3222, "Lübbenau", 3},
        {"berlin", F::none, 12043, "Neukölln", 3},
        {"berlin", F::none, 12044, "Neukölln", 0},
        {"freiburg", F::none, 79100, "Freiburg im Breisgau", 1},
        {"st peter ording", F::none, 25826, "Sankt Peter-Ording", 1},
        {"neustadt", F::none, 12345, "Altstadt", 0},
        {"", F::none, 12345, "", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(locality_agreement(r.locality, r.target, r.postcode, r.commune), r.score)
            << r.locality << " / " << r.commune << " " << r.postcode;
    // The word ‹Stadt› does not count in a commune name, which is why ‹Neustadt Stadt› is a full
    // match of 2 below. A match of 1 needs whole leading words, so ‹Neu› does not match
    // ‹Neustadt›.
    EXPECT_EQ(commune_key("Stadt Neustadt"), "neustadt");
    EXPECT_EQ(locality_match("Neustadt", "Neustadt Stadt"), 2);
    EXPECT_EQ(locality_match("Neustadt", "Neustadt an der Weinstraße"), 1);
    EXPECT_EQ(locality_match("Neu", "Neustadt"), 0);
}

// ---- reorderings on hand-made result lists ------------------------------------

ScoredResult result(std::string street, std::string commune, std::uint32_t weight, const char* precision = "house",
                    std::string postcode = "", bool pc_exact = false) {
    // Results made here are equal in score, similarity and exact street unless a test changes
    // them. The reorderings rely on such ties, so a test sees just the effect of the values it
    // passes.
    ScoredResult r;
    r.record.street = std::move(street);
    r.record.commune = std::move(commune);
    r.record.precision = precision;
    r.record.housenumber = "5";
    r.record.postcode = std::move(postcode);
    r.record.score = 9;
    r.flags.street_exact = true;
    // All three are set for ‹house› and cleared for any other precision, such as ‹near› or
    // ‹interp›. The string view makes this a comparison of text, not of pointers.
    r.flags.house = r.flags.house_rep = r.flags.number_requested = std::string_view(precision) == "house";
    r.flags.pc_exact = pc_exact;
    r.record.flags = {"street_exact", "house_rep"};
    r.similarity = 100;
    r.commune_weight = weight;
    return r;
}

std::vector<std::string> communes_of(const std::vector<ScoredResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.record.commune);
    return out;
}

bool carries(const ScoredResult& r, std::string_view flag) {
    // Flags are C strings, so they are compared through the string view by content; equal texts
    // may have different addresses.
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [&](const char* f) { return flag == f; });
}

TEST(GermanReordering, CitylessProminence) {
    SearchOptions o;
    o.cityless_key = "hauptstraße";
    auto rs = std::vector{result("Hauptstraße", "Dorf A", 10), result("Hauptstraße", "Dorf B", 500),
                          result("Hauptstraße", "Dorf C", 20)};
    EXPECT_TRUE(cityless_prominence(rs, {}, o));
    // The heaviest commune is moved to the front and the others keep their order. Sorting by the
    // weights 10, 500, 20 would have put Dorf C before Dorf A.
    EXPECT_EQ(communes_of(rs), (S{"Dorf B", "Dorf A", "Dorf C"}));
    EXPECT_TRUE(carries(rs[0], "de_cityless_prominence"));
    // Not with a postcode, another key, a differing score or a non-house first.
    for (int variant = 0; variant < 4; ++variant) {
        // Built anew in each round from a pair that would be reordered, so the single condition
        // broken below is what prevents the move.
        auto v = std::vector{result("Hauptstraße", "Dorf A", 10), result("Hauptstraße", "Dorf B", 500)};
        QueryPostcode pc;
        SearchOptions w = o;
        if (variant == 0) pc = {true, 12345};
        if (variant == 1) w.cityless_key = "bahnhofstraße";
        if (variant == 2) v[1].record.score = 8;
        if (variant == 3) v[0].record.precision = "near";
        EXPECT_FALSE(cityless_prominence(v, pc, w)) << variant;
        // Checks the list too, since a refusal must leave the order untouched and not merely
        // return false.
        EXPECT_EQ(v[0].record.commune, "Dorf A") << variant;
    }
}

TEST(GermanReordering, RetainedLocality) {
    SearchOptions o;
    o.locality = "neustadt";
    o.dropped = {"neustadt"};
    auto rs = std::vector{result("Bahnhofstraße", "Altstadt", 300), result("Bahnhofstraße", "Neustadt", 50)};
    // Neustadt moves up although its weight is 50 against 300: the locality named in the query
    // counts for more than size.
    EXPECT_TRUE(retained_locality(rs, o));
    EXPECT_EQ(rs[0].record.commune, "Neustadt");
    EXPECT_TRUE(carries(rs[0], "de_retained_locality"));
    // The dropped words must name the commune; the results must be identical.
    rs = {result("Bahnhofstraße", "Altstadt", 300), result("Bahnhofstraße", "Neustadt", 50)};
    o.dropped = {"hst"};
    EXPECT_FALSE(retained_locality(rs, o));
    o.dropped = {"neustadt"};
    // The refused call before left the order alone, so this lowers Neustadt from 100 to 90. The
    // two are no longer tied, and the locality may not override a better match.
    rs[1].similarity = 90;
    EXPECT_FALSE(retained_locality(rs, o));
    // Two equally good candidates: nothing moves.
    rs = {result("Bahnhofstraße", "Altstadt", 300), result("Bahnhofstraße", "Neustadt", 50),
          result("Bahnhofstraße", "Stadt Neustadt", 40)};
    // ‹Stadt Neustadt› names the same commune as ‹Neustadt›, so the locality cannot choose between
    // them. The dropped word was put back above, leaving this as the only obstacle.
    EXPECT_FALSE(retained_locality(rs, o));
}

TEST(GermanReordering, PostalTail) {
    SearchOptions o;
    o.locality = "berlin";
    o.no_house_pair = true;
    const QueryPostcode pc{true, 10115};
    auto rs = std::vector{result("Hauptstraße", "Berlin", 1, "house", "10117"),
                          result("Hauptstraße", "Berlin", 1, "house", "10115", true)};
    // The two results differ only in postcode, and just the second matches the query's 10115
    // exactly.
    EXPECT_TRUE(postal_tail(rs, pc, o));
    EXPECT_EQ(rs[0].record.postcode, "10115");
    EXPECT_TRUE(carries(rs[0], "de_postal_tail"));
    // Two such results: nothing moves; nor with a house pair in the query.
    rs = {result("Hauptstraße", "Berlin", 1, "house", "10117"), result("Hauptstraße", "Berlin", 1, "house", "10115", true),
          result("Hauptstraße", "Berlin", 2, "house", "10115", true)};
    EXPECT_FALSE(postal_tail(rs, pc, o));
    // Restores the pair that was reordered at first, so the refusal below comes from the house
    // pair setting alone.
    rs = {result("Hauptstraße", "Berlin", 1, "house", "10117"), result("Hauptstraße", "Berlin", 1, "house", "10115", true)};
    o.no_house_pair = false;
    EXPECT_FALSE(postal_tail(rs, pc, o));
}

TEST(GermanAttempt, RankOfVariantAnswers) {
    // The base of the comparisons: the variants copied from it differ in one property each, so
    // every result below shows the effect of that property.
    ScoredResult exact = result("Hauptstraße", "Berlin", 1);
    exact.flags.commune_exact = true;
    ScoredResult street = exact;
    // Changes the precision text only; the house flags copied from the base stay set.
    street.record.precision = "street";
    ScoredResult suffix_drop = exact;
    suffix_drop.record.flags.push_back("dropped_suffix");
    ScoredResult deferred = exact;
    deferred.deferred_locality_drop = true;
    // As poor an answer as the test can make: no flags and a negative score. That the deferred one
    // still loses to it shows that deferral outweighs an exact street, house and commune.
    ScoredResult weak = result("Hauptstraße", "Berlin", 1, "near");
    weak.flags = {};
    weak.record.score = -5;
    // Gives 1 when the first answer ranks higher, -1 when it ranks lower and 0 on a tie.
    auto cmp = [](const ScoredResult& a, const ScoredResult& b) { return compare_german_rank(german_rank(a), german_rank(b)); };
    EXPECT_EQ(cmp(exact, street), 1);        // precision class
    EXPECT_EQ(cmp(exact, suffix_drop), 1);   // whole text
    EXPECT_EQ(cmp(deferred, weak), -1);      // a deferred drop loses to anything
    EXPECT_EQ(cmp(exact, exact), 0);
    ScoredResult higher = exact;
    higher.record.score = 9.5f;
    EXPECT_EQ(cmp(higher, exact), 1);        // score last
}

// ---- repairs -----------------------------------------------------------------

TEST(GermanRepairs, EditDistanceAndMatchingBlocks) {
    EXPECT_EQ(osa_distance("hauptstrasse", "hauptstrase"), 1u);
    // Swapping two neighbouring characters costs one edit; with only insertions, deletions and
    // replacements it would cost two.
    EXPECT_EQ(osa_distance("hauptstrasse", "hauptstrsase"), 1u);  // a transposition
    EXPECT_EQ(osa_distance("abc", "abc"), 0u);
    EXPECT_EQ(osa_distance("", "ab"), 2u);
    EXPECT_EQ(matching_characters("hauptstrasse", "hauptstrase"), 11u);
    // Counts characters in common blocks that keep their order: ‹bcd› gives 3, and the ‹a› is lost
    // because it stands before that block in one text and after it in the other.
    EXPECT_EQ(matching_characters("abcd", "bcda"), 3u);
    EXPECT_EQ(matching_characters("", "x"), 0u);
}

std::shared_ptr<const Sheet> repair_town() {
    using test::commune;
    using test::house;
    using test::houses;
    using test::street;
    SheetDescription d = test::german_desc();
    // Streets refer to communes by position in this list: 0 is Neustadt, 1 is Berlin.
    d.communes = {commune("1", "Neustadt", 500, 49.35, 8.14), commune("2", "Berlin", 5000, 52.52, 13.40)};
    // Each repair has its own case here: two Bahnhofstraße entries with different postcodes, one
    // Hauptstrasse with houses 1 to 9, and a Lindenstraße with houses 5 and 9 whose house 7 exists
    // only under ‹Lindenstr.›, without a postcode.
    d.streets = {street("Bahnhofstraße", 0, houses(1, 9, 49.35, 8.14, "67433")),
                 street("Bahnhofstraße (Altstadt)", 0, houses(1, 9, 49.36, 8.15, "67434")),
                 street("Hauptstrasse", 1, houses(1, 9, 52.52, 13.40, "10115")),
                 street("Lindenstraße", 1, {house(5, 52.53, 13.41, "", "10115"), house(9, 52.5303, 13.41, "", "10115")}),
                 street("Lindenstr.", 1, {house(7, 52.5302, 13.4101)})};
    return test::load_desc(d);
}

TEST(GermanRepairs, EachRepairAndTheirPrecedence) {
    const auto sheet = repair_town();
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    auto pc_dept = [](ScoredResult r) {
        r.flags.pc_dept = true;
        return r;
    };
    // Street-locality qualifier: the house on ‹Bahnhofstraße (Altstadt)› moves up.
    std::vector<ScoredResult> b = {pc_dept(result("Bahnhofstraße", "Neustadt", 500, "house", "67433")),
                                   result("Bahnhofstraße (Altstadt)", "Neustadt", 500, "house", "67434")};
    auto out = german_repairs(*sheet, "Bahnhofstr. 5, 67434 Altstadt", b);
    // The repair reorders and drops nothing: the plain Bahnhofstraße, with 67433 instead of the
    // queried 67434, is still there in second place.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].record.street, "Bahnhofstraße (Altstadt)");
    EXPECT_TRUE(carries(out[0], "de_street_locality_qualifier"));
    // With a postcode that lists no street, the typo repair filters the list
    // as well: two outcomes, and the list stands.
    out = german_repairs(*sheet, "Bahnhofstr. 5, 67499 Altstadt", b);
    EXPECT_EQ(out[0].record.street, "Bahnhofstraße");
    EXPECT_FALSE(carries(out[0], "de_street_locality_qualifier"));

    // Street typo among the streets of the query postcode.
    out = german_repairs(*sheet, "Hauptstrase 5, 10115 Berlin", {});
    // The list passed in is empty, so this answer is built from the sheet itself: ‹Hauptstrase› is
    // one edit away from a street that has houses in 10115.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].record.street, "Hauptstrasse");
    EXPECT_EQ(out[0].record.housenumber, "5");
    EXPECT_TRUE(carries(out[0], "de_strict_source_street_typo"));
    // A corrected street is not enough; the house must exist on it, and no nearby number is
    // offered instead.
    EXPECT_TRUE(german_repairs(*sheet, "Hauptstrase 12, 10115 Berlin", {}).empty());  // no house 12

    // Blank-postcode house: ‹Lindenstr.› without a postcode holds house 7.
    ScoredResult interp = result("Lindenstraße", "Berlin", 5000, "interp", "10115", true);
    // Stands for a search that estimated house 7 between 5 and 9, with street, commune and
    // postcode all matching.
    interp.flags.commune_exact = true;
    interp.flags.house = interp.flags.house_rep = false;
    interp.record.housenumber = "7";
    out = german_repairs(*sheet, "Lindenstraße 7, 10115 Berlin", {interp});
    // The real house takes the place of the estimate and is not added beside it.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].record.street, "Lindenstr.");
    EXPECT_EQ(std::string_view(out[0].record.precision), "house");
    EXPECT_TRUE(carries(out[0], "de_blank_postcode_house_override"));
    // The same answer with this one flag added is no longer replaced, so the estimate on
    // Lindenstraße stays.
    interp.record.flags.push_back("dropped_prefix");
    out = german_repairs(*sheet, "Lindenstraße 7, 10115 Berlin", {interp});
    EXPECT_EQ(out[0].record.street, "Lindenstraße");
}

}  // namespace
}  // namespace orbisto
