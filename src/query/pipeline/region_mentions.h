// The region-mention check: compares the cities and regions a query names
// with the commune of the first result and vetoes the whole list when they
// disagree (‹…, Springfield, South› answered in a Springfield that lies in the
// north). It never reorders, filters or edits single results.
//
// All knowledge comes from the current profile's `region_mention_table`:
//   "street_markers", "district_markers", "regions"   word lists (normalized)
//   "city:<name>"    the regions a city of that name lies in
//   "alias:<name>"   the city name another name stands for
//   "state:<name>"   the region word a region phrase stands for
// Without entries the check passes every list.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbisto {

// The received list, or an empty list when the query's region mentions veto it.
// Only lists whose first result has precision "near", "house", "interp" or
// "street" are examined.
std::vector<ResultRecord> region_mentions(std::string_view query, std::vector<ResultRecord> results);

}  // namespace orbisto
