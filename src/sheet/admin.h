// Administrative regions from the optional sidecar file "<stem>_admin.bin"
// next to a sheet (magic "WOFA"), and the point-in-region lookup.
//
// Sidecar layout, little-endian: "WOFA", u32 region count, then per region
// u8 name length N, N name bytes, i32 min_lat, min_lon, max_lat, max_lon,
// u16 ring count, and per ring u16 point count P and P (i32 lat, i32 lon)
// pairs; coordinates in 1e-7 degree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace orbisto {

struct AdminPoint {
    std::int32_t lat = 0;  // 1e-7 degree
    std::int32_t lon = 0;
};

// One polygon edge, from point i to the point j before it in its ring.
struct AdminEdge {
    AdminPoint i;
    AdminPoint j;
};

// The edges of a region's rings grouped by latitude band, so that a lookup
// tests only the edges that can cross the point's latitude. Derived from the
// rings; answers exactly as walking every ring does.
struct AdminBands {
    std::int32_t lo = 0;  // latitude range of the ring points
    std::int32_t hi = 0;
    std::int64_t height = 1;            // band height, 1e-7 degree
    std::vector<std::uint32_t> starts;  // band b: edges[starts[b], starts[b + 1]); empty when not built
    std::vector<AdminEdge> edges;
};

struct AdminRegion {
    std::string name;  // UTF-8; ill-formed bytes of the file read as U+FFFD
    std::int32_t min_lat = 0;
    std::int32_t min_lon = 0;
    std::int32_t max_lat = 0;
    std::int32_t max_lon = 0;
    // Outer boundaries, holes and further parts alike: a point is inside when
    // it is inside an odd number of rings.
    std::vector<std::vector<AdminPoint>> rings;
    AdminBands bands;  // built by index_admin_region; lookups walk the rings without it
};

inline constexpr std::string_view kAdminMagic = "WOFA";
inline constexpr std::string_view kAdminSuffix = "_admin.bin";

// The sidecar's file name for a sheet: the sheet file's stem (empty when it is
// not valid UTF-8) followed by "_admin.bin".
std::string admin_sidecar_name(const std::filesystem::path& sheet_path);

// Regions of a whole sidecar file whose magic the caller has checked, each
// indexed. Stops quietly at the first truncated region; the regions before
// it are kept.
std::vector<AdminRegion> parse_admin_regions(Bytes file);

// Builds `r.bands` from `r.rings` (parse_admin_regions does this for every
// region it returns). Extra memory stays within a few times the edge count.
void index_admin_region(AdminRegion& r);

// Reads the sidecar next to `sheet_path`. Never fails: an unusable or missing
// sidecar yields no regions, with at most one "warning: " line on stderr.
std::vector<AdminRegion> load_admin_regions(const std::filesystem::path& sheet_path);

// The name of the first region containing the point, if any. The degrees are
// turned into 1e-7 units by truncation, clamped to i32, NaN read as 0.
std::optional<std::string_view> region_at(std::span<const AdminRegion> regions, double lat, double lon);

// The same for a point already in 1e-7 degree units.
std::optional<std::string_view> region_at_e7(std::span<const AdminRegion> regions, std::int32_t lat7,
                                             std::int32_t lon7);

}  // namespace orbisto
