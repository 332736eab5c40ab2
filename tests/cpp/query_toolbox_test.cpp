// The query toolbox on its own: sub-address stripping, locality text, the
// component grammars (house numbers, number signs, segments, postcodes,
// region words), street phrase variants, arrondissement names and the street
// keys. Sheet-backed street indexes are in query_street_index_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/parse/components.h"
#include "query/parse/arrondissements.h"
#include "query/parse/phrases.h"
#include "sheet/profile.h"
#include "sheet/street_keys.h"
#include "sheet/subaddress.h"

namespace orbisto {
namespace {

using Texts = std::vector<std::string>;

// A copy of the built-in profile with extra settings and synonym pairs.
CountryProfile profile_with(std::vector<std::pair<std::string, std::string>> settings,
                            TextPairList synonyms = {}, std::vector<std::string> street_types = {}) {
    CountryProfile p = default_profile();
    for (auto& [k, v] : settings) p.settings[k] = v;
    p.street_type_synonyms = std::move(synonyms);
    for (auto& w : street_types) p.street_type_words.insert(w);
    return p;
}

struct TextCase {
    const char* in;
    const char* out;
};

TEST(StripSubaddress, RulesInOrder) {
    const TextCase cases[] = {
        // Worked examples.
        {"ленина д 5 корпус 2 кв 17", "ленина 5 к2"},
        {"rue de la paix 12 bat b appt 4", "rue de la paix 12"},
        {"via roma 5 scala a int 3", "via roma 5"},
        {"ulitsa lenina 5 tel 123", "ulitsa lenina 5"},
        {"г москва ул тверская 7", "москва ул тверская 7"},
        // House words: ‹д› needs a number after it.
        {"ленина д", "ленина д"},
        {"д 5", "5"},
        {"ленина дом 5", "ленина 5"},
        {"amir temur uy 5", "amir temur 5"},
        // A building word before the number goes, the number stays; after it, it folds.
        {"ленина корпус 2", "ленина 2"},
        {"ленина 5 корпус 2", "ленина 5 к2"},
        {"ленина 5 стр 3", "ленина 5 с3"},
        {"ленина 5 владение 4", "ленина 5 вл4"},
        {"ленина 5 литера а", "ленина 5 а"},
        {"ленина 5 корпус а", "ленина 5 корпус а"},
        // Telephone words and ‹+› words end the text wherever they stand.
        {"lenina 5 +33 1 23 45", "lenina 5"},
        {"+33 1 23 45", ""},
        {"rue x 5 phone 0612", "rue x 5"},
        // CEDEX codes of one or two digits go with the word.
        {"rue x cedex 12", "rue x"},
        {"rue x cedex 123", "rue x 123"},
        {"rue x cedex", "rue x"},
        // Care-of only at the start; locality prefixes anywhere.
        {"chez dupont rue x 5", "dupont rue x 5"},
        {"rue chez x", "rue chez x"},
        // Region words remove the word before them; at the start only themselves.
        {"ленина 5 московская область", "ленина 5"},
        {"область ленина 5", "ленина 5"},
        {"yunusobod tumani amir temur 5", "amir temur 5"},
        // Country names, except inside a street name.
        {"rue x 5 france", "rue x 5"},
        {"rue de france 5", "rue de france 5"},
        {"corso italia 5", "corso italia 5"},
        {"piazza italia 5", "piazza 5"},
        // After the number: Roman numerals following a number, locality types.
        {"lenina 12 v", "lenina 12"},
        {"v lenina 12", "v lenina 12"},
        {"ulica 5 grad beograd", "ulica 5 beograd"},
        {"grad beograd 5", "grad beograd 5"},
        // Unit markers take a number or a Roman numeral; at the end they go alone.
        {"ленина 5 кв iv", "ленина 5"},
        {"ленина 5 кв", "ленина 5"},
        {"ленина 5 офис а", "ленина 5 офис а"},
        // Apartment markers take a number or a single letter or digit.
        {"rue x 5 apt b", "rue x 5"},
        {"rue x 5 bat ab", "rue x 5 bat ab"},
        // Floor words, with and without a number before them.
        {"12 3 etage gauche", "12 gauche"},
        {"etage 3", ""},
        {"rue x 3 etage", "rue x 3"},
        {"rue x etage haut", "rue x etage haut"},
        // Staircase letters and door sides.
        {"via roma 5 scala b", "via roma 5"},
        {"rue x 5 porte gauche", "rue x 5"},
        {"rue x 5 porte 2", "rue x 5"},
        {"porte maillot", "porte maillot"},
        // The trailing noise trim needs more than two words; ‹russia› is also a
        // country name and goes during the scan.
        {"lenina europe", "lenina europe"},
        {"lenina 5 europe", "lenina 5"},
        {"lenina russia", "lenina"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_subaddress(c.in), c.out) << "input: " << c.in;
}

TEST(StripSubaddress, ReadsTheCurrentProfile) {
    CountryProfile p = default_profile();
    p.locality_prefix_words.insert("kota");
    p.trailing_noise_words.insert("indonesia");
    const ProfileScope scope(p);
    EXPECT_EQ(strip_subaddress("kota jalan merdeka 5 indonesia"), "jalan merdeka 5");
}

TEST(LocalityText, SegmentsAndTail) {
    const TextCase cases[] = {
        {"Rue X 5, 75001 Paris, France", "75001 paris"},
        {"ulitsa lenina 5 moskva russia", "moskva"},
        {"Calle Paz 5, Madrid, Tel. 912345678", "madrid"},
        {"Calle Paz 5, Madrid, , Europe", "madrid"},
        {"Calle Paz 5, Madrid, España", "espana"},
        {"Calle Paz 5, France", "calle paz 5"},
        {"Calle Paz", ""},
        {"Calle Paz 5", ""},
        {"France, Russia", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(locality_text(c.in), c.out) << "input: " << c.in;
}

TEST(Components, HouseNumberTokens) {
    for (const char* yes : {"12", "12b", "99999Z", "12345a", "0"}) EXPECT_TRUE(is_house_number_token(yes)) << yes;
    for (const char* no : {"", "123456", "12bis", "12ab", "12-14", "b12", "12 ", "\u0661\u0662", "12\u00e9"})
        EXPECT_FALSE(is_house_number_token(no)) << no;
}

TEST(Components, NumberSign) {
    const TextCase cases[] = {
        {" nº 12 ", "12"},       {"N.º 7", "7"},         {"n°12", "12"},  {"N° \u00a0 3b", "3b"},
        {"\u2003nº\u3000 9", "9"}, {"No 12", "No 12"},   {"n.°5", "n.°5"}, {"# 3", "# 3"},
        {"nº", ""},              {"  12  ", "12"},       {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_number_sign(c.in), c.out) << "input: " << c.in;
}

TEST(Components, HouseNumberValue) {
    EXPECT_EQ(house_number_value("12b"), 12u);
    EXPECT_EQ(house_number_value("4294967295"), 4294967295u);
    EXPECT_EQ(house_number_value("0004294967295x"), 4294967295u);
    EXPECT_EQ(house_number_value("4294967296"), std::nullopt);
    EXPECT_EQ(house_number_value("99999999999999999999999"), std::nullopt);
    EXPECT_EQ(house_number_value("b12"), std::nullopt);
    EXPECT_EQ(house_number_value(""), std::nullopt);
    EXPECT_EQ(house_number_value("\u0661"), std::nullopt);
}

TEST(Components, SegmentsAndDashTails) {
    using Views = std::vector<std::string_view>;
    EXPECT_EQ(split_commas(" a , b,,c\u00a0"), (Views{"a", "b", "", "c"}));
    EXPECT_EQ(split_commas(""), (Views{""}));
    EXPECT_EQ(split_commas(","), (Views{"", ""}));

    const TextCase cases[] = {
        {"rue x - bat 2", "rue x"},  {"rue x \u2013 bat 2", "rue x"}, {"rue x \u2014 bat", "rue x"},
        {"a \u2014 b - c", "a"},     {"saint-denis 5", "saint-denis 5"}, {" a -b ", "a -b"},
        {"- a", "- a"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_dash_tail(c.in), c.out) << "input: " << c.in;
}

TEST(Components, NumericSettings) {
    EXPECT_EQ(parse_numeric_setting("5"), 5u);
    EXPECT_EQ(parse_numeric_setting("+05"), 5u);
    for (const char* bad : {"", "+", "-5", " 5", "5 ", "5a", "++5", "99999999999999999999"})
        EXPECT_EQ(parse_numeric_setting(bad), std::nullopt) << bad;

    const CountryProfile p = profile_with({{"postal_digits", "+5"}, {"postal_split", "two"}});
    const ProfileScope scope(p);
    EXPECT_EQ(numeric_setting("postal_digits"), 5u);
    EXPECT_EQ(numeric_setting("postal_split"), std::nullopt);
    EXPECT_EQ(numeric_setting("absent"), std::nullopt);
}

TEST(Components, Postcodes) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> n, m;
        bool want;
    } cases[] = {
        {"75001", 5, 2, true},     {"75-001", 5, 2, true},    {"75 001", 5, 2, false},  {"7500", 5, 2, false},
        {"750011", 5, 2, false},   {"7-5001", 5, 2, false},   {"75001a", 5, 2, false},  {"75--001", 5, 2, false},
        {"75-001", 5, std::nullopt, false},                   {"75001", 5, std::nullopt, true},
        {"75001", std::nullopt, 2, false},                    {"75-001", 5, 5, false},
        {"-75001", 5, 0, false},   {"", 0, 0, false},         {"1234", 4, 2, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_postcode(c.text, c.n, c.m), c.want) << "text: " << c.text;
}

TEST(Components, PostcodeSplitRewrite) {
    const CountryProfile on = profile_with({{"enabled", "1"}});
    const ProfileScope scope(on);
    struct Case {
        const char* query;
        std::optional<std::string> want;
    } cases[] = {
        {"Main 5 31001 Town", "Main 5 31-001 Town"},
        {"Town31001", "Town31-001"},               // a letter next to the run does not matter
        {"31001, 42002", "31-001, 42-002"},        // every qualifying run
        {"x 310012", std::nullopt},                // part of a longer run
        {"x -31001", std::nullopt},                // right after '-'
        {"x 31001-7", std::nullopt},               // right before '-'
        {"x 31001\u00b2", std::nullopt},           // a numeric character after it
        {"x \u066131001", std::nullopt},           // an Arabic-Indic digit before it
        {"x 3100 y", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(postcode_split_rewrite(c.query, 5, 2), c.want) << c.query;
    EXPECT_EQ(postcode_split_rewrite("a 31001", 5, std::nullopt), std::nullopt);
    EXPECT_EQ(postcode_split_rewrite("a 31001", 5, 5), std::nullopt);
    EXPECT_EQ(postcode_split_rewrite("a 31001", 5, 0), std::nullopt);

    const CountryProfile off = profile_with({{"enabled", "yes"}});
    const ProfileScope off_scope(off);
    EXPECT_EQ(postcode_split_rewrite("Main 5 31001 Town", 5, 2), std::nullopt);
}

TEST(Components, RegionWords) {
    const std::string_view regions = " Lombardia\tLAZIO\u00a0Île ";
    EXPECT_TRUE(is_region_word("lombardia", regions));
    EXPECT_TRUE(is_region_word("Lazio", regions));
    EXPECT_TRUE(is_region_word("Île", regions));
    EXPECT_FALSE(is_region_word("île", regions));  // only A-Z fold
    EXPECT_FALSE(is_region_word("laz", regions));
    EXPECT_FALSE(is_region_word("", regions));
    EXPECT_TRUE(has_region_word("via roma 5,\u2003lazio", regions));
    EXPECT_FALSE(has_region_word("via roma 5, lazio,", regions));  // ‹lazio,› is not the word
    EXPECT_FALSE(has_region_word("via roma", ""));
}

TEST(Phrases, Variants) {
    struct Case {
        const char* phrase;
        Texts want;
    } cases[] = {
        {"r de la paix", {"r de la paix", "rue de la paix"}},
        {"rue r", {"rue r", "rue rue"}},
        {"bd st michel", {"bd st michel", "boulevard st michel"}},
        {"rue du dix huit juin", {"rue du dix huit juin", "rue du 18 juin"}},
        {"rue dix sept", {"rue dix sept", "rue 17"}},
        {"rue un", {"rue un", "rue 1"}},
        {"rue une", {"rue une", "rue 1"}},
        {"un un", {"un un", "1 1"}},
        {"av un", {"av un", "avenue un", "av 1"}},
        {"knez mihailova", {"knez mihailova", "kneza mihaila"}},
        {"bulevar kralja aleksandra", {"bulevar kralja aleksandra"}},
        {"улица ленина", {"улица ленина", "ленина улица"}},
        {"ленина улица", {"ленина улица", "улица ленина"}},
        {"ул ленина", {"ул ленина", "улица ленина", "ленина улица"}},
        {"улица knez mihailova", {"улица knez mihailova", "knez mihailova улица"}},
        {"улица", {"улица"}},
        {"mihailova", {"mihailova"}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(street_phrase_variants(c.phrase), c.want) << "phrase: " << c.phrase;
}

TEST(Phrases, SerbianForms) {
    using Views = std::vector<std::string_view>;
    SerbianForms f = serbian_forms(Views{"car", "dusana"});
    EXPECT_EQ(f.words, (Texts{"cara", "dusana"}));
    EXPECT_TRUE(f.changed);
    f = serbian_forms(Views{"knjazja", "korolj", "voevody", "petrova", "ivaneva"});
    EXPECT_EQ(f.words, (Texts{"kneza", "kralja", "vojvode", "petra", "ivana"}));
    // Four characters are not enough, however many bytes they take.
    f = serbian_forms(Views{"jova", "\u0107ova", "ab", "cara"});
    EXPECT_EQ(f.words, (Texts{"jova", "\u0107ova", "ab", "cara"}));
    EXPECT_FALSE(f.changed);
}

TEST(Phrases, ArrondissementNames) {
    EXPECT_EQ(arrondissement_name("paris", 15), "paris 15e arrondissement");
    EXPECT_EQ(arrondissement_name("paris", 20), "paris 20e arrondissement");
    EXPECT_EQ(arrondissement_name("lyon", 1), "lyon 1er arrondissement");
    EXPECT_EQ(arrondissement_name("marseille", 16), "marseille 16e arrondissement");
    EXPECT_EQ(arrondissement_name("marseille", 17), std::nullopt);
    EXPECT_EQ(arrondissement_name("lyon", 10), std::nullopt);
    EXPECT_EQ(arrondissement_name("paris", 0), std::nullopt);
    EXPECT_EQ(arrondissement_name("nice", 1), std::nullopt);
    EXPECT_EQ(arrondissement_name("Paris", 1), std::nullopt);
}

TEST(StreetKeys, StreetKey) {
    const TextCase cases[] = {
        {"P.zza Garibaldi", "piazza garibaldi"},
        {"пр-кт Мира", "проспект мира"},
        {"Б-р Яна Райниса", "бульвар яна раиниса"},       // ‹й› loses its breve in normalize
        {"viale p zza", "viale p zza"},                 // no space after the abbreviation
        {"улица Ленинa", "улица ленина"},               // Latin ‹a› repaired
        {"Ленина д. 5 корп. 2 кв. 17", "ленина 5 к2"},  // sub-address stripped
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(street_key(c.in), c.out) << "input: " << c.in;

    // Profile abbreviations come after the built-in ones, in list order.
    const std::string plain = street_key("P zza Garibaldi");
    CountryProfile p = default_profile();
    p.street_abbreviations.emplace_back("piazza", "pza");
    {
        const ProfileScope scope(p);
        EXPECT_EQ(street_key("P zza Garibaldi"), "pza garibaldi");
    }
    // The keys the thread remembers hold for the scope they were made in: a
    // profile changed where the last one lay is read afresh.
    EXPECT_EQ(street_key("P zza Garibaldi"), plain);
    p.street_abbreviations.back().second = "pzz";
    const ProfileScope scope(p);
    EXPECT_EQ(street_key("P zza Garibaldi"), "pzz garibaldi");
}

// A sheet's profile cannot make a key grow without end: an empty
// abbreviation expands nothing, and an expansion that would take the key
// past four times its length plus 64 bytes is passed over.
TEST(StreetKeys, ExpansionsStayBounded) {
    CountryProfile p = default_profile();
    p.street_abbreviations.emplace_back("", std::string(120, 'x'));
    for (int i = 0; i < 40; ++i) p.street_abbreviations.emplace_back("a", "a a");  // doubles each time
    p.street_abbreviations.emplace_back("rue", "rue de la");
    const ProfileScope scope(p);
    EXPECT_EQ(street_key("rue b"), "rue de la b");
    const std::string key = street_key("a rue b");
    EXPECT_LE(key.size(), 4 * std::string("a rue b").size() + 64);
    EXPECT_TRUE(key.starts_with("a a a a")) << key;
    EXPECT_TRUE(key.ends_with("a rue de la b")) << key;
}

TEST(StreetKeys, ClassesAndCanonicalKeys) {
    const CountryProfile p = profile_with({},
                                          {{"prospekt", "pr"},
                                           {"prosp", "prospekt"},
                                           {"ul", "ulitsa"},       // ‹ul› is no street-type word
                                           {"pr kt", "pr"},        // not single words
                                           {"weg", "laan"},
                                           {"проспект", "pr"}},
                                          {"prospekt", "pr", "prosp", "ulitsa"});
    const TextMap classes = street_type_classes(p);
    const TextMap want = {{"prospekt", "pr"}, {"pr", "pr"},     {"prosp", "pr"},
                          {"проспект", "pr"}, {"weg", "laan"}, {"laan", "laan"}};
    EXPECT_EQ(classes, want);
    EXPECT_TRUE(street_type_classes(default_profile()).empty());

    EXPECT_EQ(canonical_street_key("prospekt mira", classes), "pr mira");
    EXPECT_EQ(canonical_street_key("проспект мира 5", classes), "pr мира 5");
    EXPECT_EQ(canonical_street_key("prospekt", classes), "prospekt");
    EXPECT_EQ(canonical_street_key("mira prospekt", classes), "mira prospekt");
    EXPECT_EQ(canonical_street_key("", classes), "");
}

TEST(StreetKeys, Variants) {
    struct Case {
        TextPairList pairs;
        const char* key;
        Texts want;
    } cases[] = {
        // The lengthening guard.
        {{{"pr", "pr kt"}, {"ul", "ul im"}}, "pr mira", {"pr mira", "pr kt mira"}},
        {{{"pr", "pr kt"}, {"ul", "ul im"}}, "pr kt mira", {"pr kt mira"}},
        {{{"pr", "pr kt"}, {"ul", "ul im"}}, "pr im mira", {"pr im mira"}},
        {{{"pr kt", "pr"}}, "pr kt mira", {"pr kt mira", "pr mira"}},
        // Digit pairs replace whole words anywhere; the others a leading word only.
        {{{"1", "pervaya"}}, "ulitsa 1 maya 1", {"ulitsa 1 maya 1", "ulitsa pervaya maya pervaya"}},
        {{{"1", "pervaya"}}, "ulitsa 10 maya", {"ulitsa 10 maya"}},
        {{{"ulitsa", "ul"}}, "bolshaya ulitsa", {"bolshaya ulitsa"}},
        // Passes run digits, exchanges, then lengthenings, each over the list so far.
        {{{"ulitsa", "ul"}, {"1", "pervaya"}},
         "ulitsa 1 maya",
         {"ulitsa 1 maya", "ulitsa pervaya maya", "ul 1 maya", "ul pervaya maya"}},
        {{{"ul", "ul im"}, {"ulitsa", "ul"}}, "ulitsa lenina", {"ulitsa lenina", "ul lenina", "ul im lenina"}},
        // Duplicates are dropped.
        {{{"ul", "ul"}, {"ul", "ulitsa"}, {"ul", "ulitsa"}}, "ul x", {"ul x", "ulitsa x"}},
        {{}, "ul x", {"ul x"}},
    };
    for (const auto& c : cases) {
        CountryProfile p = default_profile();
        p.street_type_synonyms = c.pairs;
        const ProfileScope scope(p);
        EXPECT_EQ(street_key_variants(c.key), c.want) << "key: " << c.key;
    }

    // At most nine keys: derivation stops at the tenth.
    CountryProfile p = default_profile();
    for (int i = 1; i <= 12; ++i) p.street_type_synonyms.emplace_back("a", "b" + std::to_string(i));
    p.street_type_synonyms.emplace_back("1", "one");
    const ProfileScope scope(p);
    const Texts got = street_key_variants("a 1");
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[1], "a one");
    EXPECT_EQ(got[2], "b1 1");
    EXPECT_EQ(got[8], "b7 1");
}

TEST(StreetKeys, TitleFreeKey) {
    const CountryProfile p = profile_with(
        {{"street_titles", "marshala generala"}, {"street_title_aliases", "marsh:marshala gen:generala bad"}},
        {{"prospekt", "pr"}}, {"prospekt", "pr"});
    const ProfileScope scope(p);
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"Ulitsa Marsh. Zhukova", "ulitsa zhukova"},
        {"ulitsa marshala zhukova", "ulitsa zhukova"},
        {"ulitsa gen marshala zhukova", "ulitsa zhukova"},
        {"prospekt marshala zhukova", "pr zhukova"},   // canonical form
        {"marshala zhukova", "marshala zhukova"},      // the first word always stays
        {"marsh zhukova", "marshala zhukova"},
        {"ulitsa marshala", std::nullopt},             // one word left
        {"zhukova", std::nullopt},
        {"ulitsa bad zhukova", "ulitsa bad zhukova"},  // an entry without ‹:› aliases nothing
    };
    for (const auto& c : cases) EXPECT_EQ(title_free_street_key(c.text), c.want) << c.text;

    const CountryProfile only_titles = profile_with({{"street_titles", "marshala"}});
    const ProfileScope scope2(only_titles);
    EXPECT_EQ(title_free_street_key("ulitsa marshala zhukova"), std::nullopt);
}

}  // namespace
}  // namespace orbisto
