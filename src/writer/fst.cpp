#include "writer/fst.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "fst/node.h"

namespace orbisto {

namespace {

constexpr std::uint64_t kNoAddr = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMinSize = 36;  // smallest range a reader accepts
constexpr unsigned kAddrBits = 40;    // tagged slots: 24-bit hash tag, 40-bit address
constexpr std::uint64_t kAddrMask = (std::uint64_t(1) << kAddrBits) - 1;
constexpr unsigned kHotBitsMax = 16;  // recent-node caches: up to 64 Ki entries, 1 MiB each

// Bytes needed for n as a packed unsigned number (at least 1).
unsigned pack_size(std::uint64_t n) { return n == 0 ? 1 : (std::bit_width(n) + 7) / 8; }

char* put_le(char* p, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<char>(v >> (8 * i));
    return p + width;
}

void append_u64(std::string& s, std::uint64_t v) {
    char b[8];
    put_le(b, v, 8);
    s.append(b, 8);
}

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Hash over a node's identity: finality, final output, transitions.
struct NodeHasher {
    std::uint64_t h = 0x243F6A8885A308D3ull;
    void add(std::uint64_t x) { h = (std::rotl(h, 5) ^ x) * 0x517CC1B727220A95ull; }
    void add_trans(std::uint8_t input, std::uint64_t output, std::uint64_t target) {
        add(input | (target << 8));
        add(output);
    }
    std::uint64_t done() const { return mix64(h); }
};

std::uint64_t delta_of(std::uint64_t start, std::uint64_t target) {
    return target == 0 ? 0 : start - target;
}

struct Trans {
    std::uint8_t input;
    std::uint64_t output;
    std::uint64_t target;
};

// A node on the path of the last key: its finished transitions plus the
// pending ("last") transition toward the next node on the path.
struct Unfinished {
    bool is_final = false;
    std::uint64_t final_output = 0;
    std::vector<Trans> trans;
    bool has_last = false;
    std::uint8_t last_input = 0;
    std::uint64_t last_output = 0;
};

struct KeySlot {
    std::uint64_t key = 0;   // 0: empty
    std::uint64_t addr = 0;
};

// Exact identity of a non-final node with one transition of output 0 (most
// nodes of a suffix chain), or 0 when the node is not of that shape.
std::uint64_t chain_key(const Unfinished& n) {
    if (n.is_final || n.trans.size() != 1 || n.trans[0].output != 0) return 0;
    const Trans& t = n.trans[0];
    if (t.target >> 55) return 0;
    return t.target << 9 | std::uint64_t(t.input) << 1 | 1;
}

}  // namespace

struct FstBuilderState {
    FstBuildOptions options;
    bool finished = false;
    std::uint64_t key_count = 0;
    std::string last_key;
    std::string out;
    std::uint64_t last_addr = kNoAddr;  // state byte of the node written last
    std::vector<Unfinished> stack;      // stack[0..live) is the unfinished path
    std::size_t live = 0;
    std::vector<std::uint64_t> ends;    // one bit per output byte: a node's state byte

    // The node registry. Chain nodes live in `exact`, keyed by their whole
    // identity, so a hit costs one table probe (`hot_chain` caches recent
    // ones in a table that stays in the processor cache). Every other node lives in
    // `tagged` as (hash tag << 40 | address) and a tag hit is confirmed by
    // decoding the written node; `hot` is a direct-mapped cache of such nodes
    // met recently. Nodes written during one freeze are inserted at its end
    // (`pending_*`), after their slots have been prefetched.
    std::vector<KeySlot> exact;
    std::size_t exact_count = 0;
    std::vector<std::uint64_t> tagged;
    std::size_t tagged_count = 0;
    std::vector<KeySlot> hot;  // key = full hash
    std::vector<KeySlot> hot_chain;
    unsigned hot_bits = 0;
    std::vector<KeySlot> pending_exact;
    std::vector<KeySlot> pending_tagged;  // key = full hash

    explicit FstBuilderState(FstBuildOptions opts) : options(opts) {
        out.reserve(1 << 16);
        append_u64(out, options.version);
        append_u64(out, options.map_type);
        exact.resize(std::size_t(1) << 12);
        tagged.assign(std::size_t(1) << 12, 0);
        resize_hot(10);
        push_node();  // the root
    }

