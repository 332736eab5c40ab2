// A set of words that tells most words it does not hold without hashing
// them. The profile's word sets are asked about every word of a query, and
// nearly every answer is no: the set keeps, for each first byte, the lengths
// of its words that begin with it, and only a word of a length kept under its
// first byte is looked up.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/hash.h"

namespace orbisto {

// A text with its hash, worked out once, so that one word can be looked up
// in several containers without hashing it again.
struct HashedText {
    std::string_view text;
    std::size_t hash;
};
inline HashedText hashed(std::string_view s) { return {s, text_hash(s)}; }
inline bool operator==(const HashedText& a, std::string_view b) { return a.text == b; }

// Hash for string containers that accepts std::string_view and HashedText
// probes, so that membership tests on borrowed text never build a std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return text_hash(s); }
    std::size_t operator()(const HashedText& h) const noexcept { return h.hash; }
};

class TextSet {
public:
    using Words = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    using const_iterator = Words::const_iterator;

    TextSet() = default;
    TextSet(std::initializer_list<std::string> words) {
        for (const std::string& w : words) insert(w);
    }

    bool insert(std::string word) {
        const auto shape = shape_of(word);
        if (!words_.insert(std::move(word)).second) return false;
        lengths_[shape.first] |= shape.second;
        return true;
    }
    bool contains(std::string_view word) const { return may_hold(word) && words_.contains(word); }
    bool contains(const HashedText& word) const { return may_hold(word.text) && words_.contains(word); }
    // Whether the set may hold the word: false only when it does not.
    bool may_hold(std::string_view word) const {
        const auto shape = shape_of(word);
        return (lengths_[shape.first] & shape.second) != 0;
    }

    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    const_iterator begin() const { return words_.begin(); }
    const_iterator end() const { return words_.end(); }
    bool operator==(const TextSet& other) const { return words_ == other.words_; }

private:
    // The table entry of a word (its first byte; the empty word has entry 0
    // with bit 0, which no other word of first byte 0 has: those are at
    // least one byte long) and its length bit (lengths from 15 on share one).
    static std::pair<unsigned char, std::uint16_t> shape_of(std::string_view word) {
        const unsigned char first = word.empty() ? 0 : static_cast<unsigned char>(word[0]);
        return {first, static_cast<std::uint16_t>(1u << std::min<std::size_t>(word.size(), 15))};
    }

    Words words_;
    std::array<std::uint16_t, 256> lengths_{};
};

}  // namespace orbisto
