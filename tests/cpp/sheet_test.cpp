// Loading sheets: every loader message, driven by byte-level corruptions of a
// sheet built by our own builder; read helpers; the country anchor; German
// derived tables.
#include <gtest/gtest.h>

#include "test_paths.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "writer/container.h"
#include "writer/description.h"
#include "sheet/container.h"
#include "sheet/sheet.h"

using namespace orbisto;

namespace {

// The cast truncates toward zero, so a product that lands just under a whole number comes out one
// unit short. Longitudes up to 180 degrees give 1.8e9, which still fits in 32 bits.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(deg * 1e7); }

// An empty `pc` means the house brings no postcode of its own. `pc` and `suffix` are taken by
// value so they can be moved into the result.
BuildHouse house(std::uint32_t n, double lat, double lon, std::string pc = "", std::string suffix = "") {
    return BuildHouse{n, std::move(suffix), e7(lat), e7(lon), std::move(pc)};
}

// Two communes, three streets; street 1 carries two postcodes (a dictionary in
// format 7), street 2 has a street postcode.
SheetDescription base_desc(std::uint8_t version = 7) {
    SheetDescription desc;
    desc.format_version = version;
    // Streets refer to communes by position in this list: `commune = 0` is Alpha, `commune = 1` is
    // Beta. The tests rely on the street order in the same way, as ids 0, 1 and 2.
    desc.communes = {{"c1", "Alpha", 100, e7(48.85), e7(2.35)}, {"c2", "Beta", 10, e7(48.90), e7(2.40)}};
    BuildStreet a;
    a.name = "Rue Alpha";
    a.commune = 0;
    a.houses = {house(1, 48.8501, 2.3501), house(3, 48.8502, 2.3502), house(5, 48.8503, 2.3503)};
    BuildStreet b;
    b.name = "Avenue Beta";
    b.commune = 0;
    // Two different house postcodes are what give this street its dictionary. The dictionary
    // corruptions in LoaderMessages all patch this street, so changing these values changes what
    // they hit.
    b.houses = {house(2, 48.8511, 2.3511, "75001"), house(4, 48.8512, 2.3512, "75002")};
    BuildStreet c;
    c.name = "Chemin Gamma";
    c.commune = 1;
    c.postcode_number = 7;
    c.houses = {house(10, 48.9001, 2.4001, "", "b")};
    desc.streets = {a, b, c};
    desc.meta = {{"country", "fr"}};
    return desc;
}

// Pairs a sheet image with its parsed section table, so that `at` can turn a section id and a
// relative offset into an absolute position in `bytes`. The positions also hold for a copy patched
// in place, but not for a container rebuilt with a payload of another size.
struct Built {
    std::string bytes;
    ContainerHeader header;
    std::size_t at(unsigned id, std::size_t rel = 0) const { return header.sections[id].offset + rel; }
    std::size_t len(unsigned id) const { return header.sections[id].length; }
};

Built build(const SheetDescription& desc) {
    auto bytes = write_sheet(desc);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    Built b{std::move(*bytes), {}};
    // The header is read from `b.bytes` because `bytes` was moved from on the line above.
    b.header = *validate_container(b.bytes);
    return b;
}

std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
    auto dir = test_dir("sheet");
    auto p = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the path. Binary mode keeps newline bytes unchanged, and truncation drops the
    // rest of a longer sheet written earlier under the same name.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
}

// Folds success and failure into one string: "ok" or the error text. Loader errors usually start
// with the file path, so tests that compare whole messages build their prefix from the default
// name `t.sheet`.
std::string load_message(const std::string& bytes, const std::string& name = "t.sheet") {
    auto p = write_temp(name, bytes);
    auto r = load_sheet(p);
    return r.ok() ? std::string("ok") : r.error().message;
}

// Overwrites four bytes in place, lowest byte first whatever the host's byte order. The string is
// not extended, so `at + 3` must lie inside it.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}
// TOC entry of a section id (its position in the header).
std::size_t toc_entry(const std::string& bytes, unsigned id) {
    // Byte 5 holds the number of entries and the entries start at byte 6, 17 bytes each, with the
    // section id first. The third entry, for example, starts at 6 + 17 * 2 = 40.
    for (unsigned i = 0; i < static_cast<std::uint8_t>(bytes[5]); ++i)
        if (static_cast<std::uint8_t>(bytes[6 + 17 * i]) == id) return 6 + 17 * i;
    // Zero can stand for "no such section" because no entry starts before byte 6.
    return 0;
}
// Changes just the length recorded in the table, stored as eight bytes at offset 9 of the entry;
// the payload and its offset stay as they are. The section must be present in the table.
void set_length(std::string& bytes, unsigned id, std::uint64_t len) { put64(bytes, toc_entry(bytes, id) + 9, len); }

