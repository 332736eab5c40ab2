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
