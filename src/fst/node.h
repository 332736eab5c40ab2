// Decoding of single FST nodes inside a borrowed byte range (the section).
//
// A node is addressed by its state byte (its highest byte); its other bytes lie
// below it. Every decode checks that the whole node lies inside the range and
// that its pack widths are sane (target width 1..8 when the node has
// transitions, output width 0..8). Every target it hands out is either address
// 0 (the empty final node) or lies strictly below the node's lowest byte. So a
// walk over a corrupt range never reads outside it and strictly descends in
// address: it cannot loop and its depth is bounded by the range size.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/bytes.h"

namespace orbisto::fst_node {

// The 63 input bytes that one-transition nodes store as codes 1..63 in the
// state byte; code 0 means the input byte follows explicitly below it.
inline constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

// Code of a byte in kCommonInputs (1..63), 0 when it has none.
inline constexpr std::array<std::uint8_t, 256> kCommonCodes = [] {
    std::array<std::uint8_t, 256> codes{};
    for (std::size_t i = 0; i < kCommonInputs.size(); ++i)
        codes[static_cast<unsigned char>(kCommonInputs[i])] = static_cast<std::uint8_t>(i + 1);
    return codes;
}();

// Nodes with more transitions than this carry a 256-entry transition index
// (format version 2 and later).
inline constexpr std::uint32_t kIndexThreshold = 32;

enum class NodeKind : std::uint8_t {
    empty_final,  // address 0: final, no transitions, final output 0
    one_next,     // state byte 11xxxxxx: one transition to the node just below
    one,          // state byte 10xxxxxx: one transition, packed target/output
    any,          // state byte 0fxxxxxx: 0..256 transitions, f = final
};

struct Node {
    std::uint64_t addr = 0;   // state byte
    std::uint64_t start = 0;  // lowest byte of the node
    NodeKind kind = NodeKind::empty_final;
    bool is_final = true;
    bool explicit_input = false;  // one-transition kinds: input stored below the state byte
    bool count_byte = false;      // any: N stored in the byte below the state byte
    bool has_index = false;       // any: 256-entry transition index present
    std::uint8_t tsize = 0;       // packed target width
    std::uint8_t osize = 0;       // packed output width
    std::uint8_t input = 0;       // one-transition kinds: the single input byte
    std::uint32_t ntrans = 0;
    std::uint64_t final_output = 0;
    std::uint64_t one_output = 0;  // one-transition kinds
    std::uint64_t one_target = 0;  // one-transition kinds
    std::uint64_t inputs_top = 0;  // any: one past transition 0's input byte (= index start)
    std::uint64_t targets_top = 0; // any: one past transition 0's packed target
    std::uint64_t outputs_top = 0; // any: one past transition 0's packed output
};

struct Trans {
    std::uint8_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t target = 0;
};

inline std::uint8_t byte_at(Bytes d, std::uint64_t a) { return static_cast<std::uint8_t>(d[a]); }

// Target address of a packed delta read for a node starting at `start`;
// false when the delta points below address 0.
inline bool delta_target(std::uint64_t start, std::uint64_t delta, std::uint64_t& target) {
    if (delta > start) return false;
    target = delta == 0 ? 0 : start - delta;
    return true;
}

// Decodes the node whose state byte is at `addr`. Returns false when the node
// contradicts the format or does not fit inside `d`.
inline bool decode(Bytes d, std::uint64_t version, std::uint64_t addr, Node& n) {
    if (addr == 0) {
        n = Node{};
        return true;
    }
    n.addr = addr;
    if (addr >= d.size()) return false;
    const std::uint8_t s = byte_at(d, addr);
    const std::uint8_t low = s & 0x3F;
    switch (s >> 6) {
    case 3: {  // one-transition-next
        n.kind = NodeKind::one_next;
        n.is_final = false;
        n.count_byte = n.has_index = false;
        n.explicit_input = low == 0;
        const std::uint64_t il = n.explicit_input ? 1 : 0;
        if (addr < il + 1) return false;  // the target must exist below the node
        n.input = n.explicit_input ? byte_at(d, addr - 1)
                                   : static_cast<std::uint8_t>(kCommonInputs[low - 1]);
        n.start = addr - il;
        n.ntrans = 1;
        n.tsize = n.osize = 0;
        n.final_output = 0;
        n.one_output = 0;
        n.one_target = n.start - 1;
        return true;
    }
    case 2: {  // one-transition
        n.kind = NodeKind::one;
        n.is_final = false;
        n.count_byte = n.has_index = false;
        n.explicit_input = low == 0;
        const std::uint64_t il = n.explicit_input ? 1 : 0;
        if (addr < il + 1) return false;
        n.input = n.explicit_input ? byte_at(d, addr - 1)
                                   : static_cast<std::uint8_t>(kCommonInputs[low - 1]);
        const std::uint64_t pack = addr - il - 1;
        const std::uint8_t ps = byte_at(d, pack);
        n.tsize = ps >> 4;
        n.osize = ps & 0x0F;
        if (n.tsize == 0 || n.tsize > 8 || n.osize > 8) return false;
        if (pack < std::uint64_t(n.tsize) + n.osize) return false;
        n.start = pack - n.tsize - n.osize;
        n.ntrans = 1;
        n.final_output = 0;
        n.one_output = n.osize ? load_le(d.data() + n.start, n.osize) : 0;
        return delta_target(n.start, load_le(d.data() + n.start + n.osize, n.tsize), n.one_target);
    }
    default: {  // any-transitions
        n.kind = NodeKind::any;
        n.is_final = (s & 0x40) != 0;
        n.explicit_input = false;
        std::uint64_t cl = 0;
        if (low != 0) {
            n.ntrans = low;
            n.count_byte = false;
        } else {
            if (addr < 1) return false;
            const std::uint8_t c = byte_at(d, addr - 1);
            n.ntrans = c == 1 ? 256 : c;
            n.count_byte = true;
            cl = 1;
        }
        if (addr < cl + 1) return false;
        const std::uint64_t pack = addr - cl - 1;
        const std::uint8_t ps = byte_at(d, pack);
        n.tsize = ps >> 4;
        n.osize = ps & 0x0F;
        if (n.tsize > 8 || n.osize > 8 || (n.ntrans > 0 && n.tsize == 0)) return false;
        n.has_index = version >= 2 && n.ntrans > kIndexThreshold;
        const std::uint64_t x = n.has_index ? 256 : 0;
        const std::uint64_t body = x + std::uint64_t(n.ntrans) * (1u + n.tsize + n.osize) +
                                   (n.is_final ? n.osize : 0);
        if (pack < body) return false;
        n.start = pack - body;
        n.inputs_top = pack - x;
        n.targets_top = n.inputs_top - n.ntrans;
        n.outputs_top = n.targets_top - std::uint64_t(n.ntrans) * n.tsize;
        n.final_output = (n.is_final && n.osize) ? load_le(d.data() + n.start, n.osize) : 0;
        n.one_output = n.one_target = 0;
        return true;
    }
    }
}

// Input byte of transition i (< n.ntrans).
inline std::uint8_t input_at(Bytes d, const Node& n, std::uint32_t i) {
    if (n.kind != NodeKind::any) return n.input;
    return byte_at(d, n.inputs_top - 1 - i);
}

// Transition i (< n.ntrans). False when its target delta points below address 0.
inline bool trans_at(Bytes d, const Node& n, std::uint32_t i, Trans& t) {
    if (n.kind != NodeKind::any) {
        t.input = n.input;
        t.output = n.one_output;
        t.target = n.one_target;
        return true;
    }
    t.input = byte_at(d, n.inputs_top - 1 - i);
    t.output = n.osize ? load_le(d.data() + n.outputs_top - std::uint64_t(i + 1) * n.osize, n.osize) : 0;
    const std::uint64_t delta =
        load_le(d.data() + n.targets_top - std::uint64_t(i + 1) * n.tsize, n.tsize);
    return delta_target(n.start, delta, t.target);
}

// Number of the transition whose input is b, or n.ntrans when there is none.
inline std::uint32_t find_input(Bytes d, const Node& n, std::uint8_t b) {
    if (n.kind != NodeKind::any) return (n.ntrans == 1 && n.input == b) ? 0 : n.ntrans;
    if (n.ntrans == 0) return 0;
    if (n.has_index) {
        const std::uint32_t i = byte_at(d, n.inputs_top + b);
        // An entry naming a transition with another input is corrupt: absent.
        return (i < n.ntrans && input_at(d, n, i) == b) ? i : n.ntrans;
    }
    const char* lo = d.data() + (n.inputs_top - n.ntrans);
    const void* hit = std::memchr(lo, b, n.ntrans);
    if (!hit) return n.ntrans;
    const auto j = static_cast<std::uint32_t>(static_cast<const char*>(hit) - lo);
    return n.ntrans - 1 - j;
}

// Number of the first transition whose input is b or above (n.ntrans if none).
inline std::uint32_t lower_bound_input(Bytes d, const Node& n, std::uint8_t b) {
    if (n.kind != NodeKind::any) return n.ntrans == 1 && n.input >= b ? 0 : n.ntrans;
    std::uint32_t lo = 0, hi = n.ntrans;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (input_at(d, n, mid) < b)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// ---- exact lookup fast path ----------------------------------------------------
// The same checks as decode(), but only what one lookup step needs.

inline constexpr std::uint64_t kNoNode = ~std::uint64_t(0);

// Follows the transition on byte b out of the node at addr and adds its output
// to acc. Returns the target, or kNoNode when there is no such transition or
// the node is corrupt.
inline std::uint64_t step(Bytes d, std::uint64_t version, std::uint64_t addr, std::uint8_t b,
                          std::uint64_t& acc) {
    if (addr == 0 || addr >= d.size()) return kNoNode;
    const std::uint8_t s = byte_at(d, addr);
    const std::uint8_t low = s & 0x3F;
    if (s >= 0x80) {  // one-transition kinds
        const std::uint64_t il = low == 0 ? 1 : 0;
        if (addr < il + 1) return kNoNode;
        const std::uint8_t in =
            il ? byte_at(d, addr - 1) : static_cast<std::uint8_t>(kCommonInputs[low - 1]);
        if (in != b) return kNoNode;
        if (s >= 0xC0) return addr - il - 1;  // one-transition-next
        const std::uint64_t pack = addr - il - 1;
        const std::uint8_t ps = byte_at(d, pack);
        const unsigned t = ps >> 4, o = ps & 0x0F;
        if (t == 0 || t > 8 || o > 8 || pack < t + o) return kNoNode;
        const std::uint64_t start = pack - t - o;
        if (o) acc += load_le(d.data() + start, o);
        std::uint64_t target;
        return delta_target(start, load_le(d.data() + start + o, t), target) ? target : kNoNode;
    }
    // any-transitions
    std::uint32_t n = low;
    std::uint64_t pack = addr - 1;
    if (low == 0) {
        if (addr < 2) return kNoNode;
        const std::uint8_t c = byte_at(d, addr - 1);
        n = c == 1 ? 256 : c;
        pack = addr - 2;
    }
    if (n == 0) return kNoNode;
    const std::uint8_t ps = byte_at(d, pack);
    const unsigned t = ps >> 4, o = ps & 0x0F;
    if (t == 0 || t > 8 || o > 8) return kNoNode;
    const bool index = version >= 2 && n > kIndexThreshold;
    const std::uint64_t x = index ? 256 : 0;
    const bool final = (s & 0x40) != 0;
    if (pack < x + std::uint64_t(n) * (1 + t + o) + (final ? o : 0)) return kNoNode;
    const std::uint64_t inputs_top = pack - x;
    std::uint32_t i;
    if (index) {
        i = byte_at(d, inputs_top + b);
        if (i >= n || byte_at(d, inputs_top - 1 - i) != b) return kNoNode;
    } else {
        // Inputs ascend with the transition number: stop at the first above b.
        const char* in = d.data() + inputs_top - 1;
        for (i = 0; i < n; ++i) {
            const auto c = static_cast<std::uint8_t>(in[-std::ptrdiff_t(i)]);
            if (c >= b) break;
        }
        if (i == n || byte_at(d, inputs_top - 1 - i) != b) return kNoNode;
    }
    const std::uint64_t targets_top = inputs_top - n;
    const std::uint64_t outputs_top = targets_top - std::uint64_t(n) * t;
    if (o) acc += load_le(d.data() + outputs_top - std::uint64_t(i + 1) * o, o);
    const std::uint64_t start = outputs_top - std::uint64_t(n) * o - (final ? o : 0);
    std::uint64_t target;
    return delta_target(start, load_le(d.data() + targets_top - std::uint64_t(i + 1) * t, t), target)
               ? target
               : kNoNode;
}

}  // namespace orbisto::fst_node
