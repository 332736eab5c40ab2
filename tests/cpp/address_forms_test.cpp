// Address forms people type, on small fixture sheets: house-number suffixes
// written with punctuation or as words, Russian house, building and
// structure words, four-digit postcodes, street names that end in a number,
// street-type abbreviations in the ranking, text before the address and
// sub-address tails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/pipeline/entry.h"
#include "writer/profile.h"
#include "search_fixture.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

// The first answer of a query, as "street|housenumber|commune", or "-".
std::string first(const Sheet& sheet, std::string_view query) {
    const std::vector<ResultRecord> r = geocode_query(sheet, nullptr, query, 5);
    if (r.empty()) return "-";
    return r[0].street + "|" + r[0].housenumber.value_or("") + "|" + r[0].commune;
}

struct Case {
    const char* query;
    const char* expected;
};

void expect_answers(const Sheet& sheet, std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(first(sheet, c.query), c.expected) << c.query;
}

// Houses along a meridian, 15 m apart, from `lat`.
std::vector<BuildHouse> row(double lat, double lon, std::initializer_list<std::pair<std::uint32_t, const char*>> numbers,
                            std::string postcode = "") {
    std::vector<BuildHouse> out;
    double m = 0;
    for (auto [n, suffix] : numbers) {
        out.push_back(house(n, lat + deg_north(m), lon, suffix, postcode));
        m += 15;
    }
    return out;
}

}  // namespace

// The sheet keeps ‹82/a› as number 82 with the suffix ‹/a›; a query names
// it ‹82/a›, ‹82 a› or ‹82a›. Letters the sheet also holds without the
// slash (‹b› here) were found before, the others fell back to house 82.
TEST(AddressForms, PunctuatedSuffixes) {
    SheetDescription desc;
    desc.meta = {{"country", "it"}};
    desc.communes = {commune("1", "Roma", 500, 41.9, 12.5)};
    desc.streets = {
        street("Via Principe Amedeo", 0, row(41.9, 12.5, {{75, ""}, {75, "/b"}, {82, ""}, {82, "/a"}, {84, "b"}})),
        street("Via Urbano Rattazzi", 0, row(41.91, 12.5, {{2, ""}, {2, "/c"}, {2, "/f"}, {2, "/h"}, {10, "/b"}, {10, "/a"}})),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"Via Principe Amedeo 82/a, Roma", "Via Principe Amedeo|82/a|Roma"},
                               {"via principe amedeo 82 a roma", "Via Principe Amedeo|82/a|Roma"},
                               {"Via Principe Amedeo 82A, Roma", "Via Principe Amedeo|82/a|Roma"},
                               {"Via Principe Amedeo 75/b, Roma", "Via Principe Amedeo|75/b|Roma"},
                               {"Via Principe Amedeo 82, Roma", "Via Principe Amedeo|82|Roma"},
                               {"Via Urbano Rattazzi 2/h, Roma", "Via Urbano Rattazzi|2/h|Roma"},
                               {"Via Urbano Rattazzi, 2/c, Roma", "Via Urbano Rattazzi|2/c|Roma"},
                               {"Via Urbano Ratazzi 10/a, Roma", "Via Urbano Rattazzi|10/a|Roma"},
                           });
}

