#include "reverse/house_index.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace orbisto {
namespace {

// Least-significant-digit radix sort by fine row and strip, 11 bits a
// pass, on keys made compact over the rows and strips that hold houses, so
// that only as many passes run as the covered area needs (a town's houses
// take two); stable, so houses of one strip keep their street order.
void sort_by_strip(std::vector<IndexedHouse>& houses) {
    if (houses.empty()) return;
    std::int64_t row0 = INT64_MAX, row1 = 0, col0 = INT64_MAX, col1 = 0;
    for (const IndexedHouse& h : houses) {
        const std::int64_t r = fine_row(h.lat), c = strip_of(h.lon);
        row0 = std::min(row0, r), row1 = std::max(row1, r), col0 = std::min(col0, c), col1 = std::max(col1, c);
    }
    const auto width = static_cast<std::uint64_t>(col1 - col0 + 1);
    std::vector<std::uint64_t> keys(houses.size());
    for (std::size_t i = 0; i < houses.size(); ++i)
        keys[i] = static_cast<std::uint64_t>(fine_row(houses[i].lat) - row0) * width +
                  static_cast<std::uint64_t>(strip_of(houses[i].lon) - col0);
    const std::uint64_t largest = static_cast<std::uint64_t>(row1 - row0) * width + (width - 1);
    std::vector<IndexedHouse> house_buffer(houses.size());
    std::vector<std::uint64_t> key_buffer(houses.size());
    constexpr unsigned kBits = 11;
    for (unsigned shift = 0; shift < 64 && (largest >> shift) != 0; shift += kBits) {
        std::array<std::size_t, (1u << kBits) + 1> starts{};
        for (const std::uint64_t k : keys) ++starts[((k >> shift) & ((1u << kBits) - 1)) + 1];
        for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
        for (std::size_t i = 0; i < houses.size(); ++i) {
            const std::size_t at = starts[(keys[i] >> shift) & ((1u << kBits) - 1)]++;
            house_buffer[at] = houses[i];
            key_buffer[at] = keys[i];
        }
        houses.swap(house_buffer);
        keys.swap(key_buffer);
    }
}

bool lists_sorted(const Sheet& sheet) {
    const std::size_t cells = sheet.grid_cells.size() / kGridRecordSize;
    for (std::size_t i = 0; i < cells; ++i) {
        const U32Array list = grid_cell(sheet, load_u32(sheet.grid_cells.data() + i * kGridRecordSize));
        for (std::size_t j = 1; j < list.size(); ++j)
            if (list[j - 1] > list[j]) return false;
    }
    return true;
}

// The first house of [begin, end), which ascend by strip, at or east of
// `lon` (a strip's west edge). A binary search without branches on the
// comparisons, which random points make unpredictable, fetching both
// halves' next middles ahead.
const IndexedHouse* first_east_of(const IndexedHouse* begin, const IndexedHouse* end, std::int64_t lon) {
    std::size_t n = static_cast<std::size_t>(end - begin);
    if (n == 0) return begin;
    const IndexedHouse* base = begin;
    while (n > 1) {
        const std::size_t half = n / 2;
        __builtin_prefetch(base + half / 2);
        __builtin_prefetch(base + half + half / 2);
        base = base[half].lon < lon ? base + half : base;
        n -= half;
    }
    return base + (base->lon < lon);
}

}  // namespace

bool listed_in(const U32Array& list, std::uint32_t street) {
    std::size_t lo = 0, hi = list.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (list[mid] < street) lo = mid + 1; else hi = mid;
    }
    return lo < list.size() && list[lo] == street;
}

