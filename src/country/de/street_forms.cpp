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

std::vector<std::string> german_street_forms(std::string_view street_text) {
    std::vector<std::string> out;
    const TextList& list = current_profile().de_street_types;
    if (list.empty()) return out;
    // The words, as views into the text, in a buffer the thread keeps.
    thread_local std::vector<std::string_view> words;
    words.clear();
    for (std::string_view w : SpaceWordRange{street_text}) words.push_back(w);
    std::string joined;
    if (!single_spaced(street_text)) joined = join_words(words);
    const std::string_view original = joined.empty() ? street_text : std::string_view(joined);
    // The text with words from..to replaced by head + tail, made in `text`.
    std::string text;
    auto emit = [&](std::size_t from, std::size_t to, std::string_view head, std::string_view tail) {
        text.clear();
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > from && i <= to) continue;
            if (!text.empty()) text += ' ';
            if (i == from) {
                text += head;
                text += tail;
            } else {
                text += words[i];
            }
        }
        if (text != original && std::find(out.begin(), out.end(), text) == out.end()) {
            if (out.empty()) out.reserve(8);  // a street's forms, in one allocation
            out.push_back(text);
        }
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (i > 0 && list_contains(list, w))
            for_each_type_form(w, [&](std::string_view u) { emit(i - 1, i, words[i - 1], u); });
        for (const std::string& t : list) {
            // The last byte first: it rules out nearly every type.
            if (w.size() <= t.size() || (!t.empty() && w.back() != t.back()) || !w.ends_with(t)) continue;
            const std::string_view stem = w.substr(0, w.size() - t.size());
            if (code_point_count(stem) < 2) continue;
            for_each_type_form(t, [&](std::string_view u) { emit(i, i, stem, u); });
        }
    }
    return out;
}

}  // namespace orbisto
