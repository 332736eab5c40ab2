#include "reverse/reverse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "sheet/profile.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

constexpr double kCellSize = 0.01;
constexpr int kRadii[] = {1, 2, 4};
constexpr std::size_t kEnoughStreets = 3;
constexpr std::uint64_t kMaxResults = 100;
constexpr double kMetresPerDegree = 111320.0;

struct ReverseCandidate {
    double distance;
    double lat, lon;
    std::uint32_t street;
    std::uint32_t number;
    std::uint32_t suffix;
    std::uint32_t postcode;
    std::uint64_t seq;  // decoding order: street index, then position
};

std::int64_t saturating_floor(double v) {
    const double f = std::floor(v);
    if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Distinct streets registered in the (2r+1)^2 cells around the home cell,
// widening the square until enough streets turn up.
std::vector<std::uint32_t> candidate_streets(const Sheet& sheet, std::int64_t row, std::int64_t col) {
    std::vector<std::uint32_t> streets;
    for (int r : kRadii) {
        streets.clear();
        for (std::int64_t dr = -r; dr <= r; ++dr) {
            for (std::int64_t dc = -r; dc <= r; ++dc) {
                // row/col may saturate at the int64 limits; clamp before adding.
                const std::int64_t rr = std::clamp<std::int64_t>(std::clamp<std::int64_t>(row, -10, kGridRows + 10) + dr, 0, kGridRows - 1);
                const std::int64_t cc = std::clamp<std::int64_t>(std::clamp<std::int64_t>(col, -10, kGridCols + 10) + dc, 0, kGridCols - 1);
                U32Array cell = grid_cell(sheet, static_cast<std::uint32_t>(rr * kGridCols + cc));
                for (std::size_t i = 0; i < cell.size(); ++i) streets.push_back(cell[i]);
            }
        }
        std::sort(streets.begin(), streets.end());
        streets.erase(std::unique(streets.begin(), streets.end()), streets.end());
        if (streets.size() >= kEnoughStreets) break;
    }
    return streets;
}

}  // namespace

const std::vector<StreetBox>& street_boxes(const Sheet& sheet) {
    std::call_once(sheet.street_boxes_once, [&] {
        std::vector<StreetBox> boxes(static_cast<std::size_t>(sheet.street_count()));
        for (std::uint64_t s = 0; s < boxes.size(); ++s) {
            HouseCursor cursor = house_entries(sheet, s);
            HouseEntry h;
            StreetBox& b = boxes[s];
            while (cursor.next(&h)) {
                if (b.empty) {
                    b = {h.lat, h.lon, h.lat, h.lon, false};
                    continue;
                }
                b.min_lat = std::min(b.min_lat, h.lat);
                b.max_lat = std::max(b.max_lat, h.lat);
                b.min_lon = std::min(b.min_lon, h.lon);
                b.max_lon = std::max(b.max_lon, h.lon);
            }
        }
        sheet.street_boxes = std::move(boxes);
    });
    return sheet.street_boxes;
}

std::string shortest_float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // to_chars may choose exponent form for very large or small values; that
    // is still the shortest round-trip text.
    return s;
}

