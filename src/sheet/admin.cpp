#include "sheet/admin.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/utf8.h"

namespace orbisto {
namespace {

__extension__ typedef __int128 Int128;

// ---- UTF-8 ----------------------------------------------------------------


// The first two characters of well-formed `s`, in lowercase.
std::string lower_first_two(std::string_view s) {
    std::size_t end = 0;
    for (int k = 0; k < 2 && end < s.size(); ++k) next_code_point(s, end);
    const std::string_view prefix = s.substr(0, end);
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &err);
    char out[64];
    std::int32_t len = 0;
    if (U_SUCCESS(err))
        len = ucasemap_utf8ToLower(map, out, sizeof out, prefix.data(), static_cast<std::int32_t>(prefix.size()), &err);
    ucasemap_close(map);
    if (U_FAILURE(err) || len < 0 || len > std::int32_t(sizeof out)) return std::string(prefix);
    return std::string(out, std::size_t(len));
}

// ---- files ----------------------------------------------------------------

// The whole file, or nothing when it cannot be opened or read (missing,
// unreadable, a directory).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(std::size_t(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, std::size_t(n));
    }
    ::close(fd);
    return data;
}

// True when the file can be read and begins with the sidecar magic.
bool starts_with_magic(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[4];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    return got == sizeof head && std::string_view(head, 4) == kAdminMagic;
}

void warn(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The sidecar is missing: report a differently named one in the same
// directory, which the user most likely forgot to rename. It is never used.
void report_misnamed_sidecar(const std::filesystem::path& sheet_path, const std::string& expected,
                             std::string_view stem) {
    std::filesystem::path dir = sheet_path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string stem_key = lower_first_two(stem);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = to_valid_utf8(it->path().filename().native());
        if (name == expected || name.size() <= 9 || !name.ends_with(kAdminSuffix)) continue;
        if (lower_first_two(name) != stem_key) continue;
        if (!starts_with_magic(it->path())) continue;
        warn("warning: " + sheet_path.native() + " expected admin sidecar " + expected +
             " but it is missing; found " + name +
             " next to it \xE2\x80\x94 regions disabled. Rename the sidecar to match the sheet (release rename?).\n");
        return;
    }
}

// ---- point in region ------------------------------------------------------

std::int32_t to_e7(double degrees) {
    const double v = degrees * 10'000'000.0;
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);  // truncates toward zero
}

// Longitude where edge (i, j) crosses latitude `lat7`; the caller guarantees
// that it does, so the latitudes differ and |lat7 - i.lat| < |j.lat - i.lat|.
// The quotient therefore always fits, but the product can exceed 64 bits for
// coordinates far outside the degree ranges: those get an exact 128-bit
// product, which agrees with the 64-bit one whenever that one does not wrap.
std::int64_t crossing_lon(AdminPoint i, AdminPoint j, std::int64_t lat7) {
    const std::int64_t dlon = std::int64_t(j.lon) - i.lon;
    const std::int64_t dlat = lat7 - i.lat;
    const std::int64_t span = std::int64_t(j.lat) - i.lat;
    std::int64_t product;
    if (!__builtin_mul_overflow(dlon, dlat, &product)) return i.lon + product / span;
    return i.lon + static_cast<std::int64_t>(Int128(dlon) * dlat / span);
}

bool crosses(AdminPoint i, AdminPoint j, std::int32_t lat7, std::int32_t lon7) {
    return (lat7 < j.lat) != (lat7 < i.lat) && lon7 < crossing_lon(i, j, lat7);
}

// Even-odd test over all rings together.
bool contains_by_rings(const AdminRegion& r, std::int32_t lat7, std::int32_t lon7) {
    bool inside = false;
    for (const auto& ring : r.rings) {
        const std::size_t n = ring.size();
        if (n <= 2) continue;  // two points enclose nothing
        AdminPoint j = ring[n - 1];
        for (const AdminPoint i : ring) {
            if (crosses(i, j, lat7, lon7)) inside = !inside;
            j = i;
        }
    }
    return inside;
}

// The same test over the one band holding the point's latitude. An edge can
// only flip the parity when min(i.lat, j.lat) <= lat7 < max(i.lat, j.lat),
// and every such edge is filed under each band that range touches.
bool contains(const AdminRegion& r, std::int32_t lat7, std::int32_t lon7) {
    const AdminBands& b = r.bands;
    if (b.starts.empty()) return contains_by_rings(r, lat7, lon7);
    if (lat7 < b.lo || lat7 >= b.hi) return false;
    const std::size_t band = std::size_t((std::int64_t(lat7) - b.lo) / b.height);
    bool inside = false;
    for (std::uint32_t e = b.starts[band], end = b.starts[band + 1]; e < end; ++e)
        if (crosses(b.edges[e].i, b.edges[e].j, lat7, lon7)) inside = !inside;
    return inside;
}

// Band index of a latitude inside [lo, hi].
std::size_t band_of(const AdminBands& b, std::int64_t lat) { return std::size_t((lat - b.lo) / b.height); }

}  // namespace

std::string admin_sidecar_name(const std::filesystem::path& sheet_path) {
    std::string stem = sheet_path.filename().stem().native();
    if (!is_valid_utf8(stem)) stem.clear();
    return stem + std::string(kAdminSuffix);
}

