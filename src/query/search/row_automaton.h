// A helper of the fuzzy street search (query/search/fuzzy.h): the
// prefix-mode Levenshtein automaton of a text, simulated row by row instead
// of tabulated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace orbisto {

// Accepts exactly the keys that the built automaton of the text (query q,
// distance d, fst/levenshtein.h) accepts in prefix mode: a key as soon as
// some prefix of it, ending on a character boundary, lies within distance d
// of q, characters compared as code points (an ill-formed sequence in q
// reads as U+FFFD, as there); bytes that are not well-formed UTF-8 end the
// key. Each character read computes one Levenshtein row, so nothing is built
// up front: a scan with it costs only the keys it visits.
//
// The row after k characters is kept at slot k of one buffer: an FST scan
// walks the keys depth first, so when a state at depth k is advanced, slot k
// holds the row of its path and slots past k belong to finished subtrees.
// States are therefore only good for such a scan: a state stays valid until
// another state of the same or a lesser depth is advanced.
struct RowAutomaton {
    enum class Run : std::uint8_t { dead, running, done };
    // One machine word, so that a state is made and passed in a register:
    // characters read (the slot of the row) in the low half; the run, the
    // continuation bytes still to come, the range of the next one and the
    // bits of the character being read in the high half.
    struct State {
        std::uint64_t word = 0;

        std::uint32_t chars() const { return static_cast<std::uint32_t>(word); }
        Run run() const { return static_cast<Run>((word >> 32) & 3); }
        std::uint8_t need() const { return static_cast<std::uint8_t>((word >> 34) & 3); }
        std::uint8_t lo() const { return kRanges[(word >> 36) & 7][0]; }
        std::uint8_t hi() const { return kRanges[(word >> 36) & 7][1]; }
        char32_t partial() const { return static_cast<char32_t>(word >> 40); }
    };
    // The ranges of a continuation byte (the second byte after E0, ED, F0 and
    // F4 is narrower).
    static constexpr std::uint8_t kRanges[5][2] = {{0x80, 0xBF}, {0xA0, 0xBF}, {0x80, 0x9F}, {0x90, 0xBF}, {0x80, 0x8F}};
    static State make(std::uint32_t chars, Run run, std::uint8_t need, std::uint8_t range, char32_t partial) {
        return {chars | std::uint64_t(run) << 32 | std::uint64_t(need) << 34 | std::uint64_t(range) << 36 |
                std::uint64_t(partial) << 40};
    }

    std::u32string text;
    bool ascii = true;  // every character of the text is ASCII
    std::uint8_t max_distance;
    std::size_t width;                       // text characters + 1
    mutable std::vector<std::uint8_t> rows;  // slot k: entries [k - d - 1, k + d + 1] of row k are set
    // Per slot: whether the row after one more character that matches no
    // character of the band is known to be dead (1), known to live (2), or
    // not yet known (0). Most characters of a node's transitions are such
    // mismatches, and a dead answer lets them be refused without a row.
    mutable std::vector<std::uint8_t> mismatch;

    RowAutomaton(std::string_view q, std::uint32_t d)
        : max_distance(static_cast<std::uint8_t>(std::min<std::uint32_t>(d, 250))) {
        for (std::size_t i = 0; i < q.size();) {
            const char32_t c = next_code_point(q, i);
            ascii &= c < 0x80;
            text.push_back(c);
        }
        width = text.size() + 1;
    }

    State start() const {
        rows.assign(width, static_cast<std::uint8_t>(max_distance + 1u));
        mismatch.assign(1, 0);
        for (std::size_t i = 0; i < width && i <= max_distance; ++i) rows[i] = static_cast<std::uint8_t>(i);
        return make(0, matches(0) ? Run::done : Run::running, 0, 0, 0);
    }

