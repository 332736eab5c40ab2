#include "reverse/reverse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <array>

#include "reverse/house_index.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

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

double metres(double lat, double lon, double hlat, double hlon, double lon_scale) {
    const double dy = (hlat - lat) * kMetresPerDegree;
    const double dx = (hlon - lon) * kMetresPerDegree * lon_scale;
    return std::sqrt(dx * dx + dy * dy);
}

// The nearest houses through the house index, when that gives exactly the
// answer of the grid search; none when it cannot tell.
//
// The grid search takes as candidates all houses of the streets registered
// in the 3×3 cells around the point once those are three streets or more
// (the set S). The index yields the houses within a square around the point
// in ascending order of distance; those whose street is in S are the
// candidates within the square's inner radius, so once k' distinct houses
// lie closer than that radius, no candidate outside can enter. Membership in
// S is tested by binary search in the nine cells' street lists, which
// requires the lists to be sorted.
std::optional<std::vector<ReverseCandidate>> indexed_nearest(const Sheet& sheet, double lat, double lon,
                                                             std::int64_t row, std::int64_t col, std::uint64_t limit,
                                                             double lon_scale) {
    constexpr std::int64_t kMaxRing = 48;  // fine cells; beyond that the grid search is as quick
    constexpr double kMargin = 0.01;       // metres, for rounding in the distances
    constexpr double kFirstReach = 25.0;   // metres
    if (row < 1 || row > kGridRows - 2 || col < 1 || col > kGridCols - 2) return std::nullopt;
    house_index(sheet);
    if (!sheet.grid_lists_sorted || !sheet.house_index_whole) return std::nullopt;
    // The nine cells' street lists, read when first needed: three streets in
    // the point's own cell already make S large enough, and nearly every
    // house near the point is known from the index to be listed in its own
    // cell, so most queries read the point's cell alone.
    std::array<U32Array, 9> cells;
    bool cells_read = false;
    auto read_cells = [&] {
        if (cells_read) return;
        for (std::size_t r = 0; r < 3; ++r)
            grid_cell_run(sheet, static_cast<std::uint32_t>((row + std::int64_t(r) - 1) * kGridCols + col - 1), 3,
                          &cells[3 * r]);
        cells_read = true;
    };
    auto three_streets = [](const U32Array& list) {  // an ascending list
        std::size_t distinct = 0;
        for (std::size_t j = 0; j < list.size() && distinct < 3; ++j) distinct += j == 0 || list[j] != list[j - 1];
        return distinct >= 3;
    };
    if (!three_streets(grid_cell(sheet, static_cast<std::uint32_t>(row * kGridCols + col)))) {
        read_cells();
        std::array<std::uint32_t, 3> seen{};
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < 9; ++i) {
            for (std::size_t j = 0; j < cells[i].size() && distinct < 3; ++j)
                if (std::find(seen.begin(), seen.begin() + distinct, cells[i][j]) == seen.begin() + distinct)
                    seen[distinct++] = cells[i][j];
        }
        if (distinct < 3) return std::nullopt;
    }
    // Is the street registered in one of the nine cells? The cell of the
    // house itself is asked first, which answers for nearly every house.
    auto in_s = [&](const IndexedHouse& h) {
        // The house's own cell (one of the nine, for a house this near) is
        // known from the index to list the street or not.
        const std::int64_t hr = grid_row_e7(h.lat) - row + 1;
        const std::int64_t hc = grid_col_e7(h.lon) - col + 1;
        const std::size_t own = hr >= 0 && hr < 3 && hc >= 0 && hc < 3 ? std::size_t(hr * 3 + hc) : 9;
        if (own < 9 && h.listed_in_cell) return true;
        read_cells();
        for (std::size_t i = 0; i < 9; ++i)
            if (i != own && listed_in(cells[i], h.street)) return true;
        return false;
    };
    struct Near {
        double distance;
        std::uint64_t seq;
        const IndexedHouse* house;
    };
    auto farther = [](const Near& a, const Near& b) {
        return a.distance > b.distance || (a.distance == b.distance && a.seq > b.seq);
    };
    const double lat_e7 = lat * 1e7, lon_e7 = lon * 1e7;
    const std::int64_t frow = fine_row(static_cast<std::int64_t>(std::floor(lat_e7))),
                       fcol = fine_col(static_cast<std::int64_t>(std::floor(lon_e7)));
    const double lat_metres_e7 = kMetresPerDegree / 1e7, lon_metres_e7 = kMetresPerDegree * lon_scale / 1e7;
    thread_local std::vector<Near> near;  // reused: its capacity stays with the thread
    std::vector<ReverseCandidate> best;
    best.reserve(limit);
    for (std::int64_t ring = 1; ring <= kMaxRing; ++ring) {
        const std::int64_t r0 = std::max<std::int64_t>(frow - ring, 0), r1 = frow + ring;
        const std::int64_t c0 = std::max<std::int64_t>(fcol - ring, 0), c1 = fcol + ring;
        // Inner radius of the square: every house outside it lies farther.
        const double south = (lat_e7 - double(r0 * kFineCellE7 - 900000000)) / 1e7 * kMetresPerDegree;
        const double north = (double((r1 + 1) * kFineCellE7 - 900000000) - lat_e7) / 1e7 * kMetresPerDegree;
        const double west = (lon_e7 - double(c0 * kFineCellE7 - 1800000000)) / 1e7 * kMetresPerDegree * lon_scale;
        const double east = (double((c1 + 1) * kFineCellE7 - 1800000000) - lon_e7) / 1e7 * kMetresPerDegree * lon_scale;
        const double square_radius = std::min({south, north, west, east}) - kMargin;
        // The candidates within `radius`, taken nearest first into `best`;
        // true once there are `limit` of them.
        auto nearest_within = [&](double radius) {
            near.clear();
            // A house farther north or south, or east or west, than the radius
            // lies outside it: those bounds are taken in 1e-7 degree, widened by
            // two units (about 2 cm, far above the rounding of either side), so
            // that they keep every house the distance keeps; rows and columns
            // beyond them are not read, and the distance is worked out only for
            // the houses within.
            const double reach = radius + 1e-3;
            const auto bound = [](double v) {
                return static_cast<std::int32_t>(std::clamp(v, -1800000000.0, 1800000000.0));
            };
            const std::int32_t south_e7 = bound(std::floor(lat_e7 - reach / lat_metres_e7) - 2),
                               north_e7 = bound(std::ceil(lat_e7 + reach / lat_metres_e7) + 2),
                               west_e7 = bound(std::floor(lon_e7 - reach / lon_metres_e7) - 2),
                               east_e7 = bound(std::ceil(lon_e7 + reach / lon_metres_e7) + 2);
            const std::int64_t first_row = std::max(r0, fine_row(south_e7)), last_row = std::min(r1, fine_row(north_e7));
            const auto lat_span = static_cast<std::uint64_t>(std::int64_t{north_e7} - south_e7),
                       lon_span = static_cast<std::uint64_t>(std::int64_t{east_e7} - west_e7);
            const std::int32_t square_west = std::max(west_e7, std::int32_t(c0 * kFineCellE7 - 1800000000)),
                               square_east = std::min(east_e7, std::int32_t((c1 + 1) * kFineCellE7 - 1800000001));
            for (std::int64_t r = first_row; r <= last_row; ++r)
                for (const IndexedHouse& h : houses_in_row(sheet, r, square_west, square_east)) {
                    if (static_cast<std::uint64_t>(std::int64_t{h.lat} - south_e7) > lat_span ||
                        static_cast<std::uint64_t>(std::int64_t{h.lon} - west_e7) > lon_span)
                        continue;
                    const double distance = metres(lat, lon, from_e7(h.lat), from_e7(h.lon), lon_scale);
                    if (distance < radius) near.push_back({distance, (std::uint64_t(h.street) << 32) | h.position, &h});
                }
            // Nearest first; only as many as it takes are ordered: from a
            // heap, or for the few houses of most queries by a scan for the
            // nearest left (no two houses tie, their positions differ).
            const bool few = near.size() <= 16;
            if (!few) std::make_heap(near.begin(), near.end(), farther);
            best.clear();
            while (!near.empty()) {
                if (few) {
                    std::size_t nearest = 0;
                    for (std::size_t i = 1; i < near.size(); ++i)
                        if (farther(near[nearest], near[i])) nearest = i;
                    std::swap(near[nearest], near.back());
                } else {
                    std::pop_heap(near.begin(), near.end(), farther);
                }
                const Near n = near.back();
                near.pop_back();
                const IndexedHouse& h = *n.house;
                HouseEntry e;
                if (!in_s(h) || !indexed_house_entry(sheet, h, &e)) continue;
                const bool repeated = std::any_of(best.begin(), best.end(), [&](const ReverseCandidate& b) {
                    return b.street == h.street && b.number == e.number && b.suffix == e.suffix;
                });
                if (repeated) continue;
                best.push_back({n.distance, from_e7(h.lat), from_e7(h.lon), h.street, e.number, e.suffix, e.postcode, n.seq});
                if (best.size() == limit) return true;
            }
            return false;
        };
        // Near the point first: most points have their houses within a few
        // tens of metres, and the houses within any radius come off first in
        // the order of the whole square, so when enough of them are taken,
        // that is the square's answer too. Otherwise the whole square.
        if (ring == 1 && square_radius > kFirstReach && nearest_within(kFirstReach)) return best;
        if (nearest_within(square_radius)) return best;
    }
    return std::nullopt;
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

