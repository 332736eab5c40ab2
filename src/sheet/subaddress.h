// Sub-address and noise stripping: what remains of a street text is the
// street with its house number and a canonical building suffix. Both
// functions read the word sets of the current country profile
// (`locality_prefix_words`, `locality_type_words`, `region_words`,
// `country_names`, `trailing_noise_words`) and never fail.
#pragma once

#include <string>
#include <string_view>

namespace orbisto {

// Input: a text in `normalize` form after `repair_mixed_script` (lower-case
// words separated by single spaces). Drops house words (‹дом›, ‹д 5›),
// building words before the number, everything from a telephone word or a
// ‹+› word on, CEDEX codes, ‹chez›, locality prefixes, region words together
// with the word before them, country names (except after ‹de›, ‹du›, ... and
// in ‹via/corso italia›), Roman numerals and locality-type words after the
// house number, apartment/office/floor/staircase designators with their
// values, and folds Russian building parts into one word (‹корпус 2› after
// the number → ‹к2›, ‹строение 3› → ‹с3›, ‹литера а› → ‹а›). Finally trailing
// noise words go while more than two words are left.
// ‹ленина д 5 корпус 2 кв 17› → ‹ленина 5 к2›.
std::string strip_subaddress(std::string_view text);

// The locality words of a whole query: with commas, the last comma segment
// (normalized, noise words dropped) that is not a telephone segment and keeps
// a word; without, the normalized words after the last word that begins with
// a digit, noise words dropped. Empty when there is none.
// ‹Rue X 5, 75001 Paris, France› → ‹75001 paris›.
std::string locality_text(std::string_view query);

}  // namespace orbisto
