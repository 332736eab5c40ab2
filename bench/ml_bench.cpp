// Parser labelling per token (eleven features, eleven BLAKE2b-32 digests and
// N x 11 weight reads each), the hash alone, and the ranking score.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "writer/model.h"
#include "sheet/features.h"
#include "sheet/model.h"

using namespace orbisto;

namespace {

// Five labels over 2^18 buckets with random weights: the size of a trained model.
const std::string& model_bytes() {
    // The lambda runs once, on first use, and the bytes then stay alive until the program ends.
    static const std::string bytes = [] {
        ParserModelData m;
        m.buckets = 1u << 18;
        m.biases = {0.1f, -0.2f, 0.0f, 0.3f, -0.5f};
        std::mt19937 rng(1);
        std::normal_distribution<float> w(0.0f, 1.0f);
        // One weight per label and bucket: 5 x 262,144 = 1,310,720 floats. The factor 5 has to
        // match the number of biases above.
        m.weights.resize(std::size_t(5) * m.buckets);
        for (float& x : m.weights) x = w(rng);
        return *write_parser_model(m);
    }();
    return bytes;
}

// The views refer to string literals, so they stay valid for the whole run. One round over the
// four queries is 19 tokens.
const std::vector<std::vector<std::string_view>> kQueries = {
    {"hauptstrasse", "12a", "10115", "berlin"},
    {"rue", "de", "la", "paix", "75002", "paris"},
    {"am", "alten", "markt", "3", "muenchen"},
    {"via", "roma", "15", "alessandria"},
};

void BM_LabelTokens(benchmark::State& state) {
    // Unwraps twice, first the result and then the value inside it. Loading happens before the
    // loop and is not timed.
    const ParserModel model = **load_parser_model(model_bytes(), "bench.sheet");
    std::size_t tokens = 0, q = 0;
    for (auto _ : state) {
        const auto& query = kQueries[q++ % kQueries.size()];
        auto labels = label_tokens(model, std::span<const std::string_view>(query));
        benchmark::DoNotOptimize(labels.data());
        // Queries have four to six tokens, so tokens are summed here instead of being derived from
        // the iteration count.
        tokens += query.size();
    }
    state.SetItemsProcessed(std::int64_t(tokens));  // items/s = tokens per second
}
BENCHMARK(BM_LabelTokens);

void BM_FeatureHash(benchmark::State& state) {
    const std::string_view features[] = {"w=hauptstrasse", "sfx=sse", "len=7", "d4n2=0"};
    std::size_t i = 0;
    // The mask cycles through the four features; it relies on their number being a power of two.
    for (auto _ : state) benchmark::DoNotOptimize(feature_hash(features[i++ & 3]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeatureHash);

void BM_RankScore(benchmark::State& state) {
    RankModel m;
    m.bias = 0.25f;
    for (std::size_t i = 0; i < kRankFeatureCount; ++i) m.weights[i] = 0.5f * float(i);
    std::array<float, 10> x = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
    for (auto _ : state) {
        // Makes the compiler assume that x may have changed, so the score is computed anew in each
        // iteration instead of once before the loop.
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(rank_score(m, x));
    }
}
BENCHMARK(BM_RankScore);

}  // namespace
