// The strict German search for ‹street number, postcode locality›: every
// rewritten variant of the query is searched for the exact house under the
// exact postcode, and an answer is given only when all variants agree on one
// house (settled by the locality where the same address exists in several
// places).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "country/de/postcode_address.h"
#include "country/de/rewrite.h"
#include "query/search/types.h"

namespace orbisto {

struct Sheet;

// `extra_rule` is 12 or 13 for a house pair and 16 for none; `further` are
// house numbers that must be registered with the searched one under the
// postcode; `locality_check` asks for the locality agreement of every kept
// result. One result or nothing. `query_variants`, when given, are the
// query's own variants (german_query_variants of `query`), searched when the
// address's search text is the query itself.
std::optional<ScoredResult> german_postcode_house_search(const Sheet& sheet, std::string_view query,
                                                         const GermanPostcodeAddress& address, std::uint64_t k,
                                                         std::uint8_t extra_rule,
                                                         std::span<const std::uint32_t> further, bool locality_check,
                                                         const std::vector<GermanVariant>* query_variants = nullptr);

// The whole entry: parse the query, pass over a "/" pair with a number below
// 10 (a sub-number, not a pair), and search strictly.
std::optional<ScoredResult> german_postcode_entry(const Sheet& sheet, std::string_view query, std::uint64_t k,
                                                  const std::vector<GermanVariant>* query_variants = nullptr);

}  // namespace orbisto