    State accept(State s, std::uint8_t b) const {
        if (s.run() != Run::running) return s;
        if (const std::uint8_t need = s.need(); need > 0) {
            if (b < s.lo() || b > s.hi()) return {};
            const char32_t c = (s.partial() << 6) | (b & 0x3F);
            if (need == 1 && !ascii) return advanced(s, c, 0, 0);
            if (need == 1) return make(s.chars(), matches(s.chars()) ? Run::done : Run::running, 0, 0, c);
            return make(s.chars(), Run::running, static_cast<std::uint8_t>(need - 1), 0, c);
        }
        if (b < 0x80) return advanced(s, b, 0, 0);
        if (b >= 0xC2 && b <= 0xDF) return lead(s, b & 0x1F, 1, 0);
        if (b == 0xE0) return lead(s, b & 0x0F, 2, 1);
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return lead(s, b & 0x0F, 2, 0);
        if (b == 0xED) return lead(s, b & 0x0F, 2, 2);
        if (b == 0xF0) return lead(s, b & 0x07, 3, 3);
        if (b >= 0xF1 && b <= 0xF3) return lead(s, b & 0x07, 3, 0);
        if (b == 0xF4) return lead(s, b & 0x07, 3, 4);
        return {};
    }
    bool is_match(const State& s) const { return s.run() == Run::done; }
    bool can_match(const State& s) const { return s.run() != Run::dead; }
    bool will_always_match(const State& s) const { return s.run() == Run::done; }

    // The lead byte of a character of `need` more bytes. Against an ASCII
    // text it is a mismatch whatever it turns out to be, so its row is made
    // at once (a dead row prunes the subtree before its continuation bytes);
    // otherwise the row waits for the whole character.
    State lead(State s, char32_t bits, std::uint8_t need, std::uint8_t range) const {
        if (ascii) return advanced(s, kNoCharacter, need, range);
        return make(s.chars(), Run::running, need, range, bits);
    }

    // Whether the row after k characters ends within the distance: its last
    // entry is at least |k - (width - 1)|, so only rows whose band reaches it
    // can.
    bool matches(std::uint32_t k) const {
        return std::size_t(k) + max_distance + 1 >= width && rows[std::size_t(k) * width + width - 1] <= max_distance;
    }

    static constexpr char32_t kNoCharacter = 0xFFFFFFFF;  // equal to no character of any text

    // The row after one more character c; dead when no entry stays within
    // the distance. The state waits for `need` continuation bytes before it
    // can match. After k characters entry j is at least |k - j| (every
    // character read or text character left over costs an edit), so only the
    // band |k - j| <= d is computed, plus the capped entry on each side of it
    // that the next row reads: a step costs O(d) rather than O(text).
    State advanced(State s, char32_t c, std::uint8_t need, std::uint8_t range) const {
        const std::size_t k = std::size_t(s.chars()) + 1;
        const std::size_t first = k > max_distance ? k - max_distance : 0;
        const std::size_t last = std::min(width - 1, k + max_distance);
        bool misses = true;  // c equals no text character the band compares it with
        for (std::size_t j = std::max<std::size_t>(first, 1); j <= last; ++j) misses &= text[j - 1] != c;
        if (misses && mismatch[k - 1] == 1) return {};
        if (rows.size() < (k + 1) * width) {
            rows.resize((k + 1) * width);
            mismatch.resize(k + 1);
        }
        mismatch[k] = 0;  // slot k gets a new row
        const auto cap = static_cast<std::uint8_t>(max_distance + 1);
        const std::uint8_t* r = rows.data() + (k - 1) * width;
        std::uint8_t* n = rows.data() + k * width;
        if (first > 0 && first - 1 < width) n[first - 1] = cap;
        if (last + 1 < width) n[last + 1] = cap;
        std::uint8_t least = cap;
        if (first == 0) least = n[0] = std::min<std::uint8_t>(static_cast<std::uint8_t>(r[0] + 1), cap);
        for (std::size_t j = std::max<std::size_t>(first, 1); j <= last; ++j) {
            const std::uint8_t cost = text[j - 1] == c ? 0 : 1;
            std::uint8_t v = std::min(static_cast<std::uint8_t>(n[j - 1] + 1), static_cast<std::uint8_t>(r[j] + 1));
            v = std::min(v, static_cast<std::uint8_t>(r[j - 1] + cost));
            v = std::min(v, cap);
            n[j] = v;
            least = std::min(least, v);
        }
        if (misses) mismatch[k - 1] = least > max_distance ? 1 : 2;
        if (least > max_distance) return {};
        const auto chars = static_cast<std::uint32_t>(k);
        if (need == 0) return make(chars, matches(chars) ? Run::done : Run::running, 0, 0, 0);
        return make(chars, Run::running, need, range, 0);
    }
};

}  // namespace orbisto
