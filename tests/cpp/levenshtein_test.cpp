// Levenshtein automata: named cases, a property test against a plain
// dynamic-programming edit distance over code points (whole-text and prefix
// mode, ASCII and multi-byte UTF-8), FST searches against a brute-force
// filter, the state limit, state numbering against a plain 256-wide reference
// construction, and the per-thread cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unicode/utf8.h>

#include "writer/fst.h"
#include "fst/fst.h"
#include "fst/levenshtein.h"

namespace orbisto {
namespace {

std::u32string decode(std::string_view s) {
    std::u32string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string encode_char(char32_t c) {
    char buf[4];
    std::int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), err);
    EXPECT_FALSE(err);
    return std::string(buf, static_cast<std::size_t>(len));
}

// Edit distances from q to every prefix of `text`: result[i] is the distance
// between text[0..i) and q.
std::vector<unsigned> prefix_distances(const std::u32string& text, const std::u32string& q) {
    std::vector<unsigned> col(q.size() + 1), next(q.size() + 1);
    for (std::size_t j = 0; j <= q.size(); ++j) col[j] = static_cast<unsigned>(j);
    std::vector<unsigned> out{col[q.size()]};
    for (std::size_t i = 1; i <= text.size(); ++i) {
        next[0] = static_cast<unsigned>(i);
        for (std::size_t j = 1; j <= q.size(); ++j)
            next[j] = std::min({next[j - 1] + 1, col[j] + 1,
                                col[j - 1] + (text[i - 1] == q[j - 1] ? 0u : 1u)});
        std::swap(col, next);
        out.push_back(col[q.size()]);
    }
    return out;
}

bool within(std::string_view text, std::string_view q, unsigned d) {
    return prefix_distances(decode(text), decode(q)).back() <= d;
}

bool some_prefix_within(std::string_view text, std::string_view q, unsigned d) {
    const auto dist = prefix_distances(decode(text), decode(q));
    return std::any_of(dist.begin(), dist.end(), [&](unsigned x) { return x <= d; });
}

bool prefix_accepts(const LevenshteinDfa& dfa, std::string_view key) {
    const LevenshteinPrefix aut(dfa);
    auto s = aut.start();
    for (char c : key) s = aut.accept(s, static_cast<std::uint8_t>(c));
    return aut.is_match(s);
}

LevenshteinDfa build_ok(std::string_view q, std::uint32_t d) {
    auto r = LevenshteinDfa::build(q, d);
    EXPECT_TRUE(r.ok()) << q << " d=" << d;
    if (!r.ok()) std::abort();
    return std::move(r).value();
}

std::uint32_t run(const LevenshteinDfa& dfa, std::string_view text) {
    std::uint32_t s = 0;
    for (char c : text) {
        if (s == kLevenshteinNoState) break;
        s = dfa.next(s, static_cast<std::uint8_t>(c));
    }
    return s;
}

TEST(Levenshtein, BerlinWithinOneEdit) {
    const LevenshteinDfa dfa = build_ok("berlin", 1);
    EXPECT_EQ(dfa.char_count, 6u);
    struct Case {
        std::string_view text;
        bool whole;
        bool prefix;
    };
    const Case cases[] = {
        {"berlin", true, true},
        {"berln", true, true},
        {"bxerlin", true, true},
        {"berlim", true, true},
        {"brelin", false, false},  // a transposition costs two edits
        {"berlinx", true, true},
        {"berlinxx", false, true},
        {"berlin\x1f" "11000", false, true},
        {"berli", true, true},
        {"ber", false, false},
        {"", false, false},
        {"xberlinx", false, true},
        {"berlín", true, true},
        {"bérlín", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(levenshtein_matches(dfa, c.text), c.whole) << c.text;
        EXPECT_EQ(prefix_accepts(dfa, c.text), c.prefix) << c.text;
    }
}

// Code points that share their leading byte must each keep their own path: a
// query character's bytes lead to its match state, every other code point
// behind the same leading byte to the mismatch state.
TEST(Levenshtein, CharactersSharingLeadingBytes) {
    struct Case {
        std::string_view q;
        std::uint32_t d;
        std::string_view text;
        bool whole;
    };
    const Case cases[] = {
        {"café", 1, "cafè", true},    // é and è: C3 A9 and C3 A8
        {"café", 1, "cafe", true},
        {"café", 0, "cafè", false},
        {"éè", 0, "éè", true},        // two query characters behind C3
        {"éè", 1, "èè", true},
        {"éè", 1, "éé", true},
        {"éè", 1, "ëè", true},
        {"кафе", 1, "кофе", true},    // Cyrillic: D0 and D1 for every letter
        {"кафе", 1, "кафэ", true},
        {"кафе", 1, "кофэ", false},
        {"中文", 1, "中字", true},      // E4 B8 AD vs E5 AD 97
        {"中文", 1, "丰文", true},      // E4 B8 B0: same first two bytes as 中
        {"a😀b", 1, "a😁b", true},    // F0 9F 98 80 vs F0 9F 98 81
        {"a😀b", 1, "a🚀b", true},
        {"a😀b", 0, "a😁b", false},
    };
    for (const Case& c : cases) {
        const LevenshteinDfa dfa = build_ok(c.q, c.d);
        EXPECT_EQ(levenshtein_matches(dfa, c.text), c.whole) << c.q << " / " << c.text;
    }
}

TEST(Levenshtein, MalformedBytesAreNeverRead) {
    const LevenshteinDfa dfa = build_ok("abc", 1);
    for (std::string_view text : {"ab\x80", "ab\xc3", "ab\xff", "a\xc0\x80" "c", "ab\xed\xa0\x80"})
        EXPECT_FALSE(levenshtein_matches(dfa, text)) << text.size();
    // A query with malformed bytes is read as U+FFFD in their place.
    const LevenshteinDfa bad = build_ok("a\xff" "c", 0);
    EXPECT_EQ(bad.char_count, 3u);
    EXPECT_TRUE(levenshtein_matches(bad, "a\xef\xbf\xbd" "c"));
}

// Entry 0 of a row counts the characters read without a cap, so two texts at
// the same distances from every non-empty prefix of q but of different
// lengths end in different states (and still accept the same extensions).
TEST(Levenshtein, RowsDifferingOnlyInReadCountAreDistinct) {
    const LevenshteinDfa dfa = build_ok("abcdef", 1);
    const std::uint32_t s1 = run(dfa, "xbc");   // distances to "", a, ab, abc, ...: 3 2 2 1 2 2 2
    const std::uint32_t s2 = run(dfa, "xabc");  // 4 2 2 1 2 2 2
    ASSERT_NE(s1, kLevenshteinNoState);
    ASSERT_NE(s2, kLevenshteinNoState);
    EXPECT_NE(s1, s2);
    EXPECT_TRUE(levenshtein_matches(dfa, "xbcdef"));
    EXPECT_TRUE(levenshtein_matches(dfa, "xabcdef"));
}

TEST(Levenshtein, ShortQueryMatchesEverythingInPrefixMode) {
    for (auto [q, d] : {std::pair<std::string_view, std::uint32_t>{"", 0}, {"ab", 2}, {"ж", 1}}) {
        const LevenshteinDfa dfa = build_ok(q, d);
        const LevenshteinPrefix aut(dfa);
        EXPECT_TRUE(aut.is_match(aut.start())) << q;
        EXPECT_TRUE(aut.will_always_match(aut.start())) << q;
        EXPECT_TRUE(prefix_accepts(dfa, "anything at all")) << q;
    }
    // With no effective bound every text matches and the whole-text automaton
    // would be infinite: the build stops at the state limit (and d + 1 does
    // not wrap around to a cap of 0 on the way).
    EXPECT_FALSE(LevenshteinDfa::build("ab", 0xFFFFFFFFu).ok());
}

TEST(Levenshtein, PrefixStatesAreDeadRunningOrDone) {
    const LevenshteinDfa dfa = build_ok("rue", 0);
    const LevenshteinPrefix aut(dfa);
    auto s = aut.start();
    EXPECT_TRUE(aut.can_match(s));
    EXPECT_FALSE(aut.is_match(s));
    s = aut.accept(aut.accept(aut.accept(s, 'r'), 'u'), 'e');
    EXPECT_TRUE(aut.is_match(s));
    EXPECT_TRUE(aut.will_always_match(aut.accept(s, 0xFF)));  // done absorbs every byte
    auto dead = aut.accept(aut.start(), 'x');
    EXPECT_FALSE(aut.can_match(dead));
    EXPECT_FALSE(aut.can_match(aut.accept(dead, 'r')));
}

TEST(Levenshtein, StateLimit) {
    struct Case {
        std::string q;
        std::uint32_t d;
    };
    const Case failing[] = {
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789", 2},
        {"hauptstrasse", 3},
    };
    for (const Case& c : failing) {
        auto r = LevenshteinDfa::build(c.q, c.d);
        ASSERT_FALSE(r.ok()) << c.q;
        EXPECT_NE(r.error().message.find("10000"), std::string::npos) << r.error().message;
    }
    // Every intermediate state counts: the mismatch path for all of
    // U+0000..U+10FFFF alone takes 18 (here: start row, mismatch row, 18).
    EXPECT_EQ(build_ok("", 1).state_count, 20u);
    // Large automata below the limit keep every state in place.
    const LevenshteinDfa big = build_ok("abcdefghijklmnopqrstuvwxyzabcdefghijklmn", 2);
    EXPECT_GT(big.state_count, 5000u);
    EXPECT_LE(big.state_count, kLevenshteinMaxStates);
    EXPECT_EQ(big.chunks.size(), (big.state_count + 63) / 64);
    EXPECT_TRUE(levenshtein_matches(big, "abcdefghijklmnopqrstuvwxyzabcdefghijkl"));
    EXPECT_FALSE(levenshtein_matches(big, "abcdefghijklmnopqrstuvwxyzabcdefghijk"));
}

// Every byte of q's encoding is a class of its own; every other byte shares
// its class with the bytes of the same UTF-8 role (13 roles: ASCII, three
// continuation ranges, the leading-byte ranges and the never-valid bytes).
TEST(Levenshtein, ByteClasses) {
    struct Case {
        std::string_view q;
        std::uint32_t classes;
    };
    const Case cases[] = {
        {"", 13},
        {"berlin", 19},
        {"rue du faubourg saint honore", 28},
        {"café", 18},               // c a f, C3 A9
        {"\xe0\xa0\x80", 15},       // U+0800: E0 was a class alone and stays one
        {"a\xff" "c", 18},          // a c, and U+FFFD: EF BF BD
    };
    for (const Case& c : cases) {
        const LevenshteinDfa dfa = build_ok(c.q, 1);
        EXPECT_EQ(dfa.class_count, c.classes) << c.q;
        std::set<std::uint8_t> own;
        for (char32_t ch : decode(c.q))
            for (char b : encode_char(ch)) own.insert(static_cast<std::uint8_t>(b));
        for (unsigned b = 0; b < 256; ++b) {
            ASSERT_LT(dfa.class_of[b], dfa.class_count);
            for (std::uint8_t o : own) {
                if (o == b) continue;
                EXPECT_NE(dfa.class_of[b], dfa.class_of[o]) << c.q << ": " << b << " " << unsigned(o);
            }
        }
        // Bytes of one role outside q share a class.
        const std::pair<unsigned, unsigned> same[] = {{'x', 'y'}, {0x00, 0x7F}, {0xC2, 0xDF}, {0xE1, 0xEC},
                                                      {0xB0, 0xBF}, {0xC0, 0xFF}};
        for (auto [x, y] : same) {
            if (own.contains(static_cast<std::uint8_t>(x)) || own.contains(static_cast<std::uint8_t>(y))) continue;
            EXPECT_EQ(dfa.class_of[x], dfa.class_of[y]) << c.q << ": " << x << " " << y;
        }
    }
}

// ---------------------------------------------------------------------------
// Property test against the dynamic-programming distance.

const std::vector<std::string> kPieces = {
    "a", "b", "c", " ", "e",                 // ASCII
    "é", "è", "ü", "ß", "ą",                 // 2 bytes, several behind C3
    "б", "ж", "я", "ё",                      // Cyrillic, behind D0 and D1
    "中", "丰", "字",                          // CJK, 中 and 丰 share two bytes
    "😀", "😁", "🚀",                          // 4 bytes
};

std::vector<std::string> random_text(std::mt19937& rng, std::size_t len) {
    std::vector<std::string> t;
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    for (std::size_t i = 0; i < len; ++i) t.push_back(kPieces[pick(rng)]);
    return t;
}

std::vector<std::string> random_edits(std::mt19937& rng, std::vector<std::string> t, int edits) {
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    for (int e = 0; e < edits; ++e) {
        const int kind = static_cast<int>(rng() % 3);
        if (kind == 0 || t.empty()) {
            t.insert(t.begin() + static_cast<std::ptrdiff_t>(rng() % (t.size() + 1)), kPieces[pick(rng)]);
        } else if (kind == 1) {
            t.erase(t.begin() + static_cast<std::ptrdiff_t>(rng() % t.size()));
        } else {
            t[rng() % t.size()] = kPieces[pick(rng)];
        }
    }
    return t;
}

std::string join(const std::vector<std::string>& t) {
    std::string s;
    for (const auto& p : t) s += p;
    return s;
}

TEST(Levenshtein, AgreesWithEditDistance) {
    std::mt19937 rng(20240611);
    int whole_matches = 0, prefix_only = 0;
    for (int round = 0; round < 300; ++round) {
        const auto qt = random_text(rng, rng() % 8);
        const std::string q = join(qt);
        const auto d = static_cast<std::uint32_t>(rng() % 3);
        const LevenshteinDfa dfa = build_ok(q, d);
        for (int c = 0; c < 40; ++c) {
            std::vector<std::string> ct = (c % 4 == 3) ? random_text(rng, rng() % 10)
                                                       : random_edits(rng, qt, static_cast<int>(rng() % 4));
            if (c % 2 == 1) {  // a tail after the near-match exercises prefix mode
                const auto tail = random_text(rng, rng() % 4);
                ct.insert(ct.end(), tail.begin(), tail.end());
            }
            const std::string text = join(ct);
            const bool whole = within(text, q, d);
            const bool prefix = some_prefix_within(text, q, d);
            ASSERT_EQ(levenshtein_matches(dfa, text), whole) << "q=" << q << " d=" << d << " text=" << text;
            ASSERT_EQ(prefix_accepts(dfa, text), prefix) << "q=" << q << " d=" << d << " text=" << text;
            whole_matches += whole;
            prefix_only += prefix && !whole;
        }
    }
    // The generator must produce both kinds of positives, not only rejections.
    EXPECT_GT(whole_matches, 1000);
    EXPECT_GT(prefix_only, 500);
}

// ---------------------------------------------------------------------------
// State numbering and transitions against a reference construction.
//
// The reference builds the same automaton the plain way: one 256-entry target
// table per state, rows kept in an ordered map, and the mismatch path laid
// out from the table of well-formed UTF-8 byte sequences. Every state number,
// every transition and every match flag of the real automaton must agree with
// it, and so must the verdict of the state limit.

struct ReferenceDfa {
    bool ok = true;
    std::vector<std::array<std::uint32_t, 256>> next;
    std::vector<bool> match;
};

// The byte ranges of all well-formed UTF-8 sequences, in ascending order.
struct RefSequence {
    unsigned len;
    std::array<std::pair<unsigned, unsigned>, 4> ranges;
};
const RefSequence kWellFormed[] = {
    {1, {{{0x00, 0x7F}}}},
    {2, {{{0xC2, 0xDF}, {0x80, 0xBF}}}},
    {3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}}},
    {3, {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}}},
};

