// A helper of the fuzzy street search (query/search/fuzzy.h): the
// prefix-mode Levenshtein automaton of a text, simulated band by band
// instead of tabulated.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_state.h"
#include "fst/fst.h"
#include "text/utf8.h"

namespace orbisto {

// The steps of the band automaton, shared by every text: a band (the row
// entries within the distance of the diagonal) and the characters of the
// text it is compared with decide the next band, so each step is worked out
// once per thread and looked up afterwards. One table per distance (0, 1, 2).
//
// A step's entry carries the next band's id and which of its entries lie
// within the distance (its "within" bits: none for a dead band), so that a
// step is one load: whether the band is dead, and whether a key ending there
// matches, need nothing else. Fewer than 200 bands are reachable at distance
// 2 (fewer than 300 with tight columns, counted over every start, step and
// cut), so an id takes 11 bits and the entry 16.
struct RowBandTables {
    static constexpr std::uint8_t kAbsent = 7;  // an entry outside the text (before 0 or past its end)
    static constexpr unsigned kWithinBits = 5;
    std::vector<std::uint16_t> id_of;          // band code -> id + 1 (0: not met yet)
    std::vector<std::array<std::uint8_t, 5>> bands;  // id -> entries
    std::vector<std::uint8_t> within;          // id -> bit o set when entry o is within the distance
    std::vector<std::int8_t> gap;              // id -> the least entry - o over the entries o within it
    // id * stride + mask * 2 + end -> (next id + 1) << kWithinBits | its within bits
    // (0: not worked out yet); stride = 2 << span.
    std::vector<std::uint16_t> next;
};

struct RowBandTableSet {
    RowBandTables by_distance[3];
    RowBandTables tight_by_distance[3];  // of automata with tight columns (their steps have one more input)
};

inline RowBandTables& row_band_tables(std::uint8_t d, bool tight) {
    auto& set = thread_state().row_bands;
    if (!set) set = std::make_shared<RowBandTableSet>();
    return tight ? set->tight_by_distance[d] : set->by_distance[d];
}

// Accepts exactly the keys that the built automaton of the text (query q,
// distance d, fst/levenshtein.h) accepts in prefix mode: a key as soon as
// some prefix of it, ending on a character boundary, lies within distance d
// of q, characters compared as code points (an ill-formed sequence in q
// reads as U+FFFD, as there); bytes that are not well-formed UTF-8 end the
// key. Each character read moves one band of the Levenshtein row (the 2d + 1
// entries around the diagonal: every other entry exceeds d), so nothing is
// built up front: a scan with it costs only the keys it visits. Distances
// above 2 are read as 2 (the fuzzy search uses 1 and 2).
//
// With `tight` columns h (1 <= h, distance at least 1), the text's first h
// characters may take at most d - 1 of the edits: the automaton accepts a
// key when some prefix of it aligns with the text within d edits of which
// at most d - 1 fall before the text's character h. Every other key it
// would accept without them holds the text's characters from h on, unedited,
// at a character position within d of h (all d edits fell before h), so when
// no key holds them there both accept the same keys; a scan then explores
// far fewer nodes, since the top of the map is searched within d - 1 edits.
// Row entries of the first h columns (j <= h) above d - 1 are cut to d + 1:
// along an alignment the entries never decrease, so an alignment through a
// cut entry has spent d edits by the time it leaves column h.
//
// `tighter` columns h2 < h (distance 2) go one step further: the first h2
// characters may take no edit. A key that the automaton with tight columns
// alone accepts and this one does not holds the characters from h2 up to h
// unedited at a character position within 1 of h2 (its one edit before h
// fell before h2).
struct RowAutomaton {
    enum class Run : std::uint8_t { dead, running, done };
    // Two machine words, so that a state is made and passed in registers:
    // the characters read and the band's id; the run, the continuation bytes
    // still to come, the range of the next one, the bits of the character
    // being read and the band's within bits.
    struct State {
        std::uint64_t at = 0;    // characters read | band id << 32
        std::uint64_t word = 0;  // run | need << 2 | range << 4 | partial << 8 | within << 32

