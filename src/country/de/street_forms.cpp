#include "country/de/street_forms.h"

#include <algorithm>

#include "country/de/text.h"
#include "sheet/profile.h"
#include "text/words.h"

namespace orbisto {
namespace {

bool is_str_class(std::string_view w) { return w == "str" || w == "straße" || w == "strasse"; }

}  // namespace

std::vector<std::string> street_type_forms(std::string_view word) {
    const CountryProfile& profile = current_profile();
    const TextList& list = profile.de_street_types;
    std::vector<std::string> out;
    if (is_str_class(word)) {
        for (const std::string& t : list)
            if (is_str_class(t) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
        return out;
    }
    if (!list_contains(list, word)) return out;
    out.emplace_back(word);
    // A listed abbreviation and its listed expansion are one street type too
    // (‹pl› and ‹platz› with the pair ‹pl› → ‹platz›).
    for (const auto& [a, b] : profile.de_abbreviations) {
        const std::string* other = a == word ? &b : b == word ? &a : nullptr;
        if (other && list_contains(list, *other) && std::find(out.begin(), out.end(), *other) == out.end())
            out.push_back(*other);
    }
    return out;
}

std::vector<std::string> german_street_forms(std::string_view street_text) {
    std::vector<std::string> out;
    const TextList& list = current_profile().de_street_types;
    if (list.empty()) return out;
    const std::vector<std::string_view> words = space_words(street_text);
    const std::string original = join_words(words);
    auto emit = [&](std::size_t from, std::size_t to, const std::string& replacement) {
        std::string text;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > from && i <= to) continue;
            if (!text.empty()) text += ' ';
            text += i == from ? std::string_view(replacement) : words[i];
        }
        if (text != original && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (i > 0 && list_contains(list, w))
            for (const std::string& u : street_type_forms(w)) emit(i - 1, i, std::string(words[i - 1]) + u);
        for (const std::string& t : list) {
            if (w.size() <= t.size() || !w.ends_with(t)) continue;
            const std::string_view stem = w.substr(0, w.size() - t.size());
            if (code_point_count(stem) < 2) continue;
            for (const std::string& u : street_type_forms(t)) emit(i, i, std::string(stem) + u);
        }
    }
    return out;
}

}  // namespace orbisto
