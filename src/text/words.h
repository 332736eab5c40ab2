// Words of texts: the space-separated words of a comparison-form text, the
// significant words the word index stores, and code-point counts and edit
// distances for comparing words.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

// The significant words of a street text as the word index stores them:
// split at every character that is neither a letter nor a digit (apostrophes
// stay inside words), each word normalized, words under 3 characters dropped.
std::vector<std::string> subset_words(std::string_view street_text);

// The space-separated words of a text (empty pieces dropped), as views into it.
std::vector<std::string_view> space_words(std::string_view text);
// The same words read one at a time, without allocating:
// `for (std::string_view w : SpaceWordRange{text})`.
struct SpaceWordIterator {
    std::string_view text;
    std::size_t start = 0, end = 0;  // the current word, text[start, end)

    // Moves to the first word at or after `from`.
    void seek(std::size_t from) {
        while (from < text.size() && text[from] == ' ') ++from;
        start = from;
        end = from < text.size() ? std::min(text.find(' ', from), text.size()) : from;
    }
    std::string_view operator*() const { return text.substr(start, end - start); }
    SpaceWordIterator& operator++() {
        seek(end + 1);
        return *this;
    }
    bool operator==(std::default_sentinel_t) const { return start >= text.size(); }
};
struct SpaceWordRange {
    std::string_view text;
    SpaceWordIterator begin() const {
        SpaceWordIterator it{text};
        it.seek(0);
        return it;
    }
    std::default_sentinel_t end() const { return {}; }
};
// The last of the space-separated words of a text, empty when it has none.
std::string_view last_space_word(std::string_view text);
// The same words as strings of their own.
std::vector<std::string> space_word_strings(std::string_view text);
// Whether `word` is one of the space-separated words of `text` (no allocation).
bool has_space_word(std::string_view text, std::string_view word);
// words[from, to) joined with single spaces.
std::string join_words(const std::vector<std::string>& words, std::size_t from = 0,
                       std::size_t to = std::string::npos);
std::string join_words(const std::vector<std::string_view>& words, std::size_t from = 0,
                       std::size_t to = std::string::npos);
// Whether `text` is its words joined with single spaces already (no space at
// either end, none doubled), so that splitting and joining it gives it back.
bool single_spaced(std::string_view text);

// Number of Unicode code points of a UTF-8 text.
std::size_t code_point_count(std::string_view text);

// The code points of a UTF-8 text (ill-formed bytes read as U+FFFD).
std::u32string code_points(std::string_view text);
// The same into a string the caller keeps (its capacity is reused).
void code_points(std::string_view text, std::u32string* out);

// Levenshtein distance over code points: insert, delete, substitute cost 1.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

}  // namespace orbisto