namespace {

// The nearest houses by the grid search itself: the candidate streets of the
// widening squares of grid cells, all their houses measured.
//
// Keeps the k' nearest distinct (street, number, suffix) triples, each by
// its nearest copy, ordered by (distance, street index, position in the
// street) — exactly the order a stable sort of all houses by distance gives.
// That order does not depend on the order streets are visited, so streets
// are visited nearest bounding box first, and the visit stops once a box
// lies farther than the k'-th kept house: no house in it can enter.
std::vector<ReverseCandidate> grid_nearest(const Sheet& sheet, double lat, double lon, std::int64_t row,
                                           std::int64_t col, std::uint64_t limit, double lon_scale) {
    const std::vector<std::uint32_t> streets = candidate_streets(sheet, row, col);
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
        const double blat = std::clamp(lat, from_e7(b.min_lat), from_e7(b.max_lat));
        const double blon = std::clamp(lon, from_e7(b.min_lon), from_e7(b.max_lon));
        order.push_back({metres(lat, lon, blat, blon, lon_scale), s});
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
            const ReverseCandidate c{metres(lat, lon, hlat, hlon, lon_scale), hlat, hlon, s, h.number, h.suffix,
                                     h.postcode, seq};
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
    return best;
}

std::vector<ReverseRecord> records_of(const Sheet& sheet, const std::vector<ReverseCandidate>& best) {
    std::vector<ReverseRecord> results;
    results.reserve(best.size());
    // Nearest houses often share their street: its record, names and
    // postcode are read once for the run of results on it.
    StreetRecord sr;
    bool dictionary_street = false;
    for (std::size_t i = 0; i < best.size(); ++i) {
        const ReverseCandidate& c = best[i];
        const ReverseRecord* previous = i > 0 && best[i - 1].street == c.street ? &results.back() : nullptr;
        ReverseRecord r;
        if (previous) {
            r.street = previous->street;
            r.commune = previous->commune;
        } else {
            sr = street_record(sheet, c.street);
            r.street = street_name(sheet, sr);
            r.commune = commune_name(sheet, sr.commune);
            dictionary_street = sheet.format_version >= 7 && sr.postcode_offset == kHouseDictionaryMarker;
        }
        r.housenumber = house_number_text(sheet, c.number, c.suffix);
        if (previous && (!dictionary_street || best[i - 1].postcode == c.postcode))
            r.postcode = previous->postcode;
        else
            r.postcode = dictionary_street ? std::string(c.postcode ? name_at(sheet, c.postcode) : std::string_view{})
                                           : street_postcode_text(sheet, sr);
        r.lat = c.lat;
        r.lon = c.lon;
        r.distance_m = std::round(c.distance * 10.0) / 10.0;
        r.precision = c.distance <= 50.0 ? "house" : c.distance <= 250.0 ? "near" : "approximate";
        r.score = 0;
        r.confidence = static_cast<float>(std::min(std::max(0.97 - c.distance / 500.0, 0.1), 0.95));
        r.region = region_at(sheet.regions, c.lat, c.lon);
        results.push_back(std::move(r));
    }
    return results;
}

ResultRecord result_record(const ReverseRecord& v) {
    ResultRecord r;
    r.distance_m = v.distance_m;
    r.lat = v.lat;
    r.lon = v.lon;
    r.precision = v.precision;
    r.score = v.score;
    r.street = std::string(v.street);
    r.housenumber = v.housenumber;
    r.commune = std::string(v.commune);
    r.postcode = v.postcode;
    r.confidence = v.confidence;
    r.flags = v.flags;
    if (v.region) r.region = std::string(*v.region);
    return r;
}

std::vector<ResultRecord> result_records(const std::vector<ReverseRecord>& views) {
    std::vector<ResultRecord> out;
    out.reserve(views.size());
    for (const ReverseRecord& v : views) out.push_back(result_record(v));
    return out;
}

}  // namespace