ReferenceDfa reference_build(std::string_view q_bytes, std::uint32_t d) {
    const std::u32string q = decode(q_bytes);
    const std::size_t n = q.size();
    const std::uint64_t cap = std::uint64_t(d) + 1;
    ReferenceDfa dfa;
    std::map<std::vector<std::uint32_t>, std::uint32_t> states;
    std::vector<std::vector<std::uint32_t>> stack;

    auto new_state = [&](bool match) {
        dfa.next.emplace_back();
        dfa.next.back().fill(kLevenshteinNoState);
        dfa.match.push_back(match);
        return static_cast<std::uint32_t>(dfa.next.size() - 1);
    };
    // The state of a row, pushed for expansion when it is new.
    auto state_of = [&](const std::vector<std::uint32_t>& row) {
        if (*std::min_element(row.begin(), row.end()) > d) return kLevenshteinNoState;
        auto it = states.find(row);
        if (it != states.end()) return it->second;
        const std::uint32_t s = new_state(row[n] <= d);
        states.emplace(row, s);
        stack.push_back(row);
        return s;
    };
    auto step = [&](const std::vector<std::uint32_t>& r, const char32_t* x) {
        std::vector<std::uint32_t> out(n + 1);
        out[0] = r[0] + 1;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t cost = (x && q[i] == *x) ? 0 : 1;
            out[i + 1] = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                {std::uint64_t(out[i]) + 1, std::uint64_t(r[i + 1]) + 1, r[i] + cost, cap}));
        }
        return out;
    };

    std::vector<std::uint32_t> start(n + 1);
    for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(i, cap));
    state_of(start);
    while (!stack.empty()) {
        const std::vector<std::uint32_t> row = stack.back();
        stack.pop_back();
        const std::uint32_t s = states.at(row);

        // Every character matching none of q: the mismatch path, filled in
        // only where the state has no transition yet.
        const std::uint32_t miss = state_of(step(row, nullptr));
        if (miss != kLevenshteinNoState) {
            for (const RefSequence& seq : kWellFormed) {
                std::uint32_t at = s;
                for (unsigned j = 0; j < seq.len; ++j) {
                    const std::uint32_t t = j + 1 == seq.len ? miss : new_state(false);
                    for (unsigned b = seq.ranges[j].first; b <= seq.ranges[j].second; ++b)
                        if (dfa.next[at][b] == kLevenshteinNoState) dfa.next[at][b] = t;
                    at = t;
                }
            }
        }
        // The query characters, overwriting; a shared intermediate state on
        // the way is copied first, one made for this row is changed in place.
        const auto private_from = static_cast<std::uint32_t>(dfa.next.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (row[i] > d) continue;
            const std::uint32_t t = state_of(step(row, &q[i]));
            if (t == kLevenshteinNoState) continue;
            const std::string bytes = encode_char(q[i]);
            std::uint32_t at = s;
            for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
                const auto b = static_cast<std::uint8_t>(bytes[j]);
                std::uint32_t u = dfa.next[at][b];
                if (u == kLevenshteinNoState || u < private_from) {
                    const std::uint32_t fresh = new_state(false);
                    if (u != kLevenshteinNoState) dfa.next[fresh] = dfa.next[u];
                    dfa.next[at][b] = fresh;
                    u = fresh;
                }
                at = u;
            }
            dfa.next[at][static_cast<std::uint8_t>(bytes.back())] = t;
        }
        if (dfa.next.size() > kLevenshteinMaxStates) {
            dfa.ok = false;
            return dfa;
        }
    }
    return dfa;
}