void index_admin_region(AdminRegion& r) {
    AdminBands b;
    std::vector<AdminEdge> edges;  // edges that cross some latitude, in ring order
    bool any = false;
    for (const auto& ring : r.rings) {
        const std::size_t n = ring.size();
        if (n <= 2) continue;
        AdminPoint j = ring[n - 1];
        for (const AdminPoint i : ring) {
            b.lo = any ? std::min(b.lo, i.lat) : i.lat;
            b.hi = any ? std::max(b.hi, i.lat) : i.lat;
            any = true;
            if (i.lat != j.lat) edges.push_back({i, j});
            j = i;
        }
    }
    constexpr std::size_t kMaxEdges = std::size_t(1) << 26;  // keeps every count within u32
    if (edges.size() > kMaxEdges) {
        r.bands = AdminBands{};  // not indexed: lookups walk the rings
        return;
    }

    // About two edges per band; fewer bands while long edges, filed under
    // every band they span, would blow the entry count past 4 per edge.
    const std::int64_t span = std::int64_t(b.hi) - b.lo;
    std::size_t bands = std::clamp<std::size_t>(edges.size() / 2, 1, 1 << 14);
    std::size_t entries = 0;
    for (;;) {
        b.height = span / std::int64_t(bands) + 1;
        entries = 0;
        for (const AdminEdge& e : edges) {
            const std::int64_t lo = std::min(e.i.lat, e.j.lat), hi = std::max(e.i.lat, e.j.lat);
            entries += band_of(b, hi - 1) - band_of(b, lo) + 1;
        }
        if (bands == 1 || entries <= 4 * edges.size() + bands) break;
        bands = std::max<std::size_t>(bands / 4, 1);
    }

    b.starts.assign(bands + 1, 0);
    for (const AdminEdge& e : edges) {
        const std::int64_t lo = std::min(e.i.lat, e.j.lat), hi = std::max(e.i.lat, e.j.lat);
        for (std::size_t k = band_of(b, lo), last = band_of(b, hi - 1); k <= last; ++k) ++b.starts[k + 1];
    }
    for (std::size_t k = 0; k < bands; ++k) b.starts[k + 1] += b.starts[k];
    b.edges.resize(entries);
    std::vector<std::uint32_t> fill(b.starts.begin(), b.starts.end() - 1);
    for (const AdminEdge& e : edges) {
        const std::int64_t lo = std::min(e.i.lat, e.j.lat), hi = std::max(e.i.lat, e.j.lat);
        for (std::size_t k = band_of(b, lo), last = band_of(b, hi - 1); k <= last; ++k) b.edges[fill[k]++] = e;
    }
    r.bands = std::move(b);
}

std::vector<AdminRegion> parse_admin_regions(Bytes f) {
    std::vector<AdminRegion> regions;
    if (f.size() < 8) return regions;
    // No reservation from the count: it is untrusted, the file length is not.
    const std::uint32_t count = load_u32(f.data() + 4);
    std::size_t pos = 8;
    while (regions.size() < count && pos < f.size()) {
        const std::size_t n = static_cast<std::uint8_t>(f[pos]);
        if (f.size() - pos < n + 19) break;  // name length, name, box, ring count
        AdminRegion r;
        r.name = to_valid_utf8(f.substr(pos + 1, n));
        const char* h = f.data() + pos + 1 + n;
        r.min_lat = load_i32(h);
        r.min_lon = load_i32(h + 4);
        r.max_lat = load_i32(h + 8);
        r.max_lon = load_i32(h + 12);
        const unsigned ring_count = load_u16(h + 16);
        std::size_t p = pos + n + 19;
        bool complete = true;
        r.rings.reserve(std::min<std::size_t>(ring_count, (f.size() - p) / 2));
        for (unsigned k = 0; k < ring_count; ++k) {
            if (f.size() - p < 2) {
                complete = false;
                break;
            }
            const std::size_t points = load_u16(f.data() + p);
            p += 2;
            if ((f.size() - p) / 8 < points) {
                complete = false;
                break;
            }
            std::vector<AdminPoint> ring(points);
            for (std::size_t q = 0; q < points; ++q, p += 8)
                ring[q] = AdminPoint{load_i32(f.data() + p), load_i32(f.data() + p + 4)};
            r.rings.push_back(std::move(ring));
        }
        if (!complete) break;  // the region being read is dropped with the rest
        index_admin_region(r);
        regions.push_back(std::move(r));
        pos = p;
    }
    return regions;
}

std::vector<AdminRegion> load_admin_regions(const std::filesystem::path& sheet_path) {
    const std::string expected = admin_sidecar_name(sheet_path);
    std::filesystem::path sidecar = sheet_path;
    sidecar.replace_filename(expected);

    const std::optional<std::string> data = read_whole_file(sidecar);
    if (!data) {
        std::string stem = sheet_path.filename().stem().native();
        if (!is_valid_utf8(stem)) stem.clear();
        report_misnamed_sidecar(sheet_path, expected, stem);
        return {};
    }
    if (data->size() < 9 || std::string_view(*data).substr(0, 4) != kAdminMagic) {
        warn("warning: " + expected + " next to " + sheet_path.native() +
             " is not a WOFA admin sidecar \xE2\x80\x94 regions disabled\n");
        return {};
    }
    return parse_admin_regions(*data);
}

std::optional<std::string_view> region_at_e7(std::span<const AdminRegion> regions, std::int32_t lat7,
                                             std::int32_t lon7) {
    for (const AdminRegion& r : regions) {
        if (lat7 < r.min_lat || lat7 > r.max_lat || lon7 < r.min_lon || lon7 > r.max_lon) continue;
        if (contains(r, lat7, lon7)) return std::string_view(r.name);
    }
    return std::nullopt;
}

std::optional<std::string_view> region_at(std::span<const AdminRegion> regions, double lat, double lon) {
    return region_at_e7(regions, to_e7(lat), to_e7(lon));
}

}  // namespace orbisto
