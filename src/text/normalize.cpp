// normalize and umlaut_fold.
//
// Both walk the UTF-8 input once. ASCII characters are handled inline from a
// 128-entry class table; only stretches of non-ASCII characters are handed to
// ICU (lowercase mapping, NFD or NFKC, character properties), through
// per-thread UTF-16 scratch buffers that grow with the longest stretch seen.
// Cutting the text into stretches at ASCII characters does not change the
// result: an ASCII character is always a normalization boundary for NFD, and
// for NFKC the ASCII character just before a stretch goes into the stretch
// because it may compose with the marks that follow it (‹a› + U+0308 → ‹ä›).

#include "text/normalize.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "base/thread_state.h"

#include "text/utf8.h"

namespace orbisto {
namespace {


// ---------------------------------------------------------------------------
// ASCII classes

enum AsciiClass : std::uint8_t { kSep, kDigit, kUpper, kLower, kOther };

constexpr auto kAscii = [] {
    struct Table {
        AsciiClass cls[128];
        char mapped[128];  // normalize: separators ' ', capitals lowercased
        char folded[128];  // umlaut_fold: letters lowercased, digits, 0 for a break
    } t{};
    for (int c = 0; c < 128; ++c) {
        AsciiClass k = kOther;
        if (c < 0x20 || c == 0x7F) k = kSep;  // C0 controls and DEL
        else if (c >= '0' && c <= '9') k = kDigit;
        else if (c >= 'A' && c <= 'Z') k = kUpper;
        else if (c >= 'a' && c <= 'z') k = kLower;
        switch (c) {
            case ' ': case '\'': case '(': case ')': case ',': case '-':
            case '.': case '/': case ';': case '`':
                k = kSep;
                break;
            default:
                break;
        }
        t.cls[c] = k;
        const char lower = static_cast<char>(k == kUpper ? c | 0x20 : c);
        t.mapped[c] = k == kSep ? ' ' : lower;
        t.folded[c] = (k == kUpper || k == kLower || k == kDigit) ? lower : 0;
    }
    return t;
}();

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return ((c | 0x20) >= 'a') && ((c | 0x20) <= 'z'); }

inline unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool all_ascii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0;
}

