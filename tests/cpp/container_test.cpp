// The sheet container: every header/TOC message, the order of the checks,
// and opening real files (missing file, mapping lifetime, byte mutation).
#include <gtest/gtest.h>

#include "test_paths.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "writer/container.h"
#include "sheet/container.h"

using namespace orbisto;

namespace {

// As an offset this makes the end of a section wrap: with length 2 the sum would be 1, which looks
// in bounds. The expected message shows the end held at the maximum instead.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Every required section non-empty (one byte each), 13 included.
std::vector<ContainerSection> minimal_sections() {
    std::vector<ContainerSection> s;
    // The ids left out (10, 11, 15, 16 and 17) are optional. Each payload byte follows from its
    // id, so section 1 holds "b" and a mix-up of sections would show.
    for (std::uint8_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14}) s.push_back({id, std::string(1, char('a' + id))});
    return s;
}

// A TOC with every required section placed one byte apart at the body start.
std::vector<TocEntry> minimal_toc() {
    // The cases below edit entries by position: 0 to 8 hold ids 1 to 9, while 9, 10 and 11 hold
    // ids 12, 13 and 14. Offsets run from 295 to 306.
    std::vector<TocEntry> toc;
    std::uint64_t off = kContainerHeaderSize;
    for (std::uint8_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14}) toc.push_back({id, off++, 1});
    return toc;
}

// One byte for each entry of minimal_toc. With the 295-byte header this makes the 307 bytes quoted
// in the expected messages.
std::string body12() { return std::string(12, 'x'); }

// Success is folded into the text "ok", so accepted and refused inputs can share one table.
std::string message_of(const std::string& bytes) {
    auto r = validate_container(bytes);
    return r.ok() ? std::string("ok") : r.error().message;
}

std::filesystem::path temp_file(const std::string& name, const std::string& bytes) {
    auto p = test_dir("container") / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

}  // namespace

TEST(Container, MinimalValidContainerOpens) {
    auto bytes = write_container(minimal_sections(), 6);
    auto r = validate_container(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->format_version, 6);
    // The first payload starts right where the fixed-size header ends. The sections array is
    // indexed by id, not by position in the TOC.
    EXPECT_EQ(r->sections[1].offset, kContainerHeaderSize);
    EXPECT_EQ(r->sections[10].length, 0u);  // absent optional section keeps (0, 0)
}