Result<std::vector<ResultRecord>> reverse_entry(const Sheet& sheet, double lat, double lon, std::uint64_t k) {
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0)
        return Error("reverse: coordinates out of range or non-finite (lat=" + shortest_float_text(lat) +
                     ", lon=" + shortest_float_text(lon) +
                     "); expected finite lat in [-90,90], lon in [-180,180]");
    std::vector<ResultRecord> results;
    if (k == 0) return results;
    const std::uint64_t limit = std::min(k, kMaxResults);
    ProfileScope scope(*sheet.profile);

    const std::int64_t row = saturating_floor((lat + 90.0) / kCellSize);
    const std::int64_t col = saturating_floor((lon + 180.0) / kCellSize);
    const std::vector<std::uint32_t> streets = candidate_streets(sheet, row, col);

    // Keep the k' nearest distinct (street, number, suffix) triples, each by
    // its nearest copy, ordered by (distance, street index, position in the
    // street) — exactly the order a stable sort of all houses by distance
    // gives. That order does not depend on the order streets are visited, so
    // streets are visited nearest bounding box first, and the visit stops once
    // a box lies farther than the k'-th kept house: no house in it can enter.
    const double lon_scale = std::max(std::cos(lat * std::numbers::pi / 180.0), 0.01);
    const std::vector<StreetBox>& boxes = street_boxes(sheet);
    struct Near {
        double box_distance;
        std::uint32_t street;
    };
    std::vector<Near> order;
    order.reserve(streets.size());
    for (std::uint32_t s : streets) {
        if (s >= boxes.size() || boxes[s].empty) continue;
        const StreetBox& b = boxes[s];
        const double blat = lat < from_e7(b.min_lat) ? from_e7(b.min_lat) : lat > from_e7(b.max_lat) ? from_e7(b.max_lat) : lat;
        const double blon = lon < from_e7(b.min_lon) ? from_e7(b.min_lon) : lon > from_e7(b.max_lon) ? from_e7(b.max_lon) : lon;
        const double dy = (blat - lat) * kMetresPerDegree;
        const double dx = (blon - lon) * kMetresPerDegree * lon_scale;
        order.push_back({std::sqrt(dx * dx + dy * dy), s});
    }
    // A heap, not a sort: the visit usually stops after a few streets.
    auto farther = [](const Near& a, const Near& b) {
        return a.box_distance != b.box_distance ? a.box_distance > b.box_distance : a.street > b.street;
    };
    std::make_heap(order.begin(), order.end(), farther);

    std::vector<ReverseCandidate> best;  // ascending by (distance, seq)
    best.reserve(limit + 1);
    auto before = [](const ReverseCandidate& a, const ReverseCandidate& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.seq < b.seq);
    };
    while (!order.empty()) {
        std::pop_heap(order.begin(), order.end(), farther);
        const Near near = order.back();
        order.pop_back();
        if (best.size() == limit && near.box_distance > best.back().distance) break;
        const std::uint32_t s = near.street;
        HouseCursor cursor = house_entries(sheet, s);
        HouseEntry h;
        std::uint64_t position = 0;
        while (cursor.next(&h)) {
            const std::uint64_t seq = (std::uint64_t(s) << 32) | position++;
            const double hlat = from_e7(h.lat), hlon = from_e7(h.lon);
            const double dy = (hlat - lat) * kMetresPerDegree;
            const double dx = (hlon - lon) * kMetresPerDegree * lon_scale;
            const ReverseCandidate c{std::sqrt(dx * dx + dy * dy), hlat, hlon, s, h.number, h.suffix, h.postcode, seq};
            if (best.size() == limit && !before(c, best.back())) continue;
            auto same = std::find_if(best.begin(), best.end(), [&](const ReverseCandidate& b) {
                return b.street == c.street && b.number == c.number && b.suffix == c.suffix;
            });
            if (same != best.end()) {
                if (!before(c, *same)) continue;
                best.erase(same);
            }
            best.insert(std::upper_bound(best.begin(), best.end(), c, before), c);
            if (best.size() > limit) best.pop_back();
        }
    }

    for (const ReverseCandidate& c : best) {
        const StreetRecord sr = street_record(sheet, c.street);
        ResultRecord r;
        r.street = std::string(street_name(sheet, sr));
        r.commune = std::string(commune_name(sheet, sr.commune));
        r.housenumber = house_number_text(sheet, c.number, c.suffix);
        const bool dictionary_street = sheet.format_version >= 7 && sr.postcode_offset == kHouseDictionaryMarker;
        r.postcode = dictionary_street ? std::string(c.postcode ? name_at(sheet, c.postcode) : std::string_view{})
                                       : street_postcode_text(sheet, sr);
        r.lat = c.lat;
        r.lon = c.lon;
        r.distance_m = std::round(c.distance * 10.0) / 10.0;
        r.precision = c.distance <= 50.0 ? "house" : c.distance <= 250.0 ? "near" : "approximate";
        r.score = 0;
        r.confidence = static_cast<float>(std::min(std::max(0.97 - c.distance / 500.0, 0.1), 0.95));
        if (auto region = region_at(sheet.regions, c.lat, c.lon)) r.region = std::string(*region);
        results.push_back(std::move(r));
    }
    return results;
}

}  // namespace orbisto
