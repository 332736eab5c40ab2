// Serializes the learned models into the payloads of the SEC_PARSER and
// SEC_RANK sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sheet/model.h"

namespace orbisto {

// A parser model with owned weights, as a trainer hands it over.
struct ParserModelData {
    std::uint32_t buckets = 0;   // B
    std::vector<float> biases;   // one per label, 1..255 labels
    std::vector<float> weights;  // labels x buckets, label-major
};

// Refuses B = 0, a label count outside 1..255, a weight count other than
// labels x B, and non-finite numbers.
Result<std::string> write_parser_model(const ParserModelData& model);

// Refuses non-finite numbers.
Result<std::string> write_rank_model(const RankModel& model);

}  // namespace orbisto
