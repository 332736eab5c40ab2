// Admin-regions sidecar: point-in-region (holes, parts, edges, conversions,
// extreme coordinates), parsing with truncation, locating the sidecar and
// the warnings, the GeoJSON writer, real boundary files, and randomized
// corruption of sidecars.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "writer/admin.h"
#include "sheet/admin.h"

using namespace orbisto;
namespace fs = std::filesystem;

namespace {

// Tests the admin sidecar from three sides: looking up points in regions, parsing the bytes, and
// writing and loading the file. Many cases build regions with rect and region, turn them into
// bytes with sidecar_bytes and read them back through parse_exact. Lookups that find nothing are
// turned into '-', so a miss compares like a name. Integer coordinates are in units of 1e-7
// degree. Cases that touch the disk work in a directory from fresh_dir, and those that check
// warnings capture stderr around the load.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

using Ring = std::vector<AdminPoint>;

// Axis-aligned rectangle, latitude first.
Ring rect(std::int32_t lat0, std::int32_t lon0, std::int32_t lat1, std::int32_t lon1) {
    // The first corner is not repeated at the end, as rings close implicitly. rect(0, 0, 100, 100)
    // runs (0,0), (100,0), (100,100), (0,100).
    return {{lat0, lon0}, {lat1, lon0}, {lat1, lon1}, {lat0, lon1}};
}

// The box is taken from the points of all rings, holes included. Without points it stays inverted,
// minimum at kMax and maximum at kMin, so no coordinate lies in it. Tests that need a different
// box overwrite the fields afterwards.
AdminRegion region(std::string name, std::vector<Ring> rings) {
    AdminRegion r;
    r.name = std::move(name);
    r.min_lat = r.min_lon = kMax;
    r.max_lat = r.max_lon = kMin;
    for (const auto& ring : rings)
        for (auto p : ring) {
            r.min_lat = std::min(r.min_lat, p.lat);
            r.max_lat = std::max(r.max_lat, p.lat);
            r.min_lon = std::min(r.min_lon, p.lon);
            r.max_lon = std::max(r.max_lon, p.lon);
        }
    r.rings = std::move(rings);
    return r;
}

std::string sidecar_bytes(const std::vector<AdminRegion>& regions) {
    auto r = write_admin_sidecar(regions);
    // The message is streamed only on failure, so error() is not read from a successful result.
    // The failure is not fatal: the caller goes on with an empty string.
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::string();
}

// Parses from an exact-size heap copy so that AddressSanitizer sees any read
// past the end.
std::vector<AdminRegion> parse_exact(const std::string& bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return parse_admin_regions(Bytes(copy.get(), bytes.size()));
}

// A region really named '-' would look like a miss, so test regions must not use that name.
std::string name_at(const std::vector<AdminRegion>& regions, std::int32_t lat7, std::int32_t lon7) {
    auto r = region_at_e7(regions, lat7, lon7);
    return r ? std::string(*r) : std::string("-");
}

// Points are compared in order, so a rotated or reversed ring counts as different. The bands are
// left out, which lets a parsed region equal its source whether or not it carries an index.
bool same(const AdminRegion& a, const AdminRegion& b) {
    if (a.name != b.name || a.min_lat != b.min_lat || a.min_lon != b.min_lon || a.max_lat != b.max_lat ||
        a.max_lon != b.max_lon || a.rings.size() != b.rings.size())
        return false;
    for (std::size_t k = 0; k < a.rings.size(); ++k) {
        if (a.rings[k].size() != b.rings[k].size()) return false;
        for (std::size_t q = 0; q < a.rings[k].size(); ++q)
            if (a.rings[k][q].lat != b.rings[k][q].lat || a.rings[k][q].lon != b.rings[k][q].lon) return false;
    }
    return true;
}

// The three shapes occupy separate latitudes, 0 to 100, 200 to 300 and 400 to 500, so no point has
// two candidates. Other tests build byte offsets and cut positions on these names, ring counts and
// their order; a change here moves those numbers.
std::vector<AdminRegion> sample_regions() {
    return {
        region("holed", {rect(0, 0, 100, 100), rect(40, 40, 60, 60)}),
        region("parts", {rect(200, 0, 300, 100), rect(200, 200, 300, 300)}),
        region("K\xC3\xB6ln", {{{400, 0}, {500, 50}, {400, 100}}}),  // triangle, apex north
    };
}

// A fresh, empty directory per test case.
fs::path fresh_dir(const std::string& name) {
    // The process id keeps parallel runs apart, and remove_all clears what an aborted run with the
    // same id left behind. Names must differ within a run, or one case would delete the files of
    // another.
    fs::path dir = fs::temp_directory_path() / ("orbisto-admin-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    // ASSERT needs a function that returns void and leaves only this helper, so the calling test
    // still continues after a failed open.
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The em dash as UTF-8 bytes, as the warnings print it.
const std::string kDash = "\xE2\x80\x94";

// Repeats the warning word for word with its newline, because the tests compare the complete
// stderr output.
std::string not_wofa(const std::string& expected, const fs::path& sheet) {
    return "warning: " + expected + " next to " + sheet.string() + " is not a WOFA admin sidecar " + kDash +
           " regions disabled\n";
}

// The sheet appears with its path, both sidecars by file name alone.
std::string misnamed(const fs::path& sheet, const std::string& expected, const std::string& found) {
    return "warning: " + sheet.string() + " expected admin sidecar " + expected + " but it is missing; found " +
           found + " next to it " + kDash +
           " regions disabled. Rename the sidecar to match the sheet (release rename?).\n";
}

// The macro has to expand to a string at compile time, and rel is relative to that directory.
std::string shared_data(const char* rel) { return std::string(ORBISTO_SHARED_DATA) + "/" + rel; }

}  // namespace

// The lookup goes by the parity of ring crossings: a point in the hole lies inside two rings,
// which comes out even and so outside. South and west edges belong to a ring, north and east edges
// do not. The same holds for the hole, whose corner (40, 40) is therefore already part of it.
TEST(RegionAt, HolesPartsAndEdges) {
    const auto regions = sample_regions();
    struct Case {
        const char* what;
        std::int32_t lat, lon;
        const char* expected;
    };
    // At latitude 490 the triangle has narrowed to longitudes 45 to 55, so longitude 10 is within
    // its box but outside the shape.
    const Case cases[] = {
        {"inside the outer ring", 20, 20, "holed"},
        {"inside the hole", 50, 50, "-"},
        {"hole's lower-left corner belongs to the hole", 40, 40, "-"},
        {"just below the hole", 39, 50, "holed"},
        {"first part", 250, 50, "parts"},
        {"second part", 250, 250, "parts"},
        {"between the parts, inside the box", 250, 150, "-"},
        {"west edge is inside", 20, 0, "holed"},
        {"east edge is outside", 20, 100, "-"},
        {"south edge is inside", 0, 20, "holed"},
        {"north edge is outside", 100, 20, "-"},
        {"south-west corner on the box edge", 0, 0, "holed"},
        {"triangle centre", 420, 50, "K\xC3\xB6ln"},
        {"outside the triangle's slope, inside its box", 490, 10, "-"},
        {"beyond every box", 1000, 1000, "-"},
        {"negative side", -5, -5, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_at(regions, c.lat, c.lon), c.expected) << c.what;
}

TEST(RegionAt, BoxTestComesFirstAndIncludesItsEdges) {
    // The box is declared smaller than the polygon: points outside the box
    // are rejected even though the polygon contains them.
    AdminRegion r = region("boxed", {rect(0, 0, 100, 100)});
    // The ring still reaches 100 in both directions, so only the box can turn (51, 70) away and
    // pass the lookup on to 'behind'. Unlike the ring test, the box includes its upper edges,
    // which is why (50, 70) still matches.
    r.max_lat = 50;
    r.max_lon = 70;
    std::vector<AdminRegion> regions = {r, region("behind", {rect(0, 0, 200, 200)})};
    EXPECT_EQ(name_at(regions, 50, 70), "boxed");  // exactly on the box's upper corner
    EXPECT_EQ(name_at(regions, 51, 70), "behind");
    EXPECT_EQ(name_at(regions, 50, 71), "behind");
    // The first region that contains the point wins, in list order.
    EXPECT_EQ(name_at(regions, 10, 10), "boxed");
}

TEST(RegionAt, RingsOfTwoPointsNeverCount) {
    // Walked as a ring, the stub's two edges cross latitude 51 at longitudes
    // 85 and 86 (the divisions truncate differently), so at (51, 85) it
    // would flip the parity once.
    const Ring stub = {{-10, 80}, {110, 90}};
    const std::vector<AdminRegion> regions = {
        region("stub only", {stub}),
        region("with stub", {rect(0, 0, 100, 100), stub}),
    };
    // If the stub counted, 'stub only' would answer first, since its box spans latitudes -10 to
    // 110 and longitudes 80 to 90. In the second region it would turn the square's odd crossing
    // count even and lose the match.
    EXPECT_EQ(name_at(regions, 51, 85), "with stub");
}

TEST(RegionAt, DegreesAreTruncatedClampedAndNaNIsZero) {
    AdminRegion equator = region("equator", {rect(-100, -100, 100, 100)});
    AdminRegion negative = region("negative", {rect(-100, 200, 100, 300)});
    negative.max_lat = -2;  // box ends at -2: lat7 -1 is outside it, -2 inside
    AdminRegion south = region("south", {rect(kMin, 1000, kMin + 100, 1100)});
    const std::vector<AdminRegion> regions = {equator, negative, south};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    auto at = [&](double lat, double lon) { return std::string(region_at(regions, lat, lon).value_or("-")); };
    // NaN is read as 0, the middle of the equator square, so even a NaN query gets an answer.
    EXPECT_EQ(at(nan, 0.0), "equator");
    EXPECT_EQ(at(0.0, nan), "equator");
    EXPECT_EQ(at(0.0000099, -0.0000099), "equator");
    // This is 101 units, one beyond the square's north side at 100.
    EXPECT_EQ(at(0.0000101, 0.0), "-");
    EXPECT_EQ(at(-0.00000019, 0.000025), "-");         // -1.9 truncates to -1, outside the box
    EXPECT_EQ(at(-0.00000021, 0.000025), "negative");  // -2.1 truncates to -2
    // Longitude 0.0001 is 1000 units, the west edge of 'south', and the clamped latitude is its
    // south edge. Both edges count as inside.
    EXPECT_EQ(at(-1e300, 0.0001), "south");            // clamped to the lowest i32
    EXPECT_EQ(at(-inf, 0.0001), "south");
    // Positive infinity clamps to the highest i32, where no region lies.
    EXPECT_EQ(at(inf, 0.0), "-");
    EXPECT_EQ(at(0.0, 1e300), "-");
}

TEST(RegionAt, ExtremeCoordinatesGiveTheExactAnswer) {
    // The diagonal from (min, min) to (max, max) has lon == lat everywhere.
    // At lat7 = 2^30 the 64-bit product (2^32 - 1) x (2^31 + 2^30) would
    // overflow; the answer must still be exact.
    // Ring order makes the diagonal's crossing be computed from (min, min).
    const std::vector<AdminRegion> regions = {region("wide", {Ring{{kMax, kMax}, {kMin, kMin}, {kMax, kMin}}})};
    const std::int32_t lat = 1 << 30;
    // The shape covers the points whose longitude is below their latitude. The diagonal is its
    // east edge and so lies outside, which makes two neighbouring longitudes give opposite
    // answers. A crossing wrong by a single unit would fail one of these pairs.
    EXPECT_EQ(name_at(regions, lat, lat - 1), "wide");
    EXPECT_EQ(name_at(regions, lat, lat), "-");
    EXPECT_EQ(name_at(regions, -lat, -lat - 1), "wide");
    EXPECT_EQ(name_at(regions, -lat, -lat + 1), "-");
    // Longitude kMin is the west edge and counts as inside, while kMax - 1 is the last latitude
    // below the excluded north edge.
    EXPECT_EQ(name_at(regions, kMax - 1, kMin), "wide");
}

// The latitude-band index must give exactly the answers of walking every
// ring, including on vertices, edges, horizontal edges and with edges long
// enough to span every band.
TEST(RegionAt, BandIndexAnswersLikeTheFullWalk) {
    // The fixed seed draws the same shapes in each run, so a reported round can be repeated.
    std::mt19937 rng(11);
    int checked = 0, inside = 0;
    for (int round = 0; round < 300; ++round) {
        // Every tenth round mixes in coordinates within two units of the i32 limits, which gives
        // edges that cross nearly the whole range.
        const bool extreme = round % 10 == 0;
        const std::int32_t range = round % 3 == 0 ? 50 : 2000;  // small ranges hit vertices and edges often
        auto coord = [&]() -> std::int32_t {
            if (extreme && rng() % 4 == 0) return rng() % 2 ? kMax - std::int32_t(rng() % 3) : kMin + std::int32_t(rng() % 3);
            // Uniform over both signs: for range 50, rng() % 101 - 50 gives -50 to 50.
            return std::int32_t(rng() % (2 * range + 1)) - range;
        };
        // Zero to three rings of 0 to 59 points, so regions without rings and rings too short to
        // count come up as well.
        std::vector<Ring> rings(rng() % 4);
        for (auto& ring : rings) {
            ring.resize(rng() % 60);
            for (auto& p : ring) p = {coord(), coord()};
            if (ring.size() > 3 && rng() % 3 == 0) ring[1].lat = ring[0].lat;  // a horizontal edge
        }
        AdminRegion plain = region("r", rings);
        plain.min_lat = plain.min_lon = kMin;  // box everything: compare the polygon tests alone
        plain.max_lat = plain.max_lon = kMax;
        AdminRegion indexed = plain;
        index_admin_region(indexed);
        // Without this check a missing index could leave both sides walking the rings, and the
        // comparison would prove nothing.
        ASSERT_FALSE(indexed.bands.starts.empty());
        const std::vector<AdminRegion> a = {plain}, b = {indexed};
        for (int q = 0; q < 400; ++q) {
            std::int32_t lat = coord(), lon = coord();
            // On a vertex's latitude two edges meet, and a wrong edge rule would count the
            // crossing twice or not at all.
            if (q % 4 == 0 && !rings.empty() && !rings[0].empty()) {  // exactly on a vertex's latitude
                lat = rings[0][rng() % rings[0].size()].lat;
            }
            const bool in = region_at_e7(a, lat, lon).has_value();
            ASSERT_EQ(in, region_at_e7(b, lat, lon).has_value()) << "round " << round << " at " << lat << "," << lon;
            ++checked;
            inside += in;
        }
    }
    // 300 rounds of 400 queries are 120,000 checks, so more than 6,000 must fall inside. Two
    // lookups that nearly always said no would agree without showing much.
    EXPECT_GT(inside, checked / 20);  // both answers occur often enough to matter
}

TEST(AdminParse, RoundTripAndCounts) {
    const auto regions = sample_regions();
    const std::string bytes = sidecar_bytes(regions);
    auto parsed = parse_exact(bytes);
    ASSERT_EQ(parsed.size(), regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) EXPECT_TRUE(same(parsed[i], regions[i])) << i;

    // A count below the records present reads only that many.
    std::string fewer = bytes;
    // Bytes 4 to 7 hold the record count, low byte first, so changing byte 4 alone turns 3 into 2.
    fewer[4] = 2;
    EXPECT_EQ(parse_exact(fewer).size(), 2u);
    // A count above them stops at the end of the file.
    std::string more = bytes;
    // The count now reads 4,294,967,295, and the parser has to stop where the data ends.
    std::memset(more.data() + 4, 0xFF, 4);
    EXPECT_EQ(parse_exact(more).size(), 3u);
    // Nine bytes with a count of zero: no regions.
    EXPECT_TRUE(parse_exact(std::string("WOFA\0\0\0\0\0", 9)).empty());
}

TEST(AdminParse, IllFormedNamesReadAsReplacementCharacters) {
    AdminRegion r = region("x", {rect(0, 0, 10, 10)});
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // \xFF escape. The name is set directly, so the bad bytes go through the writer too.
    r.name = "a\xFF" "b\xC3";  // a stray byte and a cut two-byte sequence
    std::string bytes = sidecar_bytes({r});
    auto parsed = parse_exact(bytes);
    ASSERT_EQ(parsed.size(), 1u);
    // Each bad sequence becomes one U+FFFD of three bytes, so the name grows from 4 to 8 bytes.
    EXPECT_EQ(parsed[0].name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(AdminParse, TruncationKeepsExactlyTheCompletedRegions) {
    const auto regions = sample_regions();
    const std::string bytes = sidecar_bytes(regions);
    // Byte offsets where each region record ends.
    std::vector<std::size_t> ends;
    std::size_t pos = 8;
    for (const auto& r : regions) {
        // A record is a length byte, the name, 16 bytes of box and a 16-bit ring count. Each ring
        // adds a 16-bit point count and 8 bytes per point. 'holed' therefore ends at 8 + 1 + 5 +
        // 18 + 2 * 34 = 100, 'parts' at 192 and the triangle at 242.
        pos += 1 + r.name.size() + 16 + 2;
        for (const auto& ring : r.rings) pos += 2 + 8 * ring.size();
        ends.push_back(pos);
    }
    // Checks the arithmetic above against the writer, so a format change fails here and not as a
    // confusing mismatch in the loop.
    ASSERT_EQ(ends.back(), bytes.size());
    // Tries each length from the bare header to the whole file: 99 bytes give no region, 100 to
    // 191 give 'holed' alone, 242 give all three.
    for (std::size_t len = 8; len <= bytes.size(); ++len) {
        const auto parsed = parse_exact(bytes.substr(0, len));
        std::size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= len) ++complete;
        ASSERT_EQ(parsed.size(), complete) << "length " << len;
        for (std::size_t i = 0; i < complete; ++i) EXPECT_TRUE(same(parsed[i], regions[i]));
    }
}

TEST(AdminParse, TruncatedSecondRingDropsItsRegionAndAllAfter) {
    const auto regions = sample_regions();  // "parts" has two rings
    const std::string bytes = sidecar_bytes(regions);
    // Cut inside the second ring of "parts": after its point count and one point.
    std::size_t pos = 8 + 1 + 5 + 18 + (2 + 32) * 2;           // end of "holed"
    // pos is 100 and cut is 168, so the first ring of 'parts' is whole while the second has one of
    // its four points.
    std::size_t cut = pos + 1 + 5 + 18 + (2 + 32) + 2 + 8;      // mid second ring of "parts"
    auto parsed = parse_exact(bytes.substr(0, cut));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].name, "holed");
    // The point lies in the ring that was read completely, yet the region must be gone. Keeping a
    // region with a ring missing could turn a hole into solid area.
    EXPECT_EQ(name_at(parsed, 250, 50), "-");
}

// Only the last extension is removed, and the result is a bare file name without the directory.
TEST(AdminLoad, SidecarNameFollowsTheSheetStem) {
    EXPECT_EQ(admin_sidecar_name("/data/de.sheet"), "de_admin.bin");
    EXPECT_EQ(admin_sidecar_name("de.sheet"), "de_admin.bin");
    EXPECT_EQ(admin_sidecar_name("/data/x.tar.sheet"), "x.tar_admin.bin");
    EXPECT_EQ(admin_sidecar_name("/data/.sheet"), ".sheet_admin.bin");  // a leading dot is not an extension
    EXPECT_EQ(admin_sidecar_name("/data/plain"), "plain_admin.bin");
    EXPECT_EQ(admin_sidecar_name("/data/\xFF\xFE.sheet"), "_admin.bin");  // a non-UTF-8 stem counts as empty
}

TEST(AdminLoad, LocatingTheSidecarAndTheWarnings) {
    const std::string good = sidecar_bytes(sample_regions());
    // The explicit length keeps the zero bytes, at which construction from a plain C string would
    // stop.
    const std::string wofa_header_only("WOFA\0\0\0\0", 8);
    struct File {
        std::string name;
        std::string bytes;  // "<dir>" makes a directory
    };
    struct Case {
        const char* what;
        std::string sheet;
        std::vector<File> files;
        std::size_t regions;
        std::string warning;  // "{not}" or "{misnamed:NAME}" or ""
    };
    // A header of eight bytes is refused with a warning, while nine bytes with count 0 load
    // quietly as no regions. The cut at 120 lies between the end of 'holed' at 100 and that of
    // 'parts' at 192, hence one region. A renamed sidecar is reported only if its first two
    // characters match the sheet's in either case and it begins with the magic. A directory under
    // the expected name counts as a missing file.
    const std::vector<Case> cases = {
        {"present and valid", "de.sheet", {{"de_admin.bin", good}}, 3, ""},
        {"eight bytes", "de.sheet", {{"de_admin.bin", wofa_header_only}}, 0, "{not}"},
        {"nine bytes, count 0", "de.sheet", {{"de_admin.bin", wofa_header_only + '\0'}}, 0, ""},
        {"three bytes", "de.sheet", {{"de_admin.bin", "WOF"}}, 0, "{not}"},
        {"wrong magic", "de.sheet", {{"de_admin.bin", "WOFB" + good.substr(4)}}, 0, "{not}"},
        {"truncated file keeps what is complete", "de.sheet", {{"de_admin.bin", good.substr(0, 120)}}, 1, ""},
        {"differently named sidecar", "de.sheet", {{"DE_2024_admin.bin", good}}, 0, "{misnamed:DE_2024_admin.bin}"},
        {"other country's sidecar", "de.sheet", {{"fr_admin.bin", good}}, 0, ""},
        {"candidate without the magic", "de.sheet", {{"DE_2024_admin.bin", "nope" + good}}, 0, ""},
        {"candidate too short to read", "de.sheet", {{"de_x_admin.bin", "WO"}}, 0, ""},
        {"candidate is a directory", "de.sheet", {{"de_x_admin.bin", "<dir>"}}, 0, ""},
        {"expected name is a directory", "de.sheet", {{"de_admin.bin", "<dir>"}}, 0, ""},
        {"expected name is a directory, renamed one beside it", "de.sheet",
         {{"de_admin.bin", "<dir>"}, {"de-old_admin.bin", good}}, 0, "{misnamed:de-old_admin.bin}"},
        {"no sidecar at all", "de.sheet", {{"de.sheet.bak", good}}, 0, ""},
        {"non-UTF-8 stem reads _admin.bin", "\xFF\xFE.sheet", {{"_admin.bin", good}}, 3, ""},
        {"two-character stem match is case-insensitive", "Fr-paris.sheet", {{"fR_admin.bin", good}}, 0,
         "{misnamed:fR_admin.bin}"},
        {"multi-dot sheet name", "x.tar.sheet", {{"x.tar_admin.bin", good}}, 3, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // With a directory per case, the sidecars of one case cannot become candidates for the
        // next.
        const fs::path dir = fresh_dir("load" + std::to_string(n++));
        for (const auto& f : c.files) {
            if (f.bytes == "<dir>")
                fs::create_directory(dir / f.name);
            else
                write_file(dir / f.name, f.bytes);
        }
        const fs::path sheet = dir / c.sheet;
        // Only the load runs under capture, and it ends before the next case, because gtest allows
        // one stderr capture at a time.
        testing::internal::CaptureStderr();
        const auto regions = load_admin_regions(sheet);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(regions.size(), c.regions) << c.what;
        std::string expected;
        if (c.warning == "{not}") expected = not_wofa(admin_sidecar_name(sheet), sheet);
        // The prefix '{misnamed:' has 10 characters and the closing brace is the eleventh to drop.
        // '{misnamed:fR_admin.bin}' has 23, so substr(10, 12) gives 'fR_admin.bin'.
        if (c.warning.starts_with("{misnamed:"))
            expected = misnamed(sheet, admin_sidecar_name(sheet), c.warning.substr(10, c.warning.size() - 11));
        // The whole output is compared, so an empty expectation also demands silence.
        EXPECT_EQ(err, expected) << c.what;
        fs::remove_all(dir);
    }
}

TEST(AdminLoad, SeveralMisnamedSidecarsGiveOneWarning) {
    const fs::path dir = fresh_dir("several");
    const std::string good = sidecar_bytes(sample_regions());
    for (const char* name : {"de_a_admin.bin", "de_b_admin.bin", "DE_c_admin.bin"}) write_file(dir / name, good);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_admin_regions(dir / "de.sheet").empty());
    const std::string err = testing::internal::GetCapturedStderr();
    // One newline means one warning. The text is checked only up to the expected name, because
    // directory iteration has no specified order and any of the three files could be the one
    // reported.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("warning: " + (dir / "de.sheet").string() + " expected admin sidecar de_admin.bin"));
    fs::remove_all(dir);
}

TEST(AdminLoad, BareSheetNameLooksInTheWorkingDirectory) {
    const fs::path dir = fresh_dir("cwd");
    write_file(dir / "DE_2024_admin.bin", sidecar_bytes(sample_regions()));
    const fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the directory is removed.
    fs::current_path(dir);
    testing::internal::CaptureStderr();
    const auto missing = load_admin_regions("de.sheet");
    const std::string err = testing::internal::GetCapturedStderr();
    // The misnamed file stays in place, so the second load sees both and has to take the exact
    // name.
    write_file(dir / "de_admin.bin", sidecar_bytes(sample_regions()));
    const auto found = load_admin_regions("de.sheet");
    fs::current_path(old);
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(err, misnamed("de.sheet", "de_admin.bin", "DE_2024_admin.bin"));
    EXPECT_EQ(found.size(), 3u);
    fs::remove_all(dir);
}

TEST(AdminWriter, GeoJsonPolygonsHolesPartsAndNames) {
    const std::string geojson = R"({
      "type": "FeatureCollection",
      "features": [
        {"type": "Feature", "properties": {"GEN": "Holed"},
         "geometry": {"type": "Polygon", "coordinates": [
           [[0,0],[0,10],[10,10],[10,0],[0,0]],
           [[4,4],[6,4],[6,6],[4,6],[4,4]]]}},
        {"type": "Feature", "properties": {"id": 7}, "geometry": {"type": "Point", "coordinates": [1,1]}},
        {"type": "Feature", "properties": {"NAME_1": "Land", "NAME_3": "Kreis", "NAME_2": "Bezirk"},
         "geometry": {"type": "MultiPolygon", "coordinates": [
           [[[20,20],[20,21],[21,21],[21,20],[20,20]]],
           [[[30,20],[30,21],[31,21],[31,20],[30,20]]]]}},
        {"type": "Feature", "properties": {"nom": "Paris", "name": ""},
         "geometry": {"type": "GeometryCollection", "geometries": [
           {"type": "Polygon", "coordinates": [[[2.25,48.8],[2.45,48.8],[2.45,48.9],[2.25,48.9]]]},
           {"type": "LineString", "coordinates": [[0,0],[1,1]]}]}},
        {"type": "Feature", "properties": {"name": "Stub"},
         "geometry": {"type": "Polygon", "coordinates": [[[5,5],[5,5],[6,6],[5,5]]]}}
      ]})";
    // No property is named here, so the converter picks a name for each feature. NAME_3 stands
    // between NAME_1 and NAME_2 in the text, which shows that the number decides and not the
    // position.
    auto r = admin_regions_from_geojson(geojson);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& regions = *r;
    ASSERT_EQ(regions.size(), 3u);  // the point is skipped, the degenerate polygon has no ring left
    EXPECT_EQ(regions[0].name, "Holed");
    EXPECT_EQ(regions[1].name, "Kreis");  // highest NAME_<n>
    EXPECT_EQ(regions[2].name, "Paris");  // an empty "name" is passed over
    ASSERT_EQ(regions[0].rings.size(), 2u);
    EXPECT_EQ(regions[0].rings[0].size(), 4u);  // closing point dropped
    // [lon, lat] in the file; latitude first in the region.
    EXPECT_EQ(regions[2].rings[0][0].lat, 488000000);
    // 2.25 degrees are 22,500,000 units of 1e-7.
    EXPECT_EQ(regions[2].rings[0][0].lon, 22500000);
    // The line through (0, 0) in the same collection must not widen the box, so the minimum stays
    // at 48.8 degrees.
    EXPECT_EQ(regions[2].min_lat, 488000000);
    EXPECT_EQ(regions[2].max_lon, 24500000);

