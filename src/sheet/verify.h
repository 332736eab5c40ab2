// A full check of a sheet file, for users and for the builder before it puts
// a sheet in place. Loading checks only what queries would otherwise trust
// blindly and opens instantly; this reads everything: the header and table
// of contents, the section checksums, every node of the three maps (with
// their checksums), every record, house list, posting list and grid cell,
// the suffix, profile and metadata sections, the models and the
// admin-regions sidecar when there is one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbisto {

// Section 16 ("checksums"): magic "OBCK", a u8 entry count, then per entry
// the u8 id of a section and the CRC-32 (zlib's) of its payload. The loader
// never reads it; `verify_sheet` does.
inline constexpr unsigned kSecChecksums = 16;
std::string write_checksum_section(const std::vector<std::pair<unsigned, std::string_view>>& sections);

struct VerifyReport {
    std::vector<std::string> problems;  // one line each; empty when the sheet is sound
    std::vector<std::string> notes;     // what could not be checked and why
    bool sound() const { return problems.empty(); }
};

// Name of a section id as the messages use it ("streets_meta"), empty if unknown.
std::string_view section_name(unsigned id);

VerifyReport verify_sheet(const std::filesystem::path& path);

}  // namespace orbisto
