// Hostile query texts for robustness tests and worst-case timings: a fixed
// list (walls of digits, repeated words, emoji, mixed scripts, control
// characters, separators, invalid UTF-8, very long words) and a seeded
// generator of random token soups, script mixes and random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orbisto::test {

// Random UTF-8 texts of the kinds above, from a fixed seed.
struct HostileQueries {
    // Every random draw goes through this one generator, so a text depends on all draws made
    // before it: adding, removing or reordering a call changes everything that follows.
    std::mt19937 rng{20240611};

    // Uniform in 0..n-1. n must be at least 1, since n - 1 wraps around to the largest size_t for
    // 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    template <class T>
    const T& any(const std::vector<T>& v) { return v[pick(v.size())]; }

    // Encodes by magnitude alone, without rejecting surrogates or values above U+10FFFF; the
    // callers here pass neither. U+1F600 takes the last branch and becomes F0 9F 98 80.
    static std::string utf8(char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | (c >> 18)), s += char(0x80 | ((c >> 12) & 0x3F)), s += char(0x80 | ((c >> 6) & 0x3F)),
                s += char(0x80 | (c & 0x3F));
        }
        return s;
    }

    // Some numbers sit at integer limits: 4294967295 is the largest 32-bit unsigned value, and
    // 18446744073709551616 is 2^64, one more than 64 bits can hold.
    const std::vector<std::string> words{"rue", "de", "rivoli", "paris", "lyon", "75001", "69001", "12", "bis", "b",
                                         "grande", "st", "denis", "en", "val", "тверская", "улица", "москва", "3",
                                         "я", "1234", "ab", "+75001", "10b", "zéro", "l", "les", "quater", "0",
                                         "99999", "4294967295", "18446744073709551616", "avenue", "general",
                                         "lemonnier", "boulevard", "saint", "germain"};
    const std::vector<std::string> separators{",", ";", ":", "/", "\\", "|", "-", "_", ".", "(", ")", "[", "]",
                                              "{", "}", "<", ">", "\"", "'", "`", "~", "!", "@", "#", "$", "%",
                                              "^", "&", "*", "+", "=", "?", " ", "\t", "\n", "\r",
                                              "\u00a0", "\u2002", "\u2009", "\u200b", "\u3000", "\u2028", "\u00b7"};
    // U+0000 is in the list, so generated texts can contain NUL bytes and must be passed on with
    // their length, not as C strings.
    const std::vector<char32_t> exotic{0x1F600, 0x1F1EB, 0x1F1F7, 0x200D, 0xFE0F, 0x0301, 0x0308, 0x202E, 0x0627,
                                       0x05D0, 0x0915, 0x4E2D, 0x6587, 0xAC00, 0x0E01, 0x10A0, 0xFFFD, 0xFEFF,
                                       0x1D400, 0xFF21, 0x2163, 0x00BD, 0x0661, 0x0085, 0x0000, 0x0007, 0x001B};

    std::string random_bytes(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += char(pick(256));
        return s;
    }
    std::string token_soup() {
        std::string s;
        const std::size_t n = 1 + pick(45);
        for (std::size_t i = 0; i < n; ++i) {
            // Four draws in six give a word, one an exotic character and one a separator, so the
            // soup still resembles a query.
            switch (pick(6)) {
                case 0: s += utf8(any(exotic)); break;
                case 1: s += any(separators); break;
                default: s += any(words); break;
            }
            s += pick(4) ? " " : any(separators);
        }
        return s;
    }
    std::string scripts() {
        std::string s;
        const std::size_t n = 1 + pick(200);
        for (std::size_t i = 0; i < n; ++i) {
            if (pick(5) == 0) s += ' ';
            // Two in three come from the exotic list, the rest from U+0020..U+301E, a range that
            // ends well below the surrogates.
            s += utf8(pick(3) ? any(exotic) : char32_t(0x20 + pick(0x2FFF)));
        }
        return s;
    }
    std::string next() {
        switch (pick(4)) {
            case 0: return token_soup();
            case 1: return scripts();
            case 2: return random_bytes(1 + pick(1400));
            default: {
                std::string s = token_soup();  // a few bytes of noise inside a plausible query
                // Overwrites up to three bytes, perhaps the same one twice, with 0x80..0xFF. The
                // length stays the same, but multi-byte characters may be broken.
                for (int i = 0; i < 3 && !s.empty(); ++i) s[pick(s.size())] = char(0x80 + pick(0x80));
                return s;
            }
        }
    }
};