    // Through the sidecar bytes and back, then looked up in degrees.
    const auto parsed = parse_exact(sidecar_bytes(regions));
    ASSERT_EQ(parsed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same(parsed[i], regions[i]));
    auto at = [&](double lat, double lon) {
        auto n = region_at(parsed, lat, lon);
        return n ? std::string(*n) : std::string("-");
    };
    // The outer square spans 0 to 10 degrees and the hole 4 to 6, so (2, 2) is solid and (5, 5) is
    // not.
    EXPECT_EQ(at(2.0, 2.0), "Holed");
    EXPECT_EQ(at(5.0, 5.0), "-");  // in the hole
    EXPECT_EQ(at(20.5, 30.5), "Kreis");
    EXPECT_EQ(at(20.5, 25.0), "-");  // between the parts
    EXPECT_EQ(at(48.8566, 2.3522), "Paris");

    // Naming a property switches off the automatic choice: a polygon feature without it fails the
    // whole conversion, and the message gives the feature's index, counted from 0.
    auto chosen = admin_regions_from_geojson(geojson, "NAME_1");
    ASSERT_FALSE(chosen.ok());  // "Holed" has no NAME_1
    EXPECT_NE(chosen.error().message.find("feature 0"), std::string::npos) << chosen.error().message;
}