// Moscow numbers: ‹9/2 с4› (house 9/2, structure 4), ‹6-8 с4›, ‹10с1›,
// ‹13А›, ‹12 к3›, written with the words people use: ‹д.›, ‹дом›, ‹стр.›,
// ‹строение›, ‹корп.›, ‹корпус›, and an apartment after them.
TEST(AddressForms, RussianHouseNumbers) {
    SheetDescription desc;
    desc.meta = {{"country", "ru"}};
    desc.communes = {commune("1", "Москва", 500, 55.75, 37.63)};
    desc.streets = {
        street("улица Маросейка", 0,
               row(55.75, 37.63,
                   {{6, "-8 с1"}, {6, "-8 с4"}, {8, ""}, {9, "/2 с4"}, {9, "/2 с6"}, {9, "с8"}, {10, "с1"}, {12, "к3"},
                    {13, "а"}})),
        street("Архангельский переулок", 0, row(55.76, 37.64, {{8, "/2 с3"}, {8, "/2 с6"}, {10, ""}})),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"улица Маросейка 9/2 с4", "улица Маросейка|9/2 с4|Москва"},
                               {"ул. Маросейка, д. 9/2 стр. 6", "улица Маросейка|9/2 с6|Москва"},
                               {"Москва, улица Маросейка, дом 9/2, строение 4", "улица Маросейка|9/2 с4|Москва"},
                               {"улица маросейка 6-8 с4", "улица Маросейка|6-8 с4|Москва"},
                               {"улица Маросейка, д. 6-8 стр. 1", "улица Маросейка|6-8 с1|Москва"},
                               {"улица Маросейка 10 стр 1", "улица Маросейка|10с1|Москва"},
                               {"улица Маросейка 10с1", "улица Маросейка|10с1|Москва"},
                               {"улица Маросейка 13А", "улица Маросейка|13а|Москва"},
                               {"улица Маросейка 12 корп. 3", "улица Маросейка|12к3|Москва"},
                               {"улица Маросейка, д. 12, корпус 3, кв. 17", "улица Маросейка|12к3|Москва"},
                               {"Москва, Архангельский переулок, д. 8/2 стр. 6", "Архангельский переулок|8/2 с6|Москва"},
                               {"Архангельский переулок 8/2 с6", "Архангельский переулок|8/2 с6|Москва"},
                           });
}

// The French national address base writes bis, ter and quater as ‹b›, ‹t›,
// ‹q›; the French profile names the words, so ‹26 bis›, ‹26bis› and ‹26 b›
// all find ‹26b›. A lone ‹v› after the number is a suffix when a street
// type follows (‹7 v place …›), not a Roman numeral to drop.
TEST(AddressForms, FrenchSuffixWords) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.profile = {profile_entry(ProfileKind::settings, "house_suffix_words", "bis:b ter:t quater:q")};
    desc.communes = {commune("75116", "Paris 16e Arrondissement", 500, 48.85, 2.27),
                     commune("75108", "Paris 8e Arrondissement", 500, 48.87, 2.31)};
    desc.streets = {
        street("Rue Jean de la Fontaine", 0, row(48.85, 2.27, {{24, ""}, {26, ""}, {26, "b"}, {26, "t"}, {28, ""}}), 75016),
        street("Place de la Concorde", 1, row(48.865, 2.32, {{6, ""}, {7, ""}, {7, "bv"}, {7, "v"}, {8, ""}}), 75008),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"26 bis Rue Jean de la Fontaine, 75016 Paris", "Rue Jean de la Fontaine|26b|Paris 16e Arrondissement"},
                               {"26bis rue jean de la fontaine 75016 paris", "Rue Jean de la Fontaine|26b|Paris 16e Arrondissement"},
                               {"26 b rue jean de la fontaine paris", "Rue Jean de la Fontaine|26b|Paris 16e Arrondissement"},
                               {"26 ter rue jean de la fontaine 75016 paris", "Rue Jean de la Fontaine|26t|Paris 16e Arrondissement"},
                               {"26 rue jean de la fontaine 75016 paris", "Rue Jean de la Fontaine|26|Paris 16e Arrondissement"},
                               {"7 v place de la concorde 75008 paris", "Place de la Concorde|7v|Paris 8e Arrondissement"},
                           });
}

// A company or department name before the number, with the city written on
// both sides of the postcode or a street named after a city (‹rue de
// lyon›), still finds the house.
TEST(AddressForms, TextBeforeTheAddress) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("75102", "Paris 2e Arrondissement", 500, 48.868, 2.33),
                     commune("75112", "Paris 12e Arrondissement", 500, 48.84, 2.37)};
    desc.streets = {
        street("Rue de la Paix", 0, row(48.868, 2.331, {{3, ""}, {5, ""}, {7, ""}}), 75002),
        street("Rue de Lyon", 1, row(48.846, 2.371, {{5, ""}, {7, ""}, {9, ""}}), 75012),
        street("Rue de Bercy", 1, row(48.84, 2.38, {{5, ""}, {7, ""}}), 75012),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"service clients 5 rue de la paix paris 75002 paris", "Rue de la Paix|5|Paris 2e Arrondissement"},
                               {"5 rue de la paix paris 75002 paris", "Rue de la Paix|5|Paris 2e Arrondissement"},
                               {"agence abc 7 rue de lyon paris 75012", "Rue de Lyon|7|Paris 12e Arrondissement"},
                               {"7 rue de lyon paris 75012", "Rue de Lyon|7|Paris 12e Arrondissement"},
                           });
    // A postcode between two different arrondissement names still answers nothing.
    EXPECT_EQ(first(*sheet, "7 rue de bercy lyon paris 75012"), "-");
}