// Compares the automaton of (q, d) with the reference; returns the state
// count, 0 for a failed build.
std::uint32_t expect_same_as_reference(std::string_view q, std::uint32_t d) {
    const ReferenceDfa want = reference_build(q, d);
    auto got = LevenshteinDfa::build(q, d);
    EXPECT_EQ(got.ok(), want.ok) << "q=" << q << " d=" << d;
    if (!got.ok() || !want.ok) return 0;
    const LevenshteinDfa& dfa = got.value();
    EXPECT_EQ(dfa.state_count, want.next.size()) << "q=" << q << " d=" << d;
    if (dfa.state_count != want.next.size()) return 0;
    for (std::uint32_t s = 0; s < dfa.state_count; ++s) {
        EXPECT_EQ(dfa.is_match(s), want.match[s]) << "q=" << q << " d=" << d << " state " << s;
        for (unsigned b = 0; b < 256; ++b) {
            if (dfa.next(s, static_cast<std::uint8_t>(b)) == want.next[s][b]) continue;
            ADD_FAILURE() << "q=" << q << " d=" << d << " state " << s << " byte " << b << ": "
                          << dfa.next(s, static_cast<std::uint8_t>(b)) << " != " << want.next[s][b];
            return 0;
        }
    }
    return dfa.state_count;
}