// Rebuilds the container with one section's payload replaced.
std::string replace_section(const Built& b, unsigned id, const std::string& payload) {
    // Copies each present section out of the old image in ascending id order and lets the
    // container writer lay them out again. Positions taken from `b` must not be used on the
    // result, since a payload of another size moves what follows it.
    std::vector<ContainerSection> sections;
    for (unsigned s = 1; s <= kMaxSections; ++s) {
        // An absent section is skipped unless it is the one being replaced, so this helper can
        // also add a section that the builder left out.
        if (toc_entry(b.bytes, s) == 0 && s != id) continue;
        sections.push_back({static_cast<std::uint8_t>(s),
                            s == id ? payload : b.bytes.substr(b.at(s), b.len(s))});
    }
    return write_container(sections, static_cast<std::uint8_t>(b.bytes[4]));
}

}  // namespace

TEST(SheetLoad, BuiltSheetLoadsAndReads) {
    Built b = build(base_desc());
    auto p = write_temp("ok.sheet", b.bytes);
    auto r = load_sheet(p);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The first star unwraps the result and the second follows the pointer it holds, so `s` stays
    // valid only while `r` lives.
    const Sheet& s = **r;
    EXPECT_EQ(s.street_count(), 3u);
    EXPECT_EQ(s.commune_count(), 2u);
    EXPECT_EQ(meta_value(s, "country"), "fr");
    EXPECT_FALSE(meta_value(s, "layer").has_value());

    // Street 2: postcode_number 7 and no text reads as 00007.
    EXPECT_EQ(street_postcode_text(s, street_record(s, 2)), "00007");
    EXPECT_EQ(street_name(s, street_record(s, 2)), "Chemin Gamma");
    EXPECT_EQ(commune_name(s, 1), "Beta");
    EXPECT_EQ(commune_record(s, 1).code, "c2");
    EXPECT_EQ(street_record(s, 99).house_count, 0u);  // beyond the table: zeros

    // Street 1 has a dictionary: each house carries its own postcode.
    HouseCursor cur = house_entries(s, 1);
    HouseEntry h;
    std::vector<std::string> pcs;
    while (cur.next(&h)) pcs.emplace_back(name_at(s, h.postcode));
    // The house postcodes come back as offsets into the names section, which `name_at` turns into
    // text.
    EXPECT_EQ(pcs, (std::vector<std::string>{"75001", "75002"}));

    cur = house_entries(s, 2);
    ASSERT_TRUE(cur.next(&h));
    EXPECT_EQ(house_number_text(s, h.number, h.suffix), "10b");
    // Suffix id 0 is the empty suffix, and an id past the table also reads as empty text instead
    // of failing.
    EXPECT_EQ(suffix_text(s, 0), "");
    EXPECT_EQ(suffix_text(s, 999), "");
    EXPECT_EQ(suffix_id(s, "b"), h.suffix);

    // Every street is in the grid cell of its houses.
    U32Array cell = grid_cell(s, grid_cell_key(48.9001, 2.4001));
    // The other two streets lie near 48.85, 2.35, several cells away, so this cell lists Chemin
    // Gamma alone.
    ASSERT_EQ(cell.size(), 1u);
    EXPECT_EQ(cell[0], 2u);
    EXPECT_TRUE(grid_cell(s, grid_cell_key(-10, -10)).empty());
    // Avenue Beta lies in the commune Alpha yet is not listed, which shows that the word index
    // covers street names and not the names of their communes.
    EXPECT_EQ(postings(s, "alpha"), (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(postings(s, "nothing").empty());
}

// An image in memory loads like the same bytes in a file, with the messages
// naming the name it was given, and without looking for a sidecar.
TEST(SheetLoad, ImageFromMemory) {
    Built b = build(base_desc());
    auto r = load_sheet_bytes(b.bytes, "memory.sheet");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)->street_count(), 3u);
    EXPECT_EQ(street_name(**r, street_record(**r, 2)), "Chemin Gamma");
    EXPECT_TRUE((*r)->regions.empty());

    std::string bad = b.bytes;
    // Three records of 36 bytes make 108, so the section now claims 107 bytes, which 36 does not
    // divide.
    set_length(bad, kSecStreetsMeta, b.len(kSecStreetsMeta) - 1);
    auto refused = load_sheet_bytes(bad, "memory.sheet");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "memory.sheet: streets_meta length is not a whole number of records — corrupt");
    // An image cut this short is refused before its sections are looked at, and this message
    // carries no name prefix, unlike the one above.
    EXPECT_EQ(load_sheet_bytes(b.bytes.substr(0, 294), "m").error().message, "not a OBC0 index file");
    EXPECT_EQ(load_sheet_bytes("", "m").error().message, "not a OBC0 index file");
}