// Four-digit postcodes (profile "postal_digits" 4) are read as postcodes
// when another number can be the house number; sub-address words of the
// profile after the house number go with their values.
TEST(AddressForms, FourDigitPostcodesAndSubaddressTails) {
    SheetDescription desc;
    desc.meta = {{"country", "li"}};
    desc.profile = {profile_entry(ProfileKind::settings, "postal_digits", "4"),
                    profile_entry(ProfileKind::settings, "subaddress_words", "hinterhaus og top stock")};
    desc.communes = {commune("1", "Vaduz", 500, 47.14, 9.52), commune("2", "Schaan", 400, 47.16, 9.51)};
    desc.streets = {
        street("Lettstrasse", 0, row(47.14, 9.52, {{12, ""}, {14, ""}, {16, ""}}), 9490),
        street("Im Pardiel", 1, row(47.16, 9.51, {{14, ""}, {55, "a"}, {74, ""}}), 9494),
        street("Landstrasse", 0, row(47.145, 9.52, {{9, ""}, {12, ""}}), 9490),
        street("Landstrasse", 1, row(47.165, 9.51, {{9, ""}, {1234, ""}}), 9494),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"Lettstrasse 14, 9490", "Lettstrasse|14|Vaduz"},
                               {"Im Pardiel 14, 9494", "Im Pardiel|14|Schaan"},
                               {"Im Pardiel 55a, 9494 Schaan", "Im Pardiel|55a|Schaan"},
                               {"Letstrasse 14, 9490 Vaduz", "Lettstrasse|14|Vaduz"},
                               {"9490 Vaduz, Lettstrasse 14", "Lettstrasse|14|Vaduz"},
                               {"Landstrasse 9, 9494", "Landstrasse|9|Schaan"},
                               {"Landstrasse 1234", "Landstrasse|1234|Schaan"},
                               {"Landstrasse 1234, 9494 Schaan", "Landstrasse|1234|Schaan"},
                               {"Lettstrasse 14, 9490 Vaduz, Hinterhaus 2. OG", "Lettstrasse|14|Vaduz"},
                               {"Lettstrasse 14, 2. OG, 9490 Vaduz", "Lettstrasse|14|Vaduz"},
                               {"Lettstrasse 14 9490 Vaduz Top 5", "Lettstrasse|14|Vaduz"},
                           });
}

// Streets named with a number (‹Schouw 38›, ‹Via 28 Marzo 1921›, ‹Voie
// T/16›): in a run of numbers after the name, the last one is the house
// when the street named with the others holds it.
TEST(AddressForms, StreetNamesEndingInANumber) {
    SheetDescription desc;
    desc.meta = {{"country", "nl"}};
    desc.communes = {commune("1", "Lelystad", 500, 52.5, 5.47)};
    desc.streets = {
        street("Schouw 38", 0, row(52.50, 5.47, {{14, ""}, {16, ""}, {18, ""}})),
        street("Schouw 16", 0, row(52.51, 5.47, {{36, ""}, {38, ""}, {40, ""}})),
        street("Jol 37", 0, row(52.52, 5.47, {{67, ""}, {69, ""}})),
        street("Jol 19", 0, row(52.53, 5.47, {{35, ""}, {37, ""}})),
        street("Via 28 Marzo 1921", 0, row(52.54, 5.47, {{4, ""}, {5, ""}})),
        street("Botter 26", 0, row(52.55, 5.47, {{1, ""}, {2, ""}})),
        street("Botter 30", 0, row(52.56, 5.47, {{24, ""}, {26, ""}})),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"Schouw 38 16 Lelystad", "Schouw 38|16|Lelystad"},
                               {"Schouw 16 38, Lelystad", "Schouw 16|38|Lelystad"},
                               {"jol 37 69 lelystad", "Jol 37|69|Lelystad"},
                               {"Jol 19 37 Lelystad", "Jol 19|37|Lelystad"},
                               {"Via 28 Marzo 1921 5, Lelystad", "Via 28 Marzo 1921|5|Lelystad"},
                               // ‹Botter 26› does not hold 30: the first number stays the house.
                               {"Botter 26 30 Lelystad", "Botter 30|26|Lelystad"},
                           });
}

