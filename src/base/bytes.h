// Little-endian reads from unaligned byte ranges. Callers check bounds first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orbisto {

using Bytes = std::string_view;  // a borrowed range of mapped bytes

// `width` bytes (at most 8), one at a time.
inline std::uint64_t load_le_bytes(const char* p, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
// The fixed widths read as one load on a little-endian machine (the compiler
// does not merge the byte loop above into one).
template <class T>
T load_fixed(const char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return static_cast<T>(load_le_bytes(p, sizeof(T)));
    }
}
inline std::uint16_t load_u16(const char* p) { return load_fixed<std::uint16_t>(p); }
inline std::uint32_t load_u32(const char* p) { return load_fixed<std::uint32_t>(p); }
inline std::uint64_t load_u64(const char* p) { return load_fixed<std::uint64_t>(p); }

// `width` bytes, at most 8 (the FST's outputs and targets take one to three),
// read in one or two loads.
inline std::uint64_t load_le(const char* p, unsigned width) {
    const auto byte = [&](unsigned i) { return std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i); };
    switch (width) {
        case 0: return 0;
        case 1: return byte(0);
        case 2: return load_u16(p);
        case 3: return load_u16(p) | byte(2);
        case 4: return load_u32(p);
        case 5: return load_u32(p) | byte(4);
        case 6: return load_u32(p) | std::uint64_t(load_u16(p + 4)) << 32;
        case 7: return load_u32(p) | std::uint64_t(load_u16(p + 4)) << 32 | byte(6);
        case 8: return load_u64(p);
        default: return load_le_bytes(p, width);
    }
}
inline std::int32_t load_i32(const char* p) { return std::int32_t(load_u32(p)); }
inline float load_f32(const char* p) {
    std::uint32_t u = load_u32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Little-endian appends, the writing side of the loads above.
inline void put_le(std::string& out, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u16(std::string& out, std::uint16_t v) { put_le(out, v, 2); }
inline void put_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }
inline void put_i32(std::string& out, std::int32_t v) { put_le(out, static_cast<std::uint32_t>(v), 4); }
inline void put_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }

}  // namespace orbisto
