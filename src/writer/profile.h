// Writes the profile section of a sheet: a u32 entry count, then per entry a
// kind byte, a u16-length-prefixed key and a u16-length-prefixed value, all
// little-endian. Entries are written in the given order; the reader sorts
// them itself. List and set kinds ignore the value (usually empty).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sheet/profile.h"

namespace orbisto {

struct ProfileEntry {
    std::uint8_t kind = 0;  // a ProfileKind value; other values are written as given
    std::string key;
    std::string value;
};

inline ProfileEntry profile_entry(ProfileKind kind, std::string key, std::string value = {}) {
    return {static_cast<std::uint8_t>(kind), std::move(key), std::move(value)};
}

// The section bytes; no entries give the empty section (the sheet carries
// none). Fails when a key or value is longer than 65535 bytes.
Result<std::string> write_profile_section(std::span<const ProfileEntry> entries);

// Kind names as used in profile source files: the CountryProfile field names
// ("street_type_words", "settings", ...).
std::optional<ProfileKind> profile_kind_from_name(std::string_view name);
std::string_view profile_kind_name(ProfileKind kind);  // empty for an unknown value

}  // namespace orbisto
