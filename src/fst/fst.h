// Ordered maps from byte strings to u64 values, stored as minimal acyclic
// finite-state transducers and read in place from a borrowed byte range (a
// sheet section). Nothing is copied or decoded at open time. The byte format
// is described in docs/fst-format.md.
//
// Errors. `FstMap::open` fails with an Error whose message is the error kind,
// "FST error", and whose cause carries the detail text:
//   - format error: "Error opening FST with size {n} bytes: An unknown error
//     occurred. ..." (range shorter than 36 bytes, or root address 0 in a range
//     that is not exactly an empty map: 32 bytes for versions 1-2, 36 for 3);
//   - version error: "Error opening FST: expected API version 3, got API
//     version {v}. ..." (version 0 or above 3).
//
// Corrupt maps. `open` checks only the header and footer. A node met later that
// contradicts the format (an address outside the range, a target delta below
// address 0, a target pack width of 0 or a width above 8, counts that do not
// fit below the state byte) is treated as absent data: `get` reports the key
// absent, and scans skip the subtree behind that transition. No read ever
// leaves the range, and because every valid target lies strictly below the
// node that names it, every walk strictly descends in address and ends.
//
// Lifetimes. An FstMap borrows its bytes; streams borrow the same bytes and
// (for `search`) the automaton, which must outlive the stream. Streams own
// copies of their bounds. Any number of streams may be open at once, on any
// threads; an FstMap is immutable.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "fst/node.h"

namespace orbisto {

// One element of a stream. `key` points into the stream's key buffer and is
// valid until the next call to `next()` on that stream.
struct FstItem {
    std::string_view key;
    std::uint64_t value = 0;
};

// The automaton contract of `FstMap::search`: a copyable state type returned by
// `start()`, and
//   accept(state, byte) -> state       the state after one more key byte;
//   is_match(state)                    the key read so far is accepted;
//   can_match(state)                   some extension (or the key) may match;
//                                      false skips the whole subtree;
//   will_always_match(state)           every extension, including the key
//                                      itself, matches (the scan then stops
//                                      consulting the automaton below).
template <class A>
using FstAutomatonState = std::remove_cvref_t<decltype(std::declval<const A&>().start())>;

template <class A>
concept FstAutomaton = requires(const A& a, const FstAutomatonState<A>& s, std::uint8_t b) {
    { a.accept(s, b) } -> std::convertible_to<FstAutomatonState<A>>;
    { a.is_match(s) } -> std::convertible_to<bool>;
    { a.can_match(s) } -> std::convertible_to<bool>;
    { a.will_always_match(s) } -> std::convertible_to<bool>;
};

// An automaton that can step from one state by many bytes more cheaply than
// by as many accept calls: stepper(s)(b) equals accept(s, b). The walk of
// FstMap::for_each_match uses it for the transitions of a node.
template <class A>
concept FstSteppedAutomaton = FstAutomaton<A> && requires(const A& a, const FstAutomatonState<A>& s, std::uint8_t b) {
    { a.stepper(s)(b) } -> std::convertible_to<FstAutomatonState<A>>;
};

// The automaton that accepts every key; plain range scans use it.
struct FstAll {
    bool start() const { return true; }
    bool accept(bool, std::uint8_t) const { return true; }
    bool is_match(bool) const { return true; }
    bool can_match(bool) const { return true; }
    bool will_always_match(bool) const { return true; }
};
inline constexpr FstAll kFstAll{};

// A pull stream over the keys k with lower <= k < upper (either bound may be
// absent) accepted by an automaton, in ascending unsigned byte order.
template <FstAutomaton A>
class FstSearchStream {
public:
    using State = FstAutomatonState<A>;

    FstSearchStream(Bytes data, std::uint64_t version, std::uint64_t root, const A& aut,
                    std::optional<std::string_view> lower, std::optional<std::string_view> upper);
    // The unbounded stream below one node, as the stream over the whole map
    // goes on from it when it reaches the node with automaton state `state`
    // (`always`: the automaton matches everything below) and the outputs
    // `out` summed on the way there; keys are relative to the node.
    FstSearchStream(Bytes data, std::uint64_t version, std::uint64_t node, const A& aut, State state, bool always,
                    std::uint64_t out);

