// Levenshtein automata over UTF-8 bytes.
//
// `LevenshteinDfa::build(q, d)` makes a deterministic automaton over bytes
// that accepts exactly the UTF-8 texts within edit distance d of q
// (insertions, deletions and substitutions of whole code points, each costing
// 1; no transpositions). Its states are Levenshtein rows: row[0] counts the
// characters read (uncapped), row[i] is the distance to q's first i characters
// capped at d + 1. Every code point's byte sequence leads from a row state to
// the row state of that code point; multi-byte sequences pass through
// intermediate states that are never matches.
//
// Bytes that behave alike share a byte class: each byte of q's encoding is a
// class of its own, and the other bytes are grouped by the part they play in
// UTF-8 (ASCII, the leading-byte ranges, the continuation-byte ranges, never
// valid). Every state holds one target per class (two or three dozen for a
// street text) rather than one per byte value, and a step is still one
// lookup.
//
// `LevenshteinPrefix` adapts an automaton to `FstMap::search` in prefix mode:
// a key is accepted as soon as some prefix of it, ending on a character
// boundary, is within the distance; the rest of the key is accepted unread.
//
// `automaton_for` is the calling thread's cache of built automata, failures
// included. The geocode driver empties it at the start of every reading of a
// query.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbisto {

inline constexpr std::uint32_t kLevenshteinNoState = 0xFFFFFFFFu;  // no transition
inline constexpr std::uint32_t kLevenshteinMaxStates = 10000;       // a build above this fails
inline constexpr std::uint32_t kLevenshteinChunkStates = 64;
inline constexpr std::size_t kAutomatonCacheLimit = 256;            // entries per thread

// 64 states: their targets, class_count per state (state slot i at
// next[i * class_count + class]), and their match flags. States are allocated
// a chunk at a time and never move.
struct LevenshteinChunk {
    std::unique_ptr<std::uint32_t[]> next;
    std::array<bool, kLevenshteinChunkStates> match;
};

struct LevenshteinDfa {
    std::string query;              // q as given
    std::uint32_t char_count = 0;   // code points of q (ill-formed bytes read as U+FFFD)
    std::uint32_t max_distance = 0; // d
    std::uint32_t state_count = 0;  // state 0 is the initial row [0, 1, ..., n]
    std::uint32_t class_count = 0;  // byte classes, at most 256
    std::array<std::uint8_t, 256> class_of{};  // the class of every byte
    std::vector<LevenshteinChunk> chunks;

    // Fails (no exception) when the automaton would need more than
    // kLevenshteinMaxStates states, intermediate states included.
    static Result<LevenshteinDfa> build(std::string_view q, std::uint32_t d);

    // The target of state s on byte b, or kLevenshteinNoState.
    std::uint32_t next(std::uint32_t s, std::uint8_t b) const {
        return chunks[s / kLevenshteinChunkStates]
            .next[(s % kLevenshteinChunkStates) * class_count + class_of[b]];
    }
    // The bytes read so far form a text within distance d of q.
    bool is_match(std::uint32_t s) const {
        return chunks[s / kLevenshteinChunkStates].match[s % kLevenshteinChunkStates];
    }
};

// Whole-text mode: `text` is within the automaton's distance of its query.
bool levenshtein_matches(const LevenshteinDfa& dfa, std::string_view text);

// Prefix mode for FstMap::search.
enum class PrefixRun : std::uint8_t { dead, running, done };

struct LevenshteinPrefixState {
    PrefixRun run = PrefixRun::dead;
    std::uint32_t state = 0;  // the automaton state while running
};

struct LevenshteinPrefix {
    const LevenshteinDfa* dfa;

    explicit LevenshteinPrefix(const LevenshteinDfa& a) : dfa(&a) {}

    LevenshteinPrefixState start() const {
        if (dfa->is_match(0)) return {PrefixRun::done, 0};
        return {PrefixRun::running, 0};
    }
    LevenshteinPrefixState accept(LevenshteinPrefixState s, std::uint8_t b) const {
        if (s.run != PrefixRun::running) return s;
        const std::uint32_t t = dfa->next(s.state, b);
        if (t == kLevenshteinNoState) return {PrefixRun::dead, 0};
        if (dfa->is_match(t)) return {PrefixRun::done, t};
        return {PrefixRun::running, t};
    }
    bool is_match(LevenshteinPrefixState s) const { return s.run == PrefixRun::done; }
    bool can_match(LevenshteinPrefixState s) const { return s.run != PrefixRun::dead; }
    bool will_always_match(LevenshteinPrefixState s) const { return s.run == PrefixRun::done; }
};

// Shared between the cache and the searches running on the same thread.
using SharedLevenshteinDfa = std::shared_ptr<const LevenshteinDfa>;

// The calling thread's automaton for (q, d): built on the first request and
// then returned from the cache; null when the build failed, and that failure
// is remembered too. A miss on a cache that already holds
// kAutomatonCacheLimit entries empties it before the new entry goes in.
SharedLevenshteinDfa automaton_for(std::string_view q, std::uint32_t d);

// Empties the calling thread's cache.
void clear_automaton_cache();

// Entries in the calling thread's cache.
std::size_t automaton_cache_size();

}  // namespace orbisto
