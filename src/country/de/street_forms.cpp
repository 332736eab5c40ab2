#include "country/de/street_forms.h"

#include <algorithm>
#include <cstdint>
#include <string>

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
void for_each_type_form(std::string_view word, Visit&& visit) {
    const CountryProfile& profile = current_profile();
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

}  // namespace

std::vector<std::string> street_type_forms(std::string_view word) {
    std::vector<std::string> out;
    for_each_type_form(word, [&](std::string_view form) { out.emplace_back(form); });
    return out;
}

void german_street_forms(std::string_view street_text, FlatTexts& out) {
    const TextList& list = current_profile().de_street_types;
    if (list.empty()) return;
    // The text's words, as views into a copy the thread keeps: the text may
    // be one of `out`'s, which grows below.
    thread_local std::string text;
    thread_local std::vector<std::string_view> words;
    text.assign(street_text);
    words.clear();
    for (std::string_view w : SpaceWordRange{text}) words.push_back(w);
    // The words joined with single spaces: a form equal to it is the text.
    const bool spaced = single_spaced(text);
    thread_local std::string joined;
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
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (i > 0 && list_contains(list, w))
            for_each_type_form(w, [&](std::string_view u) { emit(i - 1, i, words[i - 1], u); });
        for (const std::string& t : list) {
            // The last two bytes first: they rule out nearly every type.
            const std::size_t m = t.size();
            if (w.size() <= m || (m > 0 && w[w.size() - 1] != t[m - 1]) || (m > 1 && w[w.size() - 2] != t[m - 2]) ||
                !w.ends_with(t))
                continue;
            const std::string_view stem = w.substr(0, w.size() - t.size());
            if (code_point_count(stem) < 2) continue;
            for_each_type_form(t, [&](std::string_view u) { emit(i, i, stem, u); });
        }
    }
}

std::vector<std::string> german_street_forms(std::string_view street_text) {
    FlatTexts forms;
    german_street_forms(street_text, forms);
    std::vector<std::string> out;
    out.reserve(forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) out.emplace_back(forms[i]);
    return out;
}

}  // namespace orbisto
