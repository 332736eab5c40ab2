// FST maps: open checks, hand-made node encodings, the builder's output, and
// property/mutation tests against a sorted std::map.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "writer/fst.h"
#include "fst/fst.h"

namespace orbisto {
namespace {

using Items = std::vector<std::pair<std::string, std::uint64_t>>;
using Ref = std::map<std::string, std::uint64_t>;

// A section in its own exact-size heap block, so sanitizers catch overreads.
struct Section {
    std::unique_ptr<char[]> buf;
    std::size_t size = 0;
    // The block is sized to the input exactly, with no terminator or slack, so a read one byte
    // past the range leaves the allocation. An empty input gives a zero-length block, which new[]
    // allows.
    explicit Section(std::string_view b) : buf(new char[b.size()]), size(b.size()) {
        std::memcpy(buf.get(), b.data(), b.size());
    }
    // Passes on the raw pointer and the size. The tests keep the Section in scope for as long as
    // the map opened on it.
    Bytes bytes() const { return Bytes(buf.get(), size); }
};

// Writes the lowest byte first: le(0x0102, 2) gives the bytes 02 01. The width must not exceed 8,
// because the shift reaches 8 * (width - 1) and a 64-bit shift of 64 or more is undefined.
std::string le(std::uint64_t v, unsigned width = 8) {
    std::string s(width, '\0');
    for (unsigned i = 0; i < width; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Header + node bytes + footer; node bytes start at address 16.
std::string assemble(std::uint64_t version, std::string_view body, std::uint64_t root,
                     std::uint64_t nkeys = 0) {
    // The second header word is the map type, fixed at 7 so that a test can read it back. With an
    // empty body the header and footer take 32 bytes; the version 3 checksum brings that to 36.
    std::string s = le(version) + le(7) + std::string(body) + le(nkeys) + le(root);
    // The checksum is a constant that does not depend on the contents. Maps assembled with it are
    // still expected to open, so a hand-made body needs no matching sum.
    if (version >= 3) s += le(0xDEADBEEF, 4);
    return s;
}

// Walks the std::map in order, which for std::string means ascending unsigned bytes, the order the
// builder demands. It uses EXPECT because the ASSERT macros return void and cannot stand in a
// function with a result. On failure it returns an empty string, which then fails to open and is
// reported again by open_ok.
std::string build(const Ref& ref, std::uint64_t version = 3) {
    FstBuilder b({version, 0});
    for (const auto& [k, v] : ref) EXPECT_TRUE(b.insert(k, v).ok()) << k;
    auto r = b.finish();
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::string();
}

// On failure the test is marked failed but goes on with a default FstMap, whose lookups are absent
// and whose scans are empty, so later checks fail in an orderly way instead of reading through an
// invalid result.
FstMap open_ok(const Section& s) {
    auto r = FstMap::open(s.bytes());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().cause->message);
    return r.ok() ? r.value() : FstMap{};
}

// Takes the stream by value and drains it. The cap is tested before next() is called, so a cap of
// 0 asks the stream for nothing and a full result does not pull one item too many.
template <class Stream>
Items collect(Stream s, std::size_t cap = std::size_t(-1)) {
    Items out;
    while (out.size() < cap) {
        auto it = s.next();
        if (!it) break;
        out.emplace_back(std::string(it->key), it->value);
    }
    return out;
}

// What for_each_match visits, stopping after `cap` items.
template <class A>
Items collect_visits(const FstMap& m, const A& aut, std::size_t cap = std::size_t(-1)) {
    Items out;
    // The visitor counts after it has stored an item, so with a cap of 0 it would still keep one.
    // Callers do pass 0: half of a one-item result rounds down to it.
    if (cap == 0) return out;
    m.for_each_match(aut, [&](const FstItem& it) {
        out.emplace_back(std::string(it.key), it.value);
        return out.size() < cap;
    });
    return out;
}

// The reference for range(): lo is included, hi is not, and a missing bound leaves that side open.
// If lo lies above hi, the first candidate already fails the hi test and the result is empty.
Items ref_range(const Ref& ref, const std::optional<std::string>& lo,
                const std::optional<std::string>& hi) {
    Items out;
    for (auto it = lo ? ref.lower_bound(*lo) : ref.begin(); it != ref.end(); ++it) {
        if (hi && !(it->first < *hi)) break;
        out.emplace_back(it->first, it->second);
    }
    return out;
}

// The view points into the string held by s, so that optional must outlive the use of the result.
// The callers pass named locals for this reason.
std::optional<std::string_view> sv(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// ---- automata used by search ------------------------------------------------

// Keys containing one byte; once seen, everything below matches.
struct ContainsByte {
    std::uint8_t x;
    bool start() const { return false; }
    bool accept(bool s, std::uint8_t b) const { return s || b == x; }
    bool is_match(bool s) const { return s; }
    // Even when x has not been seen yet, a later byte may still be x, so no subtree can be ruled
    // out.
    bool can_match(bool) const { return true; }
    bool will_always_match(bool s) const { return s; }
};

// Byte-wise edit distance <= 1 to a word of at most 14 bytes. In prefix mode a
// key matches once any of its prefixes is within distance 1 (then everything
// below matches too), like the fuzzy street search's automaton.
struct Within1 {
    std::string w;
    bool prefix_mode = false;
    struct State {
        // Only entries 0 to w.size() are used. The rest keep their initial 0, so code that looks
        // at the whole array would see false zero distances.
        std::array<std::uint8_t, 16> row{};
        bool done = false;
    };
    State start() const {
        State s;
        for (std::size_t i = 0; i <= w.size(); ++i) s.row[i] = std::uint8_t(std::min<std::size_t>(i, 2));
        // Matters for words of at most one byte: the empty prefix is already within distance 1 of
        // them, so in prefix mode all keys match from the start.
        s.done = prefix_mode && s.row[w.size()] <= 1;
        return s;
    }
    State accept(const State& s, std::uint8_t b) const {
        // Once some prefix has matched, the state is frozen. Computing further rows could lose the
        // match as the key grows longer.
        if (s.done) return s;
        State t;
        t.row[0] = std::uint8_t(std::min(s.row[0] + 1, 2));
        for (std::size_t i = 1; i <= w.size(); ++i) {
            // Substitution, or a free step when the bytes are equal. The cast makes both sides
            // unsigned, since a plain char above 0x7F may be negative and would then never equal
            // b.
            const int sub = s.row[i - 1] + (static_cast<std::uint8_t>(w[i - 1]) == b ? 0 : 1);
            t.row[i] = std::uint8_t(std::min({t.row[i - 1] + 1, s.row[i] + 1, sub, 2}));
        }
        t.done = prefix_mode && t.row[w.size()] <= 1;
        return t;
    }
    bool is_match(const State& s) const { return s.done || s.row[w.size()] <= 1; }
    bool can_match(const State& s) const {
        // An entry of the next row comes from this row with nothing or 1 added, so once all used
        // entries are 2 no continuation can match and the subtree can be skipped. The end of the
        // range is w.size() + 1 to keep the unused zero entries out of the minimum.
        return s.done || *std::min_element(s.row.begin(), s.row.begin() + w.size() + 1) <= 1;
    }
    bool will_always_match(const State& s) const { return s.done; }
};

// Plain uncapped edit distance, kept apart from Within1 so that the two can be checked against
// each other. It keeps a single row, overwritten from left to right.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the diagonal neighbour for the next column, so it has to be saved
            // before it is overwritten.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// In prefix mode this tries the empty prefix and the full key as well, matching an automaton that
// may be done at its start state or only after the last byte.
bool ref_within1(const Within1& a, std::string_view key) {
    if (!a.prefix_mode) return edit_distance(key, a.w) <= 1;
    for (std::size_t n = 0; n <= key.size(); ++n)
        if (edit_distance(key.substr(0, n), a.w) <= 1) return true;
    return false;
}

// ---- node census over a built map ---------------------------------------------

struct Census {
    std::set<std::uint64_t> addrs;
    int one_next = 0, one = 0, explicit_input = 0, common_input = 0;
    // unindexed_big counts nodes of more than 32 transitions without an index, and count_byte
    // those whose transition count sits in a byte of its own.
    int any = 0, any_final = 0, indexed = 0, unindexed_big = 0, count_byte = 0, n256 = 0;
    bool ok = true;
};

void walk(const FstMap& m, std::uint64_t addr, Census& c) {
    // Nodes are shared between keys with equal endings, so a node may be reached many times.
    // Stopping at a known address counts it once and keeps the walk from repeating whole subtrees.
    if (!c.addrs.insert(addr).second) return;
    fst_node::Node n;
    if (!fst_node::decode(m.data, m.version, addr, n)) {
        c.ok = false;
        return;
    }
    switch (n.kind) {
    case fst_node::NodeKind::empty_final: break;
    case fst_node::NodeKind::one_next: ++c.one_next; break;
    case fst_node::NodeKind::one: ++c.one; break;
    case fst_node::NodeKind::any:
        ++c.any;
        c.any_final += n.is_final;
        c.indexed += n.has_index;
        c.unindexed_big += !n.has_index && n.ntrans > 32;
        c.count_byte += n.count_byte;
        c.n256 += n.ntrans == 256;
        break;
    }
    // The input byte of a one-transition node is either stored explicitly or coded within the
    // state byte; this split does not exist for the other kinds.
    if (n.kind == fst_node::NodeKind::one_next || n.kind == fst_node::NodeKind::one)
        (n.explicit_input ? c.explicit_input : c.common_input)++;
    for (std::uint32_t i = 0; i < n.ntrans; ++i) {
        fst_node::Trans t;
        if (!fst_node::trans_at(m.data, n, i, t)) {
            c.ok = false;
            continue;
        }
        walk(m, t.target, c);
    }
}

// Number of states of the minimal transducer with outputs pushed to the root:
// prefixes are equivalent when their remaining (suffix, value - min) sets agree.
std::size_t minimal_states(const Ref& ref) {
    std::set<std::vector<std::pair<std::string, std::uint64_t>>> sigs;
    std::set<std::string> prefixes;
    for (const auto& [k, v] : ref)
        for (std::size_t n = 0; n <= k.size(); ++n) prefixes.insert(k.substr(0, n));
    for (const std::string& p : prefixes) {
        std::vector<std::pair<std::string, std::uint64_t>> sig;
        std::uint64_t lo = UINT64_MAX;
        // Keys that start with p are contiguous in sorted order and begin at lower_bound(p), so
        // the loop can stop at the first key without the prefix.
        for (auto it = ref.lower_bound(p); it != ref.end() && it->first.starts_with(p); ++it) {
            sig.emplace_back(it->first.substr(p.size()), it->second);
            lo = std::min(lo, it->second);
        }
        for (auto& e : sig) e.second -= lo;
        sigs.insert(std::move(sig));
    }
    return sigs.size();
}

// ---- open --------------------------------------------------------------------

// Little-endian reads of every width a node's outputs and targets may take
// (at most 8) read the bytes in order, whatever comes after them.
TEST(FstBytes, LittleEndianOfEveryWidth) {
    // The two bytes after the eighth are nonzero, and a narrower read has nonzero bytes right
    // behind it too, so a load that takes in too much changes the result. Width 2 must give
    // 0x8201.
    const char bytes[] = "\x01\x82\x03\xf4\x05\x06\x97\x08\xff\xff";
    for (unsigned width = 0; width <= 8; ++width) {
        std::uint64_t want = 0;
        // The cast through uint8_t is needed because a byte such as 0x82 may be a negative char,
        // and sign extension would fill the upper bits.
        for (unsigned i = 0; i < width; ++i) want |= std::uint64_t(std::uint8_t(bytes[i])) << (8 * i);
        EXPECT_EQ(load_le(bytes, width), want) << width;
        EXPECT_EQ(load_le_bytes(bytes, width), want) << width;
    }
}

TEST(FstOpen, VersionsAndSizes) {
    const std::string good = build({{"abc", 1}, {"abd", 2}});
    for (std::uint64_t v : {0, 1, 2, 3, 4}) {
        std::string b = good;
        // Only the version word is replaced, and only opening is tested. Versions 1 and 2 have no
        // checksum in the footer, so the accepted copies would not give the same lookups.
        std::memcpy(b.data(), le(v).data(), 8);
        Section s(b);
        auto r = FstMap::open(s.bytes());
        if (v >= 1 && v <= 3) {
            EXPECT_TRUE(r.ok()) << v;
            continue;
        }
        ASSERT_FALSE(r.ok()) << v;
        EXPECT_EQ(r.error().message, "FST error");
        ASSERT_TRUE(r.error().cause);
        EXPECT_TRUE(r.error().cause->message.starts_with(
            "Error opening FST: expected API version 3, got API version " + std::to_string(v)))
            << r.error().cause->message;
    }

    // One byte below 36, the size of a version 3 header and footer with no nodes. The version word
    // is intact, so the refusal comes from the size.
    Section short_range(good.substr(0, 35));
    auto r = FstMap::open(short_range.bytes());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "FST error");
    EXPECT_EQ(r.error().cause->message,
              "Error opening FST with size 35 bytes: An unknown error occurred. This usually "
              "means you're trying to read data that isn't actually an encoded FST.");

    // Root address 0 is only allowed in a range of exactly the empty size.
    for (auto [v, body] : {std::pair{3, std::string(4, '\0')}, std::pair{1, std::string(4, '\0')},
                           std::pair{2, std::string()}}) {
        // The three cases are 40, 36 and 32 bytes long: 16 for the header, then the body, then a
        // footer of 20 bytes in version 3 and 16 in the others. Version 1 is refused even at 36
        // bytes, the size at which an empty version 3 map opens.
        Section s(assemble(v, body, 0));
        auto e = FstMap::open(s.bytes());
        ASSERT_FALSE(e.ok()) << v;
        EXPECT_TRUE(e.error().cause->message.starts_with(
            "Error opening FST with size " + std::to_string(s.size) + " bytes"));
    }
}

TEST(FstOpen, EmptyV3MapHoldsOnlyTheEmptyKey) {
    Section s(assemble(3, "", 0, 0));
    ASSERT_EQ(s.size, 36u);
    FstMap m = open_ok(s);
    EXPECT_EQ(m.map_type, 7u);
    EXPECT_EQ(m.checksum, 0xDEADBEEFu);
    // Root address 0 denotes the empty final node, so the empty key is present with value 0
    // although the footer says there are no keys.
    EXPECT_EQ(m.get(""), 0u);
    EXPECT_EQ(m.get("a"), std::nullopt);
    EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)), (Items{{"", 0}}));
    EXPECT_EQ(collect(m.range("", "a")), (Items{{"", 0}}));
    EXPECT_TRUE(collect(m.range("a", std::nullopt)).empty());
    // The upper bound is exclusive, so a range that ends at the empty string cannot hold even the
    // empty key.
    EXPECT_TRUE(collect(m.range(std::nullopt, "")).empty());

