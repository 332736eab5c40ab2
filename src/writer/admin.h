// Builds the admin-regions sidecar ("<stem>_admin.bin", magic "WOFA") from
// GeoJSON Polygon and MultiPolygon features.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sheet/admin.h"

namespace orbisto {

// Properties tried, in order, when the caller names none; after them the
// GADM-style "NAME_<n>" with the highest n.
inline constexpr std::string_view kAdminNameKeys[] = {"name", "NAME", "Name", "GEN", "nom", "NOM"};

// One region per Polygon or MultiPolygon feature of a FeatureCollection (or
// of a single Feature), in file order; members of a GeometryCollection count
// too, other geometries are skipped. All rings of a feature (outer rings,
// holes, further parts) go into one region; each ring loses its closing
// point and repeated points; rings of fewer than three points are dropped.
// `name_property` picks the name; empty means the default keys above. A
// polygon feature without a usable name, a position that is not
// [lon, lat] in range, or a ring or ring list too long for the u16 counts
// is an error naming the feature.
Result<std::vector<AdminRegion>> admin_regions_from_geojson(std::string_view geojson,
                                                            std::string_view name_property = {});

// The sidecar bytes. Names longer than 255 bytes are cut at a character
// boundary. Refuses an empty region list (a sidecar of eight bytes would be
// read as "not a WOFA admin sidecar") and counts beyond the u16 fields.
Result<std::string> write_admin_sidecar(std::span<const AdminRegion> regions);

// Reads one GeoJSON file and writes the sidecar to `sidecar_path`.
Status build_admin_sidecar(const std::filesystem::path& geojson_path, const std::filesystem::path& sidecar_path,
                           std::string_view name_property = {});

}  // namespace orbisto
