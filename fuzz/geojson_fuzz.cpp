// The builder's GeoJSON reader of admin regions from bytes. Regions it
// accepts are written as a sidecar, which must read back with the same
// regions in the same order; a difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fixtures.h"
#include "sheet/admin.h"
#include "writer/admin.h"

namespace {

bool same_rings(const orbisto::AdminRegion& a, const orbisto::AdminRegion& b) {
    if (a.rings.size() != b.rings.size()) return false;
    for (std::size_t r = 0; r < a.rings.size(); ++r) {
        if (a.rings[r].size() != b.rings[r].size()) return false;
        for (std::size_t p = 0; p < a.rings[r].size(); ++p)
            if (a.rings[r][p].lat != b.rings[r][p].lat || a.rings[r][p].lon != b.rings[r][p].lon) return false;
    }
    return a.min_lat == b.min_lat && a.min_lon == b.min_lon && a.max_lat == b.max_lat && a.max_lon == b.max_lon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    auto regions = admin_regions_from_geojson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!regions.ok()) return 0;
    auto sidecar = write_admin_sidecar(*regions);
    if (!sidecar.ok()) return 0;
    const std::vector<AdminRegion> back = parse_admin_regions(*sidecar);
    if (back.size() != regions->size()) std::abort();
    for (std::size_t i = 0; i < back.size(); ++i) {
        if (!same_rings(back[i], (*regions)[i])) std::abort();
        if (!back[i].rings.empty() && !back[i].rings[0].empty()) {
            const AdminPoint p = back[i].rings[0][0];
            (void)region_at_e7(back, p.lat, p.lon);
        }
    }
    return 0;
}