    const FstMap none{};  // never opened
    EXPECT_EQ(none.get(""), std::nullopt);
    EXPECT_TRUE(collect(none.range(std::nullopt, std::nullopt)).empty());
}

// ---- hand-made nodes ---------------------------------------------------------

TEST(FstNodes, OneTransitionCodes) {
    // 16..19: final any-node, no transitions, final output 5 (T=0, O=1, count 0)
    // 20:     0xC1 one-transition-next on 't' to the node below (19)
    // 21..25: one-transition, output 7, delta 2 (-> 19), explicit input 0xC3, state 0x80
    // 26..28: one-transition on common input 'e' (code 2), delta 7 (-> 19), no output
    const std::string body = std::string("\x05\x01\x00\x40", 4) + "\xC1" +
                             std::string("\x07\x02\x11\xC3\x80", 5) +
                             std::string("\x07\x10\x82", 3);
    struct Case {
        std::uint64_t root;
        std::string key;
        std::uint64_t value;
    };
    // Values add up along the path: from root 25 the transition gives 7 and the final node 5,
    // hence 12. The other two transitions carry no output, so 5 remains.
    for (const Case& c : {Case{20, "t", 5}, Case{25, "\xC3", 12}, Case{28, "e", 5}}) {
        Section s(assemble(3, body, c.root, 1));
        FstMap m = open_ok(s);
        EXPECT_EQ(m.get(c.key), c.value) << c.root;
        EXPECT_EQ(m.get(""), std::nullopt);
        EXPECT_EQ(m.get(c.key + "x"), std::nullopt);
        EXPECT_EQ(m.get("\x01"), std::nullopt);
        EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)), (Items{{c.key, c.value}}));
    }
}

