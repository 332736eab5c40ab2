// Sets of words and maps from words that tell most words they do not hold
// without hashing them. The profile's word sets and maps are asked about
// every word of a query, and nearly every answer is no: they keep, for each
// first byte, the lengths of their words that begin with it, and only a word
// of a length kept under its first byte is looked up.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// Which (first byte, length) pairs the words of a table have (lengths from
// 15 on share one bit; the empty word has entry 0 with bit 0, which no other
// word of first byte 0 has: those are at least one byte long).
class WordShapes {
public:
    constexpr void add(std::string_view word) {
        const auto [first, bit] = shape_of(word);
        lengths_[first] |= bit;
    }
    // False only when no word of the table has the word's shape.
    constexpr bool may_hold(std::string_view word) const {
        const auto [first, bit] = shape_of(word);
        return (lengths_[first] & bit) != 0;
    }

private:
    static constexpr std::pair<unsigned char, std::uint16_t> shape_of(std::string_view word) {
        const unsigned char first = word.empty() ? 0 : static_cast<unsigned char>(word[0]);
        return {first, static_cast<std::uint16_t>(1u << std::min<std::size_t>(word.size(), 15))};
    }

    std::array<std::uint16_t, 256> lengths_{};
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
        shapes_.add(word);
        return words_.insert(std::move(word)).second;
    }
    bool contains(std::string_view word) const { return may_hold(word) && words_.contains(word); }
    bool contains(const HashedText& word) const { return may_hold(word.text) && words_.contains(word); }
    // Whether the set may hold the word: false only when it does not.
    bool may_hold(std::string_view word) const { return shapes_.may_hold(word); }

    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    const_iterator begin() const { return words_.begin(); }
    const_iterator end() const { return words_.end(); }
    bool operator==(const TextSet& other) const { return words_ == other.words_; }

private:
    Words words_;
    WordShapes shapes_;
};

// A map from words to texts, with the set's quick refusal of its keys.
class TextMap {
public:
    using Words = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
    using iterator = Words::iterator;
    using const_iterator = Words::const_iterator;

    TextMap() = default;
    TextMap(std::initializer_list<std::pair<const std::string, std::string>> entries) {
        for (const auto& [key, value] : entries) emplace(key, value);  // the first of a repeated key, as a map does
    }

    std::string& operator[](const std::string& key) {
        shapes_.add(key);
        return words_[key];
    }
    void insert_or_assign(std::string key, std::string value) {
        shapes_.add(key);
        words_.insert_or_assign(std::move(key), std::move(value));
    }
    bool emplace(std::string key, std::string value) {
        shapes_.add(key);
        return words_.emplace(std::move(key), std::move(value)).second;
    }
    void reserve(std::size_t n) { words_.reserve(n); }

    const_iterator find(std::string_view key) const { return may_hold(key) ? words_.find(key) : words_.end(); }
    const_iterator find(const HashedText& key) const { return may_hold(key.text) ? words_.find(key) : words_.end(); }
    bool contains(std::string_view key) const { return find(key) != end(); }
    const std::string& at(const std::string& key) const { return words_.at(key); }
    bool may_hold(std::string_view key) const { return shapes_.may_hold(key); }

    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    iterator begin() { return words_.begin(); }
    iterator end() { return words_.end(); }
    const_iterator begin() const { return words_.begin(); }
    const_iterator end() const { return words_.end(); }
    bool operator==(const TextMap& other) const { return words_ == other.words_; }

private:
    Words words_;
    WordShapes shapes_;
};

}  // namespace orbisto
