/*
 * Builds the container bytes in memory: write_container gives each section its offset, then
 * write_raw_container fills in the header and appends the body. Offsets count from the start of
 * the container, not of the body.
 */
#include "writer/container.h"

#include "sheet/container.h"

namespace orbisto {
namespace {

// Overwrites width bytes in place, lowest byte first; out must already reach at + width.
void store_le(std::string& out, std::size_t at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string write_raw_container(const std::vector<TocEntry>& toc, const std::string& body,
                                std::uint8_t format_version, int section_count) {
    // Zero filling leaves unused table slots as zeros.
    std::string out(kContainerHeaderSize, '\0');
    out.replace(0, 4, "OBC0");
    out[4] = static_cast<char>(format_version);
    out[5] = static_cast<char>(section_count >= 0 ? section_count : static_cast<int>(toc.size()));
    for (std::size_t i = 0; i < toc.size() && i < kMaxSections; ++i) {
        // An entry is 1 id byte, 8 offset bytes and 8 length bytes, so entry 1 starts at 23.
        const std::size_t at = 6 + 17 * i;
        out[at] = static_cast<char>(toc[i].id);
        store_le(out, at + 1, toc[i].offset, 8);
        store_le(out, at + 9, toc[i].length, 8);
    }
    out += body;
    return out;
}

std::string write_container(const std::vector<ContainerSection>& sections, std::uint8_t format_version) {
    std::vector<TocEntry> toc;
    std::string body;
    std::uint64_t offset = kContainerHeaderSize;
    for (const ContainerSection& s : sections) {
        toc.push_back({s.id, s.payload.empty() ? 0 : offset, s.payload.size()});
        body += s.payload;
        offset += s.payload.size();
    }
    return write_raw_container(toc, body, format_version);
}

}  // namespace orbisto