    Status check_usable() const {
        if (options.version < 1 || options.version > 3)
            return Error("FST builder: unsupported format version " +
                         std::to_string(options.version) + " (1, 2 or 3 are written)");
        if (finished) return Error("FST builder: the map is already finished");
        return ok_status();
    }

    Unfinished& push_node() {
        if (live == stack.size()) stack.emplace_back();
        Unfinished& n = stack[live++];
        n.is_final = false;
        n.final_output = 0;
        n.trans.clear();
        n.has_last = false;
        n.last_input = 0;
        n.last_output = 0;
        return n;
    }

    // The caches start small so that small maps stay cheap, and grow (empty)
    // with the registry.
    void resize_hot(unsigned bits) {
        hot_bits = bits;
        hot.assign(std::size_t(1) << bits, KeySlot{});
        hot_chain.assign(std::size_t(1) << bits, KeySlot{});
    }
    std::size_t hot_index(std::uint64_t h) const { return h >> (64 - hot_bits); }
    bool is_state_byte(std::uint64_t a) const {
        return a < out.size() && ((ends[a >> 6] >> (a & 63)) & 1) != 0;
    }
    void wrote_node() {
        last_addr = out.size() - 1;
        if ((last_addr >> 6) >= ends.size())
            ends.resize(std::max<std::size_t>(1024, 2 * ends.size()), 0);
        ends[last_addr >> 6] |= std::uint64_t(1) << (last_addr & 63);
    }
    std::uint64_t chain_successor(std::uint64_t target, std::uint8_t input) const;
    Status insert(std::string_view key, std::uint64_t value);
    void freeze_from(std::size_t depth);
    std::uint64_t compile(const Unfinished& node, bool known_new, bool& wrote);
    void write_node(const Unfinished& node);
    bool same_node(const Unfinished& node, std::uint64_t addr) const;
    std::uint64_t written_hash(std::uint64_t addr) const;
    void flush();
    Result<std::string> finish();
};

// ---- registry ------------------------------------------------------------------

namespace {

std::uint64_t node_hash(const Unfinished& node) {
    NodeHasher h;
    h.add(node.is_final ? 1 : 0);
    h.add(node.is_final ? node.final_output : 0);
    h.add(node.trans.size());
    for (const Trans& t : node.trans) h.add_trans(t.input, t.output, t.target);
    return h.done();
}

void exact_insert(std::vector<KeySlot>& table, const KeySlot& e) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = mix64(e.key) & mask;
    while (table[i].key != 0) i = (i + 1) & mask;
    table[i] = e;
}

void tagged_insert(std::vector<std::uint64_t>& table, std::uint64_t hash, std::uint64_t addr) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = hash & mask;
    while (table[i] != 0) i = (i + 1) & mask;
    table[i] = (hash >> kAddrBits) << kAddrBits | addr;
}

}  // namespace

bool FstBuilderState::same_node(const Unfinished& node, std::uint64_t addr) const {
    const Bytes d(out);
    fst_node::Node n;
    if (!fst_node::decode(d, options.version, addr, n)) return false;
    if (n.is_final != node.is_final || n.ntrans != node.trans.size()) return false;
    if (node.is_final && n.final_output != node.final_output) return false;
    for (std::uint32_t i = 0; i < n.ntrans; ++i) {
        fst_node::Trans t;
        if (!fst_node::trans_at(d, n, i, t)) return false;
        const Trans& u = node.trans[i];
        if (t.input != u.input || t.output != u.output || t.target != u.target) return false;
    }
    return true;
}

// The hash node_hash gave the node now written at addr (tagged slots keep
// only a tag, so growing the table recomputes it from the bytes).
std::uint64_t FstBuilderState::written_hash(std::uint64_t addr) const {
    const Bytes d(out);
    fst_node::Node n;
    fst_node::decode(d, options.version, addr, n);
    NodeHasher h;
    h.add(n.is_final ? 1 : 0);
    h.add(n.final_output);
    h.add(n.ntrans);
    for (std::uint32_t i = 0; i < n.ntrans; ++i) {
        fst_node::Trans t;
        fst_node::trans_at(d, n, i, t);
        h.add_trans(t.input, t.output, t.target);
    }
    return h.done();
}

// Growing moves every entry to a random slot of a table far larger than the
// processor cache; entries go in batches whose slots (and, for tagged nodes,
// whose node bytes) are prefetched first, so the memory latencies overlap.
constexpr std::size_t kBatch = 16;