TEST(SheetLoad, LoaderMessages) {
    // Shared by all cases and never modified: each case works on its own copy of the bytes, so one
    // corruption cannot leak into the next.
    const Built b = build(base_desc());
    const std::string path = (test_dir("sheet") / "t.sheet").string();
    struct Case {
        const char* what;
        std::function<std::string()> make;
        std::string message;  // after "{path}: "
    };
    // Wraps an edit into a generator that copies the good image, applies the edit and returns the
    // result. `edit` is captured by value because the lambda passed in is a temporary; `b` and the
    // offsets used by the edits are locals that outlive the loop below.
    auto patched = [&](auto edit) {
        return [&b, edit] {
            std::string s = b.bytes;
            edit(s);
            return s;
        };
    };
    // Starts of the three 36-byte street records. The cases patch these fields within a record:
    // the commune at 8, the name offset at 16, the 64-bit houses offset at 20 and the house count
    // at 28.
    const std::size_t s0 = b.at(kSecStreetsMeta), s1 = b.at(kSecStreetsMeta, 36), s2 = b.at(kSecStreetsMeta, 72);
    // Several different corruptions of a street record end in this one message, so `what` is
    // needed to tell which case failed.
    const std::string street_bad = "street record 1 violates structural invariants — corrupt (zeroed or misdirected section content)";
    std::vector<Case> cases = {
        {"streets_meta not whole", patched([&](std::string& s) { set_length(s, kSecStreetsMeta, 36 * 3 - 1); }),
         "streets_meta length is not a whole number of records — corrupt"},
        {"communes_meta not whole", patched([&](std::string& s) { set_length(s, kSecCommunesMeta, 31); }),
         "communes_meta length is not a whole number of records — corrupt"},
        {"commune_coords mismatch", patched([&](std::string& s) { set_length(s, kSecCommuneCoords, 8); }),
         "commune_coords does not match the commune count — corrupt"},
        {"zero houses", patched([&](std::string& s) { put32(s, s1 + 28, 0); }), street_bad},
        {"unknown commune", patched([&](std::string& s) { put32(s, s1 + 8, 2); }), street_bad},
        {"houses offset past the section", patched([&](std::string& s) { put64(s, s1 + 20, b.len(kSecHouses)); }),
         street_bad},
        {"name offset past names", patched([&](std::string& s) { put32(s, s1 + 16, std::uint32_t(b.len(kSecNames))); }),
         street_bad},
        {"no house bytes (offset equals the next street's)",
         patched([&](std::string& s) { std::memcpy(&s[s1 + 20], &s[s2 + 20], 8); }), street_bad},
        {"street 0 misdirected", patched([&](std::string& s) { put64(s, s0 + 20, 1u << 30); }),
         "street record 0 violates structural invariants — corrupt (zeroed or misdirected section content)"},
        {"dictionary count unreadable",
         patched([&](std::string& s) {
             // Reading the low byte of the 64-bit offset is enough: street 1 starts right after
             // the three short house entries of street 0, well below 256 bytes. The dictionary
             // cases that follow rely on the same fact.
             const std::uint64_t off = std::uint64_t(static_cast<unsigned char>(s[s1 + 20]));
             // The dictionary count is the first thing in the street's house data. 0x80 has the
             // continuation bit set, so a reader needs at least one more byte.
             s[b.at(kSecHouses, off)] = char(0x80);
             // make the street's data a single byte so the varint cannot finish
             std::memcpy(&s[s2 + 20], &s[s1 + 20], 8);
             // A street's data ends where the next street's begins, so moving street 2 to `off +
             // 1` leaves street 1 with one byte.
             put64(s, s2 + 20, off + 1);
         }),
         "street record 1 has a malformed house-postcode dictionary count — corrupt"},
        {"dictionary of zero entries",
         patched([&](std::string& s) { s[b.at(kSecHouses, static_cast<unsigned char>(s[s1 + 20]))] = 0; }),
         "street record 1 has an invalid house-postcode dictionary size — corrupt"},
        {"dictionary larger than the house count",
         patched([&](std::string& s) { s[b.at(kSecHouses, static_cast<unsigned char>(s[s1 + 20]))] = 3; }),
         "street record 1 has an invalid house-postcode dictionary size — corrupt"},
        {"dictionary points outside names",
         patched([&](std::string& s) {
             // The `+ 1` steps over the one-byte count to the first 4-byte entry, an offset into
             // names. The length of names is the first offset that is out of range.
             put32(s, b.at(kSecHouses, static_cast<unsigned char>(s[s1 + 20]) + 1), std::uint32_t(b.len(kSecNames)));
         }),
         "street record 1 house-postcode dictionary points outside names — corrupt"},
        {"dictionary unsorted",
         patched([&](std::string& s) {
             // Swaps the two 4-byte entries. Both stay valid offsets into names, so the order is
             // the only thing wrong.
             const std::size_t d = b.at(kSecHouses, static_cast<unsigned char>(s[s1 + 20]) + 1);
             std::string first = s.substr(d, 4);
             std::memmove(&s[d], &s[d + 4], 4);
             std::memcpy(&s[d + 4], first.data(), 4);
         }),
         "street record 1 house-postcode dictionary is empty, implausible, duplicated, or unsorted — corrupt"},
        {"dictionary duplicated",
         patched([&](std::string& s) {
             // Copies the first entry over the second. Entries must be strictly ascending, so an
             // equal pair is refused with the same message as a swapped one.
             const std::size_t d = b.at(kSecHouses, static_cast<unsigned char>(s[s1 + 20]) + 1);
             std::memcpy(&s[d + 4], &s[d], 4);
         }),
         "street record 1 house-postcode dictionary is empty, implausible, duplicated, or unsorted — corrupt"},
        {"street map with a bad version",
         patched([&](std::string& s) { put64(s, b.at(kSecStreetNames), 9); }), ""},
        {"postings empty with words",
         [&] { return replace_section(b, kSecWordPostings, ""); },
         "word_postings is empty but the words FST has "},
        {"SEC_RANK malformed", [&] { return replace_section(b, kSecRank, std::string(49, '\0')); },
         "SEC_RANK is present but malformed — corrupt/tampered sheet"},
        {"SEC_PARSER malformed", [&] { return replace_section(b, kSecParser, "OBML"); },
         "SEC_PARSER is present but malformed — corrupt/tampered sheet"},
    };
    for (const Case& c : cases) {
        const std::string msg = load_message(c.make());
        // Two cases do not fit the common "path: message" form. The map error comes back without a
        // path, and the empty postings message has a key count in the middle, so that one is
        // checked by its start and its end.
        if (std::string(c.what) == "street map with a bad version") {
            EXPECT_EQ(msg, "FST error") << c.what;
        } else if (std::string(c.what) == "postings empty with words") {
            EXPECT_TRUE(msg.starts_with(path + ": " + c.message)) << msg;
            EXPECT_TRUE(msg.ends_with(" keys — corrupt (fuzzy search would silently fail)")) << msg;
        } else {
            EXPECT_EQ(msg, path + ": " + c.message) << c.what;
        }
    }
}

