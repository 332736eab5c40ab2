// Tests of the comparison forms (normalize, umlaut_fold) and the script
// conversions.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "text/normalize.h"
#include "text/scan.h"
#include "text/script.h"
#include "text/words.h"

namespace orbisto {
namespace {

// Both members are NUL-terminated literals, so a case can't contain U+0000. That character is
// covered by the property tests, which build std::string inputs with an explicit length.
struct Case {
    const char* in;
    const char* out;
};

// F is deduced from a plain function name, so f must be callable with the text alone. The array is
// taken by reference to deduce N, and EXPECT_EQ lets the remaining cases run after a failure.
template <class F, std::size_t N>
void expect_cases(F f, const Case (&cases)[N]) {
    for (const Case& c : cases) EXPECT_EQ(f(c.in), c.out) << "input ‹" << c.in << "›";
}

// ---------------------------------------------------------------------------
// normalize

TEST(Normalize, WorkedExample) {
    // The hyphen between digits goes together with the 14 after it, comma and space collapse into
    // one space, and the five digits before "Berlin" get a space after them.
    EXPECT_EQ(normalize("Hauptstraße 12-14, 10115Berlin"), "hauptstraße 12 10115 berlin");
}

// Non-ASCII texts are remembered per thread: cycling through more texts than
// are kept, and repeating them, gives every text its own form each time.
TEST(Normalize, RepeatedTextsKeepTheirForms) {
    std::vector<std::string> texts;
    // The number and the count of trailing X both vary, so the texts differ in length as well as
    // in content.
    for (int i = 0; i < 13; ++i) texts.push_back("Straße " + std::to_string(i) + " Köln" + std::string(i, 'X'));
    texts.push_back(std::string(300, 'a') + "é");  // too long to be kept
    std::vector<std::string> first;
    for (const std::string& t : texts) first.push_back(normalize(t));
    // ß stays, ö loses its diaeresis and the two X are lowercased. This one literal anchors the
    // list; the other forms are compared only with their own first result.
    EXPECT_EQ(first[2], "straße 2 kolnxx");
    // Each round runs from the last text to the first, so texts come back in a different order
    // from the one in which they were first seen.
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = texts.size(); i-- > 0;) EXPECT_EQ(normalize(texts[i]), first[i]) << i;
    // i % 3 asks for the same three texts over and over, the opposite pattern to the full cycle
    // above.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(normalize(texts[i % 3]), first[i % 3]);
}

// Between digits the hyphen and the following digits vanish, so "12-14a" becomes "12a". Between a
// lone letter and a digit only the hyphen vanishes: "B-12" gives "b12", but "1B-2" gives "1b 2"
// because the 1 before B is alphanumeric. Other hyphens act as separators.
TEST(Normalize, HyphensJudgedOnOriginalNeighbours) {
    const Case cases[] = {
        {"12-14", "12"},
        {"12-14a", "12a"},
        {"12-14-16", "12"},  // the second hyphen's left neighbour was dropped, still counts
        {"2020-01-01", "2020"},
        {"12 - 14", "12 14"},
        {"B-12", "b12"},
        {"Str B-12", "str b12"},
        {" B-12", "b12"},
        {"AB-12", "ab 12"},
        {"1B-2", "1b 2"},
        {"-12-", "12"},
        {"-", ""},
        {"A-", "a"},
        {"A-B", "a b"},
        {"12-a", "12 a"},
        {"Ä-12", "a12"},      // non-ASCII letter first in the text
        {"ÖB-12", "ob 12"},   // non-ASCII alphabetic before the letter
        {"№B-12", "№b12"},    // a symbol before the letter is not alphanumeric
        {"²B-12", "²b 12"},   // a superscript digit is numeric
        {"ж-5", "ж5"},
        {"12-١٢", "12 ١٢"},   // only ASCII digits make a range
        {"5-\xFF", "5 \xEF\xBF\xBD"},
    };
    expect_cases(normalize, cases);
}

// Accents disappear because decomposition splits them off as marks, which also turns й into и. đ
// has no decomposition and is mapped to d separately, while ß, ø, æ, ł and ı stay as they are.
TEST(Normalize, CaseAccentsAndLettersWithoutDecomposition) {
    const Case cases[] = {
        {"ÉCOLE", "ecole"},
        {"İstanbul", "istanbul"},  // full mapping: i + U+0307, the mark is dropped
        {"Đakovo", "dakovo"},
        {"Straße", "straße"},
        {"Йошкар-Ола", "иошкар ола"},
        {"Ёлка", "елка"},
        {"ØÆŁ ı", "øæł ı"},
        {"Ñandú", "nandu"},
        {"e\xCC\x81t\xC3\xA9", "ete"},   // combining and precomposed accents alike
        {"ΟΔΟΣ", "οδοσ"},               // each character mapped alone: no final sigma
        {"\xE2\x84\xAA", "k"},            // KELVIN SIGN
    };
    expect_cases(normalize, cases);
}

TEST(Normalize, Separators) {
    const Case cases[] = {
        {"", ""},
        {", . -", ""},
        {"O'Connor", "o connor"},
        {"O’Connor", "o connor"},
        {"Oʼ Connor", "o connor"},
        {"a(b)c;d/e`f.g,h", "a b c d e f g h"},
        {"#5", "#5"},
        {"A&B", "a&b"},
        {"ab  cd", "ab cd"},  // texts already lowercase: spaces still collapsed and trimmed
        {" ab", "ab"},
        {"ab ", "ab"},
        {"ab cd 12", "ab cd 12"},
        {"x_y+z\"", "x_y+z\""},
        {"\t a \r\n b \x7F", "a b"},
        {"a\xC2\x85" "b\xC2\xA0" "c\xE3\x80\x80" "d\xE2\x80\xAF" "e", "a b c d e"},  // U+0085 NBSP U+3000 U+202F
        {"a\xC2\x9C" "b", "a b"},                  // C1 control
        {"a\xE2\x80\x8B" "b\xE2\x80\x8E" "c", "a b c"},  // zero-width space, LRM
        {"a\xE2\x80\xAE" "b", "a b"},              // RLO
        {"Main😀Street", "main street"},
        {"a→b ⇒ c", "a b c"},
        {"a\xCD\xBE" "b", "a b"},  // U+037E decomposes to ';', checked after decomposition
        // Variation selectors are marks (Mn): dropped before the separator
        // test, so they never split a word.
        {"a\xEF\xB8\x8F" "b", "ab"},
    };
    expect_cases(normalize, cases);
}

TEST(Normalize, DigitsGluedToWords) {
    const Case cases[] = {
        {"10115Berlin", "10115 berlin"},
        {"123Berlin", "123berlin"},
        {"12a", "12a"},
        {"123b", "123b"},
        {"1234b", "1234 b"},
        {"ab 12345b", "ab 12345 b"},
        {"10115Москва", "10115 москва"},
        {"1234đ", "1234 d"},
        {"12345É", "12345 e"},
        {"1234\xCC\x81" "a", "1234 a"},  // a dropped mark does not reset the digit run
        {"1234#a", "1234#a"},
        {"1234 a", "1234 a"},
    };
    expect_cases(normalize, cases);
}

// U+FFFD is not a separator, so it stays inside the word. The encoded surrogate gives three of
// them, since A0 cannot follow ED and each byte is then replaced alone.
TEST(Normalize, IllFormedUtf8ReadsAsReplacementCharacter) {
    const Case cases[] = {
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"Stra\xC3", "stra\xEF\xBF\xBD"},                       // truncated sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
    };
    expect_cases(normalize, cases);
}

