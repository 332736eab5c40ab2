// An FST map from bytes: open, then exact lookups, walks, full and bounded
// range scans, plain and composite prefix scans, Levenshtein searches (the
// tabulated automaton and the band-by-band one) over keys the map itself
// yields, and the inventory of the bytes its transitions read; the
// recursive walk (for_each_match) must visit what the streams give, also
// when it passes over the nodes the reach of the names rules out, and the
// band automaton with the columns the marks of where pieces stand make
// tight must give what it gives without them. Every
// stream is cut after a fixed number of items: a valid map of a few hundred
// bytes can hold more keys than any run could list.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "fst/fst.h"
#include "fst/levenshtein.h"
#include "fst/position_grams.h"
#include "query/search/row_automaton.h"

namespace {

constexpr int kMaxItems = 256;

// Pulls at most `limit` items; returns the first `keep` keys.
template <class Stream>
std::vector<std::string> drain(Stream stream, int limit, std::uint64_t* checksum, std::size_t keep = 8) {
    std::vector<std::string> keys;
    for (int i = 0; i < limit; ++i) {
        auto item = stream.next();
        if (!item) break;
        *checksum += item->value + item->key.size();
        if (keys.size() < keep) keys.emplace_back(item->key);
    }
    return keys;
}

// The keys and values for_each_match visits, stopping after `limit`; they
// must be what the stream gives.
template <class A>
std::vector<std::pair<std::string, std::uint64_t>> visits(const orbisto::FstMap& map, const A& aut, int limit) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    map.for_each_match(aut, [&](const orbisto::FstItem& item) {
        out.emplace_back(std::string(item.key), item.value);
        return int(out.size()) < limit;
    });
    return out;
}

template <class Stream>
std::vector<std::pair<std::string, std::uint64_t>> pulls(Stream stream, int limit) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    while (int(out.size()) < limit) {
        auto item = stream.next();
        if (!item) break;
        out.emplace_back(std::string(item->key), item->value);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    auto opened = FstMap::open(Bytes(reinterpret_cast<const char*>(data), size));
    if (!opened.ok()) return 0;
    const FstMap& map = *opened;
    std::uint64_t sum = 0;

    std::vector<std::string> keys = drain(map.range(std::nullopt, std::nullopt), kMaxItems, &sum, kMaxItems);
    if (visits(map, kFstAll, kMaxItems) != pulls(map.range(std::nullopt, std::nullopt), kMaxItems)) std::abort();
    // The fuzzy search skips scans for texts whose characters the map cannot
    // hold: every key a scan gives holds only inventory bytes.
    const std::array<std::uint64_t, 4> inventory = map.input_bytes();
    const FstStopReach reach = map.stop_reach(0x1F);
    const FstPositionGrams grams = position_grams(map, 4096);
    for (const std::string& key : keys)
        for (unsigned char c : key)
            if (!(inventory[c / 64] >> (c % 64) & 1)) std::abort();
    keys.resize(std::min<std::size_t>(keys.size(), 8));
    for (const char* fixed : {"", "a", "berlin", "haupt", "hauptstrasse\x1f" "11000000", "\xff"})
        keys.emplace_back(fixed);
    const std::size_t found = keys.size();
    for (std::size_t i = 0; i < found; ++i) {
        const std::string& key = keys[i];
        sum += map.get(key).value_or(0);
        FstCursor at = map.cursor();
        if (map.walk(&at, key.substr(0, key.size() / 2)) && map.walk(&at, key.substr(key.size() / 2)))
            sum += map.value_at(at).value_or(0);
        sum += map.has_prefix(key.substr(0, 2));
        drain(map.range(key, std::nullopt), 16, &sum);
        drain(map.range(std::nullopt, key), 16, &sum);
        drain(map.range(key.substr(0, 1), key + "\x01"), 16, &sum);
        drain(map.prefix_scan(key.substr(0, 3)), 16, &sum);
        drain(map.composite_scan(key.substr(0, key.find('\x1f'))), 16, &sum);
        if (i >= 2) continue;  // automata for the first keys only: they cost more
        std::string near = key.substr(0, 20);
        if (!near.empty()) near[near.size() / 2] ^= 1;
        for (std::uint32_t d : {1u, 2u}) {
            RowAutomaton rows(near, d);
            drain(map.search(rows), 64, &sum);
            const auto pulled = pulls(map.search(rows), 64);
            if (visits(map, rows, 64) != pulled) std::abort();
            // Passing over the nodes whose names are too short for the text
            // (the fuzzy search's walk) loses no key, corrupt map or not.
            if (i == 0 && d == 2) {
                std::vector<std::pair<std::string, std::uint64_t>> pruned;
                map.for_each_match(
                    rows,
                    [&](const FstItem& item) {
                        pruned.emplace_back(std::string(item.key), item.value);
                        return pruned.size() < 64;
                    },
                    RowReachSkip(rows, near, reach));
                if (pruned != pulled) std::abort();
            }
            // Where no key holds the text's end (or the part before it)
            // near its place, the tight columns lose no key either.
            if (const std::size_t tight = unplaceable_tail(grams, near, d); tight > 0) {
                const std::size_t tighter = d == 2 ? unplaceable_run(grams, near, tight, 1) : 0;
                const RowAutomaton narrow(near, d, tight, tighter);
                if (pulls(map.search(narrow), 64) != pulled) std::abort();
            }
        }
        // The tabulated automaton costs thousands of states for long texts:
        // one short text at distance 1 is enough to drive the scan with it.
        // The band-by-band automaton must accept exactly the keys the
        // tabulated one accepts, in the same order.
        if (i == 0) {
            const std::string text = near.substr(0, 8);
            if (SharedLevenshteinDfa dfa = automaton_for(text, 1)) {
                LevenshteinPrefix prefix(*dfa);
                std::uint64_t ignored = 0;
                const std::vector<std::string> tabulated = drain(map.search(prefix), 64, &sum, 64);
                drain(map.search(prefix, key.substr(0, 1), std::nullopt), 16, &sum);
                sum += levenshtein_matches(*dfa, key);
                const RowAutomaton rows(text, 1);
                if (drain(map.search(rows), 64, &ignored, 64) != tabulated) std::abort();
            }
        }
    }
    clear_automaton_cache();
    volatile std::uint64_t sink = sum;
    (void)sink;
    return 0;
}