TEST(SheetLoad, PostingListMessages) {
    const Built b = build(base_desc());
    const std::string path = (test_dir("sheet") / "t.sheet").string();
    struct Case {
        // Bytes of one posting list: a varint count, the first street id, then the distance to
        // each further id. For example, 2, 1, 0 means two streets, starting with id 1 and followed
        // by id 1 again, which is refused; 1, 3 names street 3 while the table ends at id 2.
        std::string list;
        // The middle part of the message, between the word it is reported for and the common tail.
        std::string reason;
    };
    // The first key of `words` is checked first; its offset is 0 in the
    // builder's layout, so putting the defective list at offset 0 is enough.
    std::vector<Case> cases = {
        {std::string("\x80", 1), "has a malformed/unterminated street count varint"},
        {std::string("\x00", 1), "has a zero/oversized street count"},
        {std::string("\x81\x80\x01", 3), "has a zero/oversized street count"},  // 16385
        {std::string("\x02", 1), "is truncated mid-list (unterminated varint)"},
        {std::string("\x02\x01\x00", 3), "repeats a street id (deltas must be positive)"},
        {std::string("\x01\x03", 2), "references a street id past the street table"},
        {std::string("\x02\x00\x80", 3), "is truncated mid-list (unterminated varint)"},
    };
    for (const Case& c : cases) {
        std::string section = b.bytes.substr(b.at(kSecWordPostings), b.len(kSecWordPostings));
        // Overwrite the start; keep the size so later offsets stay in range.
        std::string patched_section = c.list + section.substr(std::min(section.size(), c.list.size()));
        // A varint left open at the end of the list would otherwise continue into the old bytes
        // behind it and might decode. Cutting the section there makes it truly unterminated; later
        // words then point past the end, but the first word is reported before they are reached.
        if (c.reason.find("unterminated") != std::string::npos) patched_section = c.list;  // ends the section
        std::string bytes = replace_section(b, kSecWordPostings, patched_section);
        const std::string msg = load_message(bytes);
        // The message also names the word, which depends on the order of keys in the map, so the
        // test checks the text on either side of it.
        EXPECT_TRUE(msg.starts_with(path + ": word_postings entry for ")) << msg;
        EXPECT_TRUE(msg.ends_with(" " + c.reason + " — corrupt (fuzzy search would silently fail)"))
            << c.reason << " / " << msg;
    }
}