// ---------------------------------------------------------------------------
// umlaut_fold

// Words between White_Space characters: ASCII and other white space, control
// characters inside words, ill-formed bytes read as one character each.
TEST(WhiteSpaceWords, Split) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"  a\tb\r\nc\v\fd  ", {"a", "b", "c", "d"}},
        {"stra\u00dfe\u00a0berlin", {"stra\u00dfe", "berlin"}},
        {"a\u2003b\u3000", {"a", "b"}},
        {"\u0085a\u00a0\u00a0", {"a"}},
        {"\u00a0\u2003", {}},
        {"a\x01b \x1f", {"a\x01b", "\x1f"}},
        {"\xc3 x", {"\xc3", "x"}},
        {"x\xffy z\xe2\x80", {"x\xffy", "z\xe2\x80"}},
        {"\u00fc", {"\u00fc"}},
        {"word", {"word"}},
    };
    for (const auto& [text, want] : cases) {
        std::vector<std::string> got;
        std::size_t pos = 0;
        std::string_view w;
        while (next_white_space_word(text, &pos, &w)) got.emplace_back(w);
        EXPECT_EQ(got, want) << "input ‹" << text << "›";
        EXPECT_EQ(pos, text.size());
    }
}

// Words between single spaces, empty pieces dropped: the range reads the
// words `space_words` lists, and `last_space_word` is the last of them.
TEST(SpaceWords, RangeAndLastWord) {
    for (std::string_view text : {"", " ", "   ", "a", " a", "a ", "  a  b ", "rue de  la paix", "x y z", "\u00fc \u00df"}) {
        std::vector<std::string_view> got;
        for (std::string_view w : SpaceWordRange{text}) got.push_back(w);
        const std::vector<std::string_view> want = space_words(text);
        EXPECT_EQ(got, want) << "input ‹" << text << "›";
        EXPECT_EQ(last_space_word(text), want.empty() ? std::string_view() : want.back()) << "input ‹" << text << "›";
    }
}