std::vector<ResultRecord> reverse_by_grid_search(const Sheet& sheet, double lat, double lon, std::uint64_t k) {
    ProfileScope scope(*sheet.profile);
    const std::int64_t row = grid_row_of(lat);
    const std::int64_t col = grid_col_of(lon);
    const double lon_scale = std::max(std::cos(lat * std::numbers::pi / 180.0), 0.01);
    return result_records(records_of(sheet, grid_nearest(sheet, lat, lon, row, col, std::min(k, kMaxResults), lon_scale)));
}

Result<std::vector<ResultRecord>> reverse_entry(const Sheet& sheet, double lat, double lon, std::uint64_t k) {
    auto views = reverse_records(sheet, lat, lon, k);
    if (!views.ok()) return views.error();
    return result_records(views.value());
}

Result<std::vector<ReverseRecord>> reverse_records(const Sheet& sheet, double lat, double lon, std::uint64_t k) {
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0)
        return Error("reverse: coordinates out of range or non-finite (lat=" + shortest_float_text(lat) +
                     ", lon=" + shortest_float_text(lon) +
                     "); expected finite lat in [-90,90], lon in [-180,180]");
    if (k == 0) return std::vector<ReverseRecord>{};
    const std::uint64_t limit = std::min(k, kMaxResults);
    ProfileScope scope(*sheet.profile);

    const std::int64_t row = grid_row_of(lat);
    const std::int64_t col = grid_col_of(lon);
    const double lon_scale = std::max(std::cos(lat * std::numbers::pi / 180.0), 0.01);
    std::optional<std::vector<ReverseCandidate>> best = indexed_nearest(sheet, lat, lon, row, col, limit, lon_scale);
    if (!best) best = grid_nearest(sheet, lat, lon, row, col, limit, lon_scale);
    return records_of(sheet, *best);
}

}  // namespace orbisto