TEST(SheetLoad, PostingsAtTheLimitAndEmptyWordsLoad) {
    // 16384 streets sharing one word load; a sheet whose names yield no
    // indexable word has an empty words map and empty postings.
    SheetDescription desc;
    desc.communes = {{"c", "Town", 1, e7(10), e7(10)}};
    // Each name contains "common", so that word's list holds exactly 16384 ids. This is the
    // accepted side of the limit; the 16385 case in PostingListMessages is the refused side.
    for (int i = 0; i < 16384; ++i) {
        BuildStreet st;
        st.name = "Common " + std::to_string(i);
        st.houses = {house(1, 10 + i * 1e-5, 10)};
        desc.streets.push_back(st);
    }
    EXPECT_EQ(load_message(build(desc).bytes), "ok");

    SheetDescription tiny;
    tiny.communes = {{"c", "T", 1, e7(10), e7(10)}};
    BuildStreet st;
    st.name = "A";
    st.houses = {house(1, 10, 10)};
    tiny.streets = {st};
    Built b = build(tiny);
    // Empty postings are accepted here because the words map has no keys either. The same empty
    // section next to a map with keys is an error in LoaderMessages.
    EXPECT_EQ(b.len(kSecWordPostings), 0u);
    EXPECT_EQ(load_message(b.bytes), "ok");
}

TEST(SheetLoad, Version6HasNoDictionary) {
    // In format 6 a street never gets a dictionary; the marker value only
    // means "no postcode text", and such a street contributes nothing to the
    // German roster.
    SheetDescription desc = base_desc(6);
    // The German tables are looked at below, so the sheet has to declare this country.
    desc.meta = {{"country", "de"}};
    Built b = build(desc);
    std::string bytes = b.bytes;
    // The `36 +` selects street record 1, the one whose houses were given two postcodes. The
    // marker goes into the field at 32 and zero into the field at 12, so the street is left
    // without a postcode by text or by number.
    put32(bytes, b.at(kSecStreetsMeta, 36 + 32), kHouseDictionaryMarker);
    put32(bytes, b.at(kSecStreetsMeta, 36 + 12), 0);
    auto p = write_temp("v6.sheet", bytes);
    auto r = load_sheet(p);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Sheet& s = **r;
    HouseCursor cur = house_entries(s, 1);
    HouseEntry h;
    ASSERT_TRUE(cur.next(&h));
    // The first entry decodes at once as house 2, so no dictionary was read from the front of the
    // house data despite the marker.
    EXPECT_EQ(h.number, 2u);
    EXPECT_EQ(h.postcode, 0u);
    EXPECT_EQ(street_postcode_text(s, street_record(s, 1)), "");
    for (const auto& [pc, street] : s.german.postcode_roster) EXPECT_NE(street, 1u);
}

