// The geocode driver: the search attempt wrapped in a fixed sequence of
// readings and rewrites, each with its own acceptance test.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;

std::vector<ScoredResult> geocode_driver(const Sheet& sheet, std::string_view query, std::uint64_t k);
std::vector<ScoredResult> search_readings(const Sheet& sheet, std::string_view query, std::uint64_t k);
std::vector<ScoredResult> search_with_postcode_retry(const Sheet& sheet, std::string_view query, std::uint64_t k);
std::vector<ScoredResult> guarded_search(const Sheet& sheet, std::string_view query, std::uint64_t k);
// House number N found directly in the house lists of the given streets.
std::optional<ScoredResult> resolve_house_on_streets(const Sheet& sheet, const std::vector<std::uint32_t>& streets,
                                                     std::uint32_t number);

}  // namespace orbisto
