// The sheet builder's inputs: CSV rows grouped into communes and streets,
// suffix forms, refused rows, named places, JSON descriptions and
// OpenStreetMap data read from a file or from memory.
#include <gtest/gtest.h>

#include "test_paths.h"

#include <filesystem>
#include <fstream>

#include "writer/csv.h"
#include "writer/inputs.h"
#include "writer/description.h"
#include "writer/osm.h"

using namespace orbisto;

namespace {

// Binary mode keeps "\r\n", NUL and high bytes as given, which the line and PBF tests depend on. A
// name used again replaces the old content. The temporary stream closes at the end of its
// statement, so the data is on disk before the path is returned.
std::filesystem::path write_csv(const std::string& name, const std::string& text) {
    auto dir = test_dir("builder");
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    return dir / name;
}

// Protocol buffer pieces for hand-made OpenStreetMap PBF files.
std::string varint(std::uint64_t v) {
    std::string out;
    // Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
    // Zero skips the loop and still yields its one byte from the return.
    for (; v >= 0x80; v >>= 7) out += char((v & 0x7F) | 0x80);
    return out + char(v);
}
// The key is the field number shifted left by three with wire type 2 (length-delimited) in the low
// bits, so field 1 gives 0x0A. The length comes from the view, so payloads with NUL bytes pass
// through whole.
std::string bytes_field(unsigned field, std::string_view bytes) {
    return varint(field << 3 | 2) + varint(bytes.size()) + std::string(bytes);
}
// Wire type 0 leaves the low three bits of the key clear: field 3 gives 0x18.
std::string varint_field(unsigned field, std::uint64_t v) { return varint(field << 3) + varint(v); }
// Signed protobuf integers (sint) interleave the signs so that small negatives stay short: 0, -1,
// 1, -2 become 0, 1, 2, 3. The right shift spreads the sign bit into a mask of all ones for
// negatives.
std::uint64_t zigzag(std::int64_t v) { return (std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63); }

// A PBF file of one node at (50, 8) tagged addr:housenumber=5 and
// addr:street=<street>: the header blob, then one data blob, both raw.
std::string pbf_with_one_node(std::string_view street) {
    auto blob = [](std::string_view type, std::string_view block) {
        // Field 1 of a blob holds uncompressed data, so no zlib stream has to be built.
        const std::string raw = bytes_field(1, block);
        const std::string header = bytes_field(1, type) + varint_field(3, raw.size());
        // The header's length comes first as four big-endian bytes. Three are fixed at zero, so
        // the header must stay under 256 bytes; for OSMHeader it is 13. The explicit count of 3 is
        // needed because a plain "\0\0\0" would convert to an empty string.
        return std::string("\0\0\0", 3) + char(header.size()) + header + raw;
    };
    std::string strings;
    // Tags refer to these strings by position. Position 0 is left blank as the format expects, so
    // the real strings take 1 to 4 and the street is number 4.
    for (std::string_view s : {std::string_view(), std::string_view("addr:housenumber"), std::string_view("5"),
                               std::string_view("addr:street"), street})
        strings += bytes_field(1, s);
    // Fields 2 and 3 are packed lists of keys and values matched by position: key 1 with value 2,
    // key 3 with value 4. Coordinates count units of 100 nanodegrees, the default granularity, so
    // 500000000 is 50 degrees and 80000000 is 8.
    const std::string node = varint_field(1, zigzag(1)) + bytes_field(2, varint(1) + varint(3)) +
                             bytes_field(3, varint(2) + varint(4)) + varint_field(8, zigzag(500000000)) +
                             varint_field(9, zigzag(80000000));
    // Field 4 of the header block names a feature that a reader must support. In the data block,
    // field 1 is the string table and field 2 a group, whose own field 1 is a plain (not dense)
    // node.
    return blob("OSMHeader", bytes_field(4, "OsmSchema-V0.6")) +
           blob("OSMData", bytes_field(1, strings) + bytes_field(2, bytes_field(1, node)));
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
    // Refused and repeated rows count too, but the header line does not: 4 houses kept, 1
    // duplicate and 3 rejects make 8.
    EXPECT_EQ(c.rows, 8u);
    EXPECT_EQ(c.duplicates, 1u);
    EXPECT_EQ(c.rejects.total(), 3u);
    // Each refused row fails for its own reason, so three rejects fill three separate entries.
    EXPECT_EQ(c.rejects.reasons.size(), 3u);
    SheetDescription desc;
    c.finish(&desc);
    ASSERT_EQ(desc.communes.size(), 2u);
    EXPECT_EQ(desc.communes[1].name, "Quartier");  // CITY falls back to DISTRICT
    // "Rue X" and "rue x" fall into one street, since names are grouped without regard to case.
    // The doubled quotes in the other name are read as single ones.
    ASSERT_EQ(desc.streets.size(), 2u);
    EXPECT_EQ(desc.streets[1].name, "Rue \"Y\"");
    const auto& houses = desc.streets[0].houses;
    // Houses stand here in the order of their rows, not by number: 12b, then 9/b, then the second
    // 12b.
    ASSERT_EQ(houses.size(), 3u);
    EXPECT_EQ(houses[0].suffix, "b");    // letters only: comparison form
    EXPECT_EQ(houses[1].suffix, "/b");   // anything else as written
    EXPECT_EQ(houses[2].postcode, "75003");  // another house: 12b under 75003
    // The writer must accept two houses 12b in one street when their postcodes differ.
    EXPECT_TRUE(write_sheet(desc).ok());
}

TEST(Builder, NamedPlacesAndJson) {
    // Without STREET and NUMBER columns, the name of the place serves as the street name and its
    // point becomes a single house.
    const auto path = write_csv("poi.csv", "NAME,LAT,LON,CITY\nTour Panorama,48.85,2.35,Ville\n");
    AddressCollector c;
    ASSERT_TRUE(read_openaddresses(path, &c).ok());
    SheetDescription desc;
    c.finish(&desc);
    ASSERT_EQ(desc.streets.size(), 1u);
    EXPECT_EQ(desc.streets[0].name, "Tour Panorama");
    EXPECT_EQ(desc.streets[0].houses.size(), 1u);

    // A header with no known columns fails the whole read, instead of counting each row as a
    // reject.
    EXPECT_FALSE(read_openaddresses(write_csv("bad.csv", "A,B\n1,2\n"), &c).ok());
    EXPECT_FALSE(read_sheet_json("[1,2]").ok());
    // A commune given as a string is looked up by code, and only code "1" is declared here.
    EXPECT_FALSE(read_sheet_json(R"({"communes":[{"code":"1","name":"V"}],"streets":[{"name":"S","commune":"2"}]})").ok());
    EXPECT_FALSE(read_sheet_json(R"({"communes":[{"code":1,"name":5}]})").ok());  // wrong types: an error, not a throw
    // Metadata as a list takes [key, value] pairs only (a short pair was read past its end).
    for (const char* meta : {R"([["layer"]])", R"([["a","b","c"]])", R"([[]])", R"(["layer"])", "7"})
        EXPECT_FALSE(read_sheet_json(std::string(R"({"meta":)") + meta + "}").ok()) << meta;
    // Numbers out of range for their field are refused, not cast (a weight of
    // 4.7e53 was converted to an unsigned out of range).
    for (const char* bad : {R"({"communes":[{"code":"1","name":"V","weight":466666666666666666666666666666666666666666666666666666}]})",
                            R"({"communes":[{"code":"1","name":"V","weight":-1}]})",
                            R"({"communes":[{"code":"1","name":"V","weight":4294967296}]})",
                            R"({"format_version":1e300})", R"({"format_version":256})",
                            R"({"streets":[{"name":"S","commune":99999999999,"houses":[]}]})",
                            R"({"streets":[{"name":"S","commune":0,"postcode_number":-5}]})",
                            R"({"streets":[{"name":"S","commune":0,"houses":[{"number":5000000000,"lat":1,"lon":1}]}]})",
                            R"({"parser_model":{"buckets":1,"biases":[1e300],"weights":[0]}})",
                            R"({"rank_model":{"bias":-1e39,"weights":[0,0,0,0,0,0,0,0,0,0]}})"}) {
        const auto r = read_sheet_json(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    // 4294967295 is the largest 32-bit unsigned value, and 4294967296 is refused above, so both
    // sides of the limit are pinned. The ".0" shows that a whole number written as a decimal is
    // still accepted.
    auto weighted = read_sheet_json(R"({"format_version":6,"communes":[{"code":"1","name":"V","weight":4294967295.0}]})");
    ASSERT_TRUE(weighted.ok()) << weighted.error().message;
    EXPECT_EQ(weighted->communes[0].weight, 4294967295u);
    EXPECT_EQ(weighted->format_version, 6);
    // A numeric metadata value is kept as its text, so 5 comes back as "5".
    auto pairs = read_sheet_json(R"({"meta":[["layer","addresses"],["source",5]]})");
    ASSERT_TRUE(pairs.ok()) << pairs.error().message;
    EXPECT_EQ(pairs->meta, (std::vector<std::pair<std::string, std::string>>{{"layer", "addresses"}, {"source", "5"}}));
    // Here the commune code does resolve, and the house number is given as text, "4a", from which
    // the suffix has to be split off.
    auto ok = read_sheet_json(
        R"({"communes":[{"code":"1","name":"V","lat":1,"lon":1}],)"
        R"("streets":[{"name":"S","commune":"1","houses":[{"number":"4a","lat":1,"lon":1}]}],)"
        R"("profile":{"street_type_words":["gasse"],"settings":{"postal_digits":"4"}}})");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->streets[0].houses[0].suffix, "a");
    // One word list and one setting make two profile entries.
    EXPECT_EQ(ok->profile.size(), 2u);
    // Two streets of one name in one commune cannot share a key.
    SheetDescription dup = *ok;
    dup.streets.push_back(dup.streets[0]);
    EXPECT_FALSE(write_sheet(dup).ok());
}

TEST(Builder, CoordinatesAreReadOnlyInPlainDecimalNotation) {
    // Outer spaces, a plus sign and an exponent are accepted. Hexadecimal, "inf" and "nan", which
    // strtod would take, are refused, as are a decimal comma and a value too large for a double.
    // Zero is a real result and differs from nullopt.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"48.85", 48.85}, {" -2.5 ", -2.5}, {"+7", 7.0}, {"1e-3", 0.001}, {"0", 0.0},
        {"", std::nullopt}, {"abc", std::nullopt}, {"N/A", std::nullopt}, {"-", std::nullopt},
        {"2.35x", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1,5", std::nullopt}, {"1e999", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_coordinate(text), want) << text;
}

TEST(Builder, RowsSplitWithinOneLine) {
    RowSplitter split(',', TextEncoding::utf8);
    // The returned optional holds an error text, so an empty one means success. The trailing comma
    // opens a fourth field, which is empty.
    EXPECT_FALSE(split.split(R"(a,"b,c","d""e",)"));
    ASSERT_EQ(split.fields().size(), 4u);
    EXPECT_EQ(split.fields()[1], "b,c");
    EXPECT_EQ(split.fields()[2], "d\"e");
    EXPECT_EQ(split.fields()[3], "");
    // A quoted field has to close on its own line, so one stray quote cannot swallow the rows
    // after it.
    EXPECT_EQ(split.split(R"(a,"b)").value_or(""), "unbalanced quote");
    EXPECT_EQ(split.split(R"(a,"b"c)").value_or(""), "text after a closing quote");
    // The length is passed explicitly because the string would otherwise end at the NUL.
    EXPECT_EQ(split.split(std::string("a\0b", 3)).value_or(""), "NUL byte in the row");
    // The literal is split because "\xdfe" would be read as one hex escape. In UTF-8, 0xDF must be
    // followed by a continuation byte, and "e" is not one.
    EXPECT_TRUE(split.split("Stra\xdf" "e").has_value());  // Latin-1 byte
    RowSplitter latin1(';', TextEncoding::latin1);
    // The same byte is valid in Latin-1 and comes out re-encoded as the two UTF-8 bytes C3 9F.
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
    // The overlong line keeps its place as an empty entry with the flag set, which tells it apart
    // from the truly blank line. Reading resumes at the next line, and the last line needs no
    // newline.
    const std::vector<std::pair<std::string, bool>> want = {{"a", false}, {"", true}, {"b", false}, {"", false}, {"c", false}};
    EXPECT_EQ(got, want);
    // Skipping an overlong line is no read failure, so the final status is still good.
    EXPECT_TRUE(reader.finish().ok());
}

TEST(Builder, OpenStreetMapFromMemoryReadsAsFromAFile) {
    // The way runs from house 1 to house 9 over odd numbers, so 3, 5 and 7 are filled in between:
    // two nodes plus three gives the 5 rows expected below.
    const std::string town =
        "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n"
        " <node id=\"1\" lat=\"50.0\" lon=\"8.0\"><tag k=\"addr:housenumber\" v=\"1\"/>"
        "<tag k=\"addr:street\" v=\"Lindenweg\"/><tag k=\"addr:city\" v=\"Dorf\"/></node>\n"
        " <node id=\"2\" lat=\"50.0\" lon=\"8.001\"><tag k=\"addr:housenumber\" v=\"9\"/>"
        "<tag k=\"addr:street\" v=\"Lindenweg\"/><tag k=\"addr:city\" v=\"Dorf\"/></node>\n"
        " <way id=\"100\"><nd ref=\"1\"/><nd ref=\"2\"/><tag k=\"addr:interpolation\" v=\"odd\"/></way>\n"
        "</osm>\n";
    struct Case {
        const char* what;
        std::string bytes;
        InputFormat format;
        bool ok;
        std::uint64_t rows;
        // The empty default is found in any message, so cases without a text of their own check
        // only that the source name appears.
        const char* error = "";
    };
    // Failed reads must report no rows: the XML is cut inside its second node, after a complete
    // first one, and still expects 0. The short PBF announces 127 bytes of blob (0x7f) and then
    // ends.
    const std::vector<Case> cases = {
        {"a town with an interpolation line", town, InputFormat::osm_xml, true, 5},
        {"XML cut short", town.substr(0, town.size() / 2), InputFormat::osm_xml, false, 0},
        {"nothing at all (never standard input)", "", InputFormat::osm_xml, false, 0},
        {"a PBF header without a blob", std::string("\0\0\0\x0d\x0a\x09OSMHeader\x18\x7f", 17), InputFormat::osm_pbf,
         false, 0},
        {"gzip magic, then garbage", "\x1f\x8b\x08garbage", InputFormat::osm_xml_gz, false, 0},
        {"a PBF node", pbf_with_one_node("Weg"), InputFormat::osm_pbf, true, 1},
        // libosmium would walk the tag list past its end.
        {"a PBF node whose tag value holds a NUL byte", pbf_with_one_node(std::string_view("W\0eg", 4)),
         InputFormat::osm_pbf, false, 0, "node 1 has a tag key or value with a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddressCollector from_file, from_memory;
        // Every case goes through the same file name, so the format has to be passed; the
        // extension says nothing about PBF or gzip content.
        const Status file_status = read_osm(write_csv("town.osm", c.bytes), c.format, &from_file);
        // With no file behind the bytes, the name given here is what error messages show, as
        // checked below.
        const Status memory_status = read_osm_bytes(c.bytes, c.format, "town.osm", &from_memory);
        EXPECT_EQ(file_status.ok(), c.ok) << (file_status.ok() ? "" : file_status.error().message);
        EXPECT_EQ(memory_status.ok(), c.ok) << (memory_status.ok() ? "" : memory_status.error().message);
        EXPECT_EQ(from_memory.rows, c.rows);
        EXPECT_EQ(from_file.rows, from_memory.rows);
        if (!memory_status.ok()) {
            EXPECT_NE(memory_status.error().message.find("town.osm"), std::string::npos);
            EXPECT_NE(memory_status.error().message.find(c.error), std::string::npos) << memory_status.error().message;
        }
        SheetDescription a, b;
        // Both collectors are finished after failures too, so whatever a failed read leaves behind
        // must match as well. The size check guards the indexing in the loop after it.
        from_file.finish(&a);
        from_memory.finish(&b);
        ASSERT_EQ(a.streets.size(), b.streets.size());
        for (std::size_t i = 0; i < a.streets.size(); ++i) EXPECT_EQ(a.streets[i].houses.size(), b.streets[i].houses.size());
    }
}