TEST(SheetLoad, GermanTables) {
    SheetDescription desc;
    desc.meta = {{"country", "de"}};
    desc.communes = {{"1", "Berlin", 10, e7(52.5), e7(13.4)}};
    auto street = [](std::string name, std::vector<BuildHouse> hs, std::uint32_t pc = 0) {
        BuildStreet st;
        st.name = std::move(name);
        st.houses = std::move(hs);
        st.postcode_number = pc;
        return st;
    };
    desc.streets = {
        street("Hauptstr.", {house(1, 52.5, 13.4, "10115"), house(2, 52.5001, 13.4, "10117")}),
        street("Hauptstraße", {house(3, 52.501, 13.401)}),  // blank: no postcode at all
        street("Nebenweg", {house(1, 52.502, 13.402)}, 10119),
        street("Kurz", {house(1, 52.503, 13.403)}, 1234),  // 4-digit postcodes still count as numbers
        street("Ö", {house(1, 52.504, 13.404)}, 10120),
    };
    auto p = write_temp("de.sheet", build(desc).bytes);
    auto r = load_sheet(p);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Sheet& s = **r;
    using Pair = std::pair<std::uint32_t, std::uint32_t>;
    // Pairs of postcode and street id, sorted by postcode as a number, which puts 1234 first.
    // Street 0 appears twice because its two houses have different postcodes, and street 1 is
    // missing because it has none.
    EXPECT_EQ(s.german.postcode_roster,
              (std::vector<Pair>{{1234, 3}, {10115, 0}, {10117, 0}, {10119, 2}, {10120, 4}}));
    // The first two bytes of each roster street's folded name.
    auto head = [](const char* two) { return std::uint16_t(std::uint8_t(two[0]) | std::uint8_t(two[1]) << 8); };
    // This table runs parallel to the roster: streets 3, 0, 0, 2, 4 give ku, ha, ha, ne, oe, the
    // last because "Ö" folds to "oe". The first letter sits in the low byte, so "ku" is 0x6B |
    // 0x75 << 8 = 0x756B.
    EXPECT_EQ(s.german.roster_fold_heads,
              (std::vector<std::uint16_t>{head("ku"), head("ha"), head("ha"), head("ne"), head("oe")}));
    // "hauptstr" and "hauptstrasse" share one key; the blank street joins it.
    auto it = s.german.blank_postcode_index.find(BlankPostcodeKey{"hauptstrasse", "berlin"});
    // This has to be an ASSERT, since the lines below dereference the iterator.
    ASSERT_NE(it, s.german.blank_postcode_index.end());
    // The index value is a start and a count into one flat array of street ids shared by all keys.
    std::vector<std::uint32_t> list(s.german.blank_postcode_streets.begin() + it->second.first,
                                    s.german.blank_postcode_streets.begin() + it->second.first + it->second.second);
    // Street 0 has postcodes of its own but is listed too, because the list holds the streets that
    // share the key and not just the blank one.
    EXPECT_EQ(list, (std::vector<std::uint32_t>{0, 1}));
}

TEST(SheetLoad, CountryAnchor) {
    // Ten communes, the heaviest (1000) at (48, 2); the profile's anchor city
    // "ville" totals 40 (< 1000 / 20) or 50 (not smaller).
    for (std::uint32_t city_weight : {40u, 50u}) {
        // The description is built anew for each weight, so the two runs differ in nothing but the
        // weight of Ville.
        SheetDescription desc;
        desc.communes.push_back({"big", "Grande", 1000, e7(48.0), e7(2.0)});
        for (int i = 0; i < 8; ++i)
            desc.communes.push_back({"s" + std::to_string(i), "Small " + std::to_string(i), 1, e7(45 + i), e7(5)});
        desc.communes.push_back({"v", "Ville", city_weight, e7(44.0), e7(6.0)});
        BuildStreet st;
        st.name = "Rue";
        st.houses = {house(1, 48, 2)};
        desc.streets = {st};
        desc.profile = {profile_entry(ProfileKind::anchor_cities, "ville")};
        auto p = write_temp("anchor.sheet", build(desc).bytes);
        auto r = load_sheet(p);
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_TRUE((*r)->country_anchor.has_value());
        // The threshold is 1000 / 20 = 50. With 40 the city is too small and the anchor falls back
        // to the heaviest commune at latitude 48; with exactly 50 the city is kept, at latitude
        // 44.
        const double want_lat = city_weight == 40 ? 48.0 : 44.0;
        // The tolerance can be this tight because whole degrees survive the conversion to 1e-7
        // units without loss.
        EXPECT_NEAR((*r)->country_anchor->lat, want_lat, 1e-9) << city_weight;
    }
}

TEST(SheetLoad, MetaParsing) {
    // Builds a meta block: a 4-byte count followed by the entries. The count is passed separately
    // from the body so that a test can claim more entries than it supplies.
    auto meta = [](std::uint32_t count, const std::string& body) {
        std::string s(4, '\0');
        put32(s, 0, count);
        return s + body;
    };
    // One entry is a 2-byte key length, the key, a 4-byte value length and the value, with both
    // lengths stored low byte first.
    auto entry = [](const std::string& k, const std::string& v) {
        std::string s;
        s += char(k.size() & 0xFF);
        s += char(k.size() >> 8);
        s += k;
        std::string len(4, '\0');
        put32(len, 0, std::uint32_t(v.size()));
        return s + len + v;
    };
    // Kept in a named variable because the parsed result points into it; a temporary would be gone
    // before the checks below.
    const std::string two = meta(2, entry("country", "de") + entry("country", "fr"));
    auto one = parse_meta(two);  // views into `two`
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*one)[0].second, "de");
    EXPECT_FALSE(parse_meta(meta(1025, "")).has_value());
    EXPECT_FALSE(parse_meta(meta(2, entry("a", "b"))).has_value());            // runs past the end
    EXPECT_FALSE(parse_meta(meta(1, entry("a", "\xff"))).has_value());         // not UTF-8
    // Three bytes are too few for the 4-byte count. A count of zero, on the next line, is a valid
    // empty block and not a failure.
    EXPECT_FALSE(parse_meta("abc").has_value());
    EXPECT_TRUE(parse_meta(meta(0, "")).has_value());
}

