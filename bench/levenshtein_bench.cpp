// Levenshtein automata: build time and size for typical street texts, builds
// on several threads at once (they must not slow each other down), cache
// hits, and prefix-mode scans of an FST of 100k synthetic street keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "writer/fst.h"
#include "fst/fst.h"
#include "fst/levenshtein.h"

namespace {

using namespace orbisto;

// Benchmark arguments are positions in this list, so a new text also needs its index in the
// ArgsProduct of BM_Build. The texts are plain ASCII, which makes the byte length reported as
// "chars" the character count too.
const std::vector<std::string> kStreetTexts = {
    "karl marx allee",            // 15
    "strasse des 17 juni",        // 19
    "rue de la republique",       // 20
    "via giuseppe garibaldi",     // 22
    "avenue des champs elysees",  // 25
    "rue du faubourg saint honore", // 28
};

// The index is not checked; callers pass 0 to 5.
const std::string& text_at(std::int64_t i) { return kStreetTexts[static_cast<std::size_t>(i)]; }

// Bytes held by the transition tables of an automaton.
double table_bytes(const LevenshteinDfa& dfa) {
    // Charges each chunk for its full number of states, filled or not, plus the chunk object
    // itself. A state costs four bytes per character class, so 12 classes make 48 bytes per state.
    return static_cast<double>(dfa.chunks.size() *
                               (kLevenshteinChunkStates * dfa.class_count * sizeof(std::uint32_t) +
                                sizeof(LevenshteinChunk)));
}

void BM_Build(benchmark::State& state) {
    const std::string& q = text_at(state.range(0));
    const auto d = static_cast<std::uint32_t>(state.range(1));
    // Kept outside the loop so that the figures of the last build can be reported. Text and
    // distance are fixed within a run, so each build describes the same automaton.
    std::uint32_t states = 0, classes = 0;
    double bytes = 0;
    for (auto _ : state) {
        auto dfa = LevenshteinDfa::build(q, d);
        if (!dfa.ok()) {
            state.SkipWithError("build failed");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly,
            // before the failed result is read.
            break;
        }
        states = dfa->state_count;
        classes = dfa->class_count;
        bytes = table_bytes(*dfa);
        benchmark::DoNotOptimize(dfa);
    }
    state.SetLabel(q);
    state.counters["chars"] = static_cast<double>(q.size());
    state.counters["states"] = states;
    state.counters["classes"] = classes;
    state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
// Runs each of the six texts at distance 1 and at distance 2, twelve runs in all.
BENCHMARK(BM_Build)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2}})->Unit(benchmark::kMicrosecond);

