/*
 * Hashes a text's bytes with XXH3, inlined into this translation unit.
 */
#include "base/hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace orbisto {

std::size_t text_hash(std::string_view s) noexcept {
    return static_cast<std::size_t>(XXH3_64bits(s.data(), s.size()));
}

}  // namespace orbisto