TEST(SheetRead, VarintsSuffixesAndHouses) {
    std::size_t pos = 0;
    // Nine bytes carry 63 bits and the tenth adds bit 63, so a final 1 completes the largest
    // 64-bit value. A final 2, tried next, would need bit 64 and is refused.
    const std::string ten("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
    EXPECT_EQ(read_varint(ten, &pos), ~std::uint64_t{0});
    pos = 0;
    EXPECT_FALSE(read_varint(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10), &pos));
    pos = 0;
    EXPECT_FALSE(read_varint(std::string("\x80", 1), &pos));
    pos = 1;
    // Starting at the end of the input is a failed read, the same as a varint that breaks off.
    EXPECT_FALSE(read_varint(std::string("\x01", 1), &pos));
    // Zigzag maps 0, 1, 2, 3 to 0, -1, 1, -2, so small distances in either direction stay short.
    // The largest input maps to the smallest signed value.
    EXPECT_EQ(zigzag_decode(1), -1);
    EXPECT_EQ(zigzag_decode(2), 1);
    EXPECT_EQ(zigzag_decode(~std::uint64_t{0}), std::numeric_limits<std::int64_t>::min());

    // count 3, then "a", a truncated entry; duplicates: later id wins.
    std::string sfx("\x03\x00\x00\x00\x01" "a" "\x01" "a" "\x05" "bb", 11);
    // The third entry claims five bytes but has two, so it is dropped. The three texts are the
    // empty one at id 0 and "a" at ids 1 and 2.
    SuffixTable t = parse_suffixes(sfx);
    ASSERT_EQ(t.texts.size(), 3u);
    EXPECT_EQ(t.ids.at("a"), 2u);
    // Input too short for the count still yields the empty suffix at id 0.
    EXPECT_EQ(parse_suffixes("ab").texts.size(), 1u);

    // House entries (10, 2, 2) decode to numbers 10, 12, 14; dlat 1 is south.
    std::string data;
    // The first value is the distance from the previous house number. The last two are zigzag
    // offsets from the cursor's base of 100, 100 and do not add up from house to house, so each
    // house lands on 99, 101.
    for (int n : {10, 2, 2}) data += {char(n), 0, 1, 2};
    HouseCursor cur{data, {}, 0, 3, 0, 100, 100, false};
    HouseEntry h;
    std::vector<std::uint32_t> numbers;
    while (cur.next(&h)) {
        numbers.push_back(h.number);
        EXPECT_EQ(h.lat, 99);
        EXPECT_EQ(h.lon, 101);
    }
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{10, 12, 14}));
    // The grid has 18000 rows and 36000 columns of 0.01 degree. The extreme corner belongs to the
    // last row and column instead of falling one past them.
    EXPECT_EQ(grid_cell_key(90.0, 180.0), 17999u * 36000u + 35999u);
}

