// The houses of a sheet ordered by position, for nearest-house queries: every
// decodable house of every street, sorted by fine rows of 0.0005 degree
// (about 55 m) and within a row by strips of 0.0000625 degree, 16 bytes a house, with the first house of each fine
// row and a checkpoint every 16 houses of a street (half a byte a house).
// Built once per sheet on the first reverse query
// (threads arriving meanwhile wait) and kept for the sheet's lifetime.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sheet/sheet.h"

namespace orbisto {

inline constexpr std::int64_t kFineCellE7 = 5000;  // 0.0005 degree in 1e-7 degree
inline constexpr double kGridCellDegrees = 0.01;  // the sheet's street grid

// floor(v) as an integer, saturated at the int64 limits.
inline std::int64_t saturating_floor(double v) {
    const double f = std::floor(v);
    if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Row and column of the street grid cell of a position in degrees.
inline std::int64_t grid_row_of(double lat) { return saturating_floor((lat + 90.0) / kGridCellDegrees); }
inline std::int64_t grid_col_of(double lon) { return saturating_floor((lon + 180.0) / kGridCellDegrees); }
// The same for a valid position in 1e-7 degree, in integers (it may differ
// from the above by one cell on a cell's edge, where the division rounds):
// the cell a house's `listed_in_cell` speaks of.
inline std::int64_t grid_row_e7(std::int32_t lat) { return (std::int64_t{lat} + 900000000) / 100000; }
inline std::int64_t grid_col_e7(std::int32_t lon) { return (std::int64_t{lon} + 1800000000) / 100000; }

// Fine row and column of a position in 1e-7 degree (valid coordinates only).
inline std::int64_t fine_row(std::int64_t lat_e7) { return (lat_e7 + 900000000) / kFineCellE7; }
inline std::int64_t fine_col(std::int64_t lon_e7) { return (lon_e7 + 1800000000) / kFineCellE7; }
// The index orders a fine row's houses by strips an eighth of a column wide
// (about 5 m), so that a query reads little beyond the longitudes it asks for.
inline constexpr std::int64_t kStripE7 = kFineCellE7 / 8;
inline std::int64_t strip_of(std::int64_t lon_e7) { return (lon_e7 + 1800000000) / kStripE7; }

// The sheet's house index (see above). `Sheet::house_index_whole` tells
// whether it holds every decodable house (a street of 2^31 houses or more is
// left out), `Sheet::grid_lists_sorted` whether the grid cells' street lists
// ascend; `IndexedHouse::listed_in_cell` is only set when they do.
const std::vector<IndexedHouse>& house_index(const Sheet& sheet);

// Whether an ascending street list holds `street`.
bool listed_in(const U32Array& list, std::uint32_t street);

// The house entry of an indexed house, decoded from the nearest checkpoint
// of its street (one every kHouseCheckpointStride houses, kept with the
// index, 8 bytes each) instead of from the street's first house. False when
// the entry does not decode. Needs the index built (`house_index`).
inline constexpr std::uint32_t kHouseCheckpointStride = 16;
bool indexed_house_entry(const Sheet& sheet, const IndexedHouse& house, HouseEntry* out);

// The houses of fine row `row` in the strips from the one of longitude
// `west_lon` to the one of `east_lon` (1e-7 degree), a view into the sheet's
// index (built by `house_index`): a few metres more on either side than the
// longitudes asked for.
std::span<const IndexedHouse> houses_in_row(const Sheet& sheet, std::int64_t row, std::int32_t west_lon,
                                            std::int32_t east_lon);

}  // namespace orbisto