TEST(HasAnyByte, Cases) {
    EXPECT_TRUE(has_any_byte("hauptstr 5 (hinten), 10115", "()"));
    EXPECT_TRUE(has_any_byte("a\tb", "\t\n\r"));
    EXPECT_TRUE(has_any_byte("stra\xc3\x9f" "e", "\x9f"));  // bytes above 0x7F
    EXPECT_FALSE(has_any_byte("hauptstr 5, 10115 berlin", "()/\\;|"));
    EXPECT_FALSE(has_any_byte("abc", ""));
    EXPECT_FALSE(has_any_byte("", "a"));
    // Texts read eight bytes at a time, with the byte anywhere or nowhere.
    std::mt19937 rng(5);
    const std::string alphabet("ab(),;\t\xc3\x9f\x80\xff\x01", 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text, bytes;
        for (int k = rng() % 30; k > 0; --k) text += alphabet[rng() % alphabet.size()];
        for (int k = rng() % 8; k > 0; --k) bytes += alphabet[rng() % alphabet.size()];
        const bool want = text.find_first_of(bytes) != std::string::npos;
        ASSERT_EQ(has_any_byte(text, bytes), want) << "text ‹" << text << "› bytes ‹" << bytes << "›";
    }
}

TEST(UmlautFold, Cases) {
    // Only ä, ö, ü and ß get two-letter forms. Another non-ASCII letter such as é breaks the word,
    // so "Café Größe" gives "caf groesse", and "Москва 5" keeps just the digit. Compatibility
    // forms are resolved first: the ligature ﬁ becomes "fi" and ² becomes 2.
    const Case cases[] = {
        {"", ""},
        {" .- ", ""},
        {"Müllerstraße", "muellerstrasse"},
        {"St.-Anna-Platz", "st anna platz"},
        {"Café Größe", "caf groesse"},
        {"Straße", "strasse"},
        {"Ä Ö Ü", "ae oe ue"},
        {"a\xCC\x88", "ae"},           // a + combining diaeresis composes first
        {"U\xCC\x88" "ber", "ueber"},
        {"Grüner Weg 5", "gruener weg 5"},
        {"ẞ", "ss"},
        {"ﬁsch", "fisch"},
        {"Ｂｅｒｌｉｎ ²", "berlin 2"},
        {"ABC-def_1", "abc def 1"},
        {"Москва 5", "5"},
        {"İstanbul", "i stanbul"},     // the U+0307 of the lowercase mapping is a break
        {"a\xFF" "b", "a b"},
        {"12-14", "12 14"},
    };
    expect_cases(umlaut_fold, cases);
}

