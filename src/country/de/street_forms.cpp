#include "country/de/street_forms.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "base/thread_state.h"
#include "country/de/text.h"
#include "sheet/profile.h"
#include "text/words.h"

namespace orbisto {
namespace {

bool is_str_class(std::string_view w) { return w == "str" || w == "straße" || w == "strasse"; }

// Calls visit(form) for every equivalent of a street-type word, in the
// order and with the repeats left out that street_type_forms gives them;
// the forms are views into the profile.
template <class Visit>
void for_each_type_form(const CountryProfile& profile, std::string_view word, Visit&& visit) {
    const TextList& list = profile.de_street_types;
    if (is_str_class(word)) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string& t = list[i];
            if (!is_str_class(t) || std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), t) !=
                                        list.begin() + static_cast<std::ptrdiff_t>(i))
                continue;
            visit(std::string_view(t));
        }
        return;
    }
    if (!list_contains(list, word)) return;
    visit(word);
    // A listed abbreviation and its listed expansion are one street type too
    // (‹pl› and ‹platz› with the pair ‹pl› → ‹platz›).
    const auto& pairs = profile.de_abbreviations;
    auto other_of = [&](std::size_t j) -> const std::string* {
        const auto& [a, b] = pairs[j];
        return a == word ? &b : b == word ? &a : nullptr;
    };
    for (std::size_t j = 0; j < pairs.size(); ++j) {
        const std::string* other = other_of(j);
        if (!other || *other == word || !list_contains(list, *other)) continue;
        bool seen = false;
        for (std::size_t e = 0; e < j && !seen; ++e) {
            const std::string* earlier = other_of(e);
            seen = earlier && *earlier == *other && list_contains(list, *earlier);
        }
        if (!seen) visit(std::string_view(*other));
    }
}

// The last bytes of a list's words packed eight to a machine word, so that
// the words a word may end with are found without reading every one of
// them: a street text's every word is checked against every type word.
struct LastBytes {
    static constexpr std::size_t kMost = 64;
    std::uint64_t packed[kMost / 8] = {};  // byte j % 8 of packed[j / 8]: the last byte of word j
    std::uint64_t empty = 0;               // bit j: word j is empty (it ends every word)
    std::size_t count = 0;

    LastBytes() = default;
    explicit LastBytes(const TextList& list) : count(std::min(list.size(), kMost)) {
        for (std::size_t j = 0; j < count; ++j) {
            if (list[j].empty())
                empty |= std::uint64_t{1} << j;
            else
                packed[j / 8] |= std::uint64_t{static_cast<unsigned char>(list[j].back())} << (8 * (j % 8));
        }
    }
    // Bit j set: word j is empty or ends with the byte c (j < count).
    std::uint64_t ending_with(unsigned char c) const {
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
        std::uint64_t bits = empty;
        for (std::size_t k = 0; k * 8 < count; ++k) {
            // The bytes equal to c become zero; the high bit of each zero byte
            // is then set, and no other (no borrow crosses bytes).
            const std::uint64_t x = packed[k] ^ (0x0101010101010101ull * c);
            std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
            while (zero) {
                const std::size_t j = 8 * k + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
                if (j < count) bits |= std::uint64_t{1} << j;
                zero &= zero - 1;
            }
        }
        return bits;
    }
};

}  // namespace

std::vector<std::string> street_type_forms(std::string_view word) {
    std::vector<std::string> out;
    for_each_type_form(current_profile(), word, [&](std::string_view form) { out.emplace_back(form); });
    return out;
}

namespace {

// The buffers german_street_forms reuses on a thread, and the packed last
// bytes of the profile's street types, made once per profile scope.
struct FormsScratch {
    std::string text, joined;
    std::vector<std::string_view> words;
    std::uint64_t generation = 0;
    const TextList* list = nullptr;
    LastBytes last_bytes;
};

}  // namespace

void german_street_forms(std::string_view street_text, FlatTexts& out) {
    const ThreadScopes& scopes = pinned(thread_scopes);
    const CountryProfile& profile = current_profile(scopes);
    const TextList& list = profile.de_street_types;
    if (list.empty()) return;
    // Read through one reference: every read of a thread-local of the module
    // is a call.
    thread_local FormsScratch thread_scratch;
    FormsScratch& scratch = pinned(thread_scratch);
    // The text's words, as views into a copy the thread keeps: the text may
    // be one of `out`'s, which grows below.
    std::string& text = scratch.text;
    std::vector<std::string_view>& words = scratch.words;
    text.assign(street_text);
    words.clear();
    for (std::string_view w : SpaceWordRange{text}) words.push_back(w);
    // The words joined with single spaces: a form equal to it is the text.
    const bool spaced = single_spaced(text);
    std::string& joined = scratch.joined;
    if (!spaced) joined = join_words(words);
    const std::string_view original = spaced ? std::string_view(text) : std::string_view(joined);
    // The text with words from..to replaced by head + tail, made in `out`.
    auto emit = [&](std::size_t from, std::size_t to, std::string_view head, std::string_view tail) {
        std::string& made = out.bytes;
        const std::size_t start = made.size();
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > from && i <= to) continue;
            if (made.size() != start) made += ' ';
            if (i == from) {
                made += head;
                made += tail;
            } else {
                made += words[i];
            }
        }
        if (out.made() == original)
            out.drop_made();
        else
            out.keep_made();
    };
    // A type word past the first LastBytes::kMost is read for every word.
    // The packed bytes of the list are made once per profile scope.
    const std::uint64_t generation = scopes.profile_generation;
    if (scratch.list != &list || scratch.generation != generation) {
        scratch.generation = generation;
        scratch.list = &list;
        scratch.last_bytes = LastBytes(list);
    }
    const LastBytes& last_bytes = scratch.last_bytes;
    const std::uint64_t rest = list.size() > LastBytes::kMost ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        // Only the types that end as the word does can equal it or end it.
        const std::uint64_t ending = last_bytes.ending_with(static_cast<unsigned char>(w.back()));
        auto each_ending_type = [&](auto&& visit) {
            for (std::uint64_t b = ending; b; b &= b - 1) visit(list[static_cast<std::size_t>(std::countr_zero(b))]);
            if (rest)
                for (std::size_t j = LastBytes::kMost; j < list.size(); ++j) visit(list[j]);
        };
        if (i > 0) {
            bool listed = false;
            each_ending_type([&](const std::string& t) { listed = listed || t == w; });
            if (listed) for_each_type_form(profile, w, [&](std::string_view u) { emit(i - 1, i, words[i - 1], u); });
        }
        each_ending_type([&](const std::string& t) {
            if (w.size() <= t.size() || !w.ends_with(t)) return;
            const std::string_view stem = w.substr(0, w.size() - t.size());
            if (code_point_count(stem) < 2) return;
            for_each_type_form(profile, t, [&](std::string_view u) { emit(i, i, stem, u); });
        });
    }
}

std::vector<std::string> german_street_forms(std::string_view street_text) {
    FlatTexts forms;
    german_street_forms(street_text, forms);
    return forms.strings();
}

}  // namespace orbisto