        std::uint32_t chars() const { return static_cast<std::uint32_t>(at); }
        std::uint32_t band() const { return static_cast<std::uint32_t>(at >> 32); }
        Run run() const { return static_cast<Run>(word & 3); }
        std::uint8_t need() const { return static_cast<std::uint8_t>((word >> 2) & 3); }
        std::uint8_t lo() const { return kRanges[(word >> 4) & 7][0]; }
        std::uint8_t hi() const { return kRanges[(word >> 4) & 7][1]; }
        char32_t partial() const { return static_cast<char32_t>((word >> 8) & 0x1FFFFF); }
        unsigned within() const { return static_cast<unsigned>(word >> 32) & 31; }
    };
    // The ranges of a continuation byte (the second byte after E0, ED, F0 and
    // F4 is narrower).
    static constexpr std::uint8_t kRanges[5][2] = {{0x80, 0xBF}, {0xA0, 0xBF}, {0x80, 0x9F}, {0x90, 0xBF}, {0x80, 0x8F}};
    static State make(std::uint32_t chars, std::uint32_t band, unsigned within, Run run, std::uint8_t need,
                      std::uint8_t range, char32_t partial) {
        return {chars | std::uint64_t(band) << 32, std::uint64_t(run) | std::uint64_t(need) << 2 |
                                                       std::uint64_t(range) << 4 | std::uint64_t(partial) << 8 |
                                                       std::uint64_t(within) << 32};
    }

    bool ascii = true;  // every character of the text is ASCII
    // Bit i of a character's positions is set when character i of the text
    // is that character, so the comparisons of a step are one shift.
    //
    // A text of at most 64 - d characters (nearly every street text) keeps
    // its positions shifted up by d in one word per character: the ASCII
    // ones in `shifted_bits`, the others (few distinct ones in a text) in
    // `wide_bits`, in the order of `wide_chars`. Nothing is allocated for
    // an ASCII text.
    //
    // A longer text has `words` 64-bit words per character in
    // `position_bits`: ASCII characters at c * words, the others at
    // (128 + j) * words, j their place in `wide_chars`.
    bool short_text = false;
    std::array<std::uint64_t, 128> shifted_bits;
    std::vector<std::uint64_t> wide_bits;
    std::size_t words = 1;
    std::vector<std::uint64_t> position_bits;
    std::vector<char32_t> wide_chars;
    std::uint8_t max_distance;
    bool tight_ = false;  // some columns are tight
    std::size_t width;  // text characters + 1: the entries of a row
    RowBandTables* tables;
    // Worked out once from the distance and the width, for the steps:
    int span_ = 1;                 // 2d + 1, the entries of a band
    unsigned span_mask_ = 1;       // span_ low bits
    std::size_t stride_ = 4;       // 2 << span_, the table entries of one band
    std::int64_t end_from_ = 0;    // width - 1 - d: a step from k characters at or past it reaches the text's end
    std::int64_t match_from_ = 0;  // width - 1 + d: entry o after k characters is the last one when o = this - k
    // d + h and d + h2 (0 without tighter columns): a step from k characters
    // has clamp(tight_from_ - k, 0, span) tight entries in the band it makes,
    // the first clamp(tighter_from_ - k, 0, span) of them tighter. The table
    // entries of one band are then (span + 1)^2 runs of 2 << span, one per
    // pair of counts.
    std::int64_t tight_from_ = 0;
    std::int64_t tighter_from_ = 0;
    std::size_t tight_stride_ = 0;  // 2 << span_

