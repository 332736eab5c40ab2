#include "fst/levenshtein.h"

#include "base/thread_state.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <unicode/utf8.h>

namespace orbisto {

namespace {

constexpr std::uint32_t kNone = kLevenshteinNoState;
constexpr std::uint32_t kRowMapInitialSlots = 1024;

// ---------------------------------------------------------------------------
// UTF-8 byte-range sequences of a scalar-value range.

struct ByteRange {
    std::uint8_t lo, hi;
};

struct Utf8Sequence {
    std::array<ByteRange, 4> ranges;
    unsigned len;
};

unsigned encode_utf8(char32_t c, std::uint8_t* out) {
    if (c < 0x80) {
        out[0] = static_cast<std::uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

// Calls f(seq) for the byte-range sequences that together encode exactly the
// scalar values lo..hi, in ascending order. A range is cut out of the
// surrogate block, at the encoding-length limits, and at 6-, 12- and 18-bit
// boundaries until its first and last values share all leading bytes; then
// each byte position of the two encodings gives one byte range.
template <class F>
void for_each_utf8_sequence(char32_t lo, char32_t hi, F&& f) {
    struct Span {
        char32_t lo, hi;
    };
    std::array<Span, 32> stack;  // each cut pushes one span; far fewer ever pile up
    std::size_t top = 0;
    auto push = [&](char32_t a, char32_t b) { stack[top++] = {a, b}; };

    // Cuts r below the first encoding-length limit inside it; the rest is pushed.
    auto cut_length = [&](Span& r) {
        for (char32_t max : {char32_t(0x7F), char32_t(0x7FF), char32_t(0xFFFF)}) {
            if (r.lo <= max && max < r.hi) {
                push(max + 1, r.hi);
                r.hi = max;
                return true;
            }
        }
        return false;
    };
    // Cuts r at the lowest 6-, 12- or 18-bit boundary that separates its ends.
    auto cut_boundary = [&](Span& r) {
        for (unsigned i = 1; i < 4; ++i) {
            const char32_t m = (char32_t(1) << (6 * i)) - 1;
            if ((r.lo & ~m) == (r.hi & ~m)) continue;
            if ((r.lo & m) != 0) {
                push((r.lo | m) + 1, r.hi);
                r.hi = r.lo | m;
                return true;
            }
            if ((r.hi & m) != m) {
                push(r.hi & ~m, r.hi);
                r.hi = (r.hi & ~m) - 1;
                return true;
            }
        }
        return false;
    };

    push(lo, hi);
    while (top > 0) {
        Span r = stack[--top];
        while (r.lo <= r.hi) {
            if (r.lo <= 0xDFFF && r.hi >= 0xD800) {  // overlaps the surrogate block
                if (r.hi > 0xDFFF) push(0xE000, r.hi);
                if (r.lo >= 0xD800) break;
                r.hi = 0xD7FF;
                continue;
            }
            if (cut_length(r)) continue;
            if (r.hi >= 0x80 && cut_boundary(r)) continue;
            std::uint8_t a[4]{}, b[4]{};
            Utf8Sequence seq{};
            seq.len = encode_utf8(r.lo, a);
            encode_utf8(r.hi, b);
            for (unsigned j = 0; j < seq.len; ++j) seq.ranges[j] = {a[j], b[j]};
            f(seq);
            break;
        }
    }
}

// The byte-range sequences of every scalar value, U+0000..U+10FFFF, in
// ascending order: the mismatch path of a row state.
const std::vector<Utf8Sequence>& all_scalar_sequences() {
    static const std::vector<Utf8Sequence> sequences = [] {
        std::vector<Utf8Sequence> v;
        for_each_utf8_sequence(0, 0x10FFFF, [&](const Utf8Sequence& seq) { v.push_back(seq); });
        return v;
    }();
    return sequences;
}

// ---------------------------------------------------------------------------
// Byte classes.

// Gives every byte its class. Two bytes share one when neither occurs in the
// encoding of a character of q and both lie in the same byte ranges of the
// mismatch path: the builder writes a transition either for one such byte
// range or for one byte of a character of q, so within a class every state
// has one target. Classes are numbered in order of their smallest byte.
void assign_classes(LevenshteinDfa& dfa, const std::vector<char32_t>& chars) {
    // Bit k: the byte lies in byte range k of the path (27 ranges in all).
    std::array<std::uint64_t, 256> ranges_of{};
    unsigned k = 0;
    for (const Utf8Sequence& seq : all_scalar_sequences()) {
        for (unsigned j = 0; j < seq.len; ++j, ++k)
            for (unsigned b = seq.ranges[j].lo; b <= seq.ranges[j].hi; ++b) ranges_of[b] |= std::uint64_t(1) << k;
    }

    std::array<bool, 256> in_query{};
    for (char32_t c : chars) {
        std::uint8_t bytes[4];
        const unsigned len = encode_utf8(c, bytes);
        for (unsigned j = 0; j < len; ++j) in_query[bytes[j]] = true;
    }

    std::array<std::uint64_t, 256> shared_ranges;  // the ranges of each shared class
    std::array<std::uint8_t, 256> shared_class;
    unsigned shared = 0, count = 0;
    for (unsigned b = 0; b < 256; ++b) {
        if (in_query[b]) {
            dfa.class_of[b] = static_cast<std::uint8_t>(count++);
            continue;
        }
        unsigned i = 0;
        while (i < shared && shared_ranges[i] != ranges_of[b]) ++i;
        if (i == shared) {
            shared_ranges[shared] = ranges_of[b];
            shared_class[shared++] = static_cast<std::uint8_t>(count++);
        }
        dfa.class_of[b] = shared_class[i];
    }
    dfa.class_count = count;
}

// ---------------------------------------------------------------------------
// Construction.

struct Builder {
    LevenshteinDfa& dfa;
    std::vector<char32_t> chars;  // c0 .. c(n-1)
    std::vector<std::uint32_t> char_id;  // per character: the index of its first occurrence in q
    std::uint32_t n = 0;
    std::uint32_t d = 0;
    std::uint64_t cap = 0;  // d + 1, computed wide so that no d overflows
    std::size_t width = 0;  // stored counters per row: 1 + min(n, 2d + 1)
    std::size_t classes = 0;  // targets per state

    // The mismatch path in classes: per sequence its length and, per byte
    // position, the classes of its byte range at path_classes[begin, end).
    struct PathStep {
        std::uint16_t begin, end;
    };
    struct PathSequence {
        unsigned len;
        std::array<PathStep, 4> steps;
    };
    std::vector<PathSequence> path;
    std::vector<std::uint8_t> path_classes;

    // A row is stored as its read count r0 followed by its band, the counters
    // of q's prefixes band_lo(r0) ..= band_hi(r0), and filler up to `width`.
    // A text of r0 characters is at least |r0 - i| edits away from a prefix
    // of i characters, so every counter outside the band is d + 1: the
    // stored form determines the row, and two rows are equal exactly when
    // their stored forms are.
    //
    // Rows of the row states, by row id, and the state of each; a row id is
    // an index into `row_state`, its stored form lives at rows[id * width].
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> row_state;
    std::vector<std::uint64_t> row_hash;
    std::vector<std::uint32_t> slots;  // open addressing over row ids, kNone = empty
    std::vector<std::uint32_t> stack;  // row ids still to expand

    std::vector<std::uint32_t> cur;      // the row being expanded
    std::vector<std::uint32_t> scratch;  // a stepped row
    std::vector<std::uint32_t> stepped;  // per char id: the last expansion that stepped it

    // The working vectors of the builds on this thread, kept between builds:
    // each build takes them over empty, with the capacity the larger builds
    // before it gave them. A reading builds several automata and frees them
    // all when it ends, and memory freed and asked for again that way went
    // back to the system and came back page by page.
    struct Buffers {
        std::vector<char32_t> chars;
        std::vector<std::uint32_t> char_id, rows, row_state, slots, stack, cur, scratch, stepped;
        std::vector<std::uint64_t> row_hash;
        std::vector<PathSequence> path;
        std::vector<std::uint8_t> path_classes;
    };
    static Buffers& buffers() {
        thread_local Buffers b;
        return b;
    }
    // Calls f(mine, kept) for every working vector and its kept copy.
    template <class F>
    void each_buffer(Buffers& b, F&& f) {
        f(chars, b.chars), f(char_id, b.char_id), f(rows, b.rows), f(row_state, b.row_state), f(slots, b.slots);
        f(stack, b.stack), f(cur, b.cur), f(scratch, b.scratch), f(stepped, b.stepped), f(row_hash, b.row_hash);
        f(path, b.path), f(path_classes, b.path_classes);
    }
    explicit Builder(LevenshteinDfa& a) : dfa(a) {
        each_buffer(buffers(), [](auto& mine, auto& kept) {
            mine.swap(kept);
            mine.clear();
        });
    }
    ~Builder() {
        each_buffer(buffers(), [](auto& mine, auto& kept) { mine.swap(kept); });
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    void plan_path() {
        for (const Utf8Sequence& seq : all_scalar_sequences()) {
            PathSequence p{};
            p.len = seq.len;
            for (unsigned j = 0; j < seq.len; ++j) {
                p.steps[j].begin = static_cast<std::uint16_t>(path_classes.size());
                for (unsigned b = seq.ranges[j].lo; b <= seq.ranges[j].hi; ++b) {
                    const std::uint8_t c = dfa.class_of[b];
                    if (std::find(path_classes.begin() + p.steps[j].begin, path_classes.end(), c) ==
                        path_classes.end())
                        path_classes.push_back(c);
                }
                p.steps[j].end = static_cast<std::uint16_t>(path_classes.size());
            }
            path.push_back(p);
        }
    }

    std::uint32_t new_state(bool match) {
        const std::uint32_t s = dfa.state_count;
        const std::uint32_t slot = s % kLevenshteinChunkStates;
        if (slot == 0) {
            dfa.chunks.emplace_back();
            dfa.chunks.back().next =
                std::make_unique_for_overwrite<std::uint32_t[]>(kLevenshteinChunkStates * classes);
        }
        LevenshteinChunk& c = dfa.chunks.back();
        std::fill_n(&c.next[slot * classes], classes, kNone);
        c.match[slot] = match;
        ++dfa.state_count;
        return s;
    }
    std::uint32_t* targets(std::uint32_t s) {
        return &dfa.chunks[s / kLevenshteinChunkStates].next[(s % kLevenshteinChunkStates) * classes];
    }

    static constexpr std::uint32_t kFiller = 0xFFFFFFFFu;

    std::uint64_t band_lo(std::uint64_t r0) const { return r0 > d ? r0 - d : 1; }
    std::uint64_t band_hi(std::uint64_t r0) const { return std::min<std::uint64_t>(n, r0 + d); }

    // Counter i (0 ..= n) of the stored row r.
    std::uint64_t counter(const std::uint32_t* r, std::uint64_t i) const {
        if (i == 0) return r[0];
        const std::uint64_t lo = band_lo(r[0]);
        if (i < lo || i > band_hi(r[0])) return cap;
        return r[1 + (i - lo)];
    }

    bool row_is_match(const std::uint32_t* r) const { return counter(r, n) <= d; }
    bool row_can_match(const std::uint32_t* r) const {
        if (r[0] <= d) return true;
        const std::uint64_t lo = band_lo(r[0]), hi = band_hi(r[0]);
        for (std::uint64_t i = lo; i <= hi; ++i)
            if (r[1 + (i - lo)] <= d) return true;
        return false;
    }

    // The stored start row [0, 1, ..., n].
    void start_row(std::uint32_t* out) const {
        out[0] = 0;
        std::size_t k = 1;
        for (std::uint64_t i = 1; i <= band_hi(0); ++i) out[k++] = static_cast<std::uint32_t>(i);
        std::fill(out + k, out + width, kFiller);
    }

    // out = step(r, x); has_char false stands for a character matching none
    // of q. Only the new band is computed: N[0] = r[0] + 1 and, for i + 1 in
    // the band, N[i + 1] = min(N[i] + 1, r[i + 1] + 1, r[i] + cost, d + 1),
    // where N[i] below the band is d + 1.
    void step(const std::uint32_t* r, bool has_char, char32_t x, std::uint32_t* out) const {
        const std::uint64_t r0 = r[0];
        const std::uint64_t old_lo = band_lo(r0), old_hi = band_hi(r0);
        const auto old = [&](std::uint64_t i) -> std::uint64_t {
            if (i == 0) return r0;
            return i < old_lo || i > old_hi ? cap : r[1 + (i - old_lo)];
        };
        const std::uint64_t lo = band_lo(r0 + 1), hi = band_hi(r0 + 1);
        out[0] = r[0] + 1;
        std::uint64_t prev = lo == 1 ? r0 + 1 : cap;
        std::size_t k = 1;
        for (std::uint64_t j = lo; j <= hi; ++j, ++k) {
            const std::uint64_t cost = (has_char && chars[j - 1] == x) ? 0 : 1;
            std::uint64_t v = prev + 1;
            v = std::min(v, old(j) + 1);
            v = std::min(v, old(j - 1) + cost);
            v = std::min(v, cap);
            out[k] = static_cast<std::uint32_t>(v);
            prev = v;
        }
        std::fill(out + k, out + width, kFiller);
    }

    // Two counters per multiplication: stored rows are short.
    static std::uint64_t hash_row(const std::uint32_t* r, std::size_t w) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ w;
        std::size_t i = 0;
        for (; i + 1 < w; i += 2) h = (h ^ (r[i] | std::uint64_t(r[i + 1]) << 32)) * 0xFF51AFD7ED558CCDull;
        if (i < w) h = (h ^ r[i]) * 0xFF51AFD7ED558CCDull;
        return h ^ (h >> 32);
    }

    bool same_row(const std::uint32_t* a, const std::uint32_t* b) const {
        for (std::size_t i = 0; i < width; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    void grow_slots() {
        std::vector<std::uint32_t> bigger(slots.size() * 2, kNone);
        const std::size_t mask = bigger.size() - 1;
        for (std::uint32_t id : slots) {
            if (id == kNone) continue;
            std::size_t i = row_hash[id] & mask;
            while (bigger[i] != kNone) i = (i + 1) & mask;
            bigger[i] = id;
        }
        slots = std::move(bigger);
    }

    // The state of row r: none when the row cannot match any more, an
    // existing state when the row is known, else a new state. `created`
    // tells the caller that the row is new and must be expanded.
    std::uint32_t cached(const std::uint32_t* r, bool& created) {
        created = false;
        if (!row_can_match(r)) return kNone;
        const std::uint64_t h = hash_row(r, width);
        const std::size_t mask = slots.size() - 1;
        std::size_t i = h & mask;
        for (; slots[i] != kNone; i = (i + 1) & mask) {
            const std::uint32_t id = slots[i];
            if (row_hash[id] == h && same_row(&rows[id * width], r)) return row_state[id];
        }
        const auto id = static_cast<std::uint32_t>(row_state.size());
        const std::uint32_t s = new_state(row_is_match(r));
        rows.insert(rows.end(), r, r + width);
        row_state.push_back(s);
        row_hash.push_back(h);
        slots[i] = id;
        if (2 * row_state.size() > slots.size()) grow_slots();
        created = true;
        return s;
    }

    // Every code point leads from `from` to `to`, through fresh intermediate
    // states. `from` is the row state being expanded and has no transitions
    // yet (the mismatch path comes first, and a row state is written only
    // while it is expanded); the intermediate states are new and the leading
    // byte ranges are disjoint, so every target written here was empty.
    void add_mismatch_path(std::uint32_t from, std::uint32_t to) {
        for (const PathSequence& seq : path) {
            std::uint32_t s = from;
            for (unsigned j = 0; j < seq.len; ++j) {
                const bool last = j + 1 == seq.len;
                const std::uint32_t t = last ? to : new_state(false);
                std::uint32_t* next = targets(s);
                for (unsigned k = seq.steps[j].begin; k < seq.steps[j].end; ++k) next[path_classes[k]] = t;
                s = t;
            }
        }
    }

    // The byte sequence of c leads from `from` to `to`, replacing what was
    // there. Intermediate states on the way are shared with other code points
    // (the mismatch paths of the same leading bytes), so a shared one is
    // copied before it is changed; the copy keeps every other code point on
    // its old path. States numbered `private_from` and above were made by this
    // function for the current row state and are reached by one byte only, so
    // they are changed in place.
    void add_char(std::uint32_t from, std::uint32_t to, char32_t c, std::uint32_t private_from) {
        std::uint8_t bytes[4];
        const unsigned len = encode_utf8(c, bytes);
        std::uint32_t s = from;
        for (unsigned j = 0; j + 1 < len; ++j) {
            const std::uint8_t cls = dfa.class_of[bytes[j]];
            std::uint32_t t = targets(s)[cls];
            if (t == kNone) {
                t = new_state(false);
                targets(s)[cls] = t;
            } else if (t < private_from) {
                const std::uint32_t copy = new_state(false);
                std::memcpy(targets(copy), targets(t), classes * sizeof(std::uint32_t));
                targets(s)[cls] = copy;
                t = copy;
            }
            s = t;
        }
        targets(s)[dfa.class_of[bytes[len - 1]]] = to;
    }

    Status run() {
        classes = dfa.class_count;
        plan_path();
        {
            std::vector<std::pair<char32_t, std::uint32_t>> by_char(n);
            for (std::uint32_t i = 0; i < n; ++i) by_char[i] = {chars[i], i};
            std::sort(by_char.begin(), by_char.end());
            char_id.resize(n);
            for (std::uint32_t k = 0; k < n; ++k)
                char_id[by_char[k].second] =
                    k > 0 && by_char[k - 1].first == by_char[k].first ? char_id[by_char[k - 1].second]
                                                                       : by_char[k].second;
        }
        stepped.assign(n, kNone);

        row_state.reserve(kRowMapInitialSlots / 2);
        slots.assign(kRowMapInitialSlots, kNone);
        cur.resize(width);
        scratch.resize(width);

        start_row(scratch.data());
        bool created = false;
        cached(scratch.data(), created);  // state 0, row id 0: the start row always can match
        stack.push_back(0);

        // Rows are expanded depth-first, mismatch before the query characters.
        // A row is queued exactly when it is first met, so each row state is
        // expanded once and gets all its transitions in that one expansion.
        while (!stack.empty()) {
            const std::uint32_t id = stack.back();
            stack.pop_back();
            std::copy_n(&rows[std::size_t(id) * width], width, cur.begin());
            const std::uint32_t s = row_state[id];

            step(cur.data(), false, 0, scratch.data());
            const std::uint32_t miss = cached(scratch.data(), created);
            if (miss != kNone) {
                add_mismatch_path(s, miss);
                if (created) stack.push_back(static_cast<std::uint32_t>(row_state.size() - 1));
            }

            // The characters ci with counter i at most d, in order: c0 when
            // r0 is, then those in the band (every other counter is d + 1).
            const std::uint32_t private_from = dfa.state_count;
            const std::uint64_t lo = band_lo(cur[0]);
            const std::uint64_t end = std::min<std::uint64_t>(band_hi(cur[0]) + 1, n);
            for (std::uint64_t i = cur[0] <= d ? 0 : lo; i < end; ++i) {
                if (i > 0 && cur[1 + (i - lo)] > d) continue;
                // A character met again in q steps to the same row and has
                // its path already.
                if (stepped[char_id[i]] == id) continue;
                stepped[char_id[i]] = id;
                step(cur.data(), true, chars[i], scratch.data());
                const std::uint32_t t = cached(scratch.data(), created);
                if (t == kNone) continue;
                add_char(s, t, chars[i], private_from);
                if (created) stack.push_back(static_cast<std::uint32_t>(row_state.size() - 1));
            }

            if (dfa.state_count > kLevenshteinMaxStates)
                return Error("Levenshtein automaton exceeds " +
                             std::to_string(kLevenshteinMaxStates) + " states");
        }
        return ok_status();
    }
};

}  // namespace

Result<LevenshteinDfa> LevenshteinDfa::build(std::string_view q, std::uint32_t d) {
    LevenshteinDfa dfa;
    dfa.query = std::string(q);
    dfa.max_distance = d;

    Builder b(dfa);
    for (std::size_t i = 0; i < q.size();) b.chars.push_back(next_code_point(q, i));
    b.n = static_cast<std::uint32_t>(b.chars.size());
    b.d = d;
    b.cap = std::uint64_t(d) + 1;
    b.width = 1 + static_cast<std::size_t>(std::min<std::uint64_t>(b.n, 2 * std::uint64_t(d) + 1));
    dfa.char_count = b.n;
    assign_classes(dfa, b.chars);

    Status st = b.run();
    if (!st.ok()) return st.take_error();
    return dfa;
}

bool levenshtein_matches(const LevenshteinDfa& dfa, std::string_view text) {
    std::uint32_t s = 0;
    for (char ch : text) {
        s = dfa.next(s, static_cast<std::uint8_t>(ch));
        if (s == kNone) return false;
    }
    return dfa.is_match(s);
}

// ---------------------------------------------------------------------------
// Per-thread cache.

namespace {

struct CacheKey {
    std::string text;
    std::uint32_t d;
};

struct CacheKeyView {
    std::string_view text;
    std::uint32_t d;
};

struct CacheHash {
    using is_transparent = void;
    std::size_t operator()(const CacheKeyView& k) const {
        return std::hash<std::string_view>{}(k.text) ^ (std::size_t(k.d) * 0x9E3779B97F4A7C15ull);
    }
    std::size_t operator()(const CacheKey& k) const { return (*this)(CacheKeyView{k.text, k.d}); }
};

struct CacheEq {
    using is_transparent = void;
    static CacheKeyView view(const CacheKey& k) { return {k.text, k.d}; }
    static CacheKeyView view(const CacheKeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const CacheKeyView x = view(a), y = view(b);
        return x.d == y.d && x.text == y.text;
    }
};

}  // namespace

struct AutomatonCache {
    std::unordered_map<CacheKey, SharedLevenshteinDfa, CacheHash, CacheEq> entries;
};

namespace {

auto& thread_cache() {
    auto& automata = thread_state().automata;
    if (!automata) automata = std::make_shared<AutomatonCache>();
    return automata->entries;
}

}  // namespace

SharedLevenshteinDfa automaton_for(std::string_view q, std::uint32_t d) {
    auto& cache = thread_cache();
    if (auto it = cache.find(CacheKeyView{q, d}); it != cache.end()) return it->second;
    if (cache.size() >= kAutomatonCacheLimit) cache.clear();
    auto built = LevenshteinDfa::build(q, d);
    SharedLevenshteinDfa dfa;
    if (built.ok()) dfa = std::make_shared<const LevenshteinDfa>(std::move(built).value());
    cache.emplace(CacheKey{std::string(q), d}, dfa);
    return dfa;
}

void clear_automaton_cache() { thread_cache().clear(); }

std::size_t automaton_cache_size() { return thread_cache().size(); }

}  // namespace orbisto
