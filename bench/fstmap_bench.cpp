// FST maps over street-like composite keys (name 0x1F commune code):
// exact lookup, full range scan and builder throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "writer/fst.h"
#include "fst/fst.h"

namespace {

using namespace orbisto;

// BM_Get30 divides this by its argument to get a stride, so the registered sizes divide it without
// remainder: 1,200,000 / 100,000 = 12.
constexpr std::size_t kKeys = 1'200'000;

// Deterministic synthetic street names with realistic sharing: a few leading
// words, stems made of syllables, a street-type ending, then 0x1F and a
// five-digit commune code.
std::vector<std::string> make_keys() {
    // Four of the sixteen entries are empty, so about a quarter of the names start straight with a
    // syllable.
    static const char* const lead[] = {"", "", "", "", "alte ", "neue ", "obere ", "untere ",
                                       "am ", "an der ", "im ", "auf dem ", "hinter der ",
                                       "grosse ", "kleine ", "lange "};
    static const char* const syl[] = {
        "berg", "bach", "wald", "lin", "ham", "dorf", "feld", "stein", "ros", "mar", "kirch",
        "hof", "brunn", "eich", "lind", "see", "hain", "au", "wies", "sonn", "tal", "burg",
        "heim", "en", "er", "bau", "mühl", "schul", "gart", "lerchen", "tannen", "birken",
        "haupt", "bahn", "ring", "kreuz", "markt", "sport", "rosen", "nelken"};
    static const char* const type[] = {"strasse", "straße", "weg", "gasse", "platz", "allee",
                                       "ring", "damm", "ufer", "pfad", "steig", "str."};
    // The raw generator output is reduced with %, not with a standard distribution, so each
    // standard library yields the same keys from this seed.
    std::mt19937_64 rng(20240601);
    std::vector<std::string> keys;
    // Draws an eighth more than needed, 1,350,000 keys, because the duplicates are dropped further
    // down.
    keys.reserve(kKeys + kKeys / 8);
    std::string k;
    while (keys.size() < kKeys + kKeys / 8) {
        k = lead[rng() % std::size(lead)];
        for (int n = 2 + int(rng() % 3); n > 0; --n) k += syl[rng() % std::size(syl)];
        k += type[rng() % std::size(type)];
        char code[8];
        // The separator, five digits and the terminating NUL take 7 of the 8 bytes. Codes run from
        // 01000 to 12999, the padding keeping them at five digits.
        std::snprintf(code, sizeof code, "\x1F%05u", unsigned(1000 + rng() % 12000));
        k += code;
        keys.push_back(k);
    }
    // std::unique drops only adjacent duplicates, so the sort has to come first. The thinning and
    // the strides keep this order, so the builders receive their keys in ascending byte order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() > kKeys) {
        // Thin out evenly to the target count, keeping the order.
        std::vector<std::string> kept;
        kept.reserve(kKeys);
        // With more than kKeys entries the source index rises at each step, so no string is moved
        // from twice. For 1,350,000 keys, i = 7 takes index 7 and i = 8 takes index 9, leaving out
        // index 8.
        for (std::size_t i = 0; i < kKeys; ++i) kept.push_back(std::move(keys[i * keys.size() / kKeys]));
        keys.swap(kept);
    }
    return keys;
}

const std::vector<std::string>& all_keys() {
    static const std::vector<std::string> keys = make_keys();
    return keys;
}

// A map over every `stride`-th generated key.
struct Fixture {
    std::vector<std::string> keys;
    // Declared before the map opened on it, so it is destroyed after that map.
    std::string bytes;
    FstMap map;
    std::string lookup_bytes;  // its 30-byte keys in random order, back to back
    // Upper bound, exclusive, for the argument of lookup().
    std::size_t lookup_count = 0;

