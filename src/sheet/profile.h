// The country profile: the word lists, word sets, word maps and settings that
// carry a country's address vocabulary (street types, region words, city
// abbreviations, postcode settings...). A built-in default profile holds the
// shared tables; a sheet's profile section adds entries on top of them.
//
// All words are compared byte for byte with text already in comparison form
// (`normalize`). A profile is immutable once built and shared without locks.
// Each thread has a current profile (the one of the sheet it is working on,
// else the default), set for a scope with `ProfileScope`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/thread_state.h"
#include "sheet/word_tables.h"

namespace orbisto {

// Entry kinds of the profile section; the value is the kind byte on disk.
enum class ProfileKind : std::uint8_t {
    locality_aliases = 1,
    locality_abbreviations = 2,
    street_abbreviations = 3,
    anchor_cities = 4,
    cyrillic_street_types = 5,
    complex_words = 6,
    locality_prefix_words = 7,
    locality_type_words = 8,
    region_words = 9,
    country_names = 10,
    trailing_noise_words = 11,
    settlement_type_words = 12,
    garden_community_words = 13,
    arrondissement_cities = 14,
    quarter_words = 15,
    prefix_street_types = 16,
    street_type_words = 17,
    de_city_aliases = 18,
    de_abbreviations = 19,
    de_street_types = 20,
    de_country_words = 21,
    de_admin_tail_words = 22,
    settings = 23,
    street_type_synonyms = 24,
    label_words = 25,
    region_mention_table = 26,
};

using TextList = std::vector<std::string>;                              // insertion order, duplicates kept
using TextPairList = std::vector<std::pair<std::string, std::string>>;  // insertion order, duplicates kept

struct CountryProfile {
    TextMap locality_aliases;             // 1: locality text -> text looked up instead
    TextPairList locality_abbreviations;  // 2: (abbreviation, city name)
    TextPairList street_abbreviations;    // 3: (abbreviation, expansion), applied in order
    TextList anchor_cities;               // 4: cities tried for the country anchor
    TextList cyrillic_street_types;       // 5
    TextSet complex_words;                // 6
    TextSet locality_prefix_words;        // 7
    TextSet locality_type_words;          // 8
    TextSet region_words;                 // 9
    TextSet country_names;                // 10
    TextSet trailing_noise_words;         // 11
    TextSet settlement_type_words;        // 12
    TextSet garden_community_words;       // 13
    TextSet arrondissement_cities;        // 14
    TextSet quarter_words;                // 15
    TextList prefix_street_types;         // 16
    TextSet street_type_words;            // 17
    TextPairList de_city_aliases;         // 18: German city-alias pairs
    TextPairList de_abbreviations;        // 19: German abbreviation pairs
    TextList de_street_types;             // 20: German street-type written forms
    TextSet de_country_words;             // 21: German country words
    TextSet de_admin_tail_words;          // 22: German administrative tail words
    TextMap settings;                     // 23: "enabled", "postal_digits", "regions", ...
    TextPairList street_type_synonyms;    // 24
    TextSet label_words;                  // 25
    TextMap region_mention_table;         // 26

    bool operator==(const CountryProfile&) const = default;
};

// The built-in profile, built once per process on first use (thread-safe).
const CountryProfile& default_profile();

// Builds a sheet's profile from its profile section (an empty view means no
// section). A section that is too short, announces no entries, or holds fewer
// complete entries than it announces is ignored as a whole and the default
// profile results; otherwise its entries, sorted by (kind, key, value), are
// applied over a copy of the built-in tables. Never fails.
CountryProfile build_profile(std::string_view section);

// The calling thread's current profile; the default profile when none is set.
const CountryProfile& current_profile();
// The same, from the thread's scopes already read (a function that also
// needs the rules or the thread's state reads them once).
const CountryProfile& current_profile(const ThreadScopes& scopes);

// Makes `profile` the calling thread's current profile for the lifetime of the
// guard and restores the previous one when the guard ends (also on unwinding).
// The profile must outlive the guard.
class ProfileScope {
public:
    explicit ProfileScope(const CountryProfile& profile) noexcept;
    explicit ProfileScope(const CountryProfile&& profile) = delete;  // would dangle
    ~ProfileScope();
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;

private:
    const CountryProfile* previous_;
};

// Container helpers: whole-text, byte-for-byte comparisons; no allocation.
bool list_contains(const TextList& list, std::string_view text);
std::optional<std::string_view> map_value(const TextMap& map, std::string_view key);
std::optional<std::string_view> map_value(const TextMap& map, const HashedText& key);

// True when the word is in `street_type_words`, else in `cyrillic_street_types`,
// else in `prefix_street_types`.
bool is_street_type_word(const CountryProfile& profile, std::string_view word);
bool is_street_type_word(std::string_view word);  // current profile

// A street-type word or a member of `complex_words`.
bool is_street_designator(const CountryProfile& profile, std::string_view word);
bool is_street_designator(std::string_view word);  // current profile

// The `locality_aliases` value for the text. The view points into the profile.
std::optional<std::string_view> locality_alias(const CountryProfile& profile, std::string_view text);
std::optional<std::string_view> locality_alias(std::string_view text);  // current profile

// A `settings` value. The view points into the profile.
std::optional<std::string_view> profile_setting(const CountryProfile& profile, std::string_view key);
std::optional<std::string_view> profile_setting(std::string_view key);  // current profile
std::optional<std::string_view> profile_setting(const CountryProfile& profile, const HashedText& key);

}  // namespace orbisto