TEST(AdminWriter, RefusesWhatTheSidecarCannotHold) {
    // Wraps the parts in a bare Feature. BuildsASidecarFileFromGeoJson shows that this form is
    // accepted, so the refusals here come from the contents.
    auto feature = [](const std::string& props, const std::string& coords) {
        return R"({"type":"Feature","properties":)" + props + R"(,"geometry":{"type":"Polygon","coordinates":)" +
               coords + "}}";
    };
    const std::string square = "[[[0,0],[0,1],[1,1],[1,0]]]";
    // Apart from the first two, each text is a well-formed Feature with a single thing wrong, so a
    // row fails for the reason beside it. The last one has a string where the longitude belongs.
    const std::vector<std::string> bad = {
        "not json",
        "[1, 2]",
        feature(R"({"id": 1})", square),                         // no name
        feature(R"({"name": "x"})", "[[[0,0],[0,91],[1,1]]]"),   // latitude beyond 90
        feature(R"({"name": "x"})", "[[[0,0],[0],[1,1]]]"),      // a position without latitude
        feature(R"({"name": "x"})", R"([[[0,0],["a",1],[1,1]]])"),
    };
    for (const auto& text : bad) EXPECT_FALSE(admin_regions_from_geojson(text).ok()) << text;

    std::string big = "[[";
    // 70,000 points are more than the 65,535 that a 16-bit point count can hold. Longitudes stay
    // below 0.7 degrees and the latitude alternates, so no point is out of range or repeats the
    // one before it.
    for (int i = 0; i < 70000; ++i) big += "[" + std::to_string(i * 1e-5) + "," + std::to_string((i % 2) * 1e-3) + "],";
    // The last comma becomes the bracket that closes the ring; the next line closes the polygon.
    big.back() = ']';
    big += "]";
    EXPECT_FALSE(admin_regions_from_geojson(feature(R"({"name": "x"})", big)).ok());

    EXPECT_FALSE(write_admin_sidecar({}).ok());  // eight bytes would read as "not a WOFA admin sidecar"

    // The name has 254 + 2 + 2 = 258 bytes. The limit of 255 falls between the two bytes of the ö,
    // so the cut moves back to 254.
    AdminRegion longname = region(std::string(254, 'a') + "\xC3\xB6" + "zz", {rect(0, 0, 10, 10)});
    auto parsed = parse_exact(sidecar_bytes({longname}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].name, std::string(254, 'a'));  // cut before the split character
}

