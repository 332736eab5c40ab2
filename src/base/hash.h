// The hash of texts in the hash containers (word sets, text maps, memos):
// XXH3, which takes a short text in a few multiplications where the
// standard library's hash loops over its bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace orbisto {

std::size_t text_hash(std::string_view s) noexcept;

}  // namespace orbisto
