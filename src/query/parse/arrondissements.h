// Municipal arrondissements of the cities that have them (Paris, Marseille,
// Lyon): their names as the sheets store them, and the ordinal words people
// write for them (‹4e›, ‹1er›, ‹iv›, ‹12eme›).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto {

// How many arrondissements the city (comparison form) has; none for a city without.
std::optional<std::uint32_t> arrondissement_count(std::string_view city);

// ‹paris 15e arrondissement›, ‹lyon 1er arrondissement›: the arrondissement
// `n` of paris (1-20), marseille (1-16) or lyon (1-9); none otherwise.
std::optional<std::string> arrondissement_name(std::string_view city, std::uint32_t n);

// An ordinal word of the ‹1er›, ‹4e›, ‹12eme› kind; its number.
std::optional<std::uint32_t> ordinal_word(std::string_view word);

// Rewrites ordinal arrondissement words after a city of the profile's
// `arrondissement_cities` or before ‹arrondissement…› (‹iv› → ‹4e›, ‹1› →
// ‹1er›, only within the city's range) and moves a leading ‹city ordinal›
// to the end. The text is returned as it is when it names none of the cities.
std::string arrondissement_words(std::string_view text);

}  // namespace orbisto