inline std::vector<std::string> fixed_hostile_queries() {
    std::vector<std::string> qs;
    qs.push_back(std::string(1500, '7'));
    std::string spaced;
    // The numbers 0 to 699 as separate tokens, 2690 bytes in all.
    for (int i = 0; i < 700; ++i) spaced += std::to_string(i % 10000) + " ";
    qs.push_back(spaced);
    for (const char* w : {"rue ", "paris ", "12 ", "rivoli ", "75001 ", "a ", "тверская "}) {
        std::string s;
        for (int i = 0; i < 40; ++i) s += w;
        qs.push_back(s);
    }
    std::string emoji;
    for (int i = 0; i < 120; ++i) emoji += "\U0001F600\u200D\U0001F1EB\U0001F1F7 ";
    qs.push_back(emoji);
    qs.push_back("rue de rivoli \u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd \u4e2d\u6587 \u0442\u0432\u0435\u0440\u0441\u043a\u0430\u044f paris");
    qs.push_back("r\u0301\u0301\u0301\u0301ue de riv\u0308\u0308oli 75001 p\u202earis\u202c");
    std::string controls;
    // The count-and-char constructor keeps the NUL at c = 0, which appending a C string would
    // lose.
    for (int c = 0; c < 32; ++c) controls += std::string(1, char(c)) + "rue ";
    controls += "\x7f\u0085\u2028\u2029 rivoli paris";
    qs.push_back(controls);
    // The explicit length carries the text past its embedded NULs. It holds 19 characters plus the
    // literal's own terminator, so the query also ends in a NUL.
    qs.push_back(std::string("rue\0de\0rivoli\0paris", 20));
    qs.push_back(",;:/\\|-_.()[]{}<>\"'`~!@#$%^&*+=? \t\n\r\u00a0\u2000\u2001\u2009\u200b\u3000");
    qs.push_back("10,rue;de:rivoli/75001\\paris|x-y_z.(a)[b]{c}<d>\"e\"'f'`g`~h!i@j#k$l%m^n&o*p+q=r?s");
    // In order: bytes that never occur in UTF-8, sequences cut short after one, two and three
    // bytes, an encoded surrogate (ED A0 80) and an overlong slash (C0 AF).
    qs.push_back("\xff\xfe\xfd rue \xc3 de \xe2\x82 rivoli \xf0\x9f\x98 paris \xed\xa0\x80 \xc0\xaf");
    qs.push_back(std::string(1200, 'a'));
    qs.push_back("rue " + std::string(600, 'z') + " paris");
    qs.push_back(std::string(300, 'x') + " " + std::string(300, 'y') + " " + std::string(300, 'w'));
    std::string cyr;
    for (int i = 0; i < 400; ++i) cyr += "\u0436";
    qs.push_back(cyr + " москва");
    // A multi-byte character straddling the 1024-byte cut.
    qs.push_back(std::string(1023, 'r') + "\u00e9\u00e9 paris");
    qs.push_back("");
    qs.push_back(" ");
    // The first number just fits 32 bits unsigned; the twenty nines overflow even 64.
    qs.push_back("4294967295 rue de rivoli 99999999999999999999 paris");
    qs.push_back("0 rue zéro zéro");
    // A whole address over and over: the ladder drops words one at a time and
    // runs the fuzzy and word-subset searches on each rest.
    std::string repeated;
    // Eight copies of 30 bytes make 240, well short of the 1024-byte cut, so length alone does not
    // trim the repeats.
    for (int i = 0; i < 8; ++i) repeated += "12 rue de rivoli, 75001 paris ";
    qs.push_back(repeated);
    return qs;
}

}  // namespace orbisto::test