// Namesakes of equal score: the one whose street type the query names,
// written out or abbreviated, comes first.
TEST(AddressForms, StreetTypeInTheRanking) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("75113", "Paris 13e Arrondissement", 900, 48.835, 2.345),
                     commune("75105", "Paris 5e Arrondissement", 100, 48.84, 2.34)};
    desc.streets = {
        street("Square de Port-Royal", 0, row(48.835, 2.345, {{6, ""}, {8, ""}})),
        street("Cité de Port-Royal", 0, row(48.836, 2.346, {{6, ""}, {8, ""}})),
        street("Boulevard de Port-Royal", 1, row(48.84, 2.34, {{6, ""}, {8, ""}})),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"8 bd du port royal paris", "Boulevard de Port-Royal|8|Paris 5e Arrondissement"},
                               {"8 boulevard du port royal paris", "Boulevard de Port-Royal|8|Paris 5e Arrondissement"},
                               {"8 square du port royal paris", "Square de Port-Royal|8|Paris 13e Arrondissement"},
                           });
}

// One-letter typos in Cyrillic street names without a commune (a missing,
// an extra or a wrong letter), as in Latin ones; ‹д.› before a number with a
// letter (‹д. 12А›); and houses that the data filed without a locality,
// found for a query that names the city whose namesake street lacks them.
TEST(AddressForms, RussianTyposAndStreetsWithoutLocality) {
    SheetDescription desc;
    desc.meta = {{"country", "ru"}};
    desc.communes = {commune("1", "Москва", 50, 55.76, 37.64), commune("2", "", 600, 55.76, 37.64)};
    desc.streets = {
        street("Кривоколенный переулок", 1, row(55.761, 37.634, {{3, "а"}, {5, "с4"}, {14, "с1"}})),
        street("Мясницкая улица", 1, row(55.762, 37.636, {{7, "с5"}, {13, "с5"}, {17, "с2"}, {26, "а с12"}})),
        street("Мясницкая улица", 0, row(55.763, 37.637, {{10, "с1"}, {13, ""}, {26, ""}})),
        street("Чистопрудный бульвар", 1, row(55.762, 37.645, {{7, "/2"}, {12, "а с1"}})),
    };
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    expect_answers(*sheet, {
                               {"Кривколенный переулок 5 с4", "Кривоколенный переулок|5с4|"},
                               {"Кривоуоленный переулок 3А", "Кривоколенный переулок|3а|"},
                               {"Мяснинкая улица 17 с2", "Мясницкая улица|17с2|"},
                               {"Чистопрудный еульвар 7/2", "Чистопрудный бульвар|7/2|"},
                               {"Чистопрудный бульвар, д. 12А с1", "Чистопрудный бульвар|12а с1|"},
                               {"Москва, Мясницкая улица, 7 с5", "Мясницкая улица|7с5|"},
                               {"Москва, Мясницкая улица, 13 с5", "Мясницкая улица|13с5|"},
                               {"Москва, Мясницкая улица, 26А с12", "Мясницкая улица|26а с12|"},
                               // The street of the named city holds the house: it stays first.
                               {"Москва, Мясницкая улица, 13", "Мясницкая улица|13|Москва"},
                               {"Москва, Мясницкая улица, 10 с1", "Мясницкая улица|10с1|Москва"},
                           });
}