// skip_below reads entries by the high bits of sixteen bytes at a time where
// it can and falls back to `skip` elsewhere: on random house data with
// varints of every length (up to ten bytes), with and without a postcode
// dictionary, truncated or not, it stands where stepping with `skip(1)`
// would and marks the same entries.
TEST(SheetRead, SkipBelowMatchesStepping) {
    // A fixed seed repeats the same rounds on each run, so the round number printed on a failure
    // is enough to find the case again.
    std::mt19937 rng(7);
    auto varint = [&](std::string& out) {
        const int len = std::uniform_int_distribution<int>(1, 10)(rng);
        const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
        // Most values are 0 to 3, so house numbers climb slowly and often cross a limit between 0
        // and 40. The others are larger or, for pick 9, written in a padded form.
        std::uint64_t v = pick < 6 ? rng() % 4 : pick < 9 ? rng() % (1u << 20) : rng();
        if (pick == 9) {  // a long one, written with redundant continuation bytes
            // Writes `len - 1` continuation bytes, of which just the first carries bits of the
            // value, and then a final byte. This gives long encodings of small numbers, which a
            // reader must accept by length and not by size.
            for (int i = 0; i + 1 < len; ++i) out.push_back(static_cast<char>(0x80 | (i == 0 ? v & 0x7F : 0)));
            // (A tenth byte above 1 does not fit 64 bits: the entry cannot be read.)
            out.push_back(len < 10 ? 0 : rng() % 4 == 0 ? 5 : 1);
            return;
        }
        put_varint(out, v);
    };
    for (int round = 0; round < 3000; ++round) {
        const bool dictionary = round % 2;
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(0, 30)(rng);
        std::string data;
        for (std::uint32_t i = 0; i < count; ++i)
            for (int v = 0; v < (dictionary ? 5 : 4); ++v) varint(data);
        // The remainder is smaller than the size, so at least one byte is lost while the cursor
        // still expects `count` entries.
        if (round % 7 == 0 && !data.empty()) data.resize(rng() % data.size());  // truncated
        const std::string dict(16, '\0');
        HouseCursor start{data, dictionary ? std::string_view(dict) : std::string_view(), 0, count, 0, 0, 0, dictionary};
        const std::uint32_t limit = std::uniform_int_distribution<std::uint32_t>(0, 40)(rng);

        // Stepping one entry at a time.
        HouseCursor step = start;
        HouseCursor::BelowMarks want;
        bool want_ok = true;
        for (;;) {
            // The mark is taken before the entry is read, so it points at the start of that entry
            // and a cursor can return to it.
            const HouseCursor::Mark at = step.mark();
            // Reading ahead on a copy keeps `step` in front of the first entry that is not below
            // the limit, which is where `skip_below` must stop.
            HouseCursor probe = step;
            if (!probe.skip(1)) {
                // A failed step means either that no entries are left, which is a normal end, or
                // that the data cannot be read. Only the second sets `broken` and makes the
                // expected result false.
                want_ok = !probe.broken;
                break;
            }
            if (probe.number >= limit) break;
            want.last = at, want.any = true;
            // With limit 7 and houses 2, 3, 5, 6, 8, the last entry below is 6, the last of the
            // same parity is 5, and the cursor stops in front of 8.
            if ((probe.number & 1) == (limit & 1)) want.last_same_parity = at, want.any_same_parity = true;
            step = probe;
        }

        HouseCursor got = start;
        HouseCursor::BelowMarks marks;
        ASSERT_EQ(got.skip_below(limit, &marks), want_ok) << round;
        // After unreadable data only the false result is compared, not where the cursor stopped or
        // what it had marked.
        if (!want_ok) continue;
        EXPECT_EQ(got.pos, step.pos) << round;
        EXPECT_EQ(got.remaining, step.remaining) << round;
        EXPECT_EQ(got.number, step.number) << round;
        EXPECT_EQ(marks.any, want.any) << round;
        EXPECT_EQ(marks.any_same_parity, want.any_same_parity) << round;
        // A mark that was never set must still have position 0.
        EXPECT_EQ(marks.last.pos, want.any ? want.last.pos : 0) << round;
        EXPECT_EQ(marks.last_same_parity.pos, want.any_same_parity ? want.last_same_parity.pos : 0) << round;
    }
}

// A commune code is its bytes up to the first NUL (at most eight), or none
// when they are not UTF-8; whatever follows the NUL does not count.
TEST(SheetRead, CommuneRecordCodes) {
    struct Case {
        std::string bytes;  // the eight code bytes
        std::string_view code;
    };
    // The explicit length of 8 keeps the NUL bytes in the input, while the expected codes are
    // plain literals that end at their first NUL.
    const Case cases[] = {
        {std::string("75056\0\0\0", 8), "75056"},
        {std::string("12345678", 8), "12345678"},
        {std::string("\0\0\0\0\0\0\0\0", 8), ""},
        {std::string("1\0\xff\xff\x80zzz", 8), "1"},           // high bytes after the NUL
        {std::string("\xc3\xa9t\xc3\xa9\0\0\0", 8), "\xc3\xa9t\xc3\xa9"},  // UTF-8
        {std::string("ab\xff\0\0\0\0\0", 8), ""},               // not UTF-8
        {std::string("abcdefg\xc3", 8), ""},                     // cut inside a character
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x7f", 8), "\x01\x02\x03\x04\x05\x06\x07\x7f"},
    };
    for (const Case& c : cases) {
        // A record is 16 bytes: eight for the code, then the name offset and the weight. The
        // decoder gets a bare pointer without a length, so the record has to be complete before
        // the call.
        std::string record = c.bytes;
        put_u32(record, 7);
        put_u32(record, 9);
        const CommuneRecord r = decode_commune_record(record.data());
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.name_offset, 7u);
        EXPECT_EQ(r.weight, 9u);
    }
}
