#include "query/parse/phrases.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sheet/profile.h"
#include "text/words.h"
#include "text/scan.h"

namespace orbisto {
namespace {

using WordPair = std::pair<std::string_view, std::string_view>;

// Keys match whole words only and must be in normalized spelling. The size is written out by hand:
// raising it without adding a row compiles, but leaves an empty pair that would match an empty
// word.
constexpr std::array<WordPair, 34> kStreetTypeAbbreviations = {{
    {"r", "rue"},          {"av", "avenue"},      {"avn", "avenue"},      {"bd", "boulevard"},
    {"bld", "boulevard"},  {"blvd", "boulevard"}, {"pl", "place"},        {"imp", "impasse"},
    {"chem", "chemin"},    {"all", "allee"},      {"sq", "square"},       {"rte", "route"},
    {"crs", "cours"},      {"fbg", "faubourg"},   {"st", "saint"},        {"ste", "sainte"},
    {"ln", "laan"},        {"str", "straat"},     {"v", "via"},           {"vle", "viale"},
    {"pza", "piazza"},     {"cso", "corso"},      {"vic", "vicolo"},      {"ул", "улица"},
    {"пр", "проспект"},    {"просп", "проспект"}, {"пер", "переулок"},    {"наб", "набережная"},
    {"ш", "шоссе"},        {"бул", "бульвар"},    {"пл", "площадь"},      {"кв", "квартал"},
    {"мкр", "микрорайон"}, {"мкрн", "микрорайон"},
}};

// Applied in this order, so that ‹dix sept› becomes ‹17› before ‹dix› and ‹sept› are seen.
constexpr std::array<WordPair, 24> kFrenchNumberWords = {{
    {"dix sept", "17"}, {"dix huit", "18"}, {"dix neuf", "19"}, {"vingt cinq", "25"}, {"premier", "1er"},
    {"une", "1"},       {"un", "1"},        {"deux", "2"},      {"trois", "3"},       {"quatre", "4"},
    {"cinq", "5"},      {"six", "6"},       {"sept", "7"},      {"huit", "8"},        {"neuf", "9"},
    {"dix", "10"},      {"onze", "11"},     {"douze", "12"},    {"treize", "13"},     {"quatorze", "14"},
    {"quinze", "15"},   {"seize", "16"},    {"vingt", "20"},    {"trente", "30"},
}};

// The first word of every number word above: a phrase with none of them has
// no number word.
constexpr auto kFrenchNumberFirstWords = [] {
    // Derived from the table so that new rows are covered automatically. ‹dix sept› contributes
    // ‹dix›; for a single word find returns npos and substr keeps it all. Repeats such as ‹dix› do
    // no harm, as the list only serves membership tests.
    std::array<std::string_view, kFrenchNumberWords.size()> firsts{};
    for (std::size_t i = 0; i < kFrenchNumberWords.size(); ++i) {
        const std::string_view w = kFrenchNumberWords[i].first;
        firsts[i] = w.substr(0, w.find(' '));
    }
    return firsts;
}();

// No canonical form is itself a key, so a table match always changes the word and a second pass
// over the result finds nothing here.
constexpr std::array<WordPair, 13> kSerbianHonorifics = {{
    {"car", "cara"},         {"carja", "cara"},     {"knez", "kneza"},     {"knjaz", "kneza"},
    {"knjaza", "kneza"},     {"knjazja", "kneza"},  {"kralj", "kralja"},   {"korol", "kralja"},
    {"korolj", "kralja"},    {"korolja", "kralja"}, {"vojvoda", "vojvode"}, {"voevoda", "vojvode"},
    {"voevody", "vojvode"},
}};


// The shapes of a table's words (of their first words only, for the number
// words): most words of a street phrase are in none of the tables, which is
// told without hashing them.
template <std::size_t N>
constexpr WordShapes shapes_of(const std::array<WordPair, N>& table, bool first_words_only) {
    WordShapes shapes;
    for (const auto& [word, other] : table) shapes.add(first_words_only ? word.substr(0, word.find(' ')) : word);
    return shapes;
}

constexpr WordShapes kAbbreviationShapes = shapes_of(kStreetTypeAbbreviations, false);
constexpr WordShapes kNumberFirstWordShapes = shapes_of(kFrenchNumberWords, true);
constexpr WordShapes kHonorificShapes = shapes_of(kSerbianHonorifics, false);

std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out += ' ';
    out.append(b);
    return out;
}

// The street-type position variant of one phrase: the first word moved to the
// end when it is a Cyrillic street type, else the last word to the front.
std::optional<std::string> moved_street_type(std::string_view phrase, const TextList& types) {
    const auto first = split_first_space(phrase);
    if (!first) return std::nullopt;  // one word: nothing to move
    // With a listed type at both ends the first word wins, and only one variant results. If
    // ‹улица› is listed, ‹улица карла маркса› becomes ‹карла маркса улица›.
    if (list_contains(types, first->head)) return concat(first->tail, first->head);
    // Dereferenced below without a check: the first split succeeded, so the phrase contains a
    // space.
    const auto last = split_last_space(phrase);
    if (list_contains(types, last->tail)) return concat(last->tail, last->head);
    return std::nullopt;
}

using WordSet = std::unordered_set<std::string_view, TextHash, std::equal_to<>>;

// Whether serbian_forms would change this word.
bool starts_serbian_form(const HashedText& w) {
    static const WordSet honorifics = [] {
        WordSet set;
        for (const auto& [word, form] : kSerbianHonorifics) set.insert(word);
        return set;
    }();
    if (kHonorificShapes.may_hold(w.text) && honorifics.contains(w)) return true;
    return (w.text.ends_with("ova") || w.text.ends_with("eva")) && code_point_count(w.text) > 4;
}

// Whether a French number word (‹vingt›, ‹trente› ...) begins with this word.
bool starts_number_word(const HashedText& w) {
    static const WordSet firsts(kFrenchNumberFirstWords.begin(), kFrenchNumberFirstWords.end());
    return kNumberFirstWordShapes.may_hold(w.text) && firsts.contains(w);
}

}  // namespace

