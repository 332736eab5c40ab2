// Comparison forms of text. Every comparison between query text and names in
// a sheet is made on one of these forms; the output words are separated by
// exactly one U+0020 with no leading or trailing space, so callers split on
// ' ' to get tokens (an empty result holds no tokens).
//
// Both functions are pure and accept arbitrary bytes: an ill-formed UTF-8
// sequence is read as U+FFFD (one per maximal ill-formed subsequence), and the
// result is always well-formed UTF-8. Pure-ASCII input never reaches ICU.
#pragma once

#include <string>
#include <string_view>

namespace orbisto {

// The general comparison form: number ranges and letter-number hyphens folded
// (‹12-14› → ‹12›, ‹B-12› → ‹b12›), full lowercase, accents stripped (NFD and
// General Category Mark dropped), punctuation, white space, controls, arrows
// and emoji turned into single spaces, ‹đ› → ‹d›, and a space put between a
// run of four or more digits and a following letter (‹10115berlin› →
// ‹10115 berlin›).
std::string normalize(std::string_view text);

// The German ASCII fold: NFKC, full lowercase, ‹ß› ‹ä› ‹ö› ‹ü› spelled
// ‹ss› ‹ae› ‹oe› ‹ue›, ASCII letters and digits kept, everything else a word
// break (‹Café Größe› → ‹caf groesse›).
std::string umlaut_fold(std::string_view text);

}  // namespace orbisto