TEST(Levenshtein, SameStatesAsReferenceOnNamedQueries) {
    struct Case {
        std::string_view q;
        std::uint32_t d;
        std::uint32_t states;  // 0: the build fails
    };
    
    const Case cases[] = {
        {"", 0, 1},
        {"", 1, 20},
        {"a", 0, 2},
        {"berlin", 1, 159},
        {"café", 1, 121},
        {"кафе", 2, 647},
        {"中文", 1, 85},
        {"a😀b", 2, 421},
        {"a\xff" "c", 1, 103},          // read as U+FFFD
        {"ab\xed\xa0\x80", 1, 177},     // a surrogate's bytes, each read as U+FFFD
        {"éèéè", 2, 479},               // repeated characters behind one leading byte
        {"aaaaaaaaaa", 2, 429},
        {"karl marx allee", 1, 375},
        {"strasse des 17 juni", 1, 471},
        {"rue de la republique", 1, 495},
        {"via giuseppe garibaldi", 1, 543},
        {"avenue des champs elysees", 1, 615},
        {"rue du faubourg saint honore", 1, 688},
        {"karl marx allee", 2, 2685},
        {"strasse des 17 juni", 2, 3645},
        {"rue de la republique", 2, 3971},
        {"via giuseppe garibaldi", 2, 4189},
        {"avenue des champs elysees", 2, 4885},
        {"rue du faubourg saint honore", 2, 5601},
        {"hauptstrasse", 3, 0},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", 2, 7975},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789", 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expect_same_as_reference(c.q, c.d), c.states) << c.q << " d=" << c.d;
    }
}