    // The next key and its value, or nullopt when the stream is exhausted.
    std::optional<FstItem> next();
    // Whether the stream ended at a node below which everything matches and
    // which gave no key (a corrupt map), rather than after its last key.
    bool cut_short() const { return cut_short_; }

private:
    struct Frame {
        fst_node::Node node;
        State state;
        std::uint64_t out;   // sum of the outputs on the path to this node
        std::uint32_t next;  // next transition to try
        bool lo_tight;       // key == lower[0..depth) and depth < lower.size()
        bool hi_tight;       // key == upper[0..depth)
        bool emit_pending;   // the node itself may still be emitted
        bool always;         // the automaton matches everything below
        std::uint64_t emitted_at = 0;  // keys the stream had given when the frame was pushed
    };

    // Decodes the node at `target` straight into a new frame, reached over
    // `input` (the root over none); false (nothing pushed) when the target
    // is corrupt.
    bool push_root(std::uint64_t root, State state, bool always, std::uint64_t out = 0);
    bool push_child(std::uint64_t target, std::uint8_t input, State state, std::uint64_t out,
                    bool lo_candidate, bool hi_tight, bool always);
    // Decodes the node at `addr` into a new frame and sets it up; null
    // (nothing pushed) when the node is corrupt.
    Frame* push_frame(std::uint64_t addr, State state, std::uint64_t out, bool hi_tight, bool always);
    // Sets up the frame just pushed when it is still on the lower bound's path.
    void follow_lower_bound(Frame& f, bool lo_candidate);
    void finish() {
        depth_ = 0;
        key_.clear();
    }
    // The frame for the next push: frames are reused in place, so that a
    // push writes the fields it sets and nothing else.
    Frame& fresh_frame() {
        if (depth_ == stack_.size()) stack_.emplace_back();
        return stack_[depth_];
    }

    Bytes data_;
    std::uint64_t version_;
    const A* aut_;
    std::string lower_, upper_;
    bool has_lower_, has_upper_;
    std::vector<Frame> stack_;  // the first depth_ frames are live
    std::size_t depth_ = 0;
    std::string key_;  // key_.size() + 1 == depth_ while the stream runs
    std::uint64_t emitted_ = 0;  // keys given so far
    bool cut_short_ = false;
};

using FstStream = FstSearchStream<FstAll>;

// A node of a map reached by the leading bytes of a key, with the outputs
// summed on the way: an exact lookup taken a piece at a time, so that keys
// sharing a beginning share its walk. `kNoNode` once a byte had no transition.
struct FstCursor {
    std::uint64_t addr = fst_node::kNoNode;
    std::uint64_t acc = 0;
    bool valid() const { return addr != fst_node::kNoNode; }
};

// How far the keys below each node of a map reach before a separator byte
// (`FstMap::stop_reach`): `before[a]`, for the node whose state byte is at
// address a, is at least the number of bytes any key read on from that node
// holds before its first stop byte or its end (at most 255: 255 means 255 or
// more); `after` holds at least the bytes that keys hold from a stop byte on.
// Bounds, not exact values: on a corrupt map they also count transitions a
// walk would skip.
struct FstStopReach {
    std::vector<std::uint8_t> before;
    std::array<std::uint64_t, 4> after{};
};

// An opened map: header and footer fields plus the borrowed section bytes. A
// default-constructed FstMap is an empty map (no keys, not even the empty one).
struct FstMap {
    Bytes data;
    std::uint64_t version = 0;
    std::uint64_t map_type = 0;  // kept, never interpreted
    std::uint64_t root = 0;      // address of the root node's state byte
    std::uint64_t key_count = 0; // as recorded by the builder
    std::optional<std::uint32_t> checksum;  // version 3 only; never verified

    static Result<FstMap> open(Bytes bytes);

    // Exact lookup; allocates nothing.
    std::optional<std::uint64_t> get(std::string_view key) const;

    // The cursor at the root (invalid for an empty map), one advanced over
    // more key bytes (false, and invalid, when some key byte has no
    // transition), and the value of the key read so far when it is a key.
    FstCursor cursor() const;
    bool walk(FstCursor* at, std::string_view bytes) const;
    // The same walk, keeping the cursor after each byte it takes in
    // after[0, taken): after[i] follows bytes[0, i + 1). The bytes taken, all
    // of them when the walk succeeds.
    std::size_t walk_keeping(FstCursor* at, std::string_view bytes, FstCursor* after) const;
    std::optional<std::uint64_t> value_at(const FstCursor& at) const;
    // Whether some key begins with `prefix` (a walk; no stream is set up).
    bool has_prefix(std::string_view prefix) const;
    // The bytes b for which walk(&at, b) succeeds from `at`, as a 256-bit
    // set (bit b of word b / 64): one step per transition of the node.
    std::array<std::uint64_t, 4> next_bytes(const FstCursor& at) const;