// ---------------------------------------------------------------------------
// Script conversions and phonetic key

TEST(Script, CyrillicToLatin) {
    // Only lower-case letters are mapped, so "МОСКВА" comes back unchanged. ъ and ь map to
    // nothing, which is why "объект" gives "obekt", and letters outside the table, such as ђ and
    // і, are copied.
    const Case cases[] = {
        {"щука", "shchuka"},
        {"объект", "obekt"},
        {"ўзбек", "ozbek"},
        {"МОСКВА", "МОСКВА"},
        {"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", "abvgdeyozhziyklmnoprstufhtschshshchieyuya"},
        {"ғ қ ҳ ҷ", "g q h j"},
        {"улица 5/1, кв. 3", "ulitsa 5/1, kv. 3"},
        {"ђ і", "ђ і"},
    };
    expect_cases(cyrillic_to_latin, cases);
}

// The table differs from cyrillic_to_latin: ж gives ž instead of zh, ю gives ju instead of yu, and
// й, ё and ў are copied because they have no entry. щ becomes two letters, šč.
TEST(Script, SerbianToLatin) {
    const Case cases[] = {
        {"љубљана", "ljubljana"},
        {"џеп", "džep"},
        {"й", "й"},
        {"ђорђе ћирилица", "đorđe ćirilica"},
        {"њива ја", "njiva ja"},
        {"абвгдежзиклмнопрстуфхцчшщ", "abvgdežziklmnoprstufhcčššč"},
        {"ъыьэюя", "iejuja"},
        {"ё ў і", "ё ў і"},
    };
    expect_cases(serbian_to_latin, cases);
}

// Longer groups win over single letters: "shch" and "sch" both give щ before s, c or h is looked
// at alone. A y after a vowel is й, otherwise ы; in "yy" the first gives ы and then counts as the
// vowel for the second. Upper-case letters are copied.
TEST(Script, LatinToCyrillic) {
    const Case cases[] = {
        {"shchuka", "щука"},
        {"schuka", "щука"},
        {"maya", "мая"},
        {"tolstoy", "толстой"},
        {"yy", "ый"},
        {"y", "ы"},
        {"аy", "ай"},  // the vowel before y may itself have been copied
        {"zhukov khabarovsk chekhov", "жуков хабаровск чехов"},
        {"yolka yug", "ёлка юг"},
        {"cqwx", "кквх"},
        {"Moscow 12", "Mосков 12"},
        {"abcdefghijklmnopqrstuvwxz", "абкдефгхийклмнопкрстуввхз"},
    };
    expect_cases(latin_to_cyrillic, cases);
}

// The decision is made per word, and lookalikes are replaced only where Cyrillic letters outnumber
// Latin ones. "мa" is a tie and stays, while "москвa" has five against one and changes. z has no
// lookalike, so it remains even in a mostly Cyrillic word. Spaces are kept exactly.
TEST(Script, RepairMixedScript) {
    const Case cases[] = {
        {"москвa", "москва"},
        {"moskva", "moskva"},
        {"улица Lenina", "улица Lenina"},
        {"мa", "мa"},                        // as many Latin as Cyrillic: unchanged
        {"мoсквa", "москва"},
        {"  москвa  улицa ", "  москва  улица "},
        {"москвA", "москвA"},                // upper-case Latin is left alone
        {"дуbнa", "дувна"},
        {"zмосква", "zмосква"},
        {"abcehkmoptxy ёёёёёёёёёёёёё", "abcehkmoptxy ёёёёёёёёёёёёё"},
        {"abcehkmoptxyёёёёёёёёёёёёё", "авсенкмортхуёёёёёёёёёёёёё"},
        {"", ""},
    };
    expect_cases(repair_mixed_script, cases);
}