// A letter: an ASCII letter or any character with the Alphabetic property.
bool is_letter(char32_t c) {
    if (c < 0x80) return is_ascii_alpha(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Alphabetic, or numeric in the sense of General Category Number (Nd, Nl, No).
bool is_alnum(char32_t c) {
    if (c < 0x80) return is_ascii_alpha(c) || is_ascii_digit(c);
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    return (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

// The word-break characters outside ASCII (the ASCII ones are in kAscii).
bool is_nonascii_separator(char32_t c) {
    if (c <= 0x9F) return true;  // C1 controls (callers pass c >= 0x80)
    if (c == 0x02BB || c == 0x02BC || c == 0x2018 || c == 0x2019) return true;
    if (c >= 0x200B && c <= 0x200F) return true;    // zero-width and direction marks
    if (c >= 0x2028 && c <= 0x202E) return true;    // line/paragraph separators, embeddings
    // Variation selectors are in the set too, but they are marks (Mn) and
    // are dropped before a character is tested here.
    if (c >= 0xFE00 && c <= 0xFE0F) return true;
    if (c >= 0x2190 && c <= 0x2BFF) return true;    // arrows, operators, box drawing, dingbats
    if (c >= 0x1F000 && c <= 0x1FFFF) return true;  // pictographs and emoji
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_mark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// ---------------------------------------------------------------------------
// ICU plumbing

const UNormalizer2* nfd_instance() {
    static const UNormalizer2* const inst = [] {
        UErrorCode err = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFDInstance(&err);
        return U_SUCCESS(err) ? n : nullptr;
    }();
    return inst;
}

const UNormalizer2* nfkc_instance() {
    static const UNormalizer2* const inst = [] {
        UErrorCode err = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFKCInstance(&err);
        return U_SUCCESS(err) ? n : nullptr;
    }();
    return inst;
}

// Per-thread UTF-16 buffers, kept between calls so that after warm-up only
// the output string is allocated; released when a call has grown them past
// kKeepUnits so one huge input does not pin memory for the thread's life.
struct Scratch {
    std::vector<UChar> src, tmp, dst;
};
constexpr std::size_t kKeepUnits = std::size_t{1} << 16;

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

void release_if_large(Scratch& s) {
    for (std::vector<UChar>* v : {&s.src, &s.tmp, &s.dst})
        if (v->capacity() > kKeepUnits) std::vector<UChar>().swap(*v);
}

// Stretches handed to ICU are cut at a normalization boundary once they reach
// kMaxRun units (and unconditionally at 4 × kMaxRun), keeping every length
// well inside ICU's int32_t range.
constexpr std::size_t kMaxRun = std::size_t{1} << 20;

// Runs an ICU string transform `f(dest, capacity, &err) -> length` into
// `dst`, growing it once to the length ICU asks for. Returns the output
// length, or -1 when ICU fails for another reason.
template <class F>
std::int32_t into(std::vector<UChar>& dst, std::size_t estimate, F&& f) {
    if (dst.size() < estimate) dst.resize(estimate);
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t len = f(dst.data(), static_cast<std::int32_t>(dst.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.resize(static_cast<std::size_t>(len));
        err = U_ZERO_ERROR;
        len = f(dst.data(), static_cast<std::int32_t>(dst.size()), &err);
    }
    return U_FAILURE(err) ? -1 : len;
}

// Full lowercase mapping (root locale) of src into dst. The root-locale full
// mapping depends on context only through Final_Sigma; callers that need the
// per-character mapping replace capital sigma beforehand.
std::int32_t to_lower(const std::vector<UChar>& src, std::size_t n, std::vector<UChar>& dst) {
    return into(dst, 2 * n + 8, [&](UChar* d, std::int32_t cap, UErrorCode* err) {
        return u_strToLower(d, cap, src.data(), static_cast<std::int32_t>(n), "", err);
    });
}

std::int32_t to_normal_form(const UNormalizer2* form, const std::vector<UChar>& src,
                            std::size_t n, std::vector<UChar>& dst) {
    return into(dst, 3 * n + 8, [&](UChar* d, std::int32_t cap, UErrorCode* err) {
        return unorm2_normalize(form, src.data(), static_cast<std::int32_t>(n), d, cap, err);
    });
}

void append_utf16(std::vector<UChar>& v, char32_t c) {
    if (c < 0x10000) {
        v.push_back(static_cast<UChar>(c));
    } else {
        v.push_back(U16_LEAD(c));
        v.push_back(U16_TRAIL(c));
    }
}

// Calls f(code point) for each code point of a UTF-16 buffer.
template <class F>
void for_each_code_point(const std::vector<UChar>& v, std::int32_t n, F&& f) {
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U16_NEXT(v.data(), i, n, c);
        f(static_cast<char32_t>(c));
    }
}

// ---------------------------------------------------------------------------
// normalize

// Output side of normalize: separator collapsing (pass 2) and the space
// between four or more digits and a following letter (pass 3).
struct NormalizeEmitter {
    std::string& out;
    int digits = 0;  // ASCII digits copied last, in a row

    void separator() {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
        digits = 0;
    }
    void letter(char32_t c) {
        if (digits >= 4) out.push_back(' ');
        digits = 0;
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else append_utf8(out, c);
    }
    // An ASCII character of the lowercased text; `fold` lowercases ASCII
    // capitals (the input side), ICU output is passed through as it is.
    void ascii(char32_t c, bool fold) {
        switch (kAscii.cls[c]) {
            case kSep: separator(); break;
            case kDigit: out.push_back(static_cast<char>(c)); ++digits; break;
            case kUpper: letter(fold ? (c | 0x20) : c); break;
            case kLower: letter(c); break;
            case kOther: out.push_back(static_cast<char>(c)); digits = 0; break;
        }
    }
    // A character of the lowercased, decomposed text.
    void decomposed(char32_t c) {
        if (c < 0x80) return ascii(c, false);
        if (is_mark(c)) return;
        if (is_nonascii_separator(c)) return separator();
        if (c == 0x0111) return letter('d');  // đ has no decomposition
        if (digits >= 4 && is_letter(c)) return letter(c);
        append_utf8(out, c);
        digits = 0;
    }
    void finish() {
        if (!out.empty() && out.back() == ' ') out.pop_back();
    }
};

// The non-ASCII stretch between two ASCII characters of the pass-1 text.
// Most stretches are a letter or two that is already lowercase and has no
// decomposition (‹ß›, ‹ü› in lowercase text aside, Cyrillic words); for those
// both ICU string calls are skipped.
struct NonAsciiRun {
    Scratch* sc = nullptr;
    std::size_t len = 0;        // UTF-16 units in sc->src
    bool lower = false;         // some character changes when lowercased
    bool decompose = false;     // some character is not NFD-inert

    void add(char32_t c, NormalizeEmitter& e) {
        if (sc == nullptr) {
            sc = &scratch();
            sc->src.clear();
        }
        const UNormalizer2* nfd = nfd_instance();
        const auto u = static_cast<UChar32>(c);
        if (len >= kMaxRun && (len >= 4 * kMaxRun || nfd == nullptr || unorm2_hasBoundaryBefore(nfd, u)))
            flush(e);
        // Each character takes its own lowercase mapping, so capital sigma is
        // always σ: keeps ICU's Final_Sigma rule (ς) out of the stretch.
        if (c == 0x03A3) c = static_cast<char32_t>(u_tolower(0x03A3));
        lower = lower || u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_LOWERCASED);
        decompose = decompose || (nfd != nullptr && !unorm2_isInert(nfd, u));
        append_utf16(sc->src, c);
        len = sc->src.size();
    }

    void flush(NormalizeEmitter& e) {
        if (len == 0) return;
        Scratch& s = *sc;
        const std::vector<UChar>* text = &s.src;
        auto n = static_cast<std::int32_t>(len);
        if (lower) {
            const std::int32_t m = to_lower(s.src, len, s.tmp);
            // (m < 0 is not expected with built-in ICU data; the text stays as it is)
            if (m >= 0) {
                text = &s.tmp;
                n = m;
            }
        }
        // A lowercase mapping may bring in characters that decompose.
        const UNormalizer2* nfd = nfd_instance();
        if ((lower || decompose) && nfd != nullptr) {
            const std::int32_t m = to_normal_form(nfd, *text, static_cast<std::size_t>(n), s.dst);
            if (m >= 0) {
                text = &s.dst;
                n = m;
            }
        }
        for_each_code_point(*text, n, [&](char32_t c) { e.decomposed(c); });
        s.src.clear();
        len = 0;
        lower = decompose = false;
    }
};

constexpr char32_t kNone = 0xFFFFFFFF;

// What normalize makes of each character below U+0800 standing on its own
// (its own lowercase mapping, NFD, marks dropped), worked out once through
// ICU, so that text written with ‹é› or ‹ß› is normalized without an ICU
// call per character. A character is taken on its own only where NFD says
// its lowercase form never interacts with the characters before it, and
// the same holds for the character after it.
struct AloneNormal {
    enum Kind : std::uint8_t { kSeparator, kAscii, kLetter, kOther };
    struct Piece {
        Kind kind;
        char32_t c;
    } pieces[4];
    std::uint8_t count = 0;
    bool alone = false;
};

const std::array<AloneNormal, 0x800>& alone_normals() {
    static const std::array<AloneNormal, 0x800> table = [] {
        std::array<AloneNormal, 0x800> t{};
        const UNormalizer2* nfd = nfd_instance();
        if (nfd == nullptr) return t;
        for (UChar32 c = 0; c < 0x80; ++c)
            if (!unorm2_hasBoundaryBefore(nfd, c)) return t;  // not expected: then nothing is taken alone
        std::vector<UChar> one, lowered, decomposed;
        for (char32_t c = 0x80; c < 0x800; ++c) {
            AloneNormal& a = t[c];
            one.clear();
            // As NonAsciiRun takes it: capital sigma as σ, then the full lowercase mapping.
            append_utf16(one, c == 0x03A3 ? static_cast<char32_t>(u_tolower(0x03A3)) : c);
            const std::int32_t m = to_lower(one, one.size(), lowered);
            if (m <= 0) continue;
            const std::int32_t d = to_normal_form(nfd, lowered, static_cast<std::size_t>(m), decomposed);
            if (d <= 0) continue;
            UChar32 first;
            std::int32_t at = 0;
            U16_NEXT(decomposed.data(), at, d, first);
            if (!unorm2_hasBoundaryBefore(nfd, first)) continue;
            bool fits = true;
            for_each_code_point(decomposed, d, [&](char32_t x) {
                if (is_mark(x) && x >= 0x80) return;
                if (a.count == std::size(a.pieces)) {
                    fits = false;
                    return;
                }
                AloneNormal::Kind k = AloneNormal::kOther;
                if (x < 0x80) k = AloneNormal::kAscii;
                else if (is_nonascii_separator(x)) k = AloneNormal::kSeparator;
                else if (x == 0x0111) k = AloneNormal::kLetter, x = 'd';  // đ has no decomposition
                else if (is_letter(x)) k = AloneNormal::kLetter;
                a.pieces[a.count++] = {k, x};
            });
            a.alone = fits;
        }
        return t;
    }();
    return table;
}

// normalize of pure-ASCII text: the same passes as the general loop below,
// with the output written in place. Passes 2 and 3 never lengthen the text
// by more than one space per five input characters (four digits and a
// letter), so n + n/4 + 1 bytes always suffice.
std::string normalize_ascii(std::string_view s) {
    const std::size_t n = s.size();
    std::string out(n + n / 4 + 1, '\0');
    char* const base = out.data();
    char* w = base;
    int digits = 0;
    char last = ' ';
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = byte_at(s, i);
        if (c == '-' && i > 0 && i + 1 < n && is_ascii_digit(byte_at(s, i + 1))) {
            const unsigned char p = byte_at(s, i - 1);
            if (is_ascii_digit(p)) {
                while (i + 1 < n && is_ascii_digit(byte_at(s, i + 1))) ++i;
                continue;
            }
            if (is_ascii_alpha(p) && (i == 1 || !is_alnum(byte_at(s, i - 2)))) continue;
        }
        // Branch-free: a space goes in front of a letter that follows four
        // or more digits; a separator is written as a space unless the last
        // character written is one (or nothing has been written: `last`
        // starts as a space).
        const AsciiClass k = kAscii.cls[c];
        const char m = kAscii.mapped[c];
        const bool gap = (k == kUpper || k == kLower) && digits >= 4;
        *w = ' ';
        w += gap ? 1 : 0;
        *w = m;
        w += (m == ' ' && last == ' ') ? 0 : 1;
        last = m;
        digits = k == kDigit ? digits + 1 : 0;
    }
    if (last == ' ' && w != base) --w;
    out.resize(static_cast<std::size_t>(w - base));
    return out;
}

}  // namespace

namespace {

// The last few texts a thread normalized, with their forms: the rules of one
// query read its raw text and its pieces again and again, and comparing a few
// texts costs less than normalizing one again (far less on the non-ASCII
// path). Texts past kLongest bytes are not kept.
template <std::size_t kEntries>
struct RecentNormalized {
    static constexpr std::size_t kLongest = 256;
    std::string input[kEntries], output[kEntries];
    bool used[kEntries] = {};
    std::size_t next = 0;

    const std::string* find(std::string_view s) const {
        for (std::size_t i = 0; i < kEntries; ++i)
            if (used[i] && input[i] == s) return &output[i];
        return nullptr;
    }
    void put(std::string_view s, const std::string& out) {
        input[next].assign(s);
        output[next] = out;
        used[next] = true;
        next = (next + 1) % kEntries;
    }
};

// ASCII texts shorter than this are normalized again: that costs about as
// much as looking them up.
constexpr std::size_t kShortestRememberedAscii = 12;

std::string normalize_wide(std::string_view s);

// Whether normalize leaves an ASCII text as it is: lowercase letters and
// digits in words parted by single spaces, and no letter straight after four
// or more digits (it would be parted from them). The rules read their texts
// again once normalized, and the words of a normalized text one by one.
bool normalized_ascii(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
    int digits = 0;
    char prev = 0;
    for (const char c : s) {
        if (c >= 'a' && c <= 'z') {
            if (digits >= 4) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == ' ') {
            if (prev == ' ') return false;
            digits = 0;
        } else {
            return false;
        }
        prev = c;
    }
    return true;
}

}  // namespace

std::string normalize(std::string_view s) {
    using Recent = RecentNormalized<8>;
    if (s.size() > Recent::kLongest) return all_ascii(s) ? normalize_ascii(s) : normalize_wide(s);
    const bool ascii = all_ascii(s);
    if (ascii && normalized_ascii(s)) return std::string(s);
    if (ascii && s.size() < kShortestRememberedAscii) return normalize_ascii(s);
    thread_local Recent recent_ascii, recent_wide;
    Recent& recent = pinned(ascii ? recent_ascii : recent_wide);
    if (const std::string* known = recent.find(s)) return *known;
    std::string out = ascii ? normalize_ascii(s) : normalize_wide(s);
    recent.put(s, out);
    return out;
}

namespace {

// `normalize` of a text that is not all ASCII.
std::string normalize_wide(std::string_view s) {
    const std::size_t n = s.size();
    std::string out;
    out.reserve(n + n / 4 + 1);
    NormalizeEmitter e{out};
    NonAsciiRun run;
    const std::array<AloneNormal, 0x800>& alone = alone_normals();

    // Pass 1 runs on the input code points with a two-character history of
    // the *input* (dropped characters included); its survivors go straight
    // on to passes 2 and 3.
    char32_t prev = kNone, prev2 = kNone;
    std::size_t i = 0;
    while (i < n) {
        char32_t c = byte_at(s, i);
        if (c < 0x80) ++i;
        else c = next_code_point(s, i);

        if (c == '-' && prev != kNone && i < n) {
            // The next code point starts at i; an ASCII digit byte is never
            // part of a longer sequence, so testing the byte is enough.
            const bool next_digit = is_ascii_digit(byte_at(s, i));
            if (next_digit && is_ascii_digit(prev)) {
                // A number range keeps its first number: drop the hyphen and
                // the digits after it.
                std::size_t j = i;
                while (j < n && is_ascii_digit(byte_at(s, j))) ++j;
                prev2 = (j - i >= 2) ? byte_at(s, j - 2) : char32_t{'-'};
                prev = byte_at(s, j - 1);
                i = j;
                continue;
            }
            if (next_digit && is_letter(prev) && (prev2 == kNone || !is_alnum(prev2))) {
                // A lone letter before a number: ‹B-12› → ‹B12›.
                prev2 = prev;
                prev = c;
                continue;
            }
        }
        prev2 = prev;
        prev = c;

        if (c < 0x80) {
            run.flush(e);
            e.ascii(c, true);
            continue;
        }
        // A character below U+0800 that stands alone, before an ASCII one,
        // the end, or another that stands alone: its pieces go out at once.
        if (c < 0x800 && alone[c].alone) {
            std::size_t j = i;
            const char32_t after = i < n ? next_code_point(s, j) : 0;
            if (i == n || after < 0x80 || (after < 0x800 && alone[after].alone)) {
                run.flush(e);
                const AloneNormal& a = alone[c];
                for (std::uint8_t k = 0; k < a.count; ++k) {
                    const AloneNormal::Piece& piece = a.pieces[k];
                    switch (piece.kind) {
                        case AloneNormal::kSeparator: e.separator(); break;
                        case AloneNormal::kAscii: e.ascii(piece.c, false); break;
                        case AloneNormal::kLetter: e.letter(piece.c); break;
                        case AloneNormal::kOther:
                            append_utf8(out, piece.c);
                            e.digits = 0;
                            break;
                    }
                }
                continue;
            }
        }
        run.add(c, e);
    }
    run.flush(e);
    e.finish();
    if (run.sc) release_if_large(*run.sc);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// umlaut_fold

namespace {

struct FoldEmitter {
    std::string& out;

    void separator() {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
    }
    // A character of the NFKC, lowercased text.
    void put(char32_t c) {
        if (c < 0x80) {
            const AsciiClass k = kAscii.cls[c];
            if (k == kDigit || k == kLower) out.push_back(static_cast<char>(c));
            else if (k == kUpper) out.push_back(static_cast<char>(c | 0x20));
            else separator();
            return;
        }
        switch (c) {
            case 0x00DF: out += "ss"; break;  // ß
            case 0x00E4: out += "ae"; break;  // ä
            case 0x00F6: out += "oe"; break;  // ö
            case 0x00FC: out += "ue"; break;  // ü
            default: separator(); break;
        }
    }
};

// Folds one stretch of UTF-8 through ICU: UTF-16 (ill-formed sequences become
// U+FFFD), NFKC, full lowercase. Final_Sigma does not matter here: σ and ς
// are both word breaks.
void fold_stretch(std::string_view part, Scratch& s, FoldEmitter& e) {
    if (s.src.size() < part.size() + 1) s.src.resize(part.size() + 1);
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t len = 0;
    u_strFromUTF8WithSub(s.src.data(), static_cast<std::int32_t>(s.src.size()), &len, part.data(),
                         static_cast<std::int32_t>(part.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) {  // not expected: the buffer holds every UTF-16 form of part
        for (std::size_t i = 0; i < part.size();) e.put(next_code_point(part, i));
        return;
    }
    const std::vector<UChar>* text = &s.src;
    const UNormalizer2* nfkc = nfkc_instance();
    std::int32_t composed = nfkc ? to_normal_form(nfkc, s.src, static_cast<std::size_t>(len), s.tmp) : -1;
    if (composed >= 0) text = &s.tmp;
    else composed = len;
    std::int32_t lower = to_lower(*text, static_cast<std::size_t>(composed), s.dst);
    if (lower >= 0) {
        text = &s.dst;
    } else {
        lower = composed;
    }
    for_each_code_point(*text, lower, [&](char32_t c) { e.put(c); });
}

// End of the stretch of non-ASCII bytes that starts at `from`, cut before a
// character with an NFKC boundary once it grows past kMaxRun bytes.
std::size_t stretch_end(std::string_view s, std::size_t from) {
    const std::size_t n = s.size();
    std::size_t k = from + 1;
    while (k < n && byte_at(s, k) >= 0x80) {
        if (k - from >= kMaxRun && (byte_at(s, k) & 0xC0) != 0x80) {
            std::size_t j = k;
            const char32_t c = next_code_point(s, j);
            const UNormalizer2* nfkc = nfkc_instance();
            if (k - from >= 4 * kMaxRun || nfkc == nullptr ||
                unorm2_hasBoundaryBefore(nfkc, static_cast<UChar32>(c)))
                return k;
        }
        ++k;
    }
    return k;
}

// What umlaut_fold makes of each character below U+0800 standing on its
// own, worked out once through fold_stretch itself, so that names written
// with ‹ß›, ‹ä› or ‹é› are folded without an ICU string call per name. A
// character is folded on its own only where NFKC says it never interacts
// with the characters before it (a normalization boundary before it) and
// the same holds for the character after it; case mapping looks at context
// only for final sigma, which folds to a break either way.
struct AloneFold {
    char text[15];  // letters, digits and ' ' for a break (at most one in a row)
    std::uint8_t size = 0;
    bool alone = false;  // a boundary before the character, and `text` fits
};

struct AloneFolds {
    AloneFold of[0x800];
    bool usable = false;  // every ASCII character has a boundary before it
};

const AloneFolds& alone_folds() {
    static const AloneFolds folds = [] {
        AloneFolds made;
        const UNormalizer2* nfkc = nfkc_instance();
        if (nfkc == nullptr) return made;
        bool ascii_alone = true;
        for (UChar32 c = 0; c < 0x80; ++c) ascii_alone = ascii_alone && unorm2_hasBoundaryBefore(nfkc, c);
        made.usable = ascii_alone;
        Scratch own;
        for (char32_t c = 0x80; c < 0x800; ++c) {
            AloneFold& f = made.of[c];
            if (!unorm2_hasBoundaryBefore(nfkc, static_cast<UChar32>(c))) continue;
            std::string utf8;
            append_utf8(utf8, c);
            std::string out = "x";  // a letter before, so that a break shows as ' '
            FoldEmitter e{out};
            fold_stretch(utf8, own, e);
            if (out.size() - 1 > sizeof f.text) continue;
            std::memcpy(f.text, out.data() + 1, out.size() - 1);
            f.size = static_cast<std::uint8_t>(out.size() - 1);
            f.alone = true;
        }
        return made;
    }();
    return folds;
}

// umlaut_fold of a text whose characters are ASCII or below U+0800 and all
// fold on their own; false for any other text (`out` then holds a partial
// fold, to be thrown away).
bool fold_alone(std::string_view s, std::string& out) {
    const AloneFolds& t = alone_folds();
    if (!t.usable) return false;
    out.clear();
    out.reserve(s.size() + s.size() / 4 + 1);
    FoldEmitter e{out};
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = byte_at(s, i);
        if (b < 0x80) {
            e.put(b);
            ++i;
            continue;
        }
        const char32_t c = next_code_point(s, i);
        if (c >= 0x800 || !t.of[c].alone) return false;
        const AloneFold& f = t.of[c];
        for (std::uint8_t k = 0; k < f.size; ++k)
            if (f.text[k] == ' ') e.separator();
            else out.push_back(f.text[k]);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return true;
}

}  // namespace

std::string umlaut_fold(std::string_view s) {
    const std::size_t n = s.size();
    if (all_ascii(s)) {
        // ASCII letters and digits, lowercased; everything else a break.
        std::string out(n, '\0');
        char* const base = out.data();
        char* w = base;
        char last = 0;  // the last input's fold; 0 (a break) at the start
        for (std::size_t i = 0; i < n; ++i) {
            const char f = kAscii.folded[byte_at(s, i)];
            *w = f ? f : ' ';
            w += (f == 0 && last == 0) ? 0 : 1;
            last = f;
        }
        if (w != base && w[-1] == ' ') --w;
        out.resize(static_cast<std::size_t>(w - base));
        return out;
    }

    {
        std::string out;
        if (fold_alone(s, out)) return out;
    }
    // The same texts come back within a query (a street key is folded for
    // every form of the query): the last few are remembered.
    thread_local RecentNormalized<8> thread_recent;
    RecentNormalized<8>& recent = pinned(thread_recent);
    const bool rememberable = n <= RecentNormalized<8>::kLongest;
    if (rememberable)
        if (const std::string* known = recent.find(s)) return *known;
    std::string out;
    out.reserve(n + n / 4 + 1);
    FoldEmitter e{out};
    Scratch* sc = nullptr;

    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = byte_at(s, i);
        if (b < 0x80 && (i + 1 == n || byte_at(s, i + 1) < 0x80)) {
            e.put(b);
            ++i;
            continue;
        }
        // A non-ASCII stretch, with the ASCII character before it if that is
        // where we stand.
        const std::size_t end = stretch_end(s, i);
        if (sc == nullptr) sc = &scratch();
        fold_stretch(s.substr(i, end - i), *sc, e);
        i = end;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    if (sc) release_if_large(*sc);
    if (rememberable) recent.put(s, out);
    return out;
}

}  // namespace orbisto