    explicit Fixture(std::size_t stride) {
        for (std::size_t i = 0; i < all_keys().size(); i += stride) keys.push_back(all_keys()[i]);
        FstBuilder b;
        // The value of a key is its position in the sorted list.
        for (std::size_t i = 0; i < keys.size(); ++i) (void)b.insert(keys[i], i);
        bytes = std::move(b.finish()).value();
        map = *FstMap::open(bytes);
        std::vector<std::string_view> picked;
        // The 30 bytes are a 24-byte name, the separator and the five digits. One fixed length
        // lets lookup() compute an offset without a table of positions.
        for (const std::string& k : keys)
            if (k.size() == 30) picked.push_back(k);
        // Shuffles views instead of strings. They point into keys, which must stay unchanged until
        // the bytes are copied out below.
        std::shuffle(picked.begin(), picked.end(), std::mt19937_64(7));
        for (std::string_view k : picked) lookup_bytes.append(k);
        lookup_count = picked.size();
    }
    std::string_view lookup(std::size_t i) const {
        // Key i starts at byte i * 30, so lookup(2) covers bytes 60 to 89.
        return std::string_view(lookup_bytes).substr(i * 30, 30);
    }
};

// Keeps two maps for the whole run: the full one, which is built even when the small one is asked
// for, and one reduced map made with the first stride other than 1. The registered arguments need
// just one such stride, 12.
const Fixture& fixture(std::size_t stride = 1) {
    static const Fixture full(1);
    if (stride == 1) return full;
    static const Fixture small(stride);
    return small;
}

// Arg: the number of keys in the map (1.2 M: memory-bound; 100 k: the map
// stays in the L2 cache).
void BM_Get30(benchmark::State& state) {
    const Fixture& f = fixture(kKeys / std::size_t(state.range(0)));
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        auto v = f.map.get(f.lookup(i));
        benchmark::DoNotOptimize(v);
        // Counting hits lets the check after the loop reject a run that timed nothing but misses.
        found += v.has_value();
        if (++i == f.lookup_count) i = 0;
    }
    if (found == 0) state.SkipWithError("lookups found nothing");
    state.counters["keys"] = double(f.keys.size());
    state.counters["lookup_keys"] = double(f.lookup_count);
    state.counters["map_MiB"] = double(f.bytes.size()) / (1 << 20);
}
BENCHMARK(BM_Get30)->Arg(kKeys)->Arg(kKeys / 12);

void BM_GetMiss(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<std::string> misses;
    for (std::size_t i = 0; i < 4096; ++i) {
        std::string k(f.lookup(i % f.lookup_count));
        // Replaces the third digit of the code, at index 27, so the missing key shares its first
        // 27 bytes with a stored one and cannot be told apart by its name.
        k[k.size() - 3] = 'x';  // commune codes are digits
        misses.push_back(k);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.map.get(misses[i]));
        // The mask wraps the index because the list holds 4096 entries, a power of two.
        i = (i + 1) & 4095;
    }
}
BENCHMARK(BM_GetMiss);

void BM_RangeScanAll(benchmark::State& state) {
    const Fixture& f = fixture();
    std::size_t n = 0;
    for (auto _ : state) {
        auto s = f.map.range(std::nullopt, std::nullopt);
        // Reset for each scan, so that after the loop n is the count of one full scan, which must
        // equal the key count.
        n = 0;
        while (auto it = s.next()) {
            benchmark::DoNotOptimize(it->value);
            ++n;
        }
    }
    if (n != f.keys.size()) state.SkipWithError("scan count differs from key count");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_RangeScanAll)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
    const Fixture& f = fixture();
    std::size_t size = 0;
    for (auto _ : state) {
        FstBuilder b;
        // Inserts the keys and values of the full fixture again. The fixture itself is ready
        // before the loop, so key generation is not timed.
        for (std::size_t i = 0; i < f.keys.size(); ++i) (void)b.insert(f.keys[i], i);
        auto r = b.finish();
        size = r->size();
        benchmark::DoNotOptimize(size);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(f.keys.size()));
    state.counters["map_MiB"] = double(size) / (1 << 20);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

}  // namespace
