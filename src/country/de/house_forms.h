// Two ways German addresses write house numbers that the common search
// reads otherwise: a street named with a number (‹Straße 9›, ‹Privatstraße
// 3›) followed by the house number (‹Straße 9 3›), and a house registered
// under a number range as written (‹Unter den Linden 36-38›).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// ‹straße 9 3 13059 berlin› → ‹3 straße 9 13059 berlin› when the sheet files
// a street ‹straße 9› (or one of its German written forms): the normalized
// text with the house number moved before the street. None otherwise.
std::optional<std::string> numbered_street_text(const Sheet& sheet, std::string_view text);

// When the query writes a house range ‹N-M› and the first result is number
// N on a street that also registers the house ‹N-M› itself, that house takes
// its place (keeping the first result's flags). Reads the current profile.
void prefer_range_house(const Sheet& sheet, std::string_view query, std::vector<ScoredResult>& results);

}  // namespace orbisto
