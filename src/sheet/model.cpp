/*
 * Decodes two optional binary sections into models and evaluates them: a linear classifier that
 * picks one label per token from hashed features, and a linear scorer over a fixed set of inputs.
 * The loaders do all the validation, so label_tokens and rank_score check nothing themselves and
 * rely on a model that a loader accepted. An empty section gives an empty optional, which is a
 * success and not an error.
 */
#include "sheet/model.h"

#include <cmath>
#include <limits>

#include "sheet/features.h"

namespace orbisto {
namespace {

// Builds a two-level error: the outer message names the file and section, and `detail` becomes its
// nested cause. The escaped bytes are a UTF-8 em dash.
Error malformed(std::string_view sheet_path, std::string_view section, std::string detail) {
    std::string msg;
    msg.append(sheet_path).append(": ").append(section);
    msg.append(" is present but malformed \xE2\x80\x94 corrupt/tampered sheet");
    return Error(std::move(msg), Error(std::move(detail)));
}

// True when every f32 in `bytes` (a whole number of them) is finite.
bool all_finite(Bytes bytes) {
    // One to three bytes left over at the end would go unread, so both callers settle the exact
    // size before calling.
    for (std::size_t off = 0; off + 4 <= bytes.size(); off += 4)
        if (!std::isfinite(load_f32(bytes.data() + off))) return false;
    return true;
}

}  // namespace

Result<std::optional<ParserModel>> load_parser_model(Bytes s, std::string_view sheet_path) {
    if (s.empty()) return std::optional<ParserModel>();
    auto bad = [&](std::string detail) { return malformed(sheet_path, "SEC_PARSER", std::move(detail)); };

    // The label count sits at offset 8, so nine bytes must exist before any header field is read.
    if (s.size() <= 8) return bad("section is " + std::to_string(s.size()) + " bytes, shorter than its 9-byte header");
    if (s.substr(0, 4) != kParserMagic) return bad("magic is not OBML");
    ParserModel m;
    m.buckets = load_u32(s.data() + 4);
    m.labels = static_cast<std::uint8_t>(s[8]);
    if (m.buckets == 0) return bad("bucket count is 0");
    if (m.labels == 0) return bad("label count is 0");

    // With 5 labels the biases fill bytes 9 to 28 and bias_end is 29, where the weights begin.
    const std::size_t bias_end = 9 + 4 * std::size_t(m.labels);
    if (bias_end > s.size()) return bad("label biases run past the end of the section");
    m.biases.reserve(m.labels);
    for (unsigned l = 0; l < m.labels; ++l) {
        const float b = load_f32(s.data() + 9 + 4 * l);
        if (!std::isfinite(b)) return bad("bias of label " + std::to_string(l) + " is not finite");
        m.biases.push_back(b);
    }

    // 64-bit arithmetic: N x B x 4 reaches 4.4e12 for the largest header values.
    const std::uint64_t expected = std::uint64_t(m.labels) * m.buckets * 4;
    // Cannot wrap, because bias_end was checked against the section size above.
    const std::uint64_t actual = s.size() - bias_end;
    // Equality rejects trailing bytes as well as missing ones. 5 labels and 1000 buckets need
    // exactly 20000 bytes, which keeps every weight(l, b) with b below the bucket count inside the
    // view.
    if (actual != expected)
        return bad("weight block is " + std::to_string(actual) + " bytes, expected " + std::to_string(expected));
    m.weights = s.substr(bias_end);
    if (!all_finite(m.weights)) return bad("a weight is not finite");
    return std::optional<ParserModel>(std::move(m));
}

Result<std::optional<RankModel>> load_rank_model(Bytes s, std::string_view sheet_path) {
    if (s.empty()) return std::optional<RankModel>();
    auto bad = [&](std::string detail) { return malformed(sheet_path, "SEC_RANK", std::move(detail)); };

    // 49 is 4 bytes of magic, 1 of weight count, 4 of bias and 10 weights of 4 bytes each.
    if (s.size() != kRankSectionSize)
        return bad("section is " + std::to_string(s.size()) + " bytes, expected 49");
    if (s.substr(0, 4) != kRankMagic) return bad("magic is not OBRK");
    if (static_cast<std::uint8_t>(s[4]) != kRankFeatureCount) return bad("weight count is not 10");
    if (!all_finite(s.substr(5))) return bad("bias or a weight is not finite");

    RankModel m;
    m.bias = load_f32(s.data() + 5);
    for (std::size_t i = 0; i < kRankFeatureCount; ++i) m.weights[i] = load_f32(s.data() + 9 + 4 * i);
    return std::optional<RankModel>(m);
}

std::vector<std::uint8_t> label_tokens(const ParserModel& model, std::span<const std::string_view> tokens) {
    std::vector<std::uint8_t> labels(tokens.size(), 0);
    std::string scratch;
    std::size_t longest = 0;
    for (auto t : tokens) longest = std::max(longest, t.size());
    scratch.reserve(64 + 5 * longest);  // every feature of any token fits: no reallocation below

    std::array<std::uint32_t, kTokenFeatureCount> buckets{};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenFeatures features = token_features(tokens, i, scratch);
        for (std::size_t f = 0; f < kTokenFeatureCount; ++f)
            buckets[f] = feature_bucket(feature_hash(features[f]), model.buckets);

        // A sum of finite weights can still overflow. A score of minus infinity or NaN never beats
        // this start value, and label 0 stands if no score does.
        float best = std::numeric_limits<float>::lowest();
        unsigned best_label = 0;
        for (unsigned l = 0; l < model.labels; ++l) {
            float score = model.biases[l];
            // Features that hash to the same bucket each add its weight, so a collision counts it
            // twice.
            for (std::uint32_t b : buckets) score += model.weight(l, b);
            if (score > best) {  // strictly greater: ties stay with the lower label
                best = score;
                best_label = l;
            }
        }
        labels[i] = static_cast<std::uint8_t>(best_label);
    }
    return labels;
}

std::vector<std::uint8_t> label_tokens(const ParserModel& model, std::span<const std::string> tokens) {
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    // The explicit span type selects the string_view overload; the views only need to last for
    // this call, since the result holds plain bytes.
    return label_tokens(model, std::span<const std::string_view>(views));
}

float rank_score(const RankModel& model, std::span<const float, kRankFeatureCount> x) {
    float s = model.bias;
    for (std::size_t i = 0; i < kRankFeatureCount; ++i) s += model.weights[i] * x[i];
    return s;
}

}  // namespace orbisto
