// A helper of the fuzzy street search (query/search/fuzzy.h): the
// prefix-mode Levenshtein automaton of an ASCII text, simulated row by row
// instead of tabulated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orbisto {

// Accepts exactly the keys that the built automaton of the text (query q,
// distance d) accepts in prefix mode: a key as soon as some prefix of it,
// ending on a character boundary, lies within distance d of q; bytes that are
// not well-formed UTF-8 end the key. Each step computes one Levenshtein row,
// so nothing is built up front: a scan with it costs only the keys it visits,
// which makes it the cheap way to learn whether a scan can accept anything.
// Rows keep every entry capped at d + 1, the first one included; that changes
// no decision. Only for ASCII texts (every other character is a mismatch).
struct RowAutomaton {
    enum class Run : std::uint8_t { dead, running, done };
    struct State {
        std::uint32_t row = 0;         // index of the row in `rows`
        Run run = Run::dead;
        std::uint8_t need = 0;         // continuation bytes still to come
        std::uint8_t lo = 0, hi = 0;   // range of the next continuation byte
        std::uint32_t chars = 0;       // characters read
    };

    std::string_view text;
    std::uint8_t max_distance;
    std::size_t width;                       // text size + 1
    mutable std::vector<std::uint8_t> rows;  // one row of `width` entries per state made

    RowAutomaton(std::string_view q, std::uint32_t d)
        : text(q), max_distance(static_cast<std::uint8_t>(std::min<std::uint32_t>(d, 250))), width(q.size() + 1) {}

    State start() const {
        rows.clear();
        for (std::size_t i = 0; i < width; ++i)
            rows.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(i, max_distance + 1u)));
        return {0, matches(0) ? Run::done : Run::running, 0, 0, 0, 0};
    }

    State accept(State s, std::uint8_t b) const {
        if (s.run != Run::running) return s;
        if (s.need > 0) {
            if (b < s.lo || b > s.hi) return {};
            State t{s.row, Run::running, static_cast<std::uint8_t>(s.need - 1), 0x80, 0xBF, s.chars};
            if (t.need == 0 && matches(t.row)) t.run = Run::done;
            return t;
        }
        if (b < 0x80) return advanced(s, static_cast<int>(b), 0, 0, 0);
        // A lead byte: the character is a mismatch whatever it turns out to be.
        if (b >= 0xC2 && b <= 0xDF) return advanced(s, -1, 1, 0x80, 0xBF);
        if (b == 0xE0) return advanced(s, -1, 2, 0xA0, 0xBF);
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return advanced(s, -1, 2, 0x80, 0xBF);
        if (b == 0xED) return advanced(s, -1, 2, 0x80, 0x9F);
        if (b == 0xF0) return advanced(s, -1, 3, 0x90, 0xBF);
        if (b >= 0xF1 && b <= 0xF3) return advanced(s, -1, 3, 0x80, 0xBF);
        if (b == 0xF4) return advanced(s, -1, 3, 0x80, 0x8F);
        return {};
    }
    bool is_match(const State& s) const { return s.run == Run::done; }
    bool can_match(const State& s) const { return s.run != Run::dead; }
    bool will_always_match(const State& s) const { return s.run == Run::done; }

    bool matches(std::uint32_t row) const { return rows[std::size_t(row) * width + width - 1] <= max_distance; }

    // The row after one more character (c < 0: a character equal to none of
    // the text's); dead when no entry stays within the distance. The state
    // waits for `need` continuation bytes before it can match. After k
    // characters entry j is at least |k - j| (every character read or text
    // byte left over costs an edit), so only the band |k - j| <= d is
    // computed: the entries outside it are the cap either way, and a step
    // costs O(d) rather than O(text) comparisons.
    State advanced(const State& s, int c, std::uint8_t need, std::uint8_t lo, std::uint8_t hi) const {
        const std::size_t base = rows.size();
        const auto cap = static_cast<std::uint8_t>(max_distance + 1);
        rows.resize(base + width, cap);
        const std::uint8_t* r = rows.data() + std::size_t(s.row) * width;
        std::uint8_t* n = rows.data() + base;
        const std::size_t k = std::size_t(s.chars) + 1;
        const std::size_t first = k > max_distance ? k - max_distance : 0;
        const std::size_t last = std::min(width - 1, k + max_distance);
        std::uint8_t least = cap;
        if (first == 0) least = n[0] = std::min<std::uint8_t>(static_cast<std::uint8_t>(r[0] + 1), cap);
        for (std::size_t j = std::max<std::size_t>(first, 1); j <= last; ++j) {
            const std::uint8_t cost = c >= 0 && static_cast<unsigned char>(text[j - 1]) == c ? 0 : 1;
            const std::uint8_t v = std::min({static_cast<std::uint8_t>(n[j - 1] + 1), static_cast<std::uint8_t>(r[j] + 1),
                                             static_cast<std::uint8_t>(r[j - 1] + cost), cap});
            n[j] = v;
            least = std::min(least, v);
        }
        if (least > max_distance) {
            rows.resize(base);
            return {};
        }
        const auto next = static_cast<std::uint32_t>(base / width);
        const auto chars = static_cast<std::uint32_t>(k);
        if (need == 0) return {next, matches(next) ? Run::done : Run::running, 0, 0, 0, chars};
        return {next, Run::running, need, lo, hi, chars};
    }
};

}  // namespace orbisto