    // The bytes that some transition of the map reads, as a 256-bit set
    // (bit b of word b / 64): no key holds any other byte. Visits each node
    // once, so it costs time and memory in proportion to the map's size.
    std::array<std::uint64_t, 4> input_bytes() const;

    // The reach of every node before `stop` (see FstStopReach). Visits each
    // node once; `before` takes a byte per byte of the map.
    FstStopReach stop_reach(std::uint8_t stop) const;

    // Keys with lower <= key < upper; nullopt leaves that side unbounded.
    FstStream range(std::optional<std::string_view> lower,
                    std::optional<std::string_view> upper) const {
        return FstStream(data, version, root, kFstAll, lower, upper);
    }
    // Every key that starts with p (keys never contain 0xFF).
    FstStream prefix_scan(std::string_view p) const;
    // Every composite key name 0x1F qualifier of one name.
    FstStream composite_scan(std::string_view name) const;

    // Keys of the range accepted by `aut`, in ascending order.
    template <FstAutomaton A>
    FstSearchStream<A> search(const A& aut, std::optional<std::string_view> lower = std::nullopt,
                              std::optional<std::string_view> upper = std::nullopt) const {
        return FstSearchStream<A>(data, version, root, aut, lower, upper);
    }
    template <FstAutomaton A>
    FstSearchStream<A> search(const A&& aut, std::optional<std::string_view> lower = std::nullopt,
                              std::optional<std::string_view> upper = std::nullopt) const = delete;