void FstBuilderState::flush() {
    if (!pending_exact.empty()) {
        if ((exact_count + pending_exact.size()) * 2 > exact.size()) {
            std::size_t size = exact.size();
            while ((exact_count + pending_exact.size()) * 2 > size) size *= 2;
            std::vector<KeySlot> grown(size);
            KeySlot batch[kBatch];
            std::size_t n = 0;
            for (const KeySlot& e : exact) {
                if (e.key == 0) continue;
                __builtin_prefetch(&grown[mix64(e.key) & (size - 1)], 1);
                batch[n++] = e;
                if (n == kBatch) {
                    for (const KeySlot& b : batch) exact_insert(grown, b);
                    n = 0;
                }
            }
            for (std::size_t i = 0; i < n; ++i) exact_insert(grown, batch[i]);
            exact.swap(grown);
        }
        for (const KeySlot& e : pending_exact) exact_insert(exact, e);
        exact_count += pending_exact.size();
        pending_exact.clear();
    }
    if (!pending_tagged.empty()) {
        if ((tagged_count + pending_tagged.size()) * 2 > tagged.size()) {
            std::size_t size = tagged.size();
            while ((tagged_count + pending_tagged.size()) * 2 > size) size *= 2;
            std::vector<std::uint64_t> grown(size, 0);
            std::uint64_t addrs[kBatch], hashes[kBatch];
            std::size_t n = 0;
            const auto drain = [&] {
                for (std::size_t i = 0; i < n; ++i) {
                    hashes[i] = written_hash(addrs[i]);
                    __builtin_prefetch(&grown[hashes[i] & (size - 1)], 1);
                }
                for (std::size_t i = 0; i < n; ++i) tagged_insert(grown, hashes[i], addrs[i]);
                n = 0;
            };
            for (const std::uint64_t slot : tagged) {
                if (slot == 0) continue;
                addrs[n] = slot & kAddrMask;
                __builtin_prefetch(out.data() + addrs[n]);
                if (++n == kBatch) drain();
            }
            drain();
            tagged.swap(grown);
        }
        for (const KeySlot& e : pending_tagged) tagged_insert(tagged, e.key, e.addr);
        tagged_count += pending_tagged.size();
        pending_tagged.clear();
    }
    if (hot_bits < kHotBitsMax && exact.size() + tagged.size() >= (std::size_t(1) << (hot_bits + 4)))
        resize_hot(hot_bits + 2);
}

// A chain node (input, target) is often the node written right after its
// target, as a one-transition-next node: when the suffix chain was first
// written it came out in one piece. Checking that costs no registry probe and
// usually hits memory that the previous step of the same chain just read.
// Returns the node's address, or 0.
std::uint64_t FstBuilderState::chain_successor(std::uint64_t target, std::uint8_t input) const {
    if (target == 0) return 0;
    const std::uint8_t code = fst_node::kCommonCodes[input];
    const auto at = [&](std::uint64_t a) { return static_cast<std::uint8_t>(out[a]); };
    if (code != 0)
        return is_state_byte(target + 1) && at(target + 1) == (0xC0 | code) ? target + 1 : 0;
    return is_state_byte(target + 2) && !is_state_byte(target + 1) && at(target + 2) == 0xC0 &&
                   at(target + 1) == input
               ? target + 2
               : 0;
}

std::uint64_t FstBuilderState::compile(const Unfinished& node, bool known_new, bool& wrote) {
    wrote = false;
    if (node.is_final && node.trans.empty() && node.final_output == 0) return 0;

    if (const std::uint64_t key = chain_key(node); key != 0) {
        const std::uint64_t h = mix64(key);
        if (!known_new) {
            if (const std::uint64_t a = chain_successor(node.trans[0].target, node.trans[0].input))
                return a;
            KeySlot& recent = hot_chain[hot_index(h)];
            if (recent.key == key) return recent.addr;
            const std::size_t mask = exact.size() - 1;
            for (std::size_t i = h & mask; exact[i].key != 0; i = (i + 1) & mask) {
                if (exact[i].key == key) {
                    recent = exact[i];
                    return recent.addr;
                }
            }
        }
        write_node(node);
        wrote = true;
        pending_exact.push_back({key, last_addr});
        hot_chain[hot_index(h)] = {key, last_addr};
        __builtin_prefetch(&exact[h & (exact.size() - 1)], 1);
        return last_addr;
    }

    const std::uint64_t hash = node_hash(node);
    KeySlot& recent = hot[hot_index(hash)];
    if (!known_new) {
        if (recent.key == hash && recent.addr != 0 && same_node(node, recent.addr))
            return recent.addr;
        const std::size_t mask = tagged.size() - 1;
        const std::uint64_t tag = hash >> kAddrBits;
        for (std::size_t i = hash & mask; tagged[i] != 0; i = (i + 1) & mask) {
            const std::uint64_t slot = tagged[i];
            if ((slot >> kAddrBits) == tag && same_node(node, slot & kAddrMask)) {
                recent = {hash, slot & kAddrMask};
                return slot & kAddrMask;
            }
        }
    }
    write_node(node);
    wrote = true;
    recent = {hash, last_addr};
    if (last_addr <= kAddrMask) {  // beyond 1 TiB such nodes are written unshared
        pending_tagged.push_back({hash, last_addr});
        __builtin_prefetch(&tagged[hash & (tagged.size() - 1)], 1);
    }
    return last_addr;
}

