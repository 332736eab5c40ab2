/*
 * Converts between Cyrillic and Latin by rule tables and derives a sound-alike key. Both
 * Cyrillic-to-Latin directions run through one loop, `convert`, and differ only in the rule
 * function passed to it. The way back tries letter groups before single letters and remembers the
 * last character written. Repair of mixed words counts the letters of each piece before it
 * rewrites any, and the phonetic key chains romanising, `normalize` and letter merging. The only
 * shared data are constant tables, so calls don't depend on each other.
 */
#include "text/script.h"

#include <cstddef>

#include "text/normalize.h"
#include "text/utf8.h"

namespace orbisto {
namespace {


constexpr bool in_cyrillic_block(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }
// Setting bit 0x20 maps ‹A› (0x41) to ‹a› (0x61). It can't lower a value, so characters beyond
// ASCII stay above ‹z› and fail.
constexpr bool is_ascii_alpha(char32_t c) { return ((c | 0x20) >= 'a') && ((c | 0x20) <= 'z'); }

// Russian and Uzbek: а (U+0430) … я (U+044F), then the letters outside that row.
constexpr const char* kRussianRow[32] = {
    "a", "b", "v", "g", "d", "e", "zh", "z", "i", "y", "k", "l", "m", "n", "o", "p",
    "r", "s", "t", "u", "f", "h", "ts", "ch", "sh", "shch", "", "i", "", "e", "yu", "ya",
};

// nullptr: no rule, the character is copied. "": the character is dropped.
const char* russian_latin(char32_t c) {
    // The row is indexed by distance from U+0430, so its 32 entries must stay in code point order:
    // ‹щ› is U+0449, index 25, ‹shch›.
    if (c >= 0x0430 && c <= 0x044F) return kRussianRow[c - 0x0430];
    switch (c) {
        case 0x0451: return "yo";  // ё
        case 0x045E: return "o";   // ў
        case 0x0493: return "g";   // ғ
        case 0x049B: return "q";   // қ
        case 0x04B3: return "h";   // ҳ
        case 0x04B7: return "j";   // ҷ
        default: return nullptr;
    }
}

// Serbian: а … я, with й (U+0439) left alone.
constexpr const char* kSerbianRow[32] = {
    "a", "b", "v", "g", "d", "e", "ž", "z", "i", nullptr, "k", "l", "m", "n", "o", "p",
    "r", "s", "t", "u", "f", "h", "c", "č", "š", "šč", "", "i", "", "e", "ju", "ja",
};

const char* serbian_latin(char32_t c) {
    if (c >= 0x0430 && c <= 0x044F) return kSerbianRow[c - 0x0430];
    switch (c) {
        case 0x0452: return "đ";   // ђ
        case 0x0458: return "j";   // ј
        case 0x0459: return "lj";  // љ
        case 0x045A: return "nj";  // њ
        case 0x045B: return "ć";   // ћ
        case 0x045F: return "dž";  // џ
        default: return nullptr;
    }
}

// The test is for a null pointer, not for an empty string: null copies the character, while ""
// appends nothing and so drops it. A rule function has to keep these two apart.
template <class Rule>
std::string convert(std::string_view s, Rule rule) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = next_code_point(s, i);
        if (const char* to = rule(c)) out += to;
        else append_utf8(out, c);
    }
    return out;
}

// Latin letters a … z to Cyrillic; y (index 24) depends on what precedes it.
constexpr char32_t kLatinToCyrillic[26] = {
    U'а', U'б', U'к', U'д', U'е', U'ф', U'г', U'х', U'и', U'й', U'к', U'л', U'м',
    U'н', U'о', U'п', U'к', U'р', U'с', U'т', U'у', U'в', U'в', U'х', 0,    U'з',
};

struct Digraph {
    std::string_view latin;
    char32_t cyrillic;
};
// Tried in this order at each position; the first match wins.
constexpr Digraph kDigraphs[] = {
    {"shch", U'щ'}, {"sch", U'щ'}, {"zh", U'ж'}, {"kh", U'х'}, {"ch", U'ч'},
    {"sh", U'ш'},   {"yo", U'ё'},  {"yu", U'ю'}, {"ya", U'я'},
};

constexpr bool is_cyrillic_vowel(char32_t c) {
    switch (c) {
        case U'а': case U'е': case U'и': case U'о': case U'у':
        case U'ы': case U'э': case U'ю': case U'я': case U'ё':
            return true;
        default:
            return false;
    }
}

// Lower-case Latin letters that look like Cyrillic ones; 0 for none.
constexpr char32_t lookalike(char32_t c) {
    // Pairs letters by shape, not by sound as kLatinToCyrillic does: ‹p› becomes ‹р› here but ‹п›
    // there. Capitals have no entry and stay Latin.
    switch (c) {
        case 'a': return U'а';
        case 'b': return U'в';
        case 'c': return U'с';
        case 'e': return U'е';
        case 'h': return U'н';
        case 'k': return U'к';
        case 'm': return U'м';
        case 'o': return U'о';
        case 'p': return U'р';
        case 't': return U'т';
        case 'x': return U'х';
        case 'y': return U'у';
        default: return 0;
    }
}

