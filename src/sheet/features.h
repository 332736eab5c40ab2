// The hashed features the parser model sees for one token of a query, and
// the 32-bit BLAKE2b hash that maps a feature string to a weight bucket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orbisto {

inline constexpr std::size_t kTokenFeatureCount = 11;

// Feature strings of one token, in model order: w=, p=, n=, sfx=, pfx=, dig=,
// len=, pos=, d5=, d4n2=, pdig=.
using TokenFeatures = std::array<std::string_view, kTokenFeatureCount>;

// Builds the feature strings of tokens[i] in `scratch` (cleared first) and
// returns views into it, valid until `scratch` is next modified. Reusing one
// scratch string across tokens keeps the loop free of allocations.
TokenFeatures token_features(std::span<const std::string_view> tokens, std::size_t i, std::string& scratch);

// BLAKE2b with a 4-byte digest (no key, salt or personalization), the digest
// read as a little-endian u32.
std::uint32_t feature_hash(std::string_view feature);

// The weight bucket of a hash for a model with `buckets` (> 0) buckets.
inline std::uint32_t feature_bucket(std::uint32_t hash, std::uint32_t buckets) {
    return hash < buckets ? hash : hash % buckets;
}

}  // namespace orbisto
