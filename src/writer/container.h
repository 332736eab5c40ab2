// Writes the sheet container: header, table of contents and section payloads.
// The normal layout packs sections back to back after the 295-byte header
// area in the order they were added; tests can also place entries by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbisto {

struct ContainerSection {
    std::uint8_t id = 0;
    std::string payload;
};

// A TOC entry exactly as it will be written (for deliberately odd layouts).
struct TocEntry {
    std::uint8_t id = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Lays out `sections` contiguously, in the given order, after the header area.
std::string write_container(const std::vector<ContainerSection>& sections, std::uint8_t format_version = 7);

// Writes a header with the given TOC entries verbatim and a body of `body`
// bytes placed at offset 295; `section_count` overrides the entry count byte.
std::string write_raw_container(const std::vector<TocEntry>& toc, const std::string& body,
                                std::uint8_t format_version = 7, int section_count = -1);

}  // namespace orbisto