TEST(AdminWriter, BuildsASidecarFileFromGeoJson) {
    const fs::path dir = fresh_dir("writer");
    write_file(dir / "regions.geojson",
               R"({"type":"Feature","properties":{"name":"Mitte"},"geometry":{"type":"Polygon",
                   "coordinates":[[[13.3,52.5],[13.5,52.5],[13.5,52.6],[13.3,52.6],[13.3,52.5]]]}})");
    // The output must carry the name that admin_sidecar_name gives for the sheet, or the load
    // below finds nothing. The sheet itself is not created, as only its path is used.
    ASSERT_TRUE(build_admin_sidecar(dir / "regions.geojson", dir / "be_admin.bin").ok());
    const auto regions = load_admin_regions(dir / "be.sheet");
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(region_at(regions, 52.52, 13.405).value_or("-"), "Mitte");
    // An input file that does not exist comes back as an error result.
    EXPECT_FALSE(build_admin_sidecar(dir / "missing.geojson", dir / "x_admin.bin").ok());
    fs::remove_all(dir);
}

TEST(AdminWriter, RealGermanBoundaries) {
    const std::string states = shared_data("raw/de-boundaries/bundeslaender_2_hoch.geo.json");
    const std::string districts = shared_data("raw/de-boundaries/kreise_3_mittel.geo.json");
    // The boundary files are optional: a checkout without them skips the test and does not fail.
    if (!fs::exists(states) || !fs::exists(districts)) GTEST_SKIP() << "no boundary files under " << ORBISTO_SHARED_DATA;

    const fs::path dir = fresh_dir("real");
    ASSERT_TRUE(build_admin_sidecar(states, dir / "de_admin.bin").ok());
    // The districts are named from NAME_3, while the states leave the choice of property to the
    // converter.
    ASSERT_TRUE(build_admin_sidecar(districts, dir / "kreise_admin.bin", "NAME_3").ok());
    const auto land = load_admin_regions(dir / "de.sheet");
    const auto kreise = load_admin_regions(dir / "kreise.sheet");
    // Both counts, here and below, depend on the boundary files and change with them.
    EXPECT_EQ(land.size(), 16u);
    EXPECT_EQ(kreise.size(), 434u);
    struct Case {
        double lat, lon;
        const char* state;
        const char* district;
    };
    // The Munich name is split after \xA4 because the 'd' that follows is a hex digit and would
    // extend the escape.
    const Case cases[] = {
        {52.5200, 13.4050, "Berlin", "Berlin"},
        {48.1372, 11.5755, "Bayern", "Munich St\xC3\xA4" "dte"},
        {53.5511, 9.9937, "Hamburg", "-"},
        {53.0793, 8.8017, "Bremen", "-"},
        {50.9375, 6.9603, "Nordrhein-Westfalen", "-"},
        {54.5000, 6.0000, "-", "-"},  // North Sea
        {48.8566, 2.3522, "-", "-"},  // Paris
    };
    // Loaded regions carry the band index; it must agree with walking the rings.
    for (const auto* regions : {&land, &kreise}) {
        // The copies lose their bands and so are looked up by walking the rings, while the loaded
        // regions use the index.
        std::vector<AdminRegion> walked = *regions;
        for (auto& r : walked) r.bands = AdminBands{};
        // The steps give 109 latitudes and 117 longitudes, about 12,700 points over Germany and
        // its surroundings for each file.
        for (double lat = 47.2; lat < 55.1; lat += 0.0731)
            for (double lon = 5.8; lon < 15.1; lon += 0.0797)
                ASSERT_EQ(region_at(*regions, lat, lon), region_at(walked, lat, lon)) << lat << "," << lon;
    }
    for (const auto& c : cases) {
        EXPECT_EQ(region_at(land, c.lat, c.lon).value_or("-"), c.state) << c.lat << "," << c.lon;
        // In the state column '-' demands that nothing is found; in the district column it only
        // means that nothing is checked.
        if (std::string(c.district) != "-") {
            EXPECT_EQ(region_at(kreise, c.lat, c.lon).value_or("-"), c.district) << c.lat << "," << c.lon;
        }
    }
    fs::remove_all(dir);
}