// ---- node encoding -------------------------------------------------------------

void FstBuilderState::write_node(const Unfinished& node) {
    const std::uint64_t start = out.size();
    const std::size_t n = node.trans.size();
    if (n == 1 && !node.is_final) {
        const Trans& t = node.trans[0];
        const std::uint8_t code = fst_node::kCommonCodes[t.input];
        char buf[20];
        char* p = buf;
        std::uint8_t state;
        if (t.target == last_addr && t.output == 0) {
            state = 0xC0 | code;  // one-transition-next
        } else {
            const unsigned osize = t.output == 0 ? 0 : pack_size(t.output);
            const std::uint64_t delta = delta_of(start, t.target);
            const unsigned tsize = pack_size(delta);
            p = put_le(p, t.output, osize);
            p = put_le(p, delta, tsize);
            *p++ = static_cast<char>(tsize << 4 | osize);
            state = 0x80 | code;  // one-transition
        }
        if (code == 0) *p++ = static_cast<char>(t.input);
        *p++ = static_cast<char>(state);
        out.append(buf, p);
        wrote_node();
        return;
    }

    // any-transitions
    unsigned tsize = 0;
    unsigned osize = pack_size(node.final_output);
    bool any_outs = node.is_final && node.final_output != 0;
    for (const Trans& t : node.trans) {
        tsize = std::max(tsize, pack_size(delta_of(start, t.target)));
        osize = std::max(osize, pack_size(t.output));
        any_outs = any_outs || t.output != 0;
    }
    if (!any_outs) osize = 0;
    const bool index = options.version >= 2 && n > fst_node::kIndexThreshold;
    const bool count_byte = n == 0 || n > 63;
    const std::size_t size = (node.is_final ? osize : 0) + n * (osize + tsize + 1) +
                             (index ? 256 : 0) + 1 + (count_byte ? 1 : 0) + 1;
    out.resize(start + size);
    char* p = out.data() + start;
    if (node.is_final) p = put_le(p, node.final_output, osize);
    // Transition n-1 sits lowest in every region, transition 0 highest.
    for (std::size_t i = n; i-- > 0;) p = put_le(p, node.trans[i].output, osize);
    for (std::size_t i = n; i-- > 0;) p = put_le(p, delta_of(start, node.trans[i].target), tsize);
    for (std::size_t i = n; i-- > 0;) *p++ = static_cast<char>(node.trans[i].input);
    if (index) {
        // 255 marks an absent input (a valid number only when n is 256).
        std::fill(p, p + 256, static_cast<char>(0xFF));
        for (std::size_t i = 0; i < n; ++i) p[node.trans[i].input] = static_cast<char>(i);
        p += 256;
    }
    *p++ = static_cast<char>(tsize << 4 | osize);
    if (count_byte) *p++ = static_cast<char>(n == 256 ? 1 : n);
    *p++ = static_cast<char>((node.is_final ? 0x40 : 0) | (count_byte ? 0 : n));
    wrote_node();
}

// ---- construction --------------------------------------------------------------

