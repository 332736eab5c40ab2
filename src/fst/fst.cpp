#include "fst/fst.h"

#include <algorithm>
#include <string>
#include <vector>

namespace orbisto {

namespace {

constexpr std::uint64_t kApiVersion = 3;
constexpr std::size_t kMinSize = 36;

Error fst_error(std::string detail) { return Error("FST error", Error(std::move(detail))); }

Error format_error(std::size_t size) {
    return fst_error("Error opening FST with size " + std::to_string(size) +
                     " bytes: An unknown error occurred. This usually means you're trying to "
                     "read data that isn't actually an encoded FST.");
}

Error version_error(std::uint64_t got) {
    return fst_error("Error opening FST: expected API version " + std::to_string(kApiVersion) +
                     ", got API version " + std::to_string(got) +
                     ". It looks like the FST you're trying to open is either not an FST file "
                     "or it was generated with a different version of the FST builder. You'll "
                     "need to re-generate the FST with a builder that writes version " +
                     std::to_string(kApiVersion) + ".");
}

}  // namespace

Result<FstMap> FstMap::open(Bytes bytes) {
    if (bytes.size() < kMinSize) return format_error(bytes.size());
    FstMap m;
    m.data = bytes;
    m.version = load_u64(bytes.data());
    if (m.version == 0 || m.version > kApiVersion) return version_error(m.version);
    m.map_type = load_u64(bytes.data() + 8);
    // The footer is located backwards from the end, so the checksum must be taken off first. In a
    // 100-byte version 3 map the checksum is at 96, the root address at 88 and the key count at
    // 80.
    std::size_t end = bytes.size();
    if (m.version >= 3) {
        end -= 4;
        m.checksum = load_u32(bytes.data() + end);
    }
    m.root = load_u64(bytes.data() + end - 8);
    m.key_count = load_u64(bytes.data() + end - 16);
    const std::size_t empty_size = m.version >= 3 ? 36 : 32;
    if (m.root == 0 && bytes.size() != empty_size) return format_error(bytes.size());
    return m;
}

std::optional<std::uint64_t> FstMap::get(std::string_view key) const {
    FstCursor at = cursor();
    if (!walk(&at, key)) return std::nullopt;
    return value_at(at);
}

// A default-constructed map holds nothing, not even the empty key.
FstCursor FstMap::cursor() const { return data.empty() ? FstCursor{} : FstCursor{root, 0}; }

// An empty `bytes` leaves a valid cursor where it is and succeeds. After a failure the cursor
// stays invalid, so further walks from it fail too.
bool FstMap::walk(FstCursor* at, std::string_view bytes) const {
    if (!at->valid()) return false;
    for (const char c : bytes) {
        at->addr = fst_node::step(data, version, at->addr, static_cast<std::uint8_t>(c), at->acc);
        if (!at->valid()) return false;
    }
    return true;
}

std::size_t FstMap::walk_keeping(FstCursor* at, std::string_view bytes, FstCursor* after) const {
    if (!at->valid()) return 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        at->addr = fst_node::step(data, version, at->addr, static_cast<std::uint8_t>(bytes[i]), at->acc);
        if (!at->valid()) return i;
        after[i] = *at;
    }
    return bytes.size();
}

// Reaching a node is not enough: it must be final, and its own final output is added to the path's
// sum, so 5 on the path and 2 at the node give 7.
std::optional<std::uint64_t> FstMap::value_at(const FstCursor& at) const {
    fst_node::Node n;
    if (!at.valid() || !fst_node::decode(data, version, at.addr, n) || !n.is_final) return std::nullopt;
    return at.acc + n.final_output;
}

bool FstMap::has_prefix(std::string_view prefix) const {
    FstCursor at = cursor();
    return walk(&at, prefix);
}

std::array<std::uint64_t, 4> FstMap::next_bytes(const FstCursor& at) const {
    std::array<std::uint64_t, 4> bytes{};
    fst_node::Node n;
    if (!at.valid() || !fst_node::decode(data, version, at.addr, n)) return bytes;
    // A walk takes only a byte that some transition reads; which of them it
    // takes is the walk's own answer (on a corrupt node, not every one).
    for (std::uint32_t i = 0; i < n.ntrans; ++i) {
        const std::uint8_t b = fst_node::input_at(data, n, i);
        std::uint64_t acc = 0;
        if (fst_node::step(data, version, at.addr, b, acc) != fst_node::kNoNode) bytes[b / 64] |= std::uint64_t(1) << (b % 64);
    }
    return bytes;
}