// A non-final node with transitions on the given inputs (ascending), all to the
// empty final node, with transition i carrying output i.
std::string fanout_node(const std::vector<int>& inputs, bool index) {
    const std::size_t n = inputs.size();
    std::string b;
    for (std::size_t i = n; i-- > 0;) b += static_cast<char>(i);      // outputs, O=1
    b += std::string(n, '\0');                                         // deltas, T=1
    for (std::size_t i = n; i-- > 0;) b += static_cast<char>(inputs[i]);
    if (index) {
        // 0xFF marks an input without a transition. With 256 inputs the entry of the last
        // transition is 0xFF too, and there it is a real number that lookups must accept.
        std::string idx(256, '\xFF');
        for (std::size_t i = 0; i < n; ++i) idx[inputs[i]] = static_cast<char>(i);
        b += idx;
    }
    b += '\x11';
    // Counts from 1 to 63 fit in the state byte. Others leave those bits at 0 and use a byte of
    // their own; 256 does not fit there and is written as 1, which is free because a real count of
    // 1 goes in the state byte.
    if (n == 0 || n > 63) b += static_cast<char>(n == 256 ? 1 : n);
    b += static_cast<char>(n == 0 || n > 63 ? 0 : n);
    return b;
}

TEST(FstNodes, FanOutWithAndWithoutIndex) {
    std::vector<int> all(256), some;
    for (int i = 0; i < 256; ++i) all[i] = i;
    // Inputs 1, 4, ... 118: 40 of them, enough to need an index from version 2 on but still few
    // enough for the count to stay in the state byte. The full set of 256 covers the separate
    // count byte.
    for (int i = 0; i < 40; ++i) some.push_back(3 * i + 1);
    struct Case {
        std::uint64_t version;
        const std::vector<int>* inputs;
        bool index;
    };
    for (const Case& c : {Case{1, &all, false}, Case{2, &all, true}, Case{3, &all, true},
                          Case{1, &some, false}, Case{2, &some, true}, Case{3, &some, true}}) {
        const std::string body = fanout_node(*c.inputs, c.index);
        // The root is the address of the last body byte, where the state byte is.
        Section s(assemble(c.version, body, 16 + body.size() - 1, c.inputs->size()));
        FstMap m = open_ok(s);
        Items want;
        for (std::size_t i = 0; i < c.inputs->size(); ++i)
            want.emplace_back(std::string(1, char((*c.inputs)[i])), i);
        for (int b = 0; b < 256; ++b) {
            auto it = std::find(c.inputs->begin(), c.inputs->end(), b);
            auto want_v = it == c.inputs->end()
                              ? std::nullopt
                              : std::optional<std::uint64_t>(it - c.inputs->begin());
            ASSERT_EQ(m.get(std::string(1, char(b))), want_v) << c.version << " " << b;
        }
        EXPECT_EQ(m.get(""), std::nullopt);
        EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)), want);
        EXPECT_EQ(collect(m.range(std::string(1, '\x80'), std::nullopt)).size(),
                  static_cast<std::size_t>(std::count_if(c.inputs->begin(), c.inputs->end(),
                                                         [](int b) { return b >= 0x80; })));

        // The same bytes under the other layout assumption do not read back.
        std::string other = assemble(c.index ? 1 : 2, body, 16 + body.size() - 1);
        Section so(other);
        FstMap mo = open_ok(so);
        // The presence of an index follows from the version and the count alone. Read as version
        // 1, an indexed node has its index bytes taken for inputs; read as version 2, a plain node
        // has other bytes taken for the index.
        EXPECT_NE(collect(mo.range(std::nullopt, std::nullopt)), want);
    }
}

