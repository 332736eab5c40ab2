// The first steps of the street search: tokens, postcode tokens, house-number
// positions, interpretations, commune lookups and city resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "query/search/communes.h"
#include "query/search/fuzzy.h"
#include "query/search/search.h"
#include "query/search/streets.h"
#include "query/search/tokens.h"
#include "search_fixture.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

// Communes: Paris, Les Mureaux (article), L'Haÿ-les-Roses (‹l›+letter), St Denis
// en Val (prefix), chilonzor (quarter words), Москва (variants), Via and Borgo
// (Italian guard), 45 communes "Villeneuve aNN" (prefix cap), weight NN.
SheetDescription query_desc(const std::string& country) {
    SheetDescription desc;
    desc.meta = {{"country", country}};
    desc.communes = {
        commune("75056", "Paris", 2000000, 48.8566, 2.3522),
        commune("78440", "Les Mureaux", 30000, 48.99, 1.91),
        commune("94038", "L'Haÿ-les-Roses", 30000, 48.78, 2.34),
        commune("45270", "St Denis en Val", 7000, 47.88, 1.96),
        commune("UZ1", "chilonzor", 5000, 41.28, 69.2),
        commune("RU1", "Москва", 12000000, 55.75, 37.62),
        commune("IT1", "Via", 10, 45.0, 8.0),
        commune("IT2", "Borgo", 10, 45.1, 8.0),
    };
    for (int i = 1; i <= 45; ++i) {
        const std::string nn = (i < 10 ? "0" : "") + std::to_string(i);
        desc.communes.push_back(commune("V" + nn, "Villeneuve a" + nn, std::uint32_t(i), 44.0 + i * 0.01, 3.0));
    }
    desc.profile = {profile_entry(ProfileKind::locality_aliases, "paname", "paris")};
    // Suffix texts come from the houses.
    desc.streets = {street("Rue X", 0,
                           {house(1, 48.85, 2.35, "b"), house(2, 48.85, 2.35, "bis"), house(3, 48.85, 2.35, "quater"),
                            house(4, 48.85, 2.35, "a"), house(5, 48.85, 2.35, "a1"), house(6, 48.85, 2.35, "c"),
                            house(7, 48.85, 2.35, "d"), house(8, 48.85, 2.35, "e")})};
    return desc;
}

std::string render(const QueryTokens& q, const Interpretation& in, const Sheet& sheet) {
    std::string s;
    for (auto t : in.tokens) s += (s.empty() ? "" : " ") + q.tokens[t];
    s += "|";
    if (in.has_number) s += std::to_string(in.number);
    else s += "-";
    s += "|" + std::string(suffix_text(sheet, in.suffix_id));
    return s;
}

std::vector<std::string> readings(const Sheet& sheet, const std::string& text) {
    const QueryTokens q = tokenize_query(text);
    std::vector<std::string> out;
    for (const Interpretation& in : interpretations(sheet, q)) out.push_back(render(q, in, sheet));
    return out;
}

}  // namespace

