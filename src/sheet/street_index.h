// The map type of the per-sheet street indexes (query/street_keys.h): a
// street key to the indexes of the streets filed under it, in ascending order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sheet/profile.h"

namespace orbisto {

using StreetKeyIndex = std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>>;

}  // namespace orbisto