// Including text/scan.h in this file would make the call in `phonetic_key` ambiguous, because that
// header declares a function with the same name and parameter in `orbisto`.
bool has_cyrillic(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (in_cyrillic_block(next_code_point(s, i))) return true;
    }
    return false;
}

bool is_ascii(std::string_view s) {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

}  // namespace

std::string cyrillic_to_latin(std::string_view text) { return convert(text, russian_latin); }

std::string serbian_to_latin(std::string_view text) { return convert(text, serbian_latin); }

std::string latin_to_cyrillic(std::string_view s) {
    std::string out;
    out.reserve(2 * s.size());
    char32_t last = 0;  // the last character written
    std::size_t i = 0;
    while (i < s.size()) {
        const std::string_view rest = s.substr(i);
        const Digraph* hit = nullptr;
        // ‹shch› has to stand before ‹sh› in the table; otherwise ‹shchuka› would be read as ‹sh›
        // and ‹ch› and begin with ‹шч› instead of ‹щ›.
        for (const Digraph& d : kDigraphs) {
            if (rest.starts_with(d.latin)) {
                hit = &d;
                break;
            }
        }
        char32_t c;
        if (hit) {
            c = hit->cyrillic;
            i += hit->latin.size();
        } else if (s[i] >= 'a' && s[i] <= 'z') {
            // ‹y› becomes ‹й› after a vowel, as in ‹tolstoy›, and ‹ы› anywhere else, including the
            // start of a word. It is settled before the table is read, so the 0 held at its index
            // is never written.
            c = s[i] == 'y' ? (is_cyrillic_vowel(last) ? U'й' : U'ы') : kLatinToCyrillic[s[i] - 'a'];
            ++i;
        } else {
            c = next_code_point(s, i);
        }
        append_utf8(out, c);
        // Copied characters are remembered too: a space ends the influence of the previous word,
        // and a Cyrillic vowel already in the input counts as a vowel.
        last = c;
    }
    return out;
}

std::string repair_mixed_script(std::string_view s) {
    if (is_ascii(s)) return std::string(s);  // no Cyrillic: nothing to repair
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    std::size_t start = 0;
    while (true) {
        const std::size_t space = s.find(' ', start);
        const std::string_view piece = s.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);

        std::size_t cyrillic = 0, latin = 0;
        for (std::size_t i = 0; i < piece.size();) {
            const char32_t c = next_code_point(piece, i);
            if (in_cyrillic_block(c)) ++cyrillic;
            else if (is_ascii_alpha(c)) ++latin;
        }
        // Cyrillic needs a strict majority. ‹москвa› has 5 against 1 and is repaired; a piece with
        // one of each is left alone. Digits and other characters count for neither side.
        const bool repair = latin >= 1 && cyrillic > latin;
        for (std::size_t i = 0; i < piece.size();) {
            const char32_t c = next_code_point(piece, i);
            const char32_t to = repair ? lookalike(c) : 0;
            append_utf8(out, to ? to : c);
        }

        // Leaving before the space is written keeps the number of spaces exact. Double or trailing
        // spaces just produce empty pieces.
        if (space == std::string_view::npos) break;
        out.push_back(' ');
        start = space + 1;
    }
    return out;
}

std::string phonetic_key(std::string_view text) {
    // Romanising runs before `normalize` and has rules for lower-case letters only, so Cyrillic
    // text should arrive in lower case.
    const std::string normal = has_cyrillic(text) ? normalize(cyrillic_to_latin(text)) : normalize(text);
    std::string out;
    out.reserve(normal.size());
    char32_t last = 0;  // the last character written in the current word
    std::size_t i = 0;
    while (i < normal.size()) {
        char32_t c = next_code_point(normal, i);
        if (c == ' ') {
            out.push_back(' ');
            // Forgetting the last letter at a space keeps equal letters on both sides of it: ‹as
            // so› gives ‹os so›.
            last = 0;
            continue;
        }
        switch (c) {
            case 'a': case 'o': case 'u': c = 'o'; break;
            case 'e': case 'i': case 'y': c = 'i'; break;
            case 'q': case 'k': c = 'k'; break;
            case 'x': case 'h': c = 'h'; break;
            case 'w': case 'v': c = 'v'; break;
            default: break;
        }
        // The comparison comes after merging, so different vowels of one group collapse as well:
        // ‹boak› and ‹book› both give ‹bok›.
        if (c == last) continue;
        append_utf8(out, c);
        last = c;
    }
    return out;
}

}  // namespace orbisto