TEST(Levenshtein, SameStatesAsReferenceOnRandomQueries) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    const std::string ascii = "abcdefghijklmnopqrstuvwxyz 0123456789";
    int built = 0, failed = 0;
    for (int round = 0; round < 160; ++round) {
        std::string q;
        const std::size_t len = rng() % 24;
        const bool plain = round % 2 == 0;  // street-like ASCII, or mixed with multi-byte pieces
        for (std::size_t i = 0; i < len; ++i)
            q += plain ? std::string(1, ascii[rng() % ascii.size()]) : kPieces[pick(rng)];
        if (round % 16 == 5) q += "\xc3";  // a truncated sequence at the end
        const auto d = static_cast<std::uint32_t>(round % 5 == 4 ? 3 : 1 + rng() % 2);
        (expect_same_as_reference(q, d) != 0 ? built : failed) += 1;
        if (HasFailure()) return;
    }
    // Both verdicts of the state limit occur.
    EXPECT_GT(built, 100);
    EXPECT_GT(failed, 5);
}

// ---------------------------------------------------------------------------
// FST search in prefix mode against a brute-force filter of the key set.

TEST(Levenshtein, FstSearchMatchesBruteForce) {
    std::mt19937 rng(7);
    std::set<std::string> keyset;
    std::vector<std::vector<std::string>> names;
    for (int i = 0; i < 300; ++i) names.push_back(random_text(rng, 3 + rng() % 6));
    for (const auto& nm : names) {
        for (int v = 0; v < 4; ++v) {
            const std::string name = join(v == 0 ? nm : random_edits(rng, nm, 1 + static_cast<int>(rng() % 2)));
            keyset.insert(name);
            keyset.insert(name + "\x1f" + std::to_string(10000 + rng() % 90000));
        }
    }
    FstBuilder b;
    std::uint64_t value = 0;
    for (const auto& k : keyset) ASSERT_TRUE(b.insert(k, value++).ok());
    auto bytes = b.finish();
    ASSERT_TRUE(bytes.ok());
    auto map = FstMap::open(bytes.value());
    ASSERT_TRUE(map.ok());

    std::size_t total_hits = 0;
    for (int round = 0; round < 40; ++round) {
        const std::string q = join(names[rng() % names.size()]);
        const std::uint32_t d = 1 + static_cast<std::uint32_t>(round % 2);
        const LevenshteinDfa dfa = build_ok(q, d);
        const LevenshteinPrefix aut(dfa);

        std::vector<std::string> want;
        for (const auto& k : keyset)
            if (some_prefix_within(k, q, d)) want.push_back(k);

        std::vector<std::string> got;
        std::vector<std::uint64_t> values;
        auto stream = map->search(aut);
        while (auto item = stream.next()) {
            got.emplace_back(item->key);
            values.push_back(item->value);
        }
        ASSERT_EQ(got, want) << "q=" << q << " d=" << d;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(values[i], static_cast<std::uint64_t>(
                                     std::distance(keyset.begin(), keyset.find(got[i]))));
        total_hits += got.size();
    }
    EXPECT_GT(total_hits, 200u);
}

