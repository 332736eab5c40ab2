// The sheet builder's inputs: CSV rows grouped into communes and streets,
// suffix forms, refused rows, named places and JSON descriptions.
#include <gtest/gtest.h>

#include "test_paths.h"

#include <filesystem>
#include <fstream>

#include "writer/csv.h"
#include "writer/inputs.h"
#include "writer/description.h"

using namespace orbisto;

namespace {

std::filesystem::path write_csv(const std::string& name, const std::string& text) {
    auto dir = test_dir("builder");
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    return dir / name;
}

}  // namespace

TEST(Builder, CsvRowsBecomeCommunesStreetsAndHouses) {
    const auto path = write_csv("a.csv",
                                "LON,LAT,NUMBER,STREET,UNIT,CITY,DISTRICT,REGION,POSTCODE,ID,HASH\n"
                                "2.35,48.85,12B,Rue X,,Ville,,,75001,1,\n"
                                "2.35,48.85,12b,rue x,apt 3,Ville,,,75001,2,\n"  // the same house (a unit)
                                "2.35,48.85,9/b,Rue X,,Ville,,,75001,3,\n"
                                "2.37,48.87,12B,Rue X,,Ville,,,75003,8,\n"  // the same number, another postcode
                                "2.36,48.86,\"3\",\"Rue \"\"Y\"\"\",,,Quartier,,75002,4,\n"
                                "2.36,48.86,bis,Rue X,,Ville,,,,5,\n"       // no leading digits
                                "0,0,4,Rue X,,Ville,,,,6,\n"                // no coordinates
                                "2.36,48.86,4,,,Ville,,,,7,\n");            // no street
    AddressCollector c;
    ASSERT_TRUE(read_openaddresses(path, &c).ok());
    EXPECT_EQ(c.rows, 8u);
    EXPECT_EQ(c.duplicates, 1u);
    EXPECT_EQ(c.rejects.total(), 3u);
    EXPECT_EQ(c.rejects.reasons.size(), 3u);
    SheetDescription desc;
    c.finish(&desc);
    ASSERT_EQ(desc.communes.size(), 2u);
    EXPECT_EQ(desc.communes[1].name, "Quartier");  // CITY falls back to DISTRICT
    ASSERT_EQ(desc.streets.size(), 2u);
    EXPECT_EQ(desc.streets[1].name, "Rue \"Y\"");
    const auto& houses = desc.streets[0].houses;
    ASSERT_EQ(houses.size(), 3u);
    EXPECT_EQ(houses[0].suffix, "b");    // letters only: comparison form
    EXPECT_EQ(houses[1].suffix, "/b");   // anything else as written
    EXPECT_EQ(houses[2].postcode, "75003");  // another house: 12b under 75003
    EXPECT_TRUE(write_sheet(desc).ok());
}

TEST(Builder, NamedPlacesAndJson) {
    const auto path = write_csv("poi.csv", "NAME,LAT,LON,CITY\nTour Panorama,48.85,2.35,Ville\n");
    AddressCollector c;
    ASSERT_TRUE(read_openaddresses(path, &c).ok());
    SheetDescription desc;
    c.finish(&desc);
    ASSERT_EQ(desc.streets.size(), 1u);
    EXPECT_EQ(desc.streets[0].name, "Tour Panorama");
    EXPECT_EQ(desc.streets[0].houses.size(), 1u);

    EXPECT_FALSE(read_openaddresses(write_csv("bad.csv", "A,B\n1,2\n"), &c).ok());
    EXPECT_FALSE(read_sheet_json("[1,2]").ok());
    EXPECT_FALSE(read_sheet_json(R"({"communes":[{"code":"1","name":"V"}],"streets":[{"name":"S","commune":"2"}]})").ok());
    EXPECT_FALSE(read_sheet_json(R"({"communes":[{"code":1,"name":5}]})").ok());  // wrong types: an error, not a throw
    // Metadata as a list takes [key, value] pairs only (a short pair was read past its end).
    for (const char* meta : {R"([["layer"]])", R"([["a","b","c"]])", R"([[]])", R"(["layer"])", "7"})
        EXPECT_FALSE(read_sheet_json(std::string(R"({"meta":)") + meta + "}").ok()) << meta;
    auto pairs = read_sheet_json(R"({"meta":[["layer","addresses"],["source",5]]})");
    ASSERT_TRUE(pairs.ok()) << pairs.error().message;
    EXPECT_EQ(pairs->meta, (std::vector<std::pair<std::string, std::string>>{{"layer", "addresses"}, {"source", "5"}}));
    auto ok = read_sheet_json(
        R"({"communes":[{"code":"1","name":"V","lat":1,"lon":1}],)"
        R"("streets":[{"name":"S","commune":"1","houses":[{"number":"4a","lat":1,"lon":1}]}],)"
        R"("profile":{"street_type_words":["gasse"],"settings":{"postal_digits":"4"}}})");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->streets[0].houses[0].suffix, "a");
    EXPECT_EQ(ok->profile.size(), 2u);
    // Two streets of one name in one commune cannot share a key.
    SheetDescription dup = *ok;
    dup.streets.push_back(dup.streets[0]);
    EXPECT_FALSE(write_sheet(dup).ok());
}

TEST(Builder, CoordinatesAreReadOnlyInPlainDecimalNotation) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"48.85", 48.85}, {" -2.5 ", -2.5}, {"+7", 7.0}, {"1e-3", 0.001}, {"0", 0.0},
        {"", std::nullopt}, {"abc", std::nullopt}, {"N/A", std::nullopt}, {"-", std::nullopt},
        {"2.35x", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1,5", std::nullopt}, {"1e999", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_coordinate(text), want) << text;
}

TEST(Builder, RowsSplitWithinOneLine) {
    RowSplitter split(',', TextEncoding::utf8);
    EXPECT_FALSE(split.split(R"(a,"b,c","d""e",)"));
    ASSERT_EQ(split.fields().size(), 4u);
    EXPECT_EQ(split.fields()[1], "b,c");
    EXPECT_EQ(split.fields()[2], "d\"e");
    EXPECT_EQ(split.fields()[3], "");
    EXPECT_EQ(split.split(R"(a,"b)").value_or(""), "unbalanced quote");
    EXPECT_EQ(split.split(R"(a,"b"c)").value_or(""), "text after a closing quote");
    EXPECT_EQ(split.split(std::string("a\0b", 3)).value_or(""), "NUL byte in the row");
    EXPECT_TRUE(split.split("Stra\xdf" "e").has_value());  // Latin-1 byte
    RowSplitter latin1(';', TextEncoding::latin1);
    EXPECT_FALSE(latin1.split("Stra\xdf" "e;1"));
    EXPECT_EQ(latin1.fields()[0], "Stra\xc3\x9f" "e");
}

TEST(Builder, LinesWithoutTheirEndingsAndOverlongOnesSkipped) {
    const auto path = write_csv("lines.csv", "a\r\n" + std::string(kMaxRowBytes + 10, 'x') + "\nb\n\nc");
    LineReader reader;
    ASSERT_TRUE(reader.open(path.string()).ok());
    std::vector<std::pair<std::string, bool>> got;
    std::string_view line;
    bool too_long;
    while (reader.next(&line, &too_long)) got.emplace_back(std::string(line), too_long);
    const std::vector<std::pair<std::string, bool>> want = {{"a", false}, {"", true}, {"b", false}, {"", false}, {"c", false}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(reader.finish().ok());
}
