// German written forms of street-type endings: ‹hauptstr›, ‹hauptstraße› and
// ‹hauptstrasse› name one street, and ‹haupt str› may be written joined. The
// forms come from the profile's German street-type words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/flat_texts.h"

namespace orbisto {

// The equivalents of a German street-type word: for ‹str›, ‹straße› and
// ‹strasse› those of the three in the profile's list, in list order; any
// other listed word itself, then the listed words an abbreviation pair of the
// profile makes it equal to (‹pl› and ‹platz›); nothing for an unlisted word.
std::vector<std::string> street_type_forms(std::string_view word);

// Further spellings of a normalized street text, each with one change: a
// street-type word joined to the word before it (‹haupt str› → ‹hauptstr›,
// ‹hauptstraße›, ‹hauptstrasse›), or a word's street-type ending written in
// another form (‹hauptstr› → ‹hauptstraße›, ‹hauptstrasse›). The text itself
// is not among them.
std::vector<std::string> german_street_forms(std::string_view street_text);
// The same added to `out`, each unless `out` holds it already; the text may
// be one of `out`'s.
void german_street_forms(std::string_view street_text, FlatTexts& out);

}  // namespace orbisto