// ---- scans -------------------------------------------------------------------

TEST(FstScan, PrefixAndCompositeScans) {
    const Ref ref = {{"ab", 1},
                     {"abc", 2},
                     {"abcd", 3},
                     {"abce\x1Fx", 4},
                     {"abd", 5},
                     {"haupt", 6},
                     {"haupt\x1Fx", 7},
                     {"haupt\x1Fy", 8},
                     {"hauptstr\x1Fx", 9},
                     {"haupu", 10}};
    for (std::uint64_t v : {1, 2, 3}) {
        Section s(build(ref, v));
        FstMap m = open_ok(s);
        EXPECT_EQ(collect(m.prefix_scan("abc")),
                  (Items{{"abc", 2}, {"abcd", 3}, {"abce\x1Fx", 4}}));
        // The scan adds the separator 0x1F to the name, so it leaves out both the bare key "haupt"
        // and the longer name "hauptstr". That is also why "haup" finds nothing.
        EXPECT_EQ(collect(m.composite_scan("haupt")),
                  (Items{{"haupt\x1Fx", 7}, {"haupt\x1Fy", 8}}));
        EXPECT_EQ(collect(m.composite_scan("hauptstr")), (Items{{"hauptstr\x1Fx", 9}}));
        EXPECT_TRUE(collect(m.composite_scan("haup")).empty());
        EXPECT_EQ(collect(m.prefix_scan("")).size(), ref.size());
    }
}

TEST(FstScan, StreamsAreIndependent) {
    Ref ref;
    for (int i = 0; i < 200; ++i) ref["k" + std::to_string(i)] = i;
    Section s(build(ref));
    FstMap m = open_ok(s);
    auto a = m.range(std::nullopt, std::nullopt);
    // Order is by bytes and not by number, so this stream also gives "k16", "k2" and "k99", but
    // not "k1490" or "k15".
    auto b = m.range("k150", std::nullopt);
    Items got_a, got_b;
    // The streams are stepped in turn, so state shared between them would mix up their keys. The
    // second one ends first and is still asked for more, which checks that a finished stream stays
    // finished.
    for (;;) {
        auto x = a.next();
        auto y = b.next();
        if (x) got_a.emplace_back(std::string(x->key), x->value);
        if (y) got_b.emplace_back(std::string(y->key), y->value);
        if (!x && !y) break;
    }
    EXPECT_EQ(got_a, ref_range(ref, std::nullopt, std::nullopt));
    EXPECT_EQ(got_b, ref_range(ref, "k150", std::nullopt));
}

// ---- builder -----------------------------------------------------------------

