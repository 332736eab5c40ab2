// Distances on the earth, for the forward search (a sphere of radius 6371 km).
#pragma once

namespace orbisto {

inline constexpr double kEarthRadiusKm = 6371.0;

// Great-circle distance in kilometres between two points in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

}  // namespace orbisto
