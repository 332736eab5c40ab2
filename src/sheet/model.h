// The two optional learned models a sheet may carry: the hashed-feature token
// parser (section SEC_PARSER) and the linear ranker (section SEC_RANK).
// Both are validated once at load and then read by all threads without locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace orbisto {

// Token labels as the parser emits them. Readers treat any value of 5 or
// more as a street word.
enum class TokenLabel : std::uint8_t { street = 0, locality = 1, house_number = 2, house_suffix = 3, other = 4 };

// A label byte as the search reads it: 5 and above count as street words.
inline TokenLabel read_label(std::uint8_t label) {
    return label <= 4 ? static_cast<TokenLabel>(label) : TokenLabel::street;
}

struct ParserModel {
    std::uint32_t buckets = 0;  // B, > 0
    std::uint8_t labels = 0;    // N, > 0
    std::vector<float> biases;  // N values
    // N x B little-endian f32, label-major, borrowed from the mapped sheet:
    // the model must not outlive the mapping.
    Bytes weights;

    float weight(unsigned label, std::uint32_t bucket) const {
        return load_f32(weights.data() + 4 * (std::uint64_t(label) * buckets + bucket));
    }
};

inline constexpr std::size_t kRankFeatureCount = 10;

struct RankModel {
    float bias = 0;
    std::array<float, kRankFeatureCount> weights{};
};

inline constexpr std::string_view kParserMagic = "OBML";
inline constexpr std::string_view kRankMagic = "OBRK";
inline constexpr std::size_t kRankSectionSize = 49;

// Parses a SEC_PARSER payload. Empty: no model. Malformed: an error whose
// message names `sheet_path`; the failed check is attached as the cause.
Result<std::optional<ParserModel>> load_parser_model(Bytes section, std::string_view sheet_path);

// Parses a SEC_RANK payload, with the same conventions.
Result<std::optional<RankModel>> load_rank_model(Bytes section, std::string_view sheet_path);

// One label (0..N-1) per token, each token classified on its own.
std::vector<std::uint8_t> label_tokens(const ParserModel& model, std::span<const std::string_view> tokens);
std::vector<std::uint8_t> label_tokens(const ParserModel& model, std::span<const std::string> tokens);

// bias + sum of w[i] * x[i], in f32, in index order.
float rank_score(const RankModel& model, std::span<const float, kRankFeatureCount> features);

}  // namespace orbisto