namespace {

// The bytes that the transitions of every node reachable from `pending`
// read (the nodes themselves included). Targets lie strictly below the node
// that names them, so the walk ends; marking the nodes seen keeps it linear
// where many paths share a node.
void add_reachable_inputs(const FstMap& m, std::vector<std::uint64_t> pending, std::array<std::uint64_t, 4>* bytes) {
    std::vector<bool> seen(m.data.size() + 1, false);
    while (!pending.empty()) {
        const std::uint64_t addr = pending.back();
        pending.pop_back();
        if (addr == 0 || addr >= seen.size() || seen[addr]) continue;
        seen[addr] = true;
        fst_node::Node n;
        if (!fst_node::decode(m.data, m.version, addr, n)) continue;
        for (std::uint32_t i = 0; i < n.ntrans; ++i) {
            fst_node::Trans t;
            if (!fst_node::trans_at(m.data, n, i, t)) continue;  // a corrupt target is never followed
            (*bytes)[t.input / 64] |= std::uint64_t(1) << (t.input % 64);
            if (t.target != 0 && !seen[t.target]) pending.push_back(t.target);
        }
    }
}

}  // namespace

std::array<std::uint64_t, 4> FstMap::input_bytes() const {
    std::array<std::uint64_t, 4> bytes{};
    if (!data.empty()) add_reachable_inputs(*this, {root}, &bytes);
    return bytes;
}

FstStopReach FstMap::stop_reach(std::uint8_t stop) const {
    FstStopReach reach;
    if (data.empty()) return reach;
    reach.before.assign(data.size(), 0);
    // Depth first, a node finished once all its targets are: its reach is
    // the largest over its transitions. Targets lie strictly below the node
    // that names them, so the walk ends; each node is decoded once.
    struct Frame {
        fst_node::Node node;
        std::uint32_t next = 0;
        unsigned most = 0;
        bool via_stop = false;  // reached over a stop transition: its reach is not its parent's
    };
    std::vector<bool> done(data.size(), false);
    std::vector<std::uint64_t> stop_targets;
    std::vector<Frame> stack;
    // Pushes the node at `addr`; false when it does not decode (it then has
    // nothing below it).
    auto enter = [&](std::uint64_t addr, bool via_stop) {
        Frame f;
        f.via_stop = via_stop;
        if (!fst_node::decode(data, version, addr, f.node)) {
            done[addr] = true;
            return false;
        }
        stack.push_back(f);
        return true;
    };
    if (root < data.size()) enter(root, false);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.node.ntrans) {
            const std::uint64_t addr = f.node.addr;
            const bool via_stop = f.via_stop;
            reach.before[addr] = static_cast<std::uint8_t>(f.most);
            done[addr] = true;
            stack.pop_back();
            if (!stack.empty() && !via_stop)
                stack.back().most = std::max<unsigned>(stack.back().most, std::min<unsigned>(255, 1u + reach.before[addr]));
            continue;
        }
        fst_node::Trans t;
        if (!fst_node::trans_at(data, f.node, f.next++, t)) continue;
        const bool stop_here = t.input == stop;
        if (stop_here) stop_targets.push_back(t.target);
        if (t.target == 0 || done[t.target]) {
            if (!stop_here) f.most = std::max<unsigned>(f.most, std::min<unsigned>(255, 1u + reach.before[t.target]));
            continue;
        }
        if (!enter(t.target, stop_here) && !stop_here)  // may invalidate f
            stack.back().most = std::max<unsigned>(stack.back().most, 1u);
    }
    // The bytes below the targets of stop transitions, the stop included.
    reach.after[stop / 64] |= std::uint64_t(1) << (stop % 64);
    add_reachable_inputs(*this, std::move(stop_targets), &reach.after);
    return reach;
}

FstStream FstMap::prefix_scan(std::string_view p) const {
    // Since keys never hold 0xFF, each key that extends p sorts below p followed by 0xFF; p itself
    // is included as the lower bound.
    std::string upper(p);
    upper.push_back('\xFF');
    return range(p, upper);
}

FstStream FstMap::composite_scan(std::string_view name) const {
    // The upper bound is the separator's next byte value, so only keys beginning with name and
    // 0x1F fit. For ‹roma› this leaves out both the bare ‹roma›, which sorts below, and ‹roma
    // nord›, whose space is 0x20.
    std::string lower(name), upper(name);
    lower.push_back('\x1F');
    upper.push_back('\x20');
    return range(lower, upper);
}

}  // namespace orbisto
