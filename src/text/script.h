// Script conversions between Cyrillic and Latin, and a sound-alike key.
//
// The three converters work character by character on normalized (lower-case)
// text; a character without a rule is copied, so upper-case Cyrillic passes
// through unchanged. Like the normalizers, every function reads ill-formed
// UTF-8 as U+FFFD and returns well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orbisto {

// Russian and Uzbek romanisation: ‹щука› → ‹shchuka›, ‹ўзбек› → ‹ozbek›;
// ъ and ь are dropped.
std::string cyrillic_to_latin(std::string_view text);

// Serbian Cyrillic to Serbian Latin with its diacritics: ‹љубљана› →
// ‹ljubljana›, ‹џеп› → ‹džep›.
std::string serbian_to_latin(std::string_view text);

// The reverse guess for Russian: Latin digraphs and letters to Cyrillic
// (‹shchuka› → ‹щука›, ‹tolstoy› → ‹толстой›).
std::string latin_to_cyrillic(std::string_view text);

// In each space-separated piece holding more Cyrillic characters than ASCII
// letters (and at least one ASCII letter), Latin look-alikes of Cyrillic
// letters become those letters: ‹москвa› → ‹москва›. Spacing is kept.
std::string repair_mixed_script(std::string_view text);

// A coarse sound-alike key: Cyrillic romanised, normalized, vowels and
// confusable consonants merged, repeats collapsed within a word
// (‹kaiser› and ‹kayser› → ‹koisir›).
std::string phonetic_key(std::string_view text);

}  // namespace orbisto
