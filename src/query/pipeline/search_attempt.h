// One search attempt: the country's own attempt where its rules have one,
// else the common attempt ladder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;

std::vector<ScoredResult> search_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k);

}  // namespace orbisto