// a, o and u become o; e, i and y become i; w becomes v; and a run of equal results is written
// once. So "meyer" turns into m, i, i, i, r and then "mir". Cyrillic goes through Latin first:
// "щука" is "shchuka", then "shchoko".
TEST(Script, PhoneticKey) {
    const Case cases[] = {
        {"", ""},
        {"muller", "molir"},
        {"meyer", "mir"},
        {"maier", "moir"},
        {"kaiser", "koisir"},
        {"kayser", "koisir"},
        {"wagner", "vognir"},
        {"vagner", "vognir"},
        {"schmitt", "schmit"},
        {"book", "bok"},
        {"aaron", "oron"},
        {"aa aa", "o o"},        // the first letter of every word is written
        {"Müller-Straße", "molir stroßi"},
        {"щука", "shchoko"},
        {"иванов", "ivonov"},
    };
    expect_cases(phonetic_key, cases);
}

// ---------------------------------------------------------------------------
// Properties

bool valid_utf8(std::string_view s) {
    // U8_NEXT works on unsigned bytes; plain char may be signed, and lead bytes would then turn
    // negative.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT reports an ill-formed sequence as a negative code point. A genuine U+FFFD in the
        // text is positive and passes.
        if (c < 0) return false;
    }
    return true;
}

bool well_spaced(std::string_view s) {
    // front() and back() are undefined on an empty view, so this test has to come first.
    if (s.empty()) return true;
    if (s.front() == ' ' || s.back() == ' ') return false;
    return s.find("  ") == std::string_view::npos;
}