TEST(FstBuilderTest, RefusesBadInput) {
    struct Case {
        std::vector<std::string> keys;
        std::string error_part;
    };
    // The pairs cover equal keys, a smaller key, a proper prefix of the last key, and the empty
    // key in both places. The last pair is out of order only if bytes compare as unsigned.
    for (const Case& c : {Case{{"a", "a"}, "duplicate"}, Case{{"b", "a"}, "out of order"},
                          Case{{"ab", "a"}, "out of order"}, Case{{"", ""}, "duplicate"},
                          Case{{"a", ""}, "out of order"}, Case{{"\x80", "\x7F"}, "out of order"}}) {
        FstBuilder b;
        ASSERT_TRUE(b.insert(c.keys[0], 1).ok());
        Status s = b.insert(c.keys[1], 2);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().message.find(c.error_part), std::string::npos) << s.error().message;
        // The refused key left the builder as it was.
        ASSERT_TRUE(b.insert(c.keys[0] + "z", 3).ok());
        auto r = b.finish();
        ASSERT_TRUE(r.ok());
        Section sec(*r);
        FstMap m = open_ok(sec);
        EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)),
                  (Items{{c.keys[0], 1}, {c.keys[0] + "z", 3}}));
        EXPECT_EQ(m.key_count, 2u);
        // finish() can be used once; after it the builder refuses both another finish and further
        // keys.
        EXPECT_FALSE(b.finish().ok());
        EXPECT_FALSE(b.insert("zz", 1).ok());
    }
    for (std::uint64_t v : {0, 4}) {
        // An unsupported version passes the constructor, which has no result to report it with,
        // and shows up as an error from insert and finish.
        FstBuilder b({v, 0});
        EXPECT_FALSE(b.insert("a", 1).ok());
        EXPECT_FALSE(b.finish().ok());
    }
    auto r = build_fst({{"b", 1}, {"a", 2}});
    EXPECT_FALSE(r.ok());
}

TEST(FstBuilderTest, SmallMapsOfEveryVersionOpen) {
    for (std::uint64_t v : {1, 2, 3}) {
        // The empty map and the map with only the empty key must stay distinct: the first has no
        // keys at all, the second has one even when its value is 0.
        for (const Ref& ref : {Ref{}, Ref{{"", 0}}, Ref{{"", 9}}, Ref{{"a", 0}}, Ref{{"t", 3}}}) {
            const std::string bytes = build(ref, v);
            Section s(bytes);
            FstMap m = open_ok(s);
            EXPECT_EQ(m.version, v);
            EXPECT_EQ(m.key_count, ref.size());
            EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)),
                      ref_range(ref, std::nullopt, std::nullopt));
        }
    }
    FstBuilder typed({3, 42});
    auto r = typed.finish();
    ASSERT_TRUE(r.ok());
    Section s(*r);
    EXPECT_EQ(open_ok(s).map_type, 42u);
}

TEST(FstBuilderTest, UsesEveryNodeKind) {
    Ref ref;
    for (int b = 0; b < 256; ++b) ref["f" + std::string(1, char(b))] = b;  // 256 ways
    for (int b = 0; b < 40; ++b) ref["g" + std::string(1, char('0' + b))] = 0;  // 40 ways
    for (int b = 0; b < 70; ++b) ref["h" + std::string(1, char(0x80 + b))] = 1;  // 70: count byte
    ref["zz"] = 0;
    // The literal is split because a hex escape takes in as many hex digits as follow, and the 'e'
    // would become part of it.
    ref["stra\xC3\x9F" "e"] = 12;  // explicit inputs
    ref["strasse"] = 0;
    ref["te"] = 5;
    // The value is lower than that of its prefix "te". The shared path can carry at most 1, so the
    // rest, 4, has to be a final output on the node of "te", which makes that node a final one
    // with transitions.
    ref["ten"] = 1;
    ref["x"] = 0;
    ref["xylophon"] = 1;

    for (std::uint64_t v : {1, 2, 3}) {
        Section s(build(ref, v));
        FstMap m = open_ok(s);
        Census c;
        walk(m, m.root, c);
        ASSERT_TRUE(c.ok);
        EXPECT_GT(c.one_next, 0);
        EXPECT_GT(c.one, 0);
        EXPECT_GT(c.explicit_input, 0);
        EXPECT_GT(c.common_input, 0);
        EXPECT_GT(c.any_final, 0);
        EXPECT_EQ(c.n256, 1);
        // The nodes below "f" and "h" have 256 and 70 transitions, both above 63. It is a lower
        // bound because a node without transitions may use the count byte as well.
        EXPECT_GE(c.count_byte, 2);
        // The nodes below "f", "g" and "h" are the ones with more than 32 transitions. From
        // version 2 on all three carry an index, in version 1 none does.
        EXPECT_EQ(c.indexed, v >= 2 ? 3 : 0);
        EXPECT_EQ(c.unindexed_big, v >= 2 ? 0 : 3);
        EXPECT_EQ(c.addrs.size(), minimal_states(ref));
        EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)),
                  ref_range(ref, std::nullopt, std::nullopt));
    }
}

// ---- property test -----------------------------------------------------------

