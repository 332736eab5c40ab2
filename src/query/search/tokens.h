// The tokens of a prepared search text and its interpretations: which
// tokens are the postcode, which the house number (with its suffix), and
// which are left for the street and the commune, in which order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;

inline constexpr std::size_t kMaxTokens = 32;
inline constexpr std::size_t kMaxInterpretations = 14;  // plus the plain one

// Tokens of a search text and what they say about postcode and house number.
struct QueryTokens {
    std::vector<std::string> tokens;  // the text's space-separated words, none empty
    std::vector<bool> consumed;  // taken by the postcode
    QueryPostcode postcode;
};
QueryTokens tokenize_query(std::string_view normalized_text);

// The interpretations to try, best first: one per house-number position
// (with and without an absorbed suffix), glued suffixes, the parser model's
// reading, their rotations, and last the plain reading without a number.
std::vector<Interpretation> interpretations(const Sheet& sheet, const QueryTokens& q);

// The tokens from..to of an interpretation, joined with single spaces.
std::string join_tokens(const QueryTokens& q, const Interpretation& in, std::size_t from, std::size_t to);
// The same, written into `*out` (whose capacity a caller may reuse).
void join_tokens(const QueryTokens& q, const Interpretation& in, std::size_t from, std::size_t to, std::string* out);

}  // namespace orbisto
