// German query rewriting: each rule family on a table of queries, the chain
// order, the flags of rule lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "country/de/rewrite.h"
#include "sheet/profile.h"

namespace orbisto {
namespace {

CountryProfile german_profile() {
    CountryProfile p = default_profile();
    p.de_city_aliases = {{"ffm", "frankfurt am main"}};
    p.de_abbreviations = {{"pl", "platz"}, {"a d", "an der"}};
    p.de_street_types = {"str", "strasse", "straße", "weg", "platz"};
    p.de_country_words = {"deutschland", "germany", "brd"};
    p.de_admin_tail_words = {"landkreis", "kreis", "ot"};
    return p;
}

class GermanRewrite : public ::testing::Test {
protected:
    CountryProfile profile = german_profile();
    ProfileScope scope{profile};
};

using Rules = std::vector<std::uint8_t>;

const GermanVariant* find_text(const std::vector<GermanVariant>& vs, std::string_view text) {
    for (const GermanVariant& v : vs)
        if (v.text == text) return &v;
    return nullptr;
}

std::string describe(const std::vector<GermanVariant>& vs) {
    std::string s;
    for (const GermanVariant& v : vs) {
        s += "  ‹" + v.text + "› [";
        for (auto r : v.rules) s += std::to_string(r) + " ";
        s += "]\n";
    }
    return s;
}

struct Case {
    const char* query;
    const char* variant;  // expected variant text
    Rules rules;          // its rule list
};

TEST_F(GermanRewrite, EachRuleProducesItsVariant) {
    const Case cases[] = {
        // recipient line (rule 5), exact and other recipient lines
        {"z. Hd. Empfang, Hauptstr. 5, 10115 Berlin", "Hauptstr. 5, 10115 Berlin", {5}},
        {"An die Poststelle, Hauptstr. 5, 10115 Berlin", "Hauptstr. 5, 10115 Berlin", {5}},
        {"z. Hd. Herrn Müller, Hauptstr. 5, 10115 Berlin", "Hauptstr. 5, 10115 Berlin", {5}},
        {"c/o Schmidt, Hauptstr. 5, 10115 Berlin", "Hauptstr. 5, 10115 Berlin", {5}},
        // sub-address tail (rule 6)
        {"Hauptstr. 5, 10115 Berlin, Hinterhaus 1. OG", "Hauptstr. 5, 10115 Berlin", {6}},
        {"Auguststraße 19, 10117 Berlin, Hinterhaus 2. OG", "Auguststraße 19, 10117 Berlin", {6}},
        {"Hauptstr. 5, 10115 Berlin, Erdgeschoss", "Hauptstr. 5, 10115 Berlin", {6}},
        {"Hauptstr. 5, 10115 Berlin, Aufgang B 3. OG", "Hauptstr. 5, 10115 Berlin", {6}},
        {"Hauptstr. 5, 10115 Berlin, Whg. 12", "Hauptstr. 5, 10115 Berlin", {6}},
        {"Hauptstr. 5, 10115 Berlin, Vorderhaus, 3. OG links", "Hauptstr. 5, 10115 Berlin", {6}},
        {"Hauptstr. 5, 10115 Berlin, Tel. 030 1234567", "Hauptstr. 5, 10115 Berlin", {6}},
        // parenthetical sub-address (rule 7)
        {"Hauptstr 5 (Hinterhaus), 10115 Berlin", "Hauptstr 5, 10115 Berlin", {7}},
        // address field (rule 8): the extra part is dropped
        {"Hauptstr 5, Hinterhof, 10115 Berlin", "Hauptstr 5, 10115 Berlin", {8}},
        {"Musterfirma GmbH, Hauptstr 5, 10115 Berlin", "Hauptstr 5, 10115 Berlin", {8}},
        // locality first (rule 9)
        {"Berlin, Hauptstr. 5, 10115", "Hauptstr. 5, 10115 Berlin", {9}},
        // missing postcode comma (rule 10)
        {"Hauptstr 5   10115 Berlin", "Hauptstr 5, 10115 Berlin", {10}},
        // stage 2 on the normalized query
        {"Hauptstr. 5, D-10115 Berlin", "hauptstr 5 10115 berlin", {14}},
        {"Hauptstr. 5, DE 10115 Berlin", "hauptstr 5 10115 berlin", {14}},
        {"Hauptstr. 5, 10115 Berlin, Deutschland", "hauptstr 5 10115 berlin", {11}},
        {"Hauptstr 5 91207 Lauf Landkreis Nürnberger Land", "hauptstr 5 91207 lauf", {4}},
        {"haupt str 5", "haupt straße 5", {3}},
        {"markt pl 5", "markt platz 5", {3}},
        {"hauptstr 5 lauf a d pegnitz", "hauptstr 5 lauf an der pegnitz", {3}},
        {"Hauptstr 5 1067 Dresden", "hauptstr 5 01067 dresden", {15}},
        {"mueller strasse 5", "muller straße 5", {0}},
        {"Müllerstraße 5", "mullerstrasse 5", {0}},
        {"bad homburg v d hohe", "bad homburg vor der hohe", {2}},
        {"ffm", "frankfurt am main", {1}},
        {"Marienplatz 8, 60311 ffm", "marienplatz 8 60311 frankfurt am main", {1}},
        // house range (rule 12) heads every list; house slash (rule 13)
        {"Hauptstr. 12-14, 10115 Berlin", "hauptstr 12 10115 berlin", {12}},
        {"Hauptstr 12/2", "hauptstr 12 1 2", {13}},
        // chains: each later variant carries the earlier rules
        {"z. Hd. Empfang, Hauptstr. 5, 10115 Berlin, 2. OG", "Hauptstr. 5, 10115 Berlin", {5, 6}},
        {"Haupt Str 5   10115 Berlin", "Haupt straße 5, 10115 Berlin", {10, 3}},
        {"Hauptstr. 12-14, 10115 Berlin, Hinterhaus 1. OG", "Hauptstr. 12-14, 10115 Berlin", {12, 6}},
        {"Berlin Deutschland, Hauptstr. 5, 10115", "Hauptstr. 5, 10115 Berlin", {9, 11}},
    };
    for (const Case& c : cases) {
        const auto vs = german_query_variants(c.query);
        const GermanVariant* v = find_text(vs, c.variant);
        ASSERT_NE(v, nullptr) << c.query << "\n" << describe(vs);
        EXPECT_EQ(v->rules, c.rules) << c.query << "\n" << describe(vs);
    }
}

TEST_F(GermanRewrite, RulesThatDoNotApplyLeaveTheQueryAlone) {
    const char* unchanged[] = {
        "Hauptstr. 5, 10115 Berlin",            // plain
        "Berlin 1, Hauptstr. 5, 10115",         // locality part with a digit
        "Hauptstr 5  10115 Berlin",             // two spaces
        "Hauptstr 5   10115 Berlin   Mitte",    // two triple spaces
        "Hauptstr 5 (Postfach), 10115 Berlin",  // a post box is no sub-address
        "haupt str",                            // ‹str› as the last word
        "An der Alster 5, 20099 Hamburg",       // a street, not a recipient
        "Hauptstr. 5, 10115 Berlin, Mitte",     // a district is no sub-address tail
        "Hauptstr. 5, Hof",                     // nor is the town of Hof
        "Hauptstr 12/24",                       // no ‹/2›
        "Hauptstr 12/2 und 4",                  // ‹und›
        "Hauptstr 5, Gebäude B, 10115 Berlin",  // a building field stays
    };
    for (const char* q : unchanged) {
        const auto vs = german_query_variants(q);
        ASSERT_EQ(vs.size(), 1u) << q << "\n" << describe(vs);
        EXPECT_TRUE(vs[0].rules.empty()) << q;
        EXPECT_TRUE(german_rule_flags(vs[0].rules).empty()) << q;
    }
}

TEST_F(GermanRewrite, ChainOrderAndDroppedDuplicates) {
    // Variant 0 is the normalized query; a chained variant that normalizes to
    // it is dropped; the slash variant stands apart from the chain.
    auto vs = rewrite_chain("Hauptstr. 5, 10115 Berlin");
    ASSERT_EQ(vs.size(), 1u);
    EXPECT_EQ(vs[0].text, "hauptstr 5 10115 berlin");

    vs = rewrite_chain("z. Hd. Empfang, Hauptstr. 12/2, 10115 Berlin");
    ASSERT_EQ(vs.size(), 3u) << describe(vs);
    EXPECT_EQ(vs[1].rules, Rules{5});
    EXPECT_EQ(vs[2].rules, Rules{13});
    // Stage 2 builds on the recipient variant, not on the slash variant.
    const auto all = german_query_variants("z. Hd. Empfang, Haupt Str 12/2, 10115 Berlin");
    const GermanVariant* abbrev = find_text(all, "Haupt straße 12/2, 10115 Berlin");
    ASSERT_NE(abbrev, nullptr) << describe(all);
    EXPECT_EQ(abbrev->rules, (Rules{5, 3}));

    // Every variant of a range query carries rule 12 first.
    for (const GermanVariant& v : german_query_variants("Haupt Str 12-14, 10115 Berlin, Deutschland")) {
        ASSERT_FALSE(v.rules.empty()) << v.text;
        EXPECT_EQ(v.rules[0], 12) << v.text;
    }
    EXPECT_TRUE(german_query_variants("").empty());
    EXPECT_TRUE(german_query_variants(" ,;, ").empty());
}

TEST_F(GermanRewrite, OfficialAliasCarriesItsTarget) {
    const auto vs = german_query_variants("Hauptstr 5, 67059 Ludwigshafen Rhein");
    const GermanVariant* v = find_text(vs, "hauptstr 5 67059 ludwigshafen am rhein");
    ASSERT_NE(v, nullptr) << describe(vs);
    EXPECT_EQ(v->rules, Rules{2});
    EXPECT_EQ(v->alias_target, "ludwigshafen am rhein");
    // Variants derived from it keep the target.
    for (const GermanVariant& w : vs) {
        if (w.rules.size() > 1 && w.rules[0] == 2) {
            EXPECT_EQ(w.alias_target, "ludwigshafen am rhein");
        }
    }
}

TEST_F(GermanRewrite, RulesNeedTheirProfileWords) {
    CountryProfile bare = default_profile();
    ProfileScope plain(bare);
    EXPECT_EQ(german_query_variants("Hauptstr. 5, 10115 Berlin, Deutschland").size(), 1u);
    EXPECT_EQ(german_query_variants("ffm").size(), 1u);
    // The built-in street-type abbreviations need no profile.
    EXPECT_NE(find_text(german_query_variants("haupt str 5"), "haupt straße 5"), nullptr);
}

TEST(GermanRuleFlags, InRuleOrderWithoutRepeats) {
    using F = std::vector<std::string>;
    auto flags = [](Rules rules) {
        F out;
        for (const char* f : german_rule_flags(rules)) out.emplace_back(f);
        return out;
    };
    EXPECT_EQ(flags({10, 9}), (F{"de_missing_postcode_comma", "de_locality_first"}));
    EXPECT_EQ(flags({14}), (F{"de_country", "de_postcode"}));
    EXPECT_EQ(flags({11, 14, 15}), (F{"de_country", "de_postcode"}));
    EXPECT_EQ(flags({12, 5, 6, 3, 0}),
              (F{"de_house_range", "de_recipient_prefix", "de_subaddress_tail", "de_abbrev", "de_umlaut"}));
    EXPECT_EQ(flags({16, 200}), F{});

    std::vector<const char*> existing = {"street_exact", "de_abbrev"};
    append_rule_flags(existing, Rules{3, 1});
    ASSERT_EQ(existing.size(), 3u);
    EXPECT_STREQ(existing[2], "de_city_alias");
}

}  // namespace
}  // namespace orbisto
