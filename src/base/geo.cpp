/*
 * Computes great-circle distances with the haversine formula, on degrees turned into radians.
 */
#include "base/geo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orbisto {

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = std::numbers::pi / 180.0;
    const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    // Rounding can lift a just above 1 for opposite points, where asin would return NaN.
    return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::min(1.0, a)));
}

}  // namespace orbisto