// Stricter than plain ASCII: upper-case letters, punctuation and control characters fail too. An
// empty text passes.
bool folded_ascii(std::string_view s) {
    for (char c : s)
        if (!(c == ' ' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The macro checks neither range nor surrogates, so callers have to pass scalar values if the text
// is to be well formed. Four bytes hold the longest sequence.
void append_cp(std::string& s, char32_t c) {
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), n, static_cast<UChar32>(c));
    // The length is given explicitly because buf has no terminator and U+0000 is a real one-byte
    // character here.
    s.append(buf, static_cast<std::size_t>(n));
}

// The four passes of normalize written out one after the other on whole
// code-point sequences, with each character lowercased on its own; the
// implementation fuses them into one streaming pass.
std::u32string decode(std::string_view s) {
    std::u32string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        UChar32 c;
        // An ill-formed sequence reads as U+FFFD and still moves i forward, so the loop ends on
        // any bytes.
        U8_NEXT_OR_FFFD(p, i, s.size(), c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// ASCII only: Arabic digits neither form a range nor count towards the four digits that split a
// word.
bool ref_digit(char32_t c) { return c >= '0' && c <= '9'; }
// The Alphabetic property is wider than the letter categories; it also covers letter numbers such
// as Ⅻ.
bool ref_letter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool ref_alnum(char32_t c) {
    // The N categories add superscripts and fractions, which is why "²B-12" keeps its break and
    // gives "²b 12".
    return ref_letter(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}
bool ref_separator(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (std::u32string_view(U" '(),-./;`\u02BB\u02BC\u2018\u2019").find(c) != std::u32string_view::npos)
        return true;
    // These ranges are tested after decomposition. → is U+2192 and breaks a word, but ≠ (U+2260)
    // has by then become = plus a mark, and = stays in the word.
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0xFE00 && c <= 0xFE0F) ||
        (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FFFF))
        return true;
    // The White_Space property adds the wide and no-break spaces that are not listed above, such
    // as U+00A0 and U+3000.
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string reference_normalize(std::string_view text) {
    const std::u32string in = decode(text);
    const std::size_t n = in.size();
    std::u32string p1;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = in[i];
        // A hyphen at either end lacks a neighbour, so it is kept here and turns into a separator
        // later. The test also makes in[i - 1] and in[i + 1] valid below.
        if (c != '-' || i == 0 || i + 1 == n) {
            p1.push_back(c);
            continue;
        }
        // Neighbours come from the original text, not from p1, so digits already dropped still
        // count.
        const char32_t p = in[i - 1], nx = in[i + 1];
        if (ref_digit(p) && ref_digit(nx)) {
            std::size_t j = i + 1;
            while (j < n && ref_digit(in[j])) ++j;
            // The loop's ++i then lands on in[j]. In "12-14-16" j stops at 5 and i becomes 4, so
            // the second hyphen is examined next with the dropped 4 on its left, and it starts
            // another range.
            i = j - 1;
            continue;
        }
        // The letter must stand alone. i == 1 means nothing precedes it, and testing that first
        // keeps i - 2 from wrapping around. In "AB-12" the A makes the hyphen stay.
        if (ref_letter(p) && ref_digit(nx) && (i == 1 || !ref_alnum(in[i - 2]))) continue;
        p1.push_back(c);
    }
    icu::UnicodeString lowered;
    // Lowercasing one character at a time hides the context from ICU, so a Σ at the end of a word
    // gives σ and not ς.
    for (char32_t c : p1) {
        UChar one[2];
        std::int32_t len = 0;
        U16_APPEND_UNSAFE(one, len, static_cast<UChar32>(c));
        // One character can lowercase to several units, as İ does to i plus U+0307, so the output
        // needs more room than the input.
        UChar low[8];
        UErrorCode err = U_ZERO_ERROR;
        const std::int32_t m = u_strToLower(low, 8, one, len, "", &err);
        lowered.append(low, 0, m);
    }
    UErrorCode err = U_ZERO_ERROR;
    // Canonical decomposition only: accents split off, but ² and ½ keep their own characters.
    const icu::UnicodeString nfd = icu::Normalizer2::getNFDInstance(err)->normalize(lowered, err);
    std::u32string p2;
    for (std::int32_t i = 0; i < nfd.length();) {
        const char32_t c = static_cast<char32_t>(nfd.char32At(i));
        // Characters beyond the BMP take two units; a step of one would read the low surrogate
        // again as a character.
        i += U16_LENGTH(c);
        // Marks go before the separator test and leave p2 untouched, so they neither split a word
        // nor end a run of spaces.
        if (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) continue;
        if (ref_separator(c)) {
            // Writing a space only after a non-space collapses runs and suppresses leading spaces.
            // One trailing space can remain and is removed at the end.
            if (!p2.empty() && p2.back() != ' ') p2.push_back(' ');
        } else {
            p2.push_back(c == 0x0111 ? U'd' : c);
        }
    }
    std::u32string p3;
    int digits = 0;
    for (char32_t c : p2) {
        // For "1234b" the count is 4 on reaching b, which puts a space before it. b then resets
        // the count, so later letters of the word get none. Marks are already gone, so they can't
        // interrupt the digits.
        if (ref_letter(c) && digits >= 4 && !p3.empty() && p3.back() != ' ') p3.push_back(' ');
        p3.push_back(c);
        digits = ref_digit(c) ? digits + 1 : 0;
    }
    while (!p3.empty() && p3.back() == ' ') p3.pop_back();
    std::string out;
    for (char32_t c : p3) append_cp(out, c);
    return out;
}

// umlaut_fold on the whole text at once: NFKC, the full lowercase mapping,
// then ASCII letters and digits kept, ‹ß ä ö ü› spelt out, anything else a
// break; the implementation folds most characters one at a time.
std::string reference_umlaut_fold(std::string_view text) {
    icu::UnicodeString in;
    for (char32_t c : decode(text)) in.append(static_cast<UChar32>(c));
    UErrorCode err = U_ZERO_ERROR;
    icu::UnicodeString folded = icu::Normalizer2::getNFKCInstance(err)->normalize(in, err);
    folded.toLower(icu::Locale::getRoot());
    std::string out;
    auto brk = [&] {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
    };
    for (std::int32_t i = 0; i < folded.length();) {
        const char32_t c = static_cast<char32_t>(folded.char32At(i));
        i += U16_LENGTH(c);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
        else if (c == U'ß') out += "ss";
        else if (c == U'ä') out += "ae";
        else if (c == U'ö') out += "oe";
        else if (c == U'ü') out += "ue";
        else brk();
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Random text: words of ASCII, Latin with accents, combining marks, Cyrillic,
// Greek, CJK, Hangul, emoji, controls, spaces, hyphens and digits, any
// scalar value of any plane, and raw ill-formed bytes.
std::string random_text(std::mt19937& rng) {
    // Entries listed more than once, such as the hyphen and the space, are drawn more often.
    static const char32_t kPicks[] = {
        '-', '-', '-', ' ', ' ', '\'', '.', ',', '/', '\t', '\n', 0x00, 0x7F, 'A', 'b', 'Z', 'y', 'B',
        U'ß', U'ẞ', U'Ä', U'ä', U'ö', U'Ü', U'é', U'İ', U'ı', U'Đ', U'đ', U'ø', U'ł', U'Σ', U'ς',
        U'ΐ', U'Ω', U'Ж', U'й', U'ё', U'ў', U'қ', U'љ', U'ђ', U'ǅ', U'ﬁ', U'Ａ', U'²', U'½',
        U'١', U'Ⅻ', U'№', U'中', U'한', U'\u0300', U'\u0308', U'\u0327', U'\u0345', U'\u0307',
        U'\u20DD', U'\u0903', U'\u00A0', U'\u0085', U'\u200B', U'\u200D', U'\u2028', U'\u202E',
        U'\uFE0F', U'\u2192', U'\u2260', U'\u037E', U'\u1FEF', U'\u212A', U'\u2126', U'\u3000',
        U'\uFFFD', U'\U0001F600', U'\U0001F3FB', U'\U0001D400', U'\U000E0100', U'\U0010FFFF',
    };
    // Bounds are inclusive, so kind has ten values: three lead to the picks, two to digits, one
    // each to the next three cases and the last two to printable ASCII.
    std::uniform_int_distribution<int> len_dist(0, 24), kind(0, 9), digit('0', '9');
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPicks) - 1);
    std::uniform_int_distribution<std::uint32_t> any_cp(0, 0x10FFFF), any_byte(0x80, 0xFF);
    std::string s;
    const int len = len_dist(rng);
    for (int i = 0; i < len; ++i) {
        switch (kind(rng)) {
            case 0: case 1: case 2: append_cp(s, kPicks[pick(rng)]); break;
            case 3: case 4: s.push_back(static_cast<char>(digit(rng))); break;
            case 5: {
                std::uint32_t c = any_cp(rng);
                // append_cp does not reject surrogates, so they are replaced here to keep this
                // case well formed.
                if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
                append_cp(s, c);
                break;
            }
            // The byte may be ill formed on its own or happen to complete a sequence left open
            // before it.
            case 6: s.push_back(static_cast<char>(any_byte(rng))); break;
            case 7: {  // a truncated multi-byte sequence
                std::string t;
                // The range 0x800 to 0xF7FF always encodes in three bytes, so removing the last
                // leaves two: U+0800 is E0 A0 80 and leaves E0 A0.
                append_cp(t, 0x800 + any_cp(rng) % 0xF000);
                s += t.substr(0, t.size() - 1);
                break;
            }
            default: s.push_back(static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7E)(rng)));
        }
    }
    return s;
}