const std::vector<IndexedHouse>& house_index(const Sheet& sheet) {
    std::call_once(sheet.house_index_once, [&] {
        // Every house entry takes at least three bytes, which bounds what the
        // records' counts may reserve.
        std::uint64_t counted = 0;
        for (std::uint64_t s = 0; s < sheet.street_count(); ++s) counted += street_record(sheet, s).house_count;
        std::vector<IndexedHouse> houses;
        houses.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(counted, sheet.houses.size() / 3)));
        std::vector<HouseCheckpoint> checkpoints;
        std::vector<std::uint32_t> checkpoint_starts;
        checkpoint_starts.reserve(static_cast<std::size_t>(sheet.street_count()) + 1);
        const bool sorted = lists_sorted(sheet);
        bool whole = true;
        for (std::uint64_t s = 0; s < sheet.street_count(); ++s) {
            checkpoint_starts.push_back(static_cast<std::uint32_t>(checkpoints.size()));
            HouseCursor cursor = house_entries(sheet, s);
            const bool long_data = cursor.data.size() > UINT32_MAX;
            HouseEntry h;
            std::uint32_t position = 0;
            // Whether the street is listed in the grid cells of its last
            // houses: a street's houses mostly lie in one or two cells.
            struct Known {
                std::int64_t row = -1, col = -1;
                bool listed = false;
            } known[2];
            for (;;) {
                if (position > 0 && position % kHouseCheckpointStride == 0 && !long_data)
                    checkpoints.push_back({static_cast<std::uint32_t>(cursor.pos),
                                           static_cast<std::uint32_t>(cursor.number)});
                if (!cursor.next(&h)) break;
                if (position == (1u << 31) - 1) {
                    whole = false;
                    break;
                }
                const std::int64_t row = grid_row_e7(h.lat), col = grid_col_e7(h.lon);
                bool listed = false;
                if (sorted) {
                    if (known[0].row != row || known[0].col != col) {
                        std::swap(known[0], known[1]);
                        if (known[0].row != row || known[0].col != col)
                            known[0] = {row, col,
                                        row >= 0 && row < kGridRows && col >= 0 && col < kGridCols &&
                                            listed_in(grid_cell(sheet, static_cast<std::uint32_t>(row * kGridCols + col)),
                                                      static_cast<std::uint32_t>(s))};
                    }
                    listed = known[0].listed;
                }
                IndexedHouse indexed{h.lat, h.lon, static_cast<std::uint32_t>(s), position++};
                indexed.listed_in_cell = listed;
                houses.push_back(indexed);
            }
        }
        checkpoint_starts.push_back(static_cast<std::uint32_t>(checkpoints.size()));
        sort_by_strip(houses);
        // A dense table over the rows from the first house's to the last's:
        // a row is found by subtraction, and the span of rows a country
        // covers (a few thousand to tens of thousands) costs 4 bytes each.
        std::vector<std::uint32_t> starts;
        const auto first_row = houses.empty() ? std::uint32_t{0} : static_cast<std::uint32_t>(fine_row(houses.front().lat));
        if (!houses.empty()) {
            const auto last_row = static_cast<std::uint32_t>(fine_row(houses.back().lat));
            starts.assign(std::size_t{last_row - first_row} + 2, 0);
            std::size_t i = 0;
            for (std::uint32_t r = first_row; r <= last_row; ++r) {
                starts[r - first_row] = static_cast<std::uint32_t>(i);
                while (i < houses.size() && fine_row(houses[i].lat) == r) ++i;
            }
            starts.back() = static_cast<std::uint32_t>(houses.size());
        }
        sheet.house_index = std::move(houses);
        sheet.house_index_first_row = first_row;
        sheet.house_index_row_starts = std::move(starts);
        sheet.grid_lists_sorted = sorted;
        sheet.house_index_whole = whole;
        sheet.house_checkpoints = std::move(checkpoints);
        sheet.house_checkpoint_starts = std::move(checkpoint_starts);
    });
    return sheet.house_index;
}

bool indexed_house_entry(const Sheet& sheet, const IndexedHouse& house, HouseEntry* out) {
    HouseCursor cursor = house_entries(sheet, house.street);
    std::uint32_t skip = house.position;
    // Checkpoint k (from 1) is where house k * stride begins; a street has
    // one for every full stride of houses that decoded, unless its house
    // data is too long for 32-bit offsets (then it has none, and is decoded
    // from its first house).
    const std::uint32_t k = house.position / kHouseCheckpointStride;
    const auto& starts = sheet.house_checkpoint_starts;
    if (k > 0 && std::size_t{house.street} + 1 < starts.size() &&
        std::uint64_t{starts[house.street]} + k <= starts[house.street + 1]) {
        const HouseCheckpoint c = sheet.house_checkpoints[starts[house.street] + k - 1];
        cursor.pos = c.offset;
        cursor.number = c.previous_number;
        cursor.remaining -= k * kHouseCheckpointStride;
        skip -= k * kHouseCheckpointStride;
    }
    return cursor.skip(skip) && cursor.next(out);
}

std::span<const IndexedHouse> houses_in_row(const Sheet& sheet, std::int64_t row, std::int32_t west_lon,
                                            std::int32_t east_lon) {
    const auto& starts = sheet.house_index_row_starts;
    const std::int64_t at = row - std::int64_t{sheet.house_index_first_row};
    if (at < 0 || at + 1 >= static_cast<std::int64_t>(starts.size())) return {};
    const IndexedHouse* begin = sheet.house_index.data() + starts[static_cast<std::size_t>(at)];
    const IndexedHouse* end = sheet.house_index.data() + starts[static_cast<std::size_t>(at) + 1];
    // Within a row the houses ascend by strip, and so by longitude between
    // strips, though not within one: the bounds are widened to whole strips,
    // and the caller tests each house. The few strips asked for lie close to
    // the first, so the end is found by galloping from there.
    const std::int64_t west = strip_of(west_lon) * kStripE7 - 1800000000;
    const std::int64_t east = (strip_of(east_lon) + 1) * kStripE7 - 1800000000;
    begin = first_east_of(begin, end, west);
    std::size_t step = 8;
    const IndexedHouse* low = begin;
    while (static_cast<std::size_t>(end - low) > step && low[step].lon < east) low += step, step *= 2;
    end = std::partition_point(low, std::min(end, low + step + 1), [&](const IndexedHouse& h) { return h.lon < east; });
    return {begin, end};
}

}  // namespace orbisto
