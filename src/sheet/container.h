// The sheet container: a fixed header, a table of contents of numbered
// sections, and the section payloads, all in one read-only memory mapping.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace orbisto {

inline constexpr unsigned kMaxSections = 17;
inline constexpr std::size_t kContainerHeaderSize = 6 + 17 * kMaxSections;  // 295

struct SectionRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Indexed directly by section id (1..=17); slot 0 is never used and a section
// without a TOC entry keeps (0, 0).
using SectionTable = std::array<SectionRange, kMaxSections + 1>;

// A read-only mapping of a whole file; unmapped when the last owner lets go.
// A sheet image opened from memory keeps its own copy in `copy` instead.
struct Mapping {
    const char* data = nullptr;
    std::size_t size = 0;
    std::unique_ptr<char[]> copy;  // set for images opened from memory; nothing is mapped then

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    Bytes bytes() const { return Bytes(data, size); }
};

struct SheetFile {
    std::shared_ptr<const Mapping> mapping;
    SectionTable sections{};
    std::uint8_t format_version = 0;

    // The payload of section `id`; empty for absent or empty sections.
    // Bounds were validated at open; a violation here is a programming error.
    Bytes section(unsigned id) const;
};

// The parsed header: what `validate_container` learns from the first bytes.
struct ContainerHeader {
    SectionTable sections{};
    std::uint8_t format_version = 0;
};

// Checks the header and TOC of a container held in `data` (the whole file).
// Reads nothing beyond the header and TOC.
Result<ContainerHeader> validate_container(Bytes data);

// Validates a container image held in memory and keeps a copy of exactly
// its bytes (for tests and fuzzing: no file, and reads past the end of the
// image land outside the allocation).
Result<SheetFile> open_sheet_bytes(std::string_view bytes);

// Opens `path` read-only (others may still read, replace or delete it), maps
// it whole and validates the container. The file handle is closed on return.
Result<SheetFile> open_sheet_file(const std::filesystem::path& path);

}  // namespace orbisto
