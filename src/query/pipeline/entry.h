// The entry of forward geocoding: one query text against the address sheet
// (and, when the address answer is weak, the POI layer).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbisto {

struct Sheet;

inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::uint64_t kMaxResultsPerQuery = 100;

// The query cut to at most 1024 bytes, never inside a UTF-8 sequence.
std::string_view cut_query(std::string_view q);

// One sheet (address sheet or POI layer): the geocode driver with the sheet's
// profile current, the region-mention check, then the clean-up of the list.
std::vector<ResultRecord> search_sheet(const Sheet& sheet, std::string_view q, std::uint64_t k);

// Ranked matches, best first, at most min(k, 100); the POI layer answers
// when the address answer is weak and the layer's answer is more confident.
std::vector<ResultRecord> geocode_query(const Sheet& sheet, const Sheet* poi, std::string_view q, std::uint64_t k);

}  // namespace orbisto