std::optional<std::string_view> street_type_abbreviation(std::string_view word) {
    // The country's own abbreviations first (setting "street_type_abbreviations",
    // entries abbreviation:type: ‹c:calle av:avenida›), then the shared table.
    // An abbreviation of the setting is a piece of its text: a word the text
    // does not contain is not split for.
    static const HashedText kOwn = hashed("street_type_abbreviations");
    if (const auto own = profile_setting(current_profile(), kOwn); own && own->find(word) != std::string_view::npos) {
        std::size_t pos = 0;
        std::string_view entry;
        while (next_white_space_word(*own, &pos, &entry)) {
            const std::size_t colon = entry.find(':');
            if (colon != std::string_view::npos && colon + 1 < entry.size() && entry.substr(0, colon) == word)
                return entry.substr(colon + 1);
        }
    }
    // The shared table's abbreviations are distinct: one lookup.
    static const auto shared = [] {
        std::unordered_map<std::string_view, std::string_view, TextHash, std::equal_to<>> m;
        for (const auto& [key, expansion] : kStreetTypeAbbreviations) m.emplace(key, expansion);
        return m;
    }();
    if (!kAbbreviationShapes.may_hold(word)) return std::nullopt;
    if (const auto it = shared.find(word); it != shared.end()) return it->second;
    return std::nullopt;
}

void street_phrase_variants(std::string_view phrase, FlatTexts& out) {
    const std::size_t first = out.size();
    out.push_back(phrase);

    if (const auto head = split_first_space(phrase)) {
        if (const auto expansion = street_type_abbreviation(head->head)) {
            out.bytes.append(*expansion).append(1, ' ').append(head->tail);
            out.end_made();
        }
        const auto last = split_last_space(phrase);
        if (const auto expansion = street_type_abbreviation(last->tail)) {
            out.bytes.append(last->head).append(1, ' ').append(*expansion);
            out.end_made();
        }
    }

    // Number words and Serbian forms are whole words, so a phrase none of whose
    // words could start one is passed over without building any text.
    bool number_word = false, serbian_word = false;
    for (std::size_t start = 0; start <= phrase.size() && !(number_word && serbian_word);) {
        std::size_t end = phrase.find(' ', start);
        if (end == std::string_view::npos) end = phrase.size();
        const std::string_view word = phrase.substr(start, end - start);
        const bool hashable = kNumberFirstWordShapes.may_hold(word) || kHonorificShapes.may_hold(word);
        const HashedText w{word, hashable ? text_hash(word) : 0};
        number_word = number_word || starts_number_word(w);
        serbian_word = serbian_word || starts_serbian_form(w);
        start = end + 1;
    }
    if (number_word) {
        std::string padded;
        padded.reserve(phrase.size() + 2);
        padded += ' ';
        padded += phrase;
        padded += ' ';
        std::size_t replaced = 0;
        for (const auto& [word, digits] : kFrenchNumberWords) replaced += replace_padded_words(padded, word, digits);
        if (replaced > 0) out.push_back(trim_white_space(padded));
    }

    if (serbian_word && !has_cyrillic(phrase) && phrase.find(' ') != std::string_view::npos) {
        std::vector<std::string_view> words;
        for (std::size_t start = 0;;) {
            const std::size_t end = phrase.find(' ', start);
            words.push_back(phrase.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        SerbianForms forms = serbian_forms(words);
        if (forms.changed) out.push_back(join_words(forms.words));
    }

    const TextList& types = current_profile().cyrillic_street_types;
    const std::size_t heads = std::min<std::size_t>(out.size() - first, 2);
    for (std::size_t i = first; i < first + heads; ++i)
        if (auto moved = moved_street_type(out[i], types)) out.push_back(*moved);
}

std::vector<std::string> street_phrase_variants(std::string_view phrase) {
    FlatTexts texts;
    street_phrase_variants(phrase, texts);
    return texts.strings();
}

// The result keeps one word per input word, in the same order, with unchanged words copied, so
// callers can join it directly.
SerbianForms serbian_forms(const std::vector<std::string_view>& words) {
    SerbianForms forms;
    forms.words.reserve(words.size());
    for (std::string_view w : words) {
        std::optional<std::string> canonical;
        for (const auto& [word, form] : kSerbianHonorifics)
            if (w == word) {
                canonical.emplace(form);
                break;
            }
        // Tried only when the honorific table had no answer, so a table form takes precedence over
        // the ending rule.
        if (!canonical && code_point_count(w) > 4 && (w.ends_with("ova") || w.ends_with("eva"))) {
            // The ending is three ASCII bytes, so cutting by bytes cannot split a character:
            // ‹mihailova› loses ‹ova›, leaving ‹mihail›, and becomes ‹mihaila›.
            canonical.emplace(w.substr(0, w.size() - 3));
            *canonical += 'a';
        }
        forms.changed = forms.changed || canonical.has_value();
        forms.words.push_back(canonical ? std::move(*canonical) : std::string(w));
    }
    return forms;
}


}  // namespace orbisto