struct KeyGen {
    // Seeded per test case. Values are drawn with % and not with the standard distributions, whose
    // results differ between libraries.
    std::mt19937_64 rng;
    // A small stock of pieces makes keys share beginnings and endings, which is what the node
    // sharing has to cope with. It mixes ASCII with UTF-8 sequences of two, three and four bytes.
    std::string piece() {
        static const char* const pieces[] = {
            "a", "b", "ab", "abc", "haupt", "hauptstr", "stra\xC3\x9F" "e", "strasse", "\xC3\xA4",
            "\xC3\xA9", "\xD0\xB6", "\xE2\x82\xAC", "x", "t", "te", "/", " ", "0", "1", "\xF0\x9F\x8F\xA0",
            "bahnhofstrasse-nord-west-", "platz"};
        return pieces[rng() % std::size(pieces)];
    }
    std::string key() {
        std::string k;
        switch (rng() % 4) {
        case 0:  // free concatenation (many keys are prefixes of others)
            for (int n = 1 + int(rng() % 4); n > 0; --n) k += piece();
            break;
        case 1:  // composite key: name 0x1F code
            for (int n = 1 + int(rng() % 2); n > 0; --n) k += piece();
            k += '\x1F';
            // The code may have no digits, so a key can end right at the separator.
            for (int n = int(rng() % 6); n > 0; --n) k += char('0' + rng() % 10);
            break;
        case 2:  // long shared prefix
            k = "am-langen-gemeinsamen-praefix-" + piece() + piece();
            break;
        default:  // random bytes from a small alphabet
            // May produce the empty key, and mixes the separator with bytes on both sides of 0x80,
            // which would sort wrongly if compared as signed.
            for (int n = int(rng() % 6); n > 0; --n) k += "ab\x1F\xC3\x80\xFE"[rng() % 6];
            break;
        }
        return k;
    }
    // Zeros lead to nodes without outputs, full 64-bit values to the widest ones, and small values
    // to the widths between.
    std::uint64_t value() {
        switch (rng() % 3) {
        case 0: return 0;
        case 1: return rng() % 1000;
        default: return rng();
        }
    }
    std::optional<std::string> bound(const Ref& ref) {
        auto any_key = [&] {
            auto it = ref.begin();
            std::advance(it, rng() % ref.size());
            return it->first;
        };
        // An empty reference must not reach any_key, which would compute a remainder by 0.
        switch (ref.empty() ? 0 : rng() % 5) {
        case 0: return std::nullopt;
        case 1: return any_key();
        case 2: {
            std::string k = any_key();
            // The length runs from 0 to the full key, so the bound may be the empty string, a
            // point inside the map without a key, or a key.
            return k.substr(0, rng() % (k.size() + 1));
        }
        // One byte beyond an existing key, so the bound falls just after that key and among its
        // extensions.
        case 3: return any_key() + char(rng() % 256);
        default: return key();
        }
    }
};

Ref random_ref(KeyGen& g) {
    Ref ref;
    const int n = int(g.rng() % 300);
    // Repeated keys overwrite the earlier value, so the map may end up smaller than n.
    for (int i = 0; i < n; ++i) ref[g.key()] = g.value();
    if (g.rng() % 3 == 0) ref[""] = g.value();
    if (g.rng() % 4 == 0) {
        const std::string p = g.piece();
        // Adds a node with all 256 inputs, the widest fan-out there is, below a piece that other
        // keys may pass through too.
        for (int b = 0; b < 256; ++b) ref[p + char(b)] = g.value();
    }
    return ref;
}

TEST(FstProperty, AgreesWithSortedMap) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        KeyGen g{std::mt19937_64(seed)};
        const Ref ref = random_ref(g);
        const std::uint64_t version = 1 + seed % 3;
        Section s(build(ref, version));
        FstMap m = open_ok(s);
        SCOPED_TRACE("seed " + std::to_string(seed) + " keys " + std::to_string(ref.size()));
        EXPECT_EQ(m.key_count, ref.size());

        for (const auto& [k, v] : ref) ASSERT_EQ(m.get(k), v) << k;
        for (int i = 0; i < 200; ++i) {
            const std::string k = g.key();
            auto it = ref.find(k);
            ASSERT_EQ(m.get(k), it == ref.end() ? std::nullopt : std::optional(it->second)) << k;
            // A walk that keeps its cursors takes the longest beginning some
            // key has, byte by byte as separate walks do.
            std::vector<FstCursor> after(k.size());
            FstCursor at = m.cursor();
            const std::size_t taken = m.walk_keeping(&at, k, after.data());
            FstCursor step = m.cursor();
            for (std::size_t j = 0; j < taken; ++j) {
                ASSERT_TRUE(m.walk(&step, k.substr(j, 1))) << k << " " << j;
                ASSERT_EQ(after[j].addr, step.addr) << k << " " << j;
                ASSERT_EQ(after[j].acc, step.acc) << k << " " << j;
            }
            // The walk stops early exactly when no key begins with k. The checks after it pin down
            // the stopping point: the cursor is invalid, and one byte more than was taken is
            // already a prefix of no key.
            ASSERT_EQ(taken < k.size(), !m.has_prefix(k)) << k;
            if (taken < k.size()) {
                ASSERT_FALSE(at.valid()) << k;
                ASSERT_FALSE(m.has_prefix(k.substr(0, taken + 1))) << k;
            }
        }
        std::array<std::uint64_t, 4> key_bytes{};
        for (const auto& [k, v] : ref)
            for (unsigned char c : k) key_bytes[c / 64] |= std::uint64_t(1) << (c % 64);
        EXPECT_EQ(m.input_bytes(), key_bytes);
        // minimal_states builds the list of suffixes for each distinct prefix, which grows quickly
        // with the number of keys, so larger maps skip this check.
        if (ref.size() <= 250) {
            Census c;
            walk(m, m.root, c);
            EXPECT_EQ(c.addrs.size(), minimal_states(ref));
        }

        for (int i = 0; i < 40; ++i) {
            const auto lo = g.bound(ref), hi = g.bound(ref);
            ASSERT_EQ(collect(m.range(sv(lo), sv(hi))), ref_range(ref, lo, hi))
                << (lo ? *lo : "-") << " .. " << (hi ? *hi : "-");
        }
        for (int i = 0; i < 15; ++i) {
            const std::string p = g.bound(ref).value_or("");
            // prefix_scan(p) is held to the half-open range from p to p + 0xFF, so a key that
            // continues p with byte 0xFF is not part of it. composite_scan(p) runs from p + 0x1F
            // up to p + 0x20, the next byte value.
            ASSERT_EQ(collect(m.prefix_scan(p)), ref_range(ref, p, p + '\xFF')) << p;
            ASSERT_EQ(collect(m.composite_scan(p)), ref_range(ref, p + '\x1F', p + '\x20')) << p;
        }

        for (int i = 0; i < 8; ++i) {
            const auto lo = g.bound(ref), hi = g.bound(ref);
            // The cut to 14 bytes keeps the word within what Within1 can hold in its row. Odd
            // rounds use prefix mode.
            Within1 a{g.key().substr(0, 14), i % 2 == 1};
            Items want;
            for (auto& e : ref_range(ref, lo, hi))
                if (ref_within1(a, e.first)) want.push_back(e);
            ASSERT_EQ(collect(m.search(a, sv(lo), sv(hi))), want) << a.w << " " << a.prefix_mode;

            ContainsByte cb{static_cast<std::uint8_t>("a\x1F\xC3t"[i % 4])};
            want.clear();
            for (auto& e : ref_range(ref, lo, hi))
                if (e.first.find(char(cb.x)) != std::string::npos) want.push_back(e);
            ASSERT_EQ(collect(m.search(cb, sv(lo), sv(hi))), want);

            // The recursive walk visits what the unbounded stream gives, and
            // stops where the visitor says.
            const Items streamed = collect(m.search(a));
            ASSERT_EQ(collect_visits(m, a), streamed) << a.w << " " << a.prefix_mode;
            // Half the result, rounded down, so the visitor stops in the middle of the walk and,
            // for a result of one item, before it begins.
            const std::size_t cut = streamed.size() / 2;
            ASSERT_EQ(collect_visits(m, a, cut), Items(streamed.begin(), streamed.begin() + cut));
            ASSERT_EQ(collect_visits(m, cb), collect(m.search(cb)));
        }
        ASSERT_EQ(collect_visits(m, kFstAll), collect(m.range(std::nullopt, std::nullopt)));
    }
}

