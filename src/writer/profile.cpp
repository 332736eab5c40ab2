/*
 * Serializes profile entries into one byte string and translates between kind values and their
 * names. Both directions of the translation use the same table, where a name's position is its
 * kind value, so the order of the table must follow `ProfileKind`.
 */
#include "writer/profile.h"

#include <array>
#include <limits>

#include "base/bytes.h"

namespace orbisto {
namespace {

// Indexed by kind value; slot 0 is unused.
constexpr std::array<std::string_view, 27> kKindNames = {
    "",
    "locality_aliases",
    "locality_abbreviations",
    "street_abbreviations",
    "anchor_cities",
    "cyrillic_street_types",
    "complex_words",
    "locality_prefix_words",
    "locality_type_words",
    "region_words",
    "country_names",
    "trailing_noise_words",
    "settlement_type_words",
    "garden_community_words",
    "arrondissement_cities",
    "quarter_words",
    "prefix_street_types",
    "street_type_words",
    "de_city_aliases",
    "de_abbreviations",
    "de_street_types",
    "de_country_words",
    "de_admin_tail_words",
    "settings",
    "street_type_synonyms",
    "label_words",
    "region_mention_table",
};

// The largest length that the two-byte length fields can hold.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint16_t>::max();

}  // namespace

Result<std::string> write_profile_section(std::span<const ProfileEntry> entries) {
    if (entries.empty()) return std::string();
    if (entries.size() > std::numeric_limits<std::uint32_t>::max())
        return Error("profile: too many entries (" + std::to_string(entries.size()) + ")");
    std::string out;
    put_le(out, entries.size(), 4);
    // An entry takes 5 bytes plus its texts: kind 5 with key "ab" and no value becomes 05 02 00
    // 'a' 'b' 00 00. A text that is too long fails the whole section, and no partial bytes are
    // returned.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ProfileEntry& e = entries[i];
        if (e.key.size() > kMaxText || e.value.size() > kMaxText)
            return Error("profile: entry " + std::to_string(i) + " has a key or value longer than 65535 bytes");
        out += static_cast<char>(e.kind);
        put_le(out, e.key.size(), 2);
        out += e.key;
        put_le(out, e.value.size(), 2);
        out += e.value;
    }
    return out;
}

std::optional<ProfileKind> profile_kind_from_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // Starts at 1 so that the unused slot is never returned as a kind.
    for (std::size_t k = 1; k < kKindNames.size(); ++k)
        if (kKindNames[k] == name) return static_cast<ProfileKind>(k);
    return std::nullopt;
}

std::string_view profile_kind_name(ProfileKind kind) {
    const auto k = static_cast<std::size_t>(kind);
    // Kind 0 also yields an empty name, through the unused slot.
    return k < kKindNames.size() ? kKindNames[k] : std::string_view();
}

}  // namespace orbisto