    RowAutomaton(std::string_view q, std::uint32_t d, std::size_t tight_columns = 0, std::size_t tighter_columns = 0)
        : max_distance(static_cast<std::uint8_t>(std::clamp<std::uint32_t>(d, 0, 2))),
          tight_(tight_columns > 0 && max_distance > 0),
          tables(&row_band_tables(max_distance, tight_)) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < q.size(); ++n) ascii &= next_code_point(q, i) < 0x80;
        width = n + 1;
        span_ = 2 * max_distance + 1;
        span_mask_ = (1u << span_) - 1;
        tight_stride_ = std::size_t(2) << span_;
        stride_ = tight_ ? tight_stride_ * (span_ + 1) * (span_ + 1) : tight_stride_;
        tight_from_ = tight_ ? std::int64_t(std::min(tight_columns, n)) + max_distance : 0;
        if (tight_ && max_distance == 2 && tighter_columns > 0)
            tighter_from_ = std::int64_t(std::min(tighter_columns, std::min(tight_columns, n))) + max_distance;
        end_from_ = std::int64_t(width) - 1 - max_distance;
        match_from_ = std::int64_t(width) - 1 + max_distance;
        words = n / 64 + 1;
        short_text = n + max_distance <= 64;
        if (short_text) {
            shifted_bits.fill(0);
            std::size_t at = max_distance;
            for (std::size_t i = 0; i < q.size(); ++at) {
                const char32_t c = next_code_point(q, i);
                const std::uint64_t bit = std::uint64_t(1) << at;
                if (c < 128) {
                    shifted_bits[c] |= bit;
                    continue;
                }
                const auto known = std::find(wide_chars.begin(), wide_chars.end(), c);
                if (known == wide_chars.end()) {
                    wide_chars.push_back(c);
                    wide_bits.push_back(bit);
                } else {
                    wide_bits[static_cast<std::size_t>(known - wide_chars.begin())] |= bit;
                }
            }
            return;
        }
        position_bits.assign(128 * words, 0);
        std::size_t at = 0;
        for (std::size_t i = 0; i < q.size(); ++at) {
            const char32_t c = next_code_point(q, i);
            std::size_t slot = c;
            if (c >= 128) {
                auto known = std::find(wide_chars.begin(), wide_chars.end(), c);
                slot = 128 + static_cast<std::size_t>(known - wide_chars.begin());
                if (known == wide_chars.end()) {
                    wide_chars.push_back(c);
                    position_bits.resize(position_bits.size() + words, 0);
                }
            }
            position_bits[slot * words + at / 64] |= std::uint64_t(1) << (at % 64);
        }
    }

    // The positions of c in a long text, or null for a character the text
    // does not hold.
    const std::uint64_t* positions_of(char32_t c) const {
        if (c < 128) return &position_bits[c * words];
        for (std::size_t j = 0; j < wide_chars.size(); ++j)
            if (wide_chars[j] == c) return &position_bits[(128 + j) * words];
        return nullptr;
    }

    State start() const {
        // Row 0: entry j is j (j deletions), for j from -d to d.
        std::array<std::uint8_t, 5> b{};
        for (int o = 0; o < span(); ++o) {
            const std::int64_t j = o - std::int64_t(max_distance);
            b[o] = j < 0 || j >= std::int64_t(width) ? RowBandTables::kAbsent : static_cast<std::uint8_t>(j);
            if (!tight_ || b[o] == RowBandTables::kAbsent) continue;
            const int limit = j + max_distance <= tighter_from_ ? max_distance - 2
                              : j + max_distance <= tight_from_ ? max_distance - 1
                                                                 : max_distance;
            if (int(b[o]) > limit) b[o] = static_cast<std::uint8_t>(max_distance + 1);
        }
        const std::uint32_t id = intern(b);
        const unsigned within = tables->within[id];
        return make(0, id, within, within == 0 ? Run::dead : matches(0, within) ? Run::done : Run::running, 0, 0, 0);
    }

    [[gnu::always_inline]] State accept(State s, std::uint8_t b) const {
        // The common step: an ASCII byte read against a short text, no
        // character under way.
        if (b < 0x80 && short_text && (s.word & 15) == std::uint64_t(Run::running))
            return step(s, s.chars(), short_ascii_mask(b, s.chars()), 0, 0);
        if (s.run() != Run::running) return s;
        if (const std::uint8_t need = s.need(); need > 0) {
            if (b < s.lo() || b > s.hi()) return {};
            const char32_t c = (s.partial() << 6) | (b & 0x3F);
            if (need == 1 && !ascii) return advanced(s, c, 0, 0);
            if (need == 1)
                return make(s.chars(), s.band(), s.within(), matches(s.chars(), s.within()) ? Run::done : Run::running,
                            0, 0, c);
            return make(s.chars(), s.band(), s.within(), Run::running, static_cast<std::uint8_t>(need - 1), 0, c);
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
    // The steps from one state by each byte, for a walk trying every
    // transition of a node: for an ASCII byte against a short text, what
    // the step takes from the state alone (its table slot but for the
    // byte's mask, its tight counts, where the text ends) is worked out once.
    // stepper(s)(b) equals accept(s, b).
    struct Stepper {
        const RowAutomaton* rows;
        State from;
        bool ascii_steps = false;  // `from` is running with no character under way, and the text short
        std::uint32_t k = 0;       // characters read
        unsigned end = 0, tight = 0, tighter = 0;
        std::size_t base = 0;      // the slot of mask 0
        std::int64_t last = 0;     // the band entry that is the text's end after one more character
        const std::uint64_t* bits = nullptr;  // the text's positions by ASCII character; null past 64 characters
        unsigned span_mask = 0;

        [[gnu::always_inline]] State operator()(std::uint8_t b) const {
            if (b >= 0x80 || !ascii_steps) return rows->accept(from, b);
            const unsigned mask = bits ? static_cast<unsigned>(bits[b] >> k) & span_mask : 0u;
            const std::size_t slot = base + mask * 2;
            std::uint32_t entry = rows->tables->next[slot];
            if (entry == 0) [[unlikely]]
                entry = rows->work_out(from.band(), mask, end, tight, tighter, slot);
            const unsigned within = entry & ((1u << RowBandTables::kWithinBits) - 1);
            if (within == 0) return {};
            const std::uint32_t id = (entry >> RowBandTables::kWithinBits) - 1;
            const bool done = last >= 0 && last < rows->span_ && ((within >> last) & 1);
            return make(k + 1, id, within, done ? Run::done : Run::running, 0, 0, 0);
        }
    };
    Stepper stepper(const State& s) const {
        Stepper st{this, s};
        st.ascii_steps = short_text && (s.word & 15) == std::uint64_t(Run::running);
        if (!st.ascii_steps) return st;
        st.k = s.chars();
        st.end = std::int64_t(st.k) >= end_from_ ? 1u : 0u;
        st.base = std::size_t(s.band()) * stride_ + st.end;
        if (tight_) {
            st.tight = static_cast<unsigned>(std::clamp<std::int64_t>(tight_from_ - std::int64_t(st.k), 0, span_));
            st.tighter = static_cast<unsigned>(std::clamp<std::int64_t>(tighter_from_ - std::int64_t(st.k), 0, span_));
            st.base += (st.tight * (span_ + 1) + st.tighter) * tight_stride_;
        }
        st.last = match_from_ - std::int64_t(st.k) - 1;
        if (st.k < 64) st.bits = shifted_bits.data();
        st.span_mask = span_mask_;
        return st;
    }

    bool is_match(const State& s) const { return s.run() == Run::done; }
    bool can_match(const State& s) const { return s.run() != Run::dead; }
    bool will_always_match(const State& s) const { return s.run() == Run::done; }

    static constexpr char32_t kNoCharacter = 0xFFFFFFFF;  // equal to no character of any text

    // The lead byte of a character of `need` more bytes. Against an ASCII
    // text it is a mismatch whatever it turns out to be, so its band is made
    // at once (a dead band prunes the subtree before its continuation bytes);
    // otherwise the band waits for the whole character.
    State lead(State s, char32_t bits, std::uint8_t need, std::uint8_t range) const {
        if (ascii) return advanced(s, kNoCharacter, need, range);
        return make(s.chars(), s.band(), s.within(), Run::running, need, range, bits);
    }

    int span() const { return span_; }

    // Whether the row after k characters, whose band has the within bits
    // `within`, ends within the distance: its last entry (j = width - 1) lies
    // in the band and within the distance.
    bool matches(std::uint32_t k, unsigned within) const {
        const std::int64_t o = match_from_ - std::int64_t(k);
        if (o < 0 || o >= span_) return false;
        return (within >> o) & 1;
    }

    std::size_t stride() const { return stride_; }

    // Whether a key continuing from a running state by at most `reach` more
    // characters that may equal any of the text's, and then by characters
    // that equal at most `matchable` of the text's, can still end within the
    // distance. With k characters read, entry o of the band is the distance
    // to the text's first j = k - d + o characters, and each of the other
    // m - j characters of the text costs an edit unless a character of the
    // key equals it: the end lies within d only if some entry has
    // entry + (m - j) - reach - matchable <= d, that is
    // entry - o <= reach + matchable + k - m.
    bool can_reach_end(const State& s, unsigned reach, unsigned matchable) const {
        return tables->gap[s.band()] <=
               std::int64_t(reach) + matchable + std::int64_t(s.chars()) - std::int64_t(width - 1);
    }

    std::uint32_t intern(const std::array<std::uint8_t, 5>& b) const {
        RowBandTables& t = *tables;
        if (t.id_of.empty()) t.id_of.assign(std::size_t(1) << 15, 0);
        std::uint32_t code = 0;
        for (int o = 0; o < span(); ++o) code = code << 3 | b[o];
        if (const std::uint16_t known = t.id_of[code]) return known - 1u;
        const auto id = static_cast<std::uint32_t>(t.bands.size());
        t.bands.push_back(b);
        unsigned within = 0;
        int gap = 127;
        for (int o = 0; o < span(); ++o) {
            if (b[o] > max_distance) continue;  // kAbsent included
            within |= 1u << o;
            gap = std::min(gap, int(b[o]) - o);
        }
        t.within.push_back(static_cast<std::uint8_t>(within));
        t.gap.push_back(static_cast<std::int8_t>(gap));
        t.next.resize(t.bands.size() * stride(), 0);
        t.id_of[code] = static_cast<std::uint16_t>(id + 1);
        return id;
    }

    // The band after one more character c (kNoCharacter: one equal to none
    // of the text's): the row entries j = k - d .. k + d (k characters read
    // before c) become j = k + 1 - d .. k + 1 + d by
    //   n[j] = min(n[j-1] + 1, r[j] + 1, r[j-1] + (text[j-1] == c ? 0 : 1)),
    // capped at d + 1; entries before 0 or past the text are absent. The
    // next band depends only on the band, which of the text characters
    // j - 1 equal c (`mask`) and whether j = k + 1 + d lies past the text
    // (`end`), so it is worked out once per thread for each such triple.
    [[gnu::always_inline]] State advanced(State s, char32_t c, std::uint8_t need, std::uint8_t range) const {
        const std::uint32_t k = s.chars();
        return step(s, k, char_mask(c, k), need, range);
    }

    // The step from k characters read by a character whose mask is `mask`.
    [[gnu::always_inline]] State step(State s, std::uint32_t k, unsigned mask, std::uint8_t need,
                                      std::uint8_t range) const {
        const unsigned end = std::int64_t(k) >= end_from_ ? 1u : 0u;
        std::size_t slot = std::size_t(s.band()) * stride_ + mask * 2 + end;
        unsigned tight = 0, tighter = 0;
        if (tight_) {
            tight = static_cast<unsigned>(std::clamp<std::int64_t>(tight_from_ - std::int64_t(k), 0, span_));
            tighter = static_cast<unsigned>(std::clamp<std::int64_t>(tighter_from_ - std::int64_t(k), 0, span_));
            slot += (tight * (span_ + 1) + tighter) * tight_stride_;
        }
        std::uint32_t entry = tables->next[slot];
        if (entry == 0) [[unlikely]]
            entry = work_out(s.band(), mask, end, tight, tighter, slot);
        const unsigned within = entry & ((1u << RowBandTables::kWithinBits) - 1);
        if (within == 0) return {};
        const std::uint32_t id = (entry >> RowBandTables::kWithinBits) - 1;
        const std::uint32_t chars = k + 1;
        const Run run = need == 0 && matches(chars, within) ? Run::done : Run::running;
        return make(chars, id, within, run, need, range, 0);
    }

    // Bit o of the mask is bit k - d + o of the character's positions (none
    // below index 0 or past the text).
    unsigned char_mask(char32_t c, std::uint32_t k) const {
        const unsigned span_mask = span_mask_;
        if (short_text) {
            if (c < 128) return short_ascii_mask(c, k);
            if (k >= 64) return 0;
            for (std::size_t j = 0; j < wide_chars.size(); ++j)
                if (wide_chars[j] == c) return static_cast<unsigned>(wide_bits[j] >> k) & span_mask;
            return 0;
        }
        const std::uint64_t* bits = positions_of(c);
        if (!bits) return 0;
        const int d = max_distance;
        std::uint64_t m;
        if (k < std::uint32_t(d)) {
            m = bits[0] << (d - k);
        } else {
            const std::size_t t0 = k - d, q = t0 / 64, r = t0 % 64;
            m = q < words ? bits[q] >> r : 0;
            if (r != 0 && q + 1 < words) m |= bits[q + 1] << (64 - r);
        }
        return static_cast<unsigned>(m) & span_mask;
    }

    // char_mask of an ASCII character against a short text.
    [[gnu::always_inline]] unsigned short_ascii_mask(char32_t c, std::uint32_t k) const {
        return k < 64 ? static_cast<unsigned>(shifted_bits[c] >> k) & span_mask_ : 0u;
    }

    // The table entry of a step met for the first time.
    // The first `tight` entries of the new band are cut above d - 1, the
    // first `tighter` above d - 2.
    [[gnu::noinline]] std::uint32_t work_out(std::uint32_t band, unsigned mask, unsigned end, unsigned tight,
                                             unsigned tighter, std::size_t slot) const {
        RowBandTables& tb = *tables;
        const int d = max_distance;
        const std::array<std::uint8_t, 5> r = tb.bands[band];
        std::array<std::uint8_t, 5> n{};
        const int cap = d + 1, inf = 255;
        for (int o = 0; o < span(); ++o) {
            const bool absent = o + 1 < span() ? r[o + 1] == RowBandTables::kAbsent : end == 1;
            if (absent) {
                n[o] = RowBandTables::kAbsent;
                continue;
            }
            int v = cap;
            if (o > 0 && n[o - 1] != RowBandTables::kAbsent) v = std::min(v, n[o - 1] + 1);
            if (o + 1 < span()) v = std::min(v, r[o + 1] + 1);  // present: checked above
            if (r[o] != RowBandTables::kAbsent) v = std::min(v, r[o] + ((mask >> o) & 1 ? 0 : 1));
            if ((unsigned(o) < tighter && v > d - 2) || (unsigned(o) < tight && v > d - 1)) v = cap;
            n[o] = static_cast<std::uint8_t>(std::min(v, inf));
        }
        const std::uint32_t id = intern(n);
        const std::uint32_t entry = (id + 1) << RowBandTables::kWithinBits | tb.within[id];
        tb.next[slot] = static_cast<std::uint16_t>(entry);  // `intern` may have moved `next`
        return entry;
    }
};

// The first byte of a character's UTF-8 form.
inline std::uint8_t utf8_lead_byte(char32_t c) {
    return c < 0x80      ? static_cast<std::uint8_t>(c)
           : c < 0x800   ? static_cast<std::uint8_t>(0xC0 | (c >> 6))
           : c < 0x10000 ? static_cast<std::uint8_t>(0xE0 | (c >> 12))
                         : static_cast<std::uint8_t>(0xF0 | (c >> 18));
}

// The skip of a band automaton's walk over a map of composite keys (name,
// 0x1F, qualifier) with their reach (FstStopReach for 0x1F): a node whose
// names are too short for the text is passed over. A key within the
// distance needs a prefix against which the rest of the text can be
// matched, and past its name only the text's characters that some
// qualifier holds can match (RowAutomaton::can_reach_end), so no key below
// such a node is accepted and no state below matches.
struct RowReachSkip {
    const RowAutomaton* rows;
    const FstStopReach* reach;
    unsigned matchable = 0;  // the text's characters whose first byte some qualifier holds

    RowReachSkip(const RowAutomaton& automaton, std::string_view text, const FstStopReach& stop_reach)
        : rows(&automaton), reach(&stop_reach) {
        // The characters as the automaton reads them (an ill-formed sequence
        // as U+FFFD).
        for (std::size_t i = 0; i < text.size();) {
            const std::uint8_t b = utf8_lead_byte(next_code_point(text, i));
            matchable += reach->after[b / 64] >> (b % 64) & 1;
        }
    }
    bool operator()(const RowAutomaton::State& state, std::uint64_t target) const {
        if (target >= reach->before.size()) return false;
        const std::uint8_t before = reach->before[target];
        return before != 255 && !rows->can_reach_end(state, before, matchable);  // 255: 255 or more
    }
};

}  // namespace orbisto