TEST(NormProperties, RandomText) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_text(rng);
        const std::string n = normalize(in);
        ASSERT_TRUE(valid_utf8(n) && well_spaced(n)) << "‹" << in << "› → ‹" << n << "›";
        ASSERT_EQ(n, reference_normalize(in)) << "‹" << in << "›";
        ASSERT_EQ(normalize(n), n) << "‹" << in << "›";

        const std::string f = umlaut_fold(in);
        ASSERT_TRUE(folded_ascii(f) && well_spaced(f)) << "‹" << in << "› → ‹" << f << "›";
        ASSERT_EQ(f, reference_umlaut_fold(in)) << "‹" << in << "›";
        ASSERT_EQ(umlaut_fold(f), f);

        ASSERT_TRUE(valid_utf8(cyrillic_to_latin(in)));
        ASSERT_TRUE(valid_utf8(serbian_to_latin(in)));
        ASSERT_TRUE(valid_utf8(latin_to_cyrillic(in)));
        ASSERT_TRUE(valid_utf8(repair_mixed_script(in)));
        const std::string key = phonetic_key(in);
        ASSERT_TRUE(valid_utf8(key) && well_spaced(key)) << "‹" << in << "› → ‹" << key << "›";
    }
}

// Every scalar value alone and between letters and digits: the output is
// well formed, well spaced and stable under a second normalize.
TEST(NormProperties, EveryCodePoint) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c == 0xD800) c = 0xE000;
        std::string one;
        append_cp(one, c);
        for (const std::string& in : {one, "1234" + one + "a-1"}) {
            const std::string n = normalize(in);
            ASSERT_TRUE(valid_utf8(n) && well_spaced(n)) << "U+" << std::hex << std::uint32_t(c);
            ASSERT_EQ(normalize(n), n) << "U+" << std::hex << std::uint32_t(c);
            const std::string f = umlaut_fold(in);
            ASSERT_TRUE(folded_ascii(f) && well_spaced(f)) << "U+" << std::hex << std::uint32_t(c);
            ASSERT_EQ(f, reference_umlaut_fold(in)) << "U+" << std::hex << std::uint32_t(c);
        }
    }
}