// Random corruption of a sidecar: parsing never reads outside the file and
// only shortens the region list; lookups on whatever was parsed never fail.
TEST(AdminMutation, CorruptSidecarsParseSafely) {
    std::mt19937 rng(7);
    auto regions = sample_regions();
    // The box of 'wide' spans the whole i32 range, so random points get past the box test and
    // reach its rings, with coordinates at the limits.
    regions.push_back(region("wide", {Ring{{kMin, kMin}, {kMax, kMax}, {kMax, kMin}, {0, 5}}}));
    const std::string good = sidecar_bytes(regions);
    for (int round = 0; round < 3000; ++round) {
        std::string s = good;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
                // Edits begin at byte 8, after magic and count. Only the default case reaches back
                // to the count at byte 4, and no edit touches the magic.
                case 0: s[8 + rng() % (s.size() - 8)] ^= char(1u << (rng() % 8)); break;
                case 1: s[8 + rng() % (s.size() - 8)] = char(rng()); break;
                // The divisor size - 7 gives lengths from 8 up to the present size. In the insert
                // below it likewise allows a position at the very end.
                case 2: s.resize(8 + rng() % (s.size() - 7)); break;
                case 3: s.insert(8 + rng() % (s.size() - 7), std::string(1 + rng() % 3, char(rng()))); break;
                default: {  // a header field (count, a name length, a ring or point count) set to an extreme
                    const std::size_t at = 4 + rng() % (s.size() - 4);
                    s[at] = char(rng() % 2 ? 0xFF : 0x00);
                    break;
                }
            }
            // The next edit takes rng() modulo size - 8, which would divide by zero for a string
            // of eight bytes. One cut down to its header is therefore replaced by the good bytes,
            // and its earlier edits are lost.
            if (s.size() <= 8) s = good;
        }
        const auto parsed = parse_exact(s);
        // The smallest record has no name and no rings and takes 1 + 16 + 2 = 19 bytes, so a
        // corrupt count cannot yield more regions than the data has room for.
        ASSERT_LE(parsed.size(), std::max<std::size_t>(s.size() / 19, 1));
        for (int q = 0; q < 20; ++q) {
            // The conversion covers the whole i32 range, and the remainders by 600 below fall
            // between -599 and 599, where the sample shapes lie. The answers are dropped because
            // corrupt data has no expected result; what counts is that the calls return.
            const std::int32_t lat = std::int32_t(rng()), lon = std::int32_t(rng());
            (void)region_at_e7(parsed, lat, lon);
            (void)region_at_e7(parsed, lat % 600, lon % 600);
        }
    }
}
