// Writer of FST maps (docs/fst-format.md): keys in strictly ascending byte
// order with u64 values in, the bytes of a minimal acyclic transducer out.
//
// Construction is the classic incremental one (Daciuk/Mihov): the path of the
// last key stays unfinished; when the next key diverges, the nodes below the
// divergence are frozen bottom-up, each replaced by an identical node already
// written if there is one. Every written node is registered, so suffix sharing
// is complete and the result minimal. Outputs are pushed toward the root: a
// transition carries the smallest value reachable through it.
//
// Maps of versions 1 and 2 are padded after the header to at least 36 bytes
// and never use root address 0, so that every map this builder writes opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orbisto {

struct FstBuildOptions {
    std::uint64_t version = 3;   // 1, 2 or 3 (3 appends a crc32 checksum)
    std::uint64_t map_type = 0;  // stored in the header, never interpreted
};

struct FstBuilderState;  // the unfinished path, the output and the node registry

class FstBuilder {
public:
    explicit FstBuilder(FstBuildOptions options = {});
    ~FstBuilder();
    FstBuilder(FstBuilder&&) noexcept;
    FstBuilder& operator=(FstBuilder&&) noexcept;

    // Adds one key. Fails, leaving the builder unchanged, when the key is not
    // strictly above the previous one, when the version is unsupported, or
    // after finish().
    Status insert(std::string_view key, std::uint64_t value);

    // Writes the root and the footer and returns the map's bytes. The builder
    // is spent afterwards.
    Result<std::string> finish();

    std::uint64_t key_count() const;

private:
    std::unique_ptr<FstBuilderState> s_;
};

// Builds a map from items already in strictly ascending key order.
Result<std::string> build_fst(const std::vector<std::pair<std::string, std::uint64_t>>& items,
                              FstBuildOptions options = {});

}  // namespace orbisto
