// The admin-regions sidecar from bytes: parsed as the loader does, then
// point-in-region lookups at the regions' own corners, centres and ring
// points and at hostile coordinates. The banded lookup must answer exactly
// as the plain even-odd walk over every ring; a difference aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "sheet/admin.h"

namespace {

using orbisto::AdminRegion;

__extension__ typedef __int128 Int128;

// The first region containing the point, walking every ring (the reference).
std::optional<std::string_view> plain_region_at(const std::vector<AdminRegion>& regions, std::int32_t lat,
                                                std::int32_t lon) {
    for (const AdminRegion& r : regions) {
        if (lat < r.min_lat || lat > r.max_lat || lon < r.min_lon || lon > r.max_lon) continue;
        bool inside = false;
        for (const auto& ring : r.rings) {
            if (ring.size() <= 2) continue;
            std::size_t j = ring.size() - 1;
            for (std::size_t i = 0; i < ring.size(); ++i) {
                const std::int64_t ai = ring[i].lat, oi = ring[i].lon, aj = ring[j].lat, oj = ring[j].lon;
                if ((lat < aj) != (lat < ai)) {
                    const std::int64_t x = oi + static_cast<std::int64_t>(Int128(oj - oi) * (lat - ai) / (aj - ai));
                    if (lon < x) inside = !inside;
                }
                j = i;
            }
        }
        if (inside) return r.name;
    }
    return std::nullopt;
}

void probe(const std::vector<AdminRegion>& regions, std::int64_t lat, std::int64_t lon) {
    auto clamp = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(v, INT32_MIN), INT32_MAX));
    };
    const std::int32_t a = clamp(lat), o = clamp(lon);
    if (orbisto::region_at_e7(regions, a, o) != plain_region_at(regions, a, o)) std::abort();
    (void)orbisto::region_at(regions, double(a) / 1e7, double(o) / 1e7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    if (file.size() < 9 || file.substr(0, 4) != orbisto::kAdminMagic) return 0;
    const std::vector<AdminRegion> regions = orbisto::parse_admin_regions(file);
    // The reference walk costs every ring of every region per probe: a
    // couple of hundred probes keep an input cheap.
    int probes = 0;
    for (const AdminRegion& r : regions) {
        if (probes > 200) break;
        probe(regions, r.min_lat, r.min_lon);
        probe(regions, r.max_lat, r.max_lon);
        probe(regions, (std::int64_t(r.min_lat) + r.max_lat) / 2, (std::int64_t(r.min_lon) + r.max_lon) / 2);
        probes += 3;
        for (const auto& ring : r.rings)
            for (std::size_t i = 0; i < ring.size() && i < 16; ++i) {
                probe(regions, ring[i].lat, ring[i].lon);
                probe(regions, std::int64_t(ring[i].lat) + 1, std::int64_t(ring[i].lon) - 1);
                probes += 2;
            }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (auto [lat, lon] : {std::pair{nan, nan}, std::pair{inf, -inf}, std::pair{1e300, -1e300}, std::pair{0.0, 0.0}})
        (void)orbisto::region_at(regions, lat, lon);
    return 0;
}