TEST(SearchTokens, PostcodeTokens) {
    struct Case {
        std::string text;
        std::vector<bool> consumed;
        bool has_postcode;
        std::uint32_t postcode;
    };
    const std::vector<Case> cases = {
        {"rue de rivoli 75001 paris", {false, false, false, true, false}, true, 75001},
        {"1234ab amsterdam", {true, false}, true, 1234},
        {"1234 ab amsterdam", {true, true, false}, true, 1234},
        {"1234 abc amsterdam", {false, false, false}, false, 0},  // three letters: no postcode
        {"1234 a1", {false, false}, false, 0},
        {"123456 moskva", {true, false}, true, 123456},
        {"+12345 beograd", {true, false}, true, 12345},
        {"12345a x", {false, false}, false, 0},
        {"1234567 x", {false, false}, false, 0},
        {"75001 rue x 75002", {true, false, false, true}, true, 75002},  // the last one wins
        {"x 1234", {false, false}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QueryTokens q = tokenize_query(c.text);
        EXPECT_EQ(q.consumed, c.consumed);
        EXPECT_EQ(q.postcode.has, c.has_postcode);
        EXPECT_EQ(q.postcode.value, c.postcode);
    }
}

TEST(SearchTokens, LongQueriesDropRepeatsThenKeep32) {
    std::string text;
    for (int i = 0; i < 36; ++i) text += "w" + std::to_string(i) + " ";
    text += "w0 w1 w2 w3";  // 40 tokens, 36 distinct
    const QueryTokens q = tokenize_query(text);
    ASSERT_EQ(q.tokens.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(q.tokens[i], "w" + std::to_string(i));

    // Exactly 32 tokens keep their repeats.
    std::string repeated;
    for (int i = 0; i < 32; ++i) repeated += (i ? " " : "") + std::string(i % 2 ? "a" : "b");
    EXPECT_EQ(tokenize_query(repeated).tokens.size(), 32u);

    // 40 copies of one word: one token.
    std::string copies;
    for (int i = 0; i < 40; ++i) copies += "rue ";
    EXPECT_EQ(tokenize_query(copies).tokens, std::vector<std::string>{"rue"});
    EXPECT_TRUE(tokenize_query("").tokens.empty());
}

TEST(SearchTokens, Interpretations) {
    auto sheet = load_desc(query_desc("fr"));
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    struct Case {
        std::string text;
        std::vector<std::string> expected;  // "street and commune tokens|number|suffix"
    };
    const std::vector<Case> cases = {
        // Suffix absorbed, then not; rotations; the plain reading last.
        {"12 b rue x", {"rue x|12|b", "b rue x|12|", "x rue|12|b", "rue x b|12|", "12 b rue x|-|"}},
        {"12b rue x", {"rue x|12|b", "x rue|12|b", "12b rue x|-|"}},
        {"12 bis rue x", {"rue x|12|bis", "bis rue x|12|", "x rue|12|bis", "rue x bis|12|", "12 bis rue x|-|"}},
        {"12 quater rue x",
         {"rue x|12|quater", "quater rue x|12|", "x rue|12|quater", "rue x quater|12|", "12 quater rue x|-|"}},
        // Only the first number of a run is a position; 14 is not absorbed.
        {"12 14 rue x", {"14 rue x|12|", "rue x 14|12|", "12 14 rue x|-|"}},
        // An ordinal ending keeps the number in the street name.
        {"3 я улица", {"3 я улица|-|"}},
        // The longest suffix hit wins (‹a› then ‹a1›); ‹1› is a position of its own.
        {"12 a 1 rue x",
         {"rue x|12|a1", "a 1 rue x|12|", "12 a rue x|1|", "x rue|12|a1", "1 rue x a|12|", "a rue x 12|1|",
          "12 a 1 rue x|-|"}},
        // Glued suffix growing over the next token; unknown glued rest: suffix 0.
        {"12a 1 x", {"12a x|1|", "x|12|a1", "x 12a|1|", "12a 1 x|-|"}},
        {"12zz rue", {"rue|12|", "12zz rue|-|"}},
        // The postcode is consumed before anything else.
        {"10 rue de rivoli 75001 paris",
         {"rue de rivoli paris|10|", "de rivoli paris rue|10|", "10 rue de rivoli paris|-|"}},
        {"1234 ab amsterdam", {"amsterdam|-|"}},
        {"paris rue de rivoli", {"paris rue de rivoli|-|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readings(*sheet, c.text), c.expected);
    }
}

TEST(SearchTokens, AtMostFourteenPlusOneInterpretations) {
    auto sheet = load_desc(query_desc("fr"));
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    const auto r = readings(*sheet, "1 a 2 b 3 c 4 d 5 e");
    ASSERT_EQ(r.size(), 15u);
    EXPECT_EQ(r.front(), "2 b 3 c 4 d 5 e|1|a");
    EXPECT_EQ(r.back(), "1 a 2 b 3 c 4 d 5 e|-|");
    // The fifth number gives no reading of its own.
    for (const auto& s : r) EXPECT_EQ(s.find("|5|"), std::string::npos) << s;
}

TEST(SearchCommunes, ByNameAndPrefix) {
    auto fr = load_desc(query_desc("fr"));
    auto it = load_desc(query_desc("it"));
    ASSERT_TRUE(fr && it);
    using List = std::vector<std::uint32_t>;
    std::vector<std::uint32_t> first40;
    for (std::uint32_t i = 0; i < 40; ++i) first40.push_back(8 + i);
    struct Case {
        const Sheet* sheet;
        std::string name;
        List by_name;
        List by_prefix;
    };
    const std::vector<Case> cases = {
        {fr.get(), "paris", {0}, {0}},
        {fr.get(), "paname", {0}, {0}},            // city alias
        {fr.get(), "mureaux", {1}, {1}},           // article ‹les› in front
        {fr.get(), "mureau", {}, {1}},
        {fr.get(), "lhay les roses", {2}, {}},     // ‹l› + letter
        {fr.get(), "l hay", {}, {2}},
        {fr.get(), "st denis", {}, {3}},           // prefix only
        {fr.get(), "st", {}, {}},                  // fewer than three letters
        {fr.get(), "chilonzor mavze", {4}, {}},    // quarter word removed
        {fr.get(), "mavze", {}, {}},               // nothing left
        {fr.get(), "москва", {5}, {5}},
        {fr.get(), "via", {6}, {6}},
        {fr.get(), "villeneuve", {}, first40},     // prefix cap of 40
        {fr.get(), "", {}, {}},
        {it.get(), "via", {}, {}},                 // Italian street-type guard
        {it.get(), " borgo ", {}, {}},
        {it.get(), "borgo", {}, {}},
        {it.get(), "paris", {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.sheet == it.get() ? "it: " : "fr: ") + c.name);
        SheetScope scope(*c.sheet);
        EXPECT_EQ(communes_by_name(*c.sheet, c.name), c.by_name);
        EXPECT_EQ(communes_by_prefix(*c.sheet, c.name), c.by_prefix);
    }
}

TEST(SearchCommunes, ResolveCity) {
    SheetDescription desc = query_desc("fr");
    // Namesakes stored in comparison form: weights 3, 1 (11 km away), 0 (22 km
    // away, counts as 1), 100 km away (left out); one display-cased namesake
    // 5 km away does not carry the same name text.
    desc.communes.push_back(commune("SM1", "sainte marie", 3, 10.0, 10.0));
    desc.communes.push_back(commune("SM2", "sainte marie", 1, 10.1, 10.0));
    desc.communes.push_back(commune("SM3", "sainte marie", 0, 10.2, 10.0));
    desc.communes.push_back(commune("SM4", "sainte marie", 2, 11.0, 10.0));
    desc.communes.push_back(commune("SM5", "Sainte Marie", 2, 10.05, 10.0));
    desc.communes.push_back(commune("BG1", "Bourg", 50, 46.2, 5.2));
    desc.communes.push_back(commune("NW1", "Nowhere", 10, 0, 0));
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);

    auto sm = resolve_city(*sheet, "sainte marie");
    ASSERT_TRUE(sm);
    EXPECT_TRUE(sm->exact);
    EXPECT_EQ(sm->name, "sainte marie");
    EXPECT_NEAR(sm->lat, (3 * 10.0 + 10.1 + 10.2) / 5, 1e-9);
    EXPECT_NEAR(sm->lon, 10.0, 1e-9);
    EXPECT_EQ(sm->weight, 5u);

    // No namesake carries the query's text: the chosen commune alone, never 0/0.
    auto bourg = resolve_city(*sheet, "bourg");
    ASSERT_TRUE(bourg);
    EXPECT_NEAR(bourg->lat, 46.2, 1e-9);
    EXPECT_NEAR(bourg->lon, 5.2, 1e-9);
    EXPECT_EQ(bourg->weight, 50u);
    EXPECT_TRUE(std::isfinite(bourg->lat) && std::isfinite(bourg->lon));

    // By prefix: the heaviest of the first 40 (‹villeneuve a40›), not exact.
    auto vn = resolve_city(*sheet, "villeneuve");
    ASSERT_TRUE(vn);
    EXPECT_FALSE(vn->exact);
    EXPECT_NEAR(vn->lat, 44.40, 1e-9);
    EXPECT_EQ(vn->weight, 40u);

    EXPECT_FALSE(resolve_city(*sheet, ""));
    EXPECT_FALSE(resolve_city(*sheet, "nowhere"));  // a commune without coordinates
    EXPECT_FALSE(resolve_city(*sheet, "atlantis"));
    EXPECT_FALSE(resolve_city_variants(*sheet, "nowhere"));

    // Script variants: ‹moskva› resolves as ‹москва›.
    EXPECT_FALSE(resolve_city(*sheet, "moskva"));
    auto msk = resolve_city_variants(*sheet, "moskva");
    ASSERT_TRUE(msk);
    EXPECT_NEAR(msk->lat, 55.75, 1e-9);
    EXPECT_EQ(msk->name, "москва");
}