Status FstBuilderState::insert(std::string_view key, std::uint64_t value) {
    if (Status s = check_usable(); !s) return s;
    if (key_count > 0) {
        const int c = key.compare(last_key);
        if (c == 0)
            return Error("FST builder: duplicate key (key number " +
                         std::to_string(key_count + 1) + ")");
        if (c < 0)
            return Error("FST builder: key out of order (key number " +
                         std::to_string(key_count + 1) +
                         "); keys must be added in strictly ascending byte order");
    }
    ++key_count;
    last_key.assign(key);
    if (key.empty()) {  // only ever the first key
        stack[0].is_final = true;
        stack[0].final_output = value;
        return ok_status();
    }

    // Walk the prefix shared with the previous key. Each pending transition
    // keeps the smaller of its output and what remains of the new value; the
    // excess moves down onto every way out of the next node.
    std::size_t i = 0;
    std::uint64_t rest = value;
    while (i < key.size()) {
        Unfinished& n = stack[i];
        if (!n.has_last || n.last_input != static_cast<std::uint8_t>(key[i])) break;
        ++i;
        const std::uint64_t common = std::min(n.last_output, rest);
        const std::uint64_t excess = n.last_output - common;
        rest -= common;
        n.last_output = common;
        if (excess != 0) {
            Unfinished& c = stack[i];
            if (c.is_final) c.final_output += excess;
            for (Trans& t : c.trans) t.output += excess;
            if (c.has_last) c.last_output += excess;
        }
    }

    freeze_from(i);

    Unfinished& top = stack[live - 1];
    top.has_last = true;
    top.last_input = static_cast<std::uint8_t>(key[i]);
    top.last_output = rest;
    for (std::size_t j = i + 1; j < key.size(); ++j) {
        Unfinished& n = push_node();
        n.has_last = true;
        n.last_input = static_cast<std::uint8_t>(key[j]);
    }
    push_node().is_final = true;
    return ok_status();
}

// Compiles every unfinished node deeper than `depth`, deepest first, and hangs
// the result on the pending transition of the node at `depth`. Once a node is
// newly written, every node above it in this freeze points at a fresh address
// and so cannot match a registered node: those skip the lookup.
void FstBuilderState::freeze_from(std::size_t depth) {
    std::uint64_t addr = kNoAddr;
    bool known_new = false;
    while (depth + 1 < live) {
        Unfinished& n = stack[live - 1];
        if (addr != kNoAddr && n.has_last) {
            n.trans.push_back({n.last_input, n.last_output, addr});
            n.has_last = false;
        }
        bool wrote = false;
        addr = compile(n, known_new, wrote);
        known_new = known_new || wrote;
        --live;
    }
    Unfinished& top = stack[live - 1];
    if (addr != kNoAddr && top.has_last) {
        top.trans.push_back({top.last_input, top.last_output, addr});
        top.has_last = false;
    }
    flush();
}

Result<std::string> FstBuilderState::finish() {
    if (Status s = check_usable(); !s) return s.take_error();
    freeze_from(0);
    bool wrote = false;
    std::uint64_t root = compile(stack[0], false, wrote);
    if (options.version < 3) {
        // Readers refuse ranges under 36 bytes, and accept root address 0 only
        // in a 32-byte range for these versions; so give the root a real node
        // and pad after the header (addresses are relative, except the root's).
        if (root == 0) {
            const char leaf[3] = {0x00, 0x00, 0x40};  // final, no transitions, output 0
            out.append(leaf, 3);
            root = out.size() - 1;
        }
        const std::size_t total = out.size() + 16;
        if (total < kMinSize) {
            const std::size_t pad = kMinSize - total;
            out.insert(16, pad, '\0');
            root += pad;
        }
    }
    append_u64(out, key_count);
    append_u64(out, root);
    if (options.version >= 3) {
        const uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(out.data()), out.size());
        char b[4];
        put_le(b, crc, 4);
        out.append(b, 4);
    }
    finished = true;
    std::string result = std::move(out);
    out = {};
    exact = {};
    tagged = {};
    hot = {};
    hot_chain = {};
    ends = {};
    return result;
}

// ---- public interface ----------------------------------------------------------

FstBuilder::FstBuilder(FstBuildOptions options)
    : s_(std::make_unique<FstBuilderState>(options)) {}
FstBuilder::~FstBuilder() = default;
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;

Status FstBuilder::insert(std::string_view key, std::uint64_t value) {
    return s_->insert(key, value);
}
Result<std::string> FstBuilder::finish() { return s_->finish(); }
std::uint64_t FstBuilder::key_count() const { return s_->key_count; }

Result<std::string> build_fst(const std::vector<std::pair<std::string, std::uint64_t>>& items,
                              FstBuildOptions options) {
    FstBuilder b(options);
    for (const auto& [key, value] : items)
        if (Status s = b.insert(key, value); !s) return s.take_error();
    return b.finish();
}

}  // namespace orbisto