// stop_reach on a well-formed map is exact: below the node of every key
// prefix, the longest run of bytes up to the next 0x1F (or the key's end),
// and the bytes keys hold from their first 0x1F on.
TEST(FstProperty, StopReachOfEveryPrefix) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        KeyGen g{std::mt19937_64(seed * 7)};
        const Ref ref = random_ref(g);
        Section s(build(ref, 1 + seed % 3));
        FstMap m = open_ok(s);
        const FstStopReach reach = m.stop_reach(0x1F);
        std::map<std::string, unsigned> want;  // prefix -> longest run before 0x1F below it
        std::array<std::uint64_t, 4> after{};
        // The stop byte belongs to the set even when no key contains it.
        after[0x1F / 64] |= std::uint64_t(1) << (0x1F % 64);
        for (const auto& [k, v] : ref) {
            // find gives npos, the largest value, when there is no separator, so the minimum then
            // yields the length of the key.
            const std::size_t stop = std::min(k.find('\x1F'), k.size());
            for (std::size_t i = 0; i <= k.size(); ++i) {
                // Counts from position i to the next separator at or after it. For "ab\x1F"
                // followed by "c" the prefixes of length 0 to 4 get 2, 1, 0, 1 and 0. Runs are
                // capped at 255.
                const std::size_t next = std::min(k.find('\x1F', i), k.size());
                unsigned& w = want[k.substr(0, i)];
                w = std::max<unsigned>(w, static_cast<unsigned>(std::min<std::size_t>(next - i, 255)));
            }
            for (std::size_t i = stop; i < k.size(); ++i) {
                const auto b = static_cast<unsigned char>(k[i]);
                after[b / 64] |= std::uint64_t(1) << (b % 64);
            }
        }
        for (const auto& [prefix, w] : want) {
            FstCursor at = m.cursor();
            ASSERT_TRUE(m.walk(&at, prefix));
            // Prefixes with the same continuations share a node, so several entries of want may be
            // looked up at one address. They agree because the run depends only on what follows
            // the prefix.
            ASSERT_EQ(reach.before.at(at.addr), w) << "seed " << seed << " '" << prefix << "'";
        }
        EXPECT_EQ(reach.after, after);
    }
}

// Keys deeper than the walk's recursion (256 bytes) are walked by a stream
// started below: the same keys in the same order, values included.
TEST(FstProperty, DeepKeysVisitedLikeTheStream) {
    Ref ref;
    const std::string deep(300, 'a');
    // The lengths lie on both sides of the 256-byte limit and right at it, so keys end before, at
    // and after the handover to the stream. The three tails have lengths 0, 1 and 3, so the values
    // within a group differ.
    for (std::size_t n : {1, 255, 256, 257, 258, 300, 700})
        for (const char* tail : {"", "b", "c\x1F" "7"}) ref[std::string(n, 'a') + tail] = n * 3 + std::strlen(tail);
    ref[deep + "zz"] = 1;
    for (std::uint64_t v : {1, 2, 3}) {
        Section s(build(ref, v));
        FstMap m = open_ok(s);
        EXPECT_EQ(collect_visits(m, kFstAll), collect(m.range(std::nullopt, std::nullopt)));
        const ContainsByte has_b{'b'};
        const Items with_b = collect(m.search(has_b));
        // One key per length ends in 'b', and the added "zz" key has none.
        ASSERT_EQ(with_b.size(), 7u);
        EXPECT_EQ(collect_visits(m, has_b), with_b);
        // Since 'a' sorts before 'b', the longest keys come first: the three items have 700, 300
        // and 258 leading bytes. The visitor therefore stops while the walk is in its deep part,
        // and that stop has to end the whole walk.
        EXPECT_EQ(collect_visits(m, has_b, 3), Items(with_b.begin(), with_b.begin() + 3));
    }
}

// ---- corrupt maps ------------------------------------------------------------

