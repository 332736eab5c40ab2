// Reverse geocoding: the house addresses nearest to a point, found through
// the sheet's spatial grid and ordered by distance alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orbisto {

struct Sheet;
struct StreetBox;

// One answer of a reverse query, its names read in place from the sheet
// (valid while the sheet is loaded), its other fields as in ResultRecord.
struct ReverseRecord {
    std::optional<double> distance_m;
    double lat = 0;
    double lon = 0;
    const char* precision = "";
    float score = 0;
    std::string_view street;
    std::optional<std::string> housenumber;
    std::string_view commune;
    std::string postcode;
    float confidence = 0;
    std::vector<const char*> flags;  // none
    std::optional<std::string_view> region;
};

// Up to min(k, 100) nearest distinct houses, nearest first, each with
// `distance_m`; an error for non-finite or out-of-range coordinates.
Result<std::vector<ReverseRecord>> reverse_records(const Sheet& sheet, double lat, double lon, std::uint64_t k);
// The same as result records of their own.
Result<std::vector<ResultRecord>> reverse_entry(const Sheet& sheet, double lat, double lon, std::uint64_t k);

// The same answer by the grid search alone, without the house index (for
// tests and benchmarks; valid coordinates and k > 0 only).
std::vector<ResultRecord> reverse_by_grid_search(const Sheet& sheet, double lat, double lon, std::uint64_t k);

// The bounding boxes of all streets' houses, built on first use (threads
// arriving meanwhile wait) and kept for the sheet's lifetime.
const std::vector<StreetBox>& street_boxes(const Sheet& sheet);

// Shortest decimal text that reads back as the same double ("91", "90.5",
// "NaN", "inf", "-inf").
std::string shortest_float_text(double v);

}  // namespace orbisto
