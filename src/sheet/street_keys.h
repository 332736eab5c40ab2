// Street keys: the comparison forms under which the street names of a sheet
// are filed and query street texts are looked up, the two per-sheet street
// indexes built from them on first use, and the known-street test.
//
// Functions without a profile argument read the thread's current profile
// (the sheet's own during a query); keys of a sheet are made with the sheet's
// profile, so run lookups with that profile current.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/profile.h"
#include "sheet/street_index.h"

namespace orbisto {

struct Sheet;

// `normalize`, `repair_mixed_script`, `strip_subaddress`, then each of the
// profile's `street_abbreviations` in list order: every ‹abbreviation › becomes
// ‹expansion › (plain substring replacement; an abbreviation at the very end
// stays). ‹p zza garibaldi› → ‹piazza garibaldi›.
std::string street_key(std::string_view text);

// Street-type word -> its class representative: the single-word pairs of
// `street_type_synonyms` whose both words are street-type words link words
// into classes; the smallest word (byte order) of each class represents it.
TextMap street_type_classes(const CountryProfile& profile);

// The key with its first word replaced by that word's class representative
// (keys of one word are left alone): with ‹prospekt› → ‹pr›,
// ‹prospekt mira› → ‹pr mira›.
std::string canonical_street_key(std::string_view key, const TextMap& classes);

// The key, then the other keys the same street may be filed under by the
// current profile's `street_type_synonyms`: digit pairs replace whole words
// anywhere, the others replace a leading word; a pair that lengthens a key
// (‹pr› → ‹pr kt›) leaves keys alone whose next word is already such an added
// word. At most 9 keys, no duplicates.
std::vector<std::string> street_key_variants(std::string_view key);

// The canonical street key without title words: with the settings
// "street_titles" and "street_title_aliases" (‹alias:title› entries), aliases
// are replaced and title words after the first word dropped; none when a
// setting is missing or fewer than two words remain. With titles ‹marshala
// generala› and aliases ‹marsh:marshala›, ‹ulitsa marsh zhukova› →
// ‹ulitsa zhukova›. The first form uses the current profile's classes.
std::optional<std::string> title_free_street_key(std::string_view text);
std::optional<std::string> title_free_street_key(std::string_view text, const TextMap& classes);

// The sheet's street indexes, built with the sheet's profile on first use
// (threads arriving meanwhile wait) and kept for the sheet's lifetime:
// canonical `street_key` of every street name -> its streets, and
// `title_free_street_key` -> its streets (names without one are left out).
const StreetKeyIndex& street_index(const Sheet& sheet);
const StreetKeyIndex& title_free_street_index(const Sheet& sheet);
// The street-type classes of the sheet's profile (built with `street_index`).
const TextMap& street_type_classes(const Sheet& sheet);

// True when the street index holds the canonical form of the text's street
// key or of one of its variants, or, when the key begins with a street-type
// word, of the key with that word exchanged for any street-type word of the
// profile (prefix types, Cyrillic types, then the street-type set).
bool is_known_street(const Sheet& sheet, std::string_view text);

}  // namespace orbisto