TEST(FstCorrupt, MutatedMapsStayInBoundsAndTerminate) {
    KeyGen g{std::mt19937_64(99)};
    Ref ref;
    while (ref.size() < 300) ref[g.key()] = g.value();
    for (int b = 0; b < 256; ++b) ref["f" + std::string(1, char(b))] = b;
    std::vector<std::string> originals;
    // The same keys in all three versions, so the mutations reach both layouts of wide nodes, with
    // and without an index.
    for (std::uint64_t v : {1, 2, 3}) originals.push_back(build(ref, v));

    std::mt19937_64 rng(7);
    int opened = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = originals[round % 3];
        const int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            const std::size_t at = rng() % bytes.size();
            // Replaces the whole byte or flips a single bit. The new byte may equal the old one,
            // so some rounds can leave the map unchanged.
            if (rng() % 2)
                bytes[at] = static_cast<char>(rng());
            else
                bytes[at] ^= static_cast<char>(1u << (rng() % 8));
        }
        Section s(bytes);
        auto r = FstMap::open(s.bytes());
        if (!r.ok()) continue;
        ++opened;
        const FstMap& m = *r;
        // The results are dropped because a damaged map may hold anything. What counts is that
        // each lookup returns and, under a sanitizer, stays inside the block.
        for (const auto& [k, v] : ref) (void)m.get(k);
        for (int i = 0; i < 20; ++i) (void)m.get(g.key());

        // Scans are bounded by the walk's strict descent; cap only the output.
        const auto lo = g.bound(ref), hi = g.bound(ref);
        // The cap is needed because shared nodes multiply: a few bytes can describe a huge number
        // of paths even though each single path is short.
        for (const auto& [k, v] : collect(m.range(sv(lo), sv(hi)), 20000)) {
            // Each key byte moves to a lower address, so a key cannot be longer than the map has
            // bytes.
            ASSERT_LE(k.size(), s.size);
            ASSERT_TRUE(!lo || k >= *lo);
            ASSERT_TRUE(!hi || k < *hi);
        }
        // Whatever a scan of a corrupt map gives holds only the bytes that
        // input_bytes finds (the fuzzy search skips scans on that ground).
        const auto read = m.input_bytes();
        for (const auto& [k, v] : collect(m.range(std::nullopt, std::nullopt), 20000))
            for (unsigned char c : k) ASSERT_TRUE(read[c / 64] >> (c % 64) & 1) << int(c);
        const Within1 near_haupt{"haupt", true};
        const ContainsByte has_a{'a'};
        // The recursive walk keeps the stream's rules for corrupt maps.
        ASSERT_EQ(collect_visits(m, near_haupt, 20000), collect(m.search(near_haupt), 20000));
        ASSERT_EQ(collect_visits(m, has_a, 20000), collect(m.search(has_a, std::nullopt, std::nullopt), 20000));
        ASSERT_EQ(collect_visits(m, kFstAll, 20000), collect(m.range(std::nullopt, std::nullopt), 20000));
        // next_bytes answers what a one-byte walk answers, corrupt node or not.
        for (const std::string& p : {std::string(), std::string("f"), g.key().substr(0, 2)}) {
            FstCursor at = m.cursor();
            // Damage may have cut off this prefix; then there is no cursor to compare from.
            if (!m.walk(&at, p)) continue;
            std::array<std::uint64_t, 4> want{};
            for (int b = 0; b < 256; ++b) {
                // walk changes the cursor it is given, so each byte starts from a fresh copy.
                FstCursor c = at;
                const char byte = static_cast<char>(b);
                if (m.walk(&c, std::string_view(&byte, 1))) want[b / 64] |= std::uint64_t(1) << (b % 64);
            }
            ASSERT_EQ(m.next_bytes(at), want) << p;
        }
    }
    // Guards against an empty test: most of the 1500 rounds have to get past open for the checks
    // above to mean anything.
    EXPECT_GT(opened, 1000);
}

// Hand-made corrupt nodes: lookups through them are absent and scans skip them.
TEST(FstCorrupt, DefectiveNodesReadAsAbsent) {
    struct Case {
        const char* what;
        std::string body;  // the root is the last body byte (after 8 bytes of padding)
    };
    const Case cases[] = {
        {"target pack width 0", std::string("\x00\x01\x74\x80", 4)},
        {"target pack width 9", std::string("\x00\x91\x74\x80", 4)},
        {"output pack width 9", std::string("\x00\x19\x74\x80", 4)},
        {"delta below address 0", std::string("\x7F\x10\x74\x80", 4)},
        {"any: delta below address 0", std::string("\xF0\x74\x10\x01", 4)},
        {"any: count overruns the range", std::string("\x10\xC8\x00", 3)},
        {"any: width 0 with transitions", std::string("\x00\x74\x00\x01", 4)},
    };
    for (const Case& c : cases) {
        // The shift of 1000 puts the root beyond the end of the data. Opening still succeeds, so
        // the lookups and scans themselves have to notice it.
        for (std::uint64_t root_shift : {0, 1000}) {
            // With the padding, the node starts at address 24. A delta of 0x7F, which is 127, or
            // 0xF0, which is 240, would therefore lead below address 0.
            const std::string body = std::string(8, '\0') + c.body;
            Section s(assemble(2, body, 16 + body.size() - 1 + root_shift));
            FstMap m = open_ok(s);
            EXPECT_EQ(m.get("t"), std::nullopt) << c.what;
            EXPECT_EQ(m.get(""), std::nullopt) << c.what;
            EXPECT_TRUE(collect(m.range(std::nullopt, std::nullopt)).empty()) << c.what;
        }
    }

    // A transition index entry that names a transition with another input.
    std::string body(33, '\0');                             // deltas: all to address 0
    for (int i = 33; i >= 1; --i) body += char(i);          // inputs 1..33
    std::string index(256, '\xFF');
    // Transition 0 has input 1, so following this entry without comparing inputs would turn a
    // lookup of 't' into a hit.
    index['t'] = 0;
    // 0x10 means deltas of one byte and no outputs, and 0x21 is a non-final node with 33
    // transitions, the smallest count that needs an index in version 2.
    body += index + "\x10" + "\x21";
    Section s(assemble(2, body, 16 + body.size() - 1));
    FstMap m = open_ok(s);
    EXPECT_EQ(m.get("t"), std::nullopt);
    EXPECT_EQ(m.get("\x01"), std::nullopt);  // not named by the index
    // A scan goes through the transitions one by one without the index, so it still finds all 33.
    EXPECT_EQ(collect(m.range(std::nullopt, std::nullopt)).size(), 33u);
}

}  // namespace
}  // namespace orbisto
