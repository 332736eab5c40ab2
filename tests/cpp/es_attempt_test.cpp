// The Spanish search attempt on a small Spanish sheet: the particle
// rewrites, when they are searched and accepted, the bare street names, and
// the abbreviation flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread_state.h"
#include "country/es/attempt.h"
#include "query/attempt/ladder.h"
#include "query/pipeline/entry.h"
#include "query/pipeline/sheet_scope.h"
#include "search_fixture.h"
#include "writer/profile.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

SheetDescription spanish_desc() {
    SheetDescription desc;
    desc.meta = {{"country", "es"}};
    for (const char* type : {"calle", "avenida", "plaza"})
        desc.profile.push_back(profile_entry(ProfileKind::prefix_street_types, type));
    desc.communes = {commune("1", "Madrid", 900, 40.41, -3.70), commune("2", "Getafe", 300, 40.30, -3.73)};
    auto at = [](double lat, std::uint32_t n) { return house(n, lat, -3.70); };
    desc.streets = {
        street("Calle de la Paz", 0, {at(40.410, 3), at(40.4101, 5), at(40.4102, 7)}),
        street("Calle Mayor", 0, {at(40.415, 1), at(40.4151, 5)}),
        street("Avenida del Mar", 0, {at(40.420, 2), at(40.4201, 4)}),
        street("Calle de la Paz", 1, {house(5, 40.30, -3.73)}),
    };
    return desc;
}

class SpanishAttempt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sheet_ = load_desc(spanish_desc()); }
    static void TearDownTestSuite() { sheet_.reset(); }
    void SetUp() override { ASSERT_TRUE(sheet_); }
    static std::shared_ptr<const Sheet> sheet_;
};
std::shared_ptr<const Sheet> SpanishAttempt::sheet_;

std::string describe(const Results& rs) {
    if (rs.empty()) return "-";
    const ResultRecord& r = rs[0].record;
    std::string flags;
    for (const char* f : r.flags) flags += std::string(" ") + f;
    return r.street + "|" + r.housenumber.value_or("") + "|" + r.commune + "|" + r.precision + flags;
}

}  // namespace

TEST_F(SpanishAttempt, BareStreetNames) {
    SheetScope scope(*sheet_);
    struct Case {
        const char* text;
        bool first_segment_only;
        const char* core;
    } cases[] = {
        {"calle de la paz", false, "paz"},
        {"Calle de la Paz 5, Madrid", true, "paz"},
        {"calle del mar", false, "mar"},
        {"carrer d arago", false, "carrer d arago"},  // ‹carrer› is no street type of this profile
        {"avenida d arago", false, "arago"},
        {"de", false, "de"},                          // not a street type: stays
        {"calle de", false, ""},
        {"calle", false, ""},
        {"12 calle x", true, ""},
        {"calle 5, madrid", true, ""},
        {"calle mayor", true, "mayor"},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(spanish_core(c.text, c.first_segment_only), c.core) << c.text;

    EXPECT_TRUE(looks_like_address("calle paz 5"));
    EXPECT_TRUE(looks_like_address("rue de Lyon"));
    EXPECT_TRUE(looks_like_address("Marseilleveyre"));
    EXPECT_FALSE(looks_like_address("calle mayor"));

    EXPECT_TRUE(street_name_exists(*sheet_, "calle", "de la paz"));
    EXPECT_FALSE(street_name_exists(*sheet_, "calle", "de la"));  // a prefix of a name is no name
    EXPECT_FALSE(street_name_exists(*sheet_, "calle", "paz"));
    EXPECT_TRUE(street_name_exists(*sheet_, "avenida", "del mar"));
    EXPECT_FALSE(street_name_exists(*sheet_, "plaza", "de la paz"));  // no name begins with the type
    EXPECT_FALSE(address_like_abbreviations(*sheet_));
}

// ‹calle paz 5, madrid›: the received text finds the street only by its
// words; the rewrite ‹calle de la paz 5, madrid› names a street of the
// sheet, finds the house in Madrid and replaces the answer.
TEST_F(SpanishAttempt, ParticleRewrites) {
    SheetScope scope(*sheet_);
    const Results received = query_ladder(*sheet_, "calle paz 5, madrid", 5, true);
    const Results answer = spanish_attempt(*sheet_, "calle paz 5, madrid", 5);
    EXPECT_NE(describe(received), describe(answer));
    EXPECT_EQ(describe(answer), "Calle de la Paz|5|Madrid|house street_exact commune_exact house_rep");
    EXPECT_EQ(describe(spanish_attempt(*sheet_, "Avenida Mar 4, Madrid", 5)),
              "Avenida del Mar|4|Madrid|house street_exact commune_exact house_rep");
    // The whole pipeline runs the attempt on a Spanish sheet.
    const auto records = geocode_query(*sheet_, nullptr, "Calle Paz 5, Getafe", 5);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].commune, "Getafe");
    EXPECT_EQ(records[0].housenumber, "5");
    EXPECT_EQ(thread_scopes.street_memo, nullptr) << "the memo is on only inside the attempt";
}

// Texts whose received answer stands: the first segment already names the
// street in the queried locality, a locality that is no commune name
// (‹28001 madrid›), no bare name before the number, no comma and the
// rewrite equal to the segment, no digit at all.
TEST_F(SpanishAttempt, ReceivedAnswerStands) {
    SheetScope scope(*sheet_);
    for (const char* text : {"Calle de la Paz 5, Madrid", "calle paz 5, 28001 madrid", "calle 5, madrid",
                             "calle de la paz 5", "calle mayor", "calle de la paz 5 madrid"}) {
        EXPECT_EQ(describe(spanish_attempt(*sheet_, text, 5)), describe(query_ladder(*sheet_, text, 5, true))) << text;
    }
}

// A street named without its type word (‹de la paz madrid›) is found under
// the profile's types put in front; a sheet whose names begin with other
// types answers from its own, whichever sheet the thread searched before.
TEST_F(SpanishAttempt, TypesPutInFront) {
    SheetDescription plaza_desc = spanish_desc();
    plaza_desc.streets = {street("Plaza Mayor", 0, {house(1, 40.41, -3.70)})};
    const auto plaza = load_desc(plaza_desc);
    ASSERT_TRUE(plaza);
    auto first_street = [](const Sheet& sheet, const char* text) -> std::string {
        SheetScope scope(sheet);
        const Results rs = search_streets(sheet, text, 5);
        if (rs.empty() || !rs[0].flags.street_exact) return "-";
        return rs[0].record.street;
    };
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(first_street(*sheet_, "de la paz madrid"), "Calle de la Paz");
        EXPECT_EQ(first_street(*sheet_, "mayor madrid"), "Calle Mayor");
        EXPECT_EQ(first_street(*plaza, "mayor madrid"), "Plaza Mayor");
        EXPECT_EQ(first_street(*plaza, "de la paz madrid"), "-");
    }
}

// An abbreviation expansion with a digit makes every text worth rewriting.
TEST(SpanishAttemptFlag, AddressLikeAbbreviations) {
    SheetDescription desc = spanish_desc();
    desc.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "c2", "calle 2"));
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(address_like_abbreviations(*sheet));
    EXPECT_TRUE(address_like_abbreviations(*sheet));  // computed once, read again
}