// d = 2 builds of all the texts on 1 and 2 threads: with a real-time clock,
// builds per second should double with the second thread. Each thread keeps
// its last few automata, as a query's cache does.
void BM_BuildParallel(benchmark::State& state) {
    // Starts each thread at a different text, so two threads do not begin with the same build.
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    std::vector<LevenshteinDfa> recent(4);
    for (auto _ : state) {
        auto dfa = LevenshteinDfa::build(kStreetTexts[i % kStreetTexts.size()], 2);
        if (!dfa.ok()) {
            state.SkipWithError("build failed");
            break;
        }
        // The fifth build goes back to slot 0 and releases the automaton stored there, so the
        // timing includes freeing memory as well as allocating it.
        recent[i++ % recent.size()] = std::move(dfa).value();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildParallel)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CacheHit(benchmark::State& state) {
    // Starts from an empty cache. The untimed call below then puts the automaton in, so the loop
    // measures repeated requests for the same text and distance.
    clear_automaton_cache();
    const std::string& q = text_at(2);
    benchmark::DoNotOptimize(automaton_for(q, 2));
    for (auto _ : state) benchmark::DoNotOptimize(automaton_for(q, 2));
    // Leaves no entry behind for the benchmarks that run later in this process.
    clear_automaton_cache();
}
BENCHMARK(BM_CacheHit);

// ---------------------------------------------------------------------------
// A map of ~100k keys "street name" 0x1F "commune code".

struct StreetMap {
    std::string bytes;
    FstMap map;
    // The first 64 names drawn, possibly with repeats. Each one belongs to a key of the map, and
    // BM_Scan takes its queries from the first eight.
    std::vector<std::string> names;
};

const StreetMap& street_map() {
    static const StreetMap m = [] {
        const std::vector<std::string> types = {"rue", "avenue", "via", "strasse", "calle",
                                                "boulevard", "allee", "weg", "chemin", "piazza"};
        const std::vector<std::string> syll = {"ber", "lin", "mar", "ga", "ri", "bal", "di",
                                               "ro", "sa", "ken", "dorf", "hau", "pt", "ma",
                                               "ri", "te", "lu", "ne", "vo", "chan", "pel", "son"};
        std::mt19937 rng(42);
        auto word = [&] {
            std::string w;
            // Two to four syllables per word.
            const int n = 2 + static_cast<int>(rng() % 3);
            for (int i = 0; i < n; ++i) w += syll[rng() % syll.size()];
            return w;
        };
        std::set<std::string> keys;
        StreetMap out;
        // Counts distinct keys, not draws, so duplicates just cause another round. The set also
        // hands the keys to the builder in ascending order.
        while (keys.size() < 100000) {
            std::string name = types[rng() % types.size()];
            name += ' ';
            name += word();
            if (rng() % 2) {
                name += ' ';
                name += word();
            }
            if (out.names.size() < 64) out.names.push_back(name);
            // Codes lie between 10000 and 99999, so they have five digits without padding.
            keys.insert(name + "\x1f" + std::to_string(10000 + rng() % 90000));
        }
        FstBuilder b;
        std::uint64_t v = 0;
        // There is no benchmark state here to report an error to, so a failed step ends the
        // process.
        for (const auto& k : keys)
            if (!b.insert(k, v++).ok()) std::abort();
        auto bytes = b.finish();
        if (!bytes.ok()) std::abort();
        out.bytes = std::move(bytes).value();
        auto map = FstMap::open(out.bytes);
        if (!map.ok()) std::abort();
        out.map = map.value();
        return out;
    }();
    return m;
}

void BM_Scan(benchmark::State& state) {
    const StreetMap& m = street_map();
    const auto d = static_cast<std::uint32_t>(state.range(0));
    // A misspelt name of the map: one character changed in the middle.
    std::vector<LevenshteinDfa> dfas;
    // Builds the eight automata before the loop, so that only the scans are timed.
    for (std::size_t i = 0; i < 8; ++i) {
        std::string q = m.names[i];
        // No generated name contains an x, so this is a real substitution: "rue berlin" becomes
        // "rue bxrlin". The middle may also be the space, as in "avenue berlin", which becomes
        // "avenuexberlin".
        q[q.size() / 2] = 'x';
        auto dfa = LevenshteinDfa::build(q, d);
        if (!dfa.ok()) {
            state.SkipWithError("build failed");
            return;
        }
        dfas.push_back(std::move(dfa).value());
    }
    std::size_t hits = 0, scans = 0;
    for (auto _ : state) {
        // Takes the queries in turn. Prefix mode is needed because the keys go on after the name
        // with 0x1F and the commune code, which would otherwise count as edits.
        const LevenshteinPrefix aut(dfas[scans++ % dfas.size()]);
        auto stream = m.map.search(aut);
        while (auto item = stream.next()) {
            ++hits;
            benchmark::DoNotOptimize(item->value);
        }
    }
    state.counters["keys"] = static_cast<double>(m.map.key_count);
    // An average over all scans of the run, or 0 if the loop never ran.
    state.counters["hits/scan"] = scans ? static_cast<double>(hits) / static_cast<double>(scans) : 0;
}
BENCHMARK(BM_Scan)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
