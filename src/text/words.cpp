/*
 * Splits text at spaces, joins words back, and measures words by code-point count and edit
 * distance. space_words and last_space_word return views, so the caller's text must outlive them;
 * space_word_strings copies the views into owned strings. subset_words takes another path: it
 * decodes code points, cuts out runs of word characters and normalizes each run.
 */
#include "text/words.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text/normalize.h"

namespace orbisto {
namespace {

bool is_word_char(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' || c == '`';
    // U+FFFD is not accepted here, so ill-formed bytes end a word.
    return u_isalpha(c) || u_isdigit(c) || c == 0x02BB || c == 0x02BC || c == 0x2018 || c == 0x2019;
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once, at
    // its lead byte.
    for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

std::vector<std::string_view> space_words(std::string_view s) {
    std::vector<std::string_view> words;
    words.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), ' ')) + 1);  // one allocation
    for (std::string_view w : SpaceWordRange{s}) words.push_back(w);
    return words;
}

std::string_view last_space_word(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    // For "ab cd " end is 5, the search back from index 4 finds the space at 2, and the word is
    // [3, 5). With end at 0 the text has no word, and the next line forces start to 0.
    const std::size_t space = text.rfind(' ', end == 0 ? 0 : end - 1);
    const std::size_t start = space == std::string_view::npos || end == 0 ? 0 : space + 1;
    return text.substr(start, end - start);
}

std::vector<std::string> space_word_strings(std::string_view text) {
    const std::vector<std::string_view> words = space_words(text);
    std::vector<std::string> out;
    out.reserve(words.size());
    for (std::string_view w : words) out.emplace_back(w);
    return out;
}

bool has_space_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    // The search resumes one byte on, not after the match, since matches can overlap: "a a" in "ba
    // a a" fails at 1, after the 'b', but succeeds at 3.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || text[at - 1] == ' ') && (end == text.size() || text[end] == ' ')) return true;
    }
    return false;
}

namespace {

template <class Word>
std::string join(const std::vector<Word>& words, std::size_t from, std::size_t to) {
    to = std::min(to, words.size());
    std::size_t size = 0;
    // Counts one space per word, one more than the joined text needs.
    for (std::size_t i = from; i < to; ++i) size += words[i].size() + 1;
    std::string s;
    s.reserve(size);  // one allocation
    for (std::size_t i = from; i < to; ++i) {
        if (!s.empty()) s += ' ';
        s += words[i];
    }
    return s;
}

}  // namespace

std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    return join(words, from, to);
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    return join(words, from, to);
}

bool single_spaced(std::string_view text) {
    // Joining no words also gives the empty text.
    if (text.empty()) return true;
    if (text.front() == ' ' || text.back() == ' ') return false;
    // A byte loop: the texts are short, and searching for the pair calls
    // memchr once per space.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == ' ' && text[i - 1] == ' ') return false;
    return true;
}

void code_points(std::string_view s, std::u32string* out) {
    out->clear();
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        out->push_back(static_cast<char32_t>(c));
    }
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    code_points(s, &out);
    return out;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
    thread_local std::vector<std::size_t> row;  // reused: this runs for every candidate and word pair
    row.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // One row stands in for the whole table: diag keeps the previous row's value at j - 1,
        // which the loop has already overwritten. For "ab" and "b" the row goes from 0 1 to 1 1 to
        // 2 1, giving distance 1.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::vector<std::string> subset_words(std::string_view text) {
    std::vector<std::string> words;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0, start = -1;
    // Ends the open run at `end`, exclusive; does nothing when no run is open.
    auto flush = [&](std::int32_t end) {
        if (start < 0) return;
        std::string w = normalize(text.substr(start, end - start));
        // Length is taken after normalizing and in code points, so a word of two Cyrillic letters
        // is dropped although it has four bytes.
        if (code_point_count(w) >= 3) words.push_back(std::move(w));
        start = -1;
    };
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        if (is_word_char(c)) {
            if (start < 0) start = at;
        } else {
            // i is already past the separator, so the run must end at `at`.
            flush(at);
        }
    }
    // Stores a word that reaches the end of the text.
    flush(n);
    return words;
}

}  // namespace orbisto