// Characters below U+0800 are normalized and folded one at a time where
// NFD and NFKC let them stand alone: next to each other, to letters and
// digits, and to combining marks that compose or reorder with them.
TEST(NormProperties, TwoByteCharactersInContext) {
    const std::string others[] = {"a", "A", "\u00e4", "\u00df", "\u0308", "\u0301", "\u0345", "\u0323", "\u00c5",
                                  "\u03a3", "\u1e9e", "\xc3", "1", "12345", "-", "-1"};
    for (char32_t c = 0x80; c < 0x800; ++c) {
        std::string one;
        append_cp(one, c);
        for (const std::string& o : others)
            for (const std::string& in : {o + one, one + o, o + one + o, one + one + o}) {
                ASSERT_EQ(umlaut_fold(in), reference_umlaut_fold(in)) << "U+" << std::hex << std::uint32_t(c) << " ‹" << in << "›";
                ASSERT_EQ(normalize(in), reference_normalize(in)) << "U+" << std::hex << std::uint32_t(c) << " ‹" << in << "›";
            }
    }
}

// Long inputs take the scratch buffers past their kept size and back.
TEST(NormProperties, LongText) {
    std::string in;
    for (int i = 0; i < 40000; ++i) in += "Straße-Ä\xCC\x88 12-14 ";
    const std::string n = normalize(in);
    // substr counts bytes: ß takes two, so one round "straße a 12 " is 13 bytes and two rounds are
    // 26.
    EXPECT_EQ(n.substr(0, 26), "straße a 12 straße a 12 ");
    EXPECT_EQ(n, reference_normalize(in));
    EXPECT_EQ(umlaut_fold(in).substr(0, 28), "strasse ae 12 14 strasse ae ");
    EXPECT_EQ(normalize("Ä"), "a");

    // One non-ASCII stretch of 2.4 MB is handed to ICU in pieces.
    std::string umlauts;
    std::string as, aes;
    // Each Ä is two bytes and no separator occurs, so a piece cut or joined wrongly would show up
    // as a difference in one long word.
    for (int i = 0; i < 1200000; ++i) umlauts += "Ä", as += "a", aes += "ae";
    EXPECT_EQ(normalize(umlauts), as);
    EXPECT_EQ(umlaut_fold(umlauts), aes);
}

// Real queries, when the shared data is present.
TEST(NormProperties, RealQueries) {
    // The macro has to expand to a string literal, as it is joined with the path at compile time.
    std::ifstream file(ORBISTO_SHARED_DATA "/queries/dev.csv");
    if (!file) GTEST_SKIP() << "shared data not present";
    std::string line;
    int lines = 0;
    while (std::getline(file, line)) {
        // Whole lines are used, including the commas between columns, which normalize treats as
        // separators.
        const std::string n = normalize(line);
        ASSERT_EQ(n, reference_normalize(line)) << line;
        ASSERT_EQ(normalize(n), n) << line;
        const std::string f = umlaut_fold(line);
        ASSERT_TRUE(folded_ascii(f) && well_spaced(f)) << line;
        ++lines;
    }
    // A file that opens but holds no lines fails here instead of passing without a single check.
    EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace orbisto