// ---------------------------------------------------------------------------
// Per-thread cache.

TEST(LevenshteinCache, HitsFailuresBoundAndEmptying) {
    clear_automaton_cache();
    EXPECT_EQ(automaton_cache_size(), 0u);

    const SharedLevenshteinDfa a = automaton_for("hauptstrasse", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->query, "hauptstrasse");
    EXPECT_EQ(a->max_distance, 1u);
    EXPECT_EQ(automaton_for("hauptstrasse", 1), a);
    const SharedLevenshteinDfa a2 = automaton_for("hauptstrasse", 2);
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(a2, a);
    EXPECT_EQ(automaton_cache_size(), 2u);

    // A failed build is stored as none and answered from the cache.
    EXPECT_EQ(automaton_for("hauptstrasse", 3), nullptr);
    EXPECT_EQ(automaton_cache_size(), 3u);
    EXPECT_EQ(automaton_for("hauptstrasse", 3), nullptr);
    EXPECT_EQ(automaton_cache_size(), 3u);

    // Another thread has a cache of its own.
    SharedLevenshteinDfa other;
    std::size_t other_size = 0;
    std::thread([&] {
        other = automaton_for("hauptstrasse", 1);
        other_size = automaton_cache_size();
    }).join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, a);
    EXPECT_EQ(other_size, 1u);
    EXPECT_EQ(automaton_for("hauptstrasse", 1), a);

    // Up to 256 entries; a miss on a full cache empties it first.
    clear_automaton_cache();
    const SharedLevenshteinDfa first = automaton_for("w0", 0);
    for (int i = 1; i < 256; ++i) ASSERT_NE(automaton_for("w" + std::to_string(i), 0), nullptr);
    EXPECT_EQ(automaton_cache_size(), 256u);
    EXPECT_EQ(automaton_for("w17", 0)->query, "w17");  // a hit does not evict
    EXPECT_EQ(automaton_cache_size(), 256u);
    EXPECT_NE(automaton_for("w256", 0), nullptr);
    EXPECT_EQ(automaton_cache_size(), 1u);
    const SharedLevenshteinDfa again = automaton_for("w0", 0);
    EXPECT_NE(again, first);  // rebuilt after the eviction; the old one lives on while held
    EXPECT_EQ(first->query, "w0");
    EXPECT_EQ(automaton_cache_size(), 2u);

    clear_automaton_cache();
    EXPECT_EQ(automaton_cache_size(), 0u);
    EXPECT_NE(automaton_for("w0", 0), again);
}

}  // namespace
}  // namespace orbisto