    // Calls visit(item) for every key that search(aut) gives, in the same
    // order and with the same values, until visit returns false: the same
    // walk, made by recursion over the nodes, whose state stays in
    // registers and on the call stack, instead of a stream's stack of
    // frames that must survive between calls (about twice as fast for the
    // automaton scans of the fuzzy search). `item.key` is valid during the
    // call only.
    template <FstAutomaton A, class Visit>
    void for_each_match(const A& aut, Visit&& visit) const;
    // The same, where `skip(state, target)` may pass over the node at
    // `target`, reached with the automaton in `state` (not matching
    // everything below), and all below it: it must hold only where no key
    // below would be given and no state below would match everything.
    template <FstAutomaton A, class Visit, class Skip>
    void for_each_match(const A& aut, Visit&& visit, Skip&& skip) const;
};

// ---------------------------------------------------------------------------
// Stream implementation.

template <FstAutomaton A>
FstSearchStream<A>::FstSearchStream(Bytes data, std::uint64_t version, std::uint64_t root,
                                    const A& aut, std::optional<std::string_view> lower,
                                    std::optional<std::string_view> upper)
    : data_(data),
      version_(version),
      aut_(&aut),
      lower_(lower.value_or(std::string_view{})),
      upper_(upper.value_or(std::string_view{})),
      has_lower_(lower.has_value()),
      has_upper_(upper.has_value()) {
    if (data_.empty()) return;                 // a default-constructed map holds nothing
    if (has_upper_ && upper_.empty()) return;  // every key is >= ""
    State s = aut_->start();
    if (!aut_->can_match(s)) return;
    const bool always = aut_->will_always_match(s);
    push_root(root, std::move(s), always);
}

template <FstAutomaton A>
void FstSearchStream<A>::follow_lower_bound(Frame& f, bool lo_candidate) {
    const std::size_t depth = key_.size();
    if (!lo_candidate || depth >= lower_.size()) return;
    // Still on the path of the lower bound: this key is below it, and
    // transitions with inputs below the bound's next byte are skipped.
    f.lo_tight = true;
    f.emit_pending = false;
    f.next = fst_node::lower_bound_input(data_, f.node, static_cast<std::uint8_t>(lower_[depth]));
}

template <FstAutomaton A>
FstSearchStream<A>::FstSearchStream(Bytes data, std::uint64_t version, std::uint64_t node, const A& aut, State state,
                                    bool always, std::uint64_t out)
    : data_(data), version_(version), aut_(&aut), has_lower_(false), has_upper_(false) {
    if (!data_.empty()) push_root(node, std::move(state), always, out);
}

template <FstAutomaton A>
typename FstSearchStream<A>::Frame* FstSearchStream<A>::push_frame(std::uint64_t addr, State state, std::uint64_t out,
                                                                  bool hi_tight, bool always) {
    Frame& f = fresh_frame();
    if (!fst_node::decode(data_, version_, addr, f.node)) return nullptr;
    f.state = std::move(state);
    f.out = out;
    f.next = 0;
    f.lo_tight = false;
    f.hi_tight = hi_tight;
    f.emit_pending = true;
    f.always = always;
    f.emitted_at = emitted_;
    ++depth_;
    return &f;
}

template <FstAutomaton A>
bool FstSearchStream<A>::push_root(std::uint64_t root, State state, bool always, std::uint64_t out) {
    Frame* f = push_frame(root, std::move(state), out, has_upper_, always);
    if (!f) return false;
    follow_lower_bound(*f, has_lower_);
    return true;
}

template <FstAutomaton A>
bool FstSearchStream<A>::push_child(std::uint64_t target, std::uint8_t input, State state, std::uint64_t out,
                                    bool lo_candidate, bool hi_tight, bool always) {
    Frame* f = push_frame(target, std::move(state), out, hi_tight, always);
    if (!f) return false;
    key_.push_back(static_cast<char>(input));
    follow_lower_bound(*f, lo_candidate);
    return true;
}

template <FstAutomaton A>
std::optional<FstItem> FstSearchStream<A>::next() {
    while (depth_ > 0) {
        Frame& f = stack_[depth_ - 1];
        if (f.emit_pending) {
            f.emit_pending = false;
            if (f.node.is_final && (f.always || aut_->is_match(f.state))) {
                ++emitted_;
                return FstItem{key_, f.out + f.node.final_output};
            }
        }
        if (f.next >= f.node.ntrans) {
            // Every node of a well-formed map leads to a key. A node below
            // which everything matches, and which gave none, shows a corrupt
            // map whose dead ends could take exponential time to walk: the
            // stream ends there.
            if (f.always && !f.lo_tight && emitted_ == f.emitted_at) {
                finish();
                cut_short_ = true;
                return std::nullopt;
            }
            if (--depth_ > 0) key_.pop_back();
            continue;
        }
        const std::uint32_t i = f.next++;
        // The inputs of a well-formed node strictly ascend; a transition
        // that breaks the order (corrupt data) is skipped, so that no two
        // paths spell the same key.
        if (i > 0 && f.node.kind == fst_node::NodeKind::any &&
            fst_node::input_at(data_, f.node, i) <= fst_node::input_at(data_, f.node, i - 1))
            continue;
        // Off the bounds' paths, the automaton reads the input byte first:
        // most transitions of a narrow search lead nowhere, and their
        // outputs and targets need not be read.
        std::optional<State> early;
        if (!f.always && !f.lo_tight && !f.hi_tight) {
            early = aut_->accept(f.state, fst_node::input_at(data_, f.node, i));
            if (!aut_->can_match(*early)) continue;
        }
        fst_node::Trans t;
        if (!fst_node::trans_at(data_, f.node, i, t)) continue;  // corrupt target: skip
        const std::size_t depth = key_.size();
        bool lo_candidate = false;
        if (f.lo_tight) {
            const auto lb = static_cast<std::uint8_t>(lower_[depth]);
            if (t.input < lb) continue;  // only reachable with unordered (corrupt) inputs
            lo_candidate = t.input == lb;
        }
        bool hi_tight = false;
        if (f.hi_tight) {
            const auto ub = static_cast<std::uint8_t>(upper_[depth]);
            if (t.input > ub || (t.input == ub && depth + 1 == upper_.size())) {
                finish();  // this key and all later ones are >= upper
                return std::nullopt;
            }
            hi_tight = t.input == ub;
        }
        const std::uint64_t out = f.out + t.output;
        if (f.always) {
            State s = f.state;
            // A corrupt target is skipped.
            push_child(t.target, t.input, std::move(s), out, lo_candidate, hi_tight, true);  // invalidates f
            continue;
        }
        // The automaton first: most transitions of a narrow search lead
        // nowhere, and their targets need not be decoded.
        State s = early ? std::move(*early) : aut_->accept(f.state, t.input);
        if (!aut_->can_match(s)) continue;
        const bool always = aut_->will_always_match(s);
        push_child(t.target, t.input, std::move(s), out, lo_candidate, hi_tight, always);  // invalidates f
    }
    return std::nullopt;
}

// The walk of `FstMap::for_each_match`: depth first, every node decoded where
// it is visited, with the stream's rules for corrupt maps (a transition out
// of order, a corrupt target or node is skipped; the walk ends at a node
// below which everything matches and which gave no key). Recursion stops
// at kDepth bytes: a deeper node (only corrupt maps or absurd keys reach
// one) is walked by a stream started there, so that no map can exhaust the
// call stack.
template <FstAutomaton A, class Visit, class Skip>
class FstMatchWalk {
public:
    using State = FstAutomatonState<A>;
    static constexpr std::size_t kDepth = 256;