TEST(Container, HeaderAndTocMessages) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    auto toc = minimal_toc();
    // Edits go to a fresh copy, so cases cannot affect each other, and the body stays at 12 bytes
    // whatever the TOC claims.
    auto with = [&](auto edit) {
        auto t = toc;
        edit(t);
        return write_raw_container(t, body12());
    };
    // Several cases break two rules at once, and the message expected shows which check runs
    // first. The first two pin the minimum size: 294 bytes are no index at all, while 295 get as
    // far as the missing sections.
    std::vector<Case> cases = {
        {"294 bytes, zero entries", write_raw_container({}, "").substr(0, 294), "not a OBC0 index file"},
        {"295 bytes, zero entries", write_raw_container({}, ""),
         "index required section 1 has no TOC entry — file is corrupt or truncated"},
        {"bad magic", "OBC1" + write_raw_container(toc, body12()).substr(4), "not a OBC0 index file"},
        {"empty file", "", "not a OBC0 index file"},
        {"version 5", write_raw_container(toc, body12(), 5),
         "index format version 5 not supported (reader accepts v6..=v7) — rebuild the sheet with this engine"},
        {"version 8", write_raw_container(toc, body12(), 8),
         "index format version 8 not supported (reader accepts v6..=v7) — rebuild the sheet with this engine"},
        {"version 7", write_raw_container(toc, body12(), 7), "ok"},
        {"18 sections", write_raw_container(toc, body12(), 7, 18),
         "index header declares 18 sections (max 17) — file is corrupt"},
        {"offset overflow", with([](auto& t) { t[3] = {4, kMax, 2}; }),
         "index section 4 spans bytes 18446744073709551615..18446744073709551615 but the file is 307 bytes — the "
         "download is truncated or the file is corrupt"},
        {"past end", with([](auto& t) { t[0] = {1, 300, 8}; }),
         "index section 1 spans bytes 300..308 but the file is 307 bytes — the download is truncated or the file is "
         "corrupt"},
        {"bounds before unknown id", with([](auto& t) {
             // The unknown id comes first in the TOC, yet the bounds error of the sixth entry (306
             // + 5 = 311, past 307) is reported, so bounds are checked for all entries before ids.
             t[0].id = 99;
             t[5] = {6, 306, 5};
         }),
         "index section 6 spans bytes 306..311 but the file is 307 bytes — the download is truncated or the file is "
         "corrupt"},
        {"unknown id 0", with([](auto& t) { t[0].id = 0; }),
         "index TOC has unknown section id 0 (1..=17) — file is corrupt"},
        {"unknown id 18", with([](auto& t) { t[11].id = 18; }),
         "index TOC has unknown section id 18 (1..=17) — file is corrupt"},
        {"identical duplicate", with([](auto& t) { t.push_back(t[2]); }),
         "index TOC declares section 3 twice — file is corrupt"},
        {"one shared byte", with([](auto& t) { t[1] = {2, t[0].offset, 2}; }), "index sections overlap — file is corrupt"},
        {"touching sections", with([](auto& t) { t[1] = {2, t[0].offset + 1, 1}; }), "ok"},
        {"empty sections at same offset", with([](auto& t) {
             // Overlap needs a shared byte, so empty sections may coincide, even at offset 300
             // inside the body.
             t.push_back({10, 300, 0});
             t.push_back({11, 300, 0});
         }),
         "ok"},
        {"empty section inside another", with([](auto& t) {
             // An empty section may also sit at the start of a section that has content.
             t.push_back({16, t[0].offset, 0});
             t.push_back({15, t[4].offset, 0});
         }),
         "ok"},
        {"missing 12", with([](auto& t) { t.erase(t.begin() + 9); }),
         "index required section 12 has no TOC entry — file is corrupt or truncated"},
        {"missing 13", with([](auto& t) { t.erase(t.begin() + 10); }),
         "index required section 13 has no TOC entry — file is corrupt or truncated"},
        {"presence checked before content", with([](auto& t) {
             // Section 1 is emptied and section 14 (position 11) removed. Reporting 14 shows that
             // a missing entry is looked for before any required section is checked for content.
             t[0].length = 0;
             t.erase(t.begin() + 11);
         }),
         "index required section 14 has no TOC entry — file is corrupt or truncated"},
        {"empty 5", with([](auto& t) { t[4].length = 0; }),
         "index required section 5 is missing or empty — file is corrupt or truncated"},
        {"empty 13 is fine", with([](auto& t) { t[10].length = 0; }), "ok"},
        {"17 entries, optional ids present", with([](auto& t) {
             // Five optional entries bring the TOC to its maximum of 17. Offset 0 lies within the
             // header, which is accepted for a section of length 0.
             for (std::uint8_t id : {10, 11, 15, 16, 17}) t.push_back({id, 0, 0});
         }),
         "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.bytes), c.message) << c.what;
}

TEST(Container, SectionsMayLieAnywhere) {
    // Reverse order with a gap before each payload.
    std::vector<TocEntry> toc;
    std::string body;
    const std::vector<std::uint8_t> ids = {14, 13, 12, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (std::uint8_t id : ids) {
        body += "--";
        // The offset has to be taken after the gap is added and before the payload: the first
        // section starts at 297 and the next at 302.
        toc.push_back({id, kContainerHeaderSize + body.size(), 3});
        body += std::string(3, char('A' + id));
    }
    auto bytes = write_raw_container(toc, body);
    auto r = validate_container(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Section 1 was written last and holds 'A' + 1 three times, so finding "BBB" shows that lookup
    // goes by id and not by place in the file.
    EXPECT_EQ(bytes.substr(r->sections[1].offset, 3), "BBB");
}

TEST(Container, OpenMissingFileNamesOnlyThePath) {
    auto r = open_sheet_file("/nonexistent/dir/x.sheet");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "cannot open /nonexistent/dir/x.sheet");
    ASSERT_NE(r.error().cause, nullptr);  // the OS reason is kept as the cause
    EXPECT_FALSE(r.error().cause->message.empty());
}

TEST(Container, OpenMapsAndOutlivesTheFile) {
    auto sections = minimal_sections();
    // The literal is split because "\x1fde" would be read as one long hex escape.
    sections.push_back({17, "country\x1f" "de"});
    auto path = temp_file("ok.sheet", write_container(sections));
    auto r = open_sheet_file(path);
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::filesystem::remove(path);  // the mapping stays valid without the file
    // No version was passed to write_container, so its default is 7.
    EXPECT_EQ(r->format_version, 7);
    EXPECT_EQ(r->section(17), "country\x1f" "de");
    EXPECT_EQ(r->section(1), std::string(1, char('a' + 1)));
    // Section 10 is absent and 0 is not a valid id; both give an empty view, so callers need no
    // separate check before asking.
    EXPECT_TRUE(r->section(10).empty());
    EXPECT_TRUE(r->section(0).empty());
    SheetFile copy = *r;  // shares the mapping
    EXPECT_EQ(copy.mapping.get(), r->mapping.get());
}

TEST(Container, OpenRejectsEmptyAndDirectory) {
    auto empty = temp_file("empty.sheet", "");
    auto r = open_sheet_file(empty);
    ASSERT_FALSE(r.ok());
    // A file of no bytes, which mmap cannot map, must give the same message as any file too short
    // for a header.
    EXPECT_EQ(r.error().message, "not a OBC0 index file");
    std::filesystem::remove(empty);
    // On POSIX systems a directory can be opened for reading, so a successful open alone must not
    // count as a sheet file.
    EXPECT_FALSE(open_sheet_file(std::filesystem::temp_directory_path()).ok());
}

// Random byte flips in the header area never crash and never accept a
// container whose sections fall outside the file.
TEST(Container, MutatedHeadersAreRejectedOrInBounds) {
    const std::string good = write_container(minimal_sections());
    // The fixed seed repeats the same mutations on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = good;
        const int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            // Flips stay within the first 6 + 17 * 13 = 227 bytes, all inside the 295-byte header,
            // because changes to payload bytes would not exercise the header checks.
            std::size_t at = rng() % std::min<std::size_t>(bytes.size(), 6 + 17 * 13);
            bytes[at] = static_cast<char>(rng());
        }
        // About one round in eight is also cut to a random shorter length, possibly zero, so
        // entries that were valid may now point past the end.
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        // Exact-size heap copy so an overread is visible to AddressSanitizer.
        std::vector<char> exact(bytes.begin(), bytes.end());
        auto r = validate_container(Bytes(exact.data(), exact.size()));
        // Either outcome is allowed, since a flip may write the byte already there or change
        // something harmless. Only accepted containers are examined further.
        if (!r.ok()) continue;
        for (unsigned id = 1; id <= kMaxSections; ++id) {
            const auto& s = r->sections[id];
            EXPECT_LE(s.offset + s.length, exact.size());
            // A sum that wrapped round would be small and pass the check above, so the end must
            // also not lie before the start.
            EXPECT_GE(s.offset + s.length, s.offset);
        }
    }
}