    FstMatchWalk(const FstMap& map, const A& aut, Visit& visit, Skip& skip)
        : data_(map.data), version_(map.version), aut_(aut), visit_(visit), skip_(skip) {}

    // False once the walk has ended (the visitor asked, or the stream would
    // have ended).
    bool node(std::uint64_t addr, const State& state, bool always, std::uint64_t out, std::size_t depth) {
        fst_node::Node n;
        if (!fst_node::decode(data_, version_, addr, n)) return true;  // corrupt target: skipped
        const std::uint64_t emitted_before = emitted_;
        if (n.is_final && (always || aut_.is_match(state))) {
            ++emitted_;
            if (!visit_(FstItem{std::string_view(key_, depth), out + n.final_output})) return false;
        }
        // The steps from this node's state, by the byte of each transition.
        const auto step = [&] {
            if constexpr (FstSteppedAutomaton<A>)
                return aut_.stepper(state);
            else
                return [&](std::uint8_t b) { return aut_.accept(state, b); };
        }();
        std::uint8_t previous = 0;
        for (std::uint32_t i = 0; i < n.ntrans; ++i) {
            const std::uint8_t b = fst_node::input_at(data_, n, i);
            // Inputs of a well-formed node strictly ascend; one out of order
            // (corrupt) is skipped, so that no two paths spell one key.
            const bool ordered = i == 0 || n.kind != fst_node::NodeKind::any || b > previous;
            previous = b;
            if (!ordered) continue;
            if (always) {
                fst_node::Trans t;
                if (!fst_node::trans_at(data_, n, i, t)) continue;
                if (!child(t, state, true, out, depth)) return false;
                continue;
            }
            const State s = step(b);
            if (!aut_.can_match(s)) continue;
            fst_node::Trans t;
            if (!fst_node::trans_at(data_, n, i, t)) continue;
            const bool always_below = aut_.will_always_match(s);
            if (!always_below && skip_(s, t.target)) continue;
            if (!child(t, s, always_below, out, depth)) return false;
        }
        // Every node of a well-formed map leads to a key; one below which
        // everything matches and which gave none shows a corrupt map whose
        // dead ends could take exponential time to walk.
        return !(always && emitted_ == emitted_before);
    }

private:
    bool child(const fst_node::Trans& t, const State& s, bool always, std::uint64_t out, std::size_t depth) {
        if (depth < kDepth) {
            key_[depth] = static_cast<char>(t.input);
            return node(t.target, s, always, out + t.output, depth + 1);
        }
        FstSearchStream<A> below(data_, version_, t.target, aut_, s, always, out + t.output);
        std::string key(key_, depth);
        key.push_back(static_cast<char>(t.input));
        const std::size_t at = key.size();
        while (auto item = below.next()) {
            ++emitted_;
            key.resize(at);
            key.append(item->key);
            if (!visit_(FstItem{key, item->value})) return false;
        }
        return !below.cut_short();
    }

    Bytes data_;
    std::uint64_t version_;
    const A& aut_;
    Visit& visit_;
    Skip& skip_;
    std::uint64_t emitted_ = 0;
    char key_[kDepth];
};

template <FstAutomaton A, class Visit, class Skip>
void FstMap::for_each_match(const A& aut, Visit&& visit, Skip&& skip) const {
    if (data.empty()) return;  // a default-constructed map holds nothing
    const auto s = aut.start();
    if (!aut.can_match(s)) return;
    FstMatchWalk<A, std::remove_reference_t<Visit>, std::remove_reference_t<Skip>> walk(*this, aut, visit, skip);
    walk.node(root, s, aut.will_always_match(s), 0, 0);
}

template <FstAutomaton A, class Visit>
void FstMap::for_each_match(const A& aut, Visit&& visit) const {
    for_each_match(aut, visit, [](const FstAutomatonState<A>&, std::uint64_t) { return false; });
}

}  // namespace orbisto
