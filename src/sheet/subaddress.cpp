#include "sheet/subaddress.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include "text/normalize.h"
#include "sheet/profile.h"
#include "text/scan.h"

namespace orbisto {
namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
    for (std::string_view x : list)
        if (w == x) return true;
    return false;
}
template <std::size_t N>
bool one_of(std::string_view w, const std::string_view (&list)[N]) {
    for (std::string_view x : list)
        if (w == x) return true;
    return false;
}

constexpr std::string_view kRomanNumerals[] = {"i", "v", "ii", "iv", "vi", "iii"};

// The kept words, stored joined by single spaces as they will be returned, so
// that appending, dropping the last word and reading it need no allocation
// beyond the output itself.
struct KeptWords {
    std::string text;
    std::vector<std::size_t> starts;  // byte offset of each word in `text`

    bool empty() const { return starts.empty(); }
    std::size_t size() const { return starts.size(); }
    std::string_view last() const {
        return empty() ? std::string_view{} : std::string_view(text).substr(starts.back());
    }
    void push(std::string_view head, std::string_view rest = {}) {
        if (!empty()) text += ' ';
        starts.push_back(text.size());
        text += head;
        text += rest;
    }
    void pop() {
        if (empty()) return;
        const std::size_t at = starts.back();
        starts.pop_back();
        text.resize(at == 0 ? 0 : at - 1);
    }
};

// Reads the words of a text split at every single space, exposing the
// current word, the next one and the current word's index.
class WordCursor {
public:
    explicit WordCursor(std::string_view text) : text_(text) {
        current_ = take();
        next_ = take();
    }
    const std::optional<std::string_view>& current() const { return current_; }
    const std::optional<std::string_view>& next() const { return next_; }
    std::size_t index() const { return index_; }
    void advance(std::size_t n) {
        for (; n > 0 && current_; --n, ++index_) {
            current_ = next_;
            next_ = take();
        }
    }
    // Index of the first word holding an ASCII digit: the number of spaces
    // before the first digit; the word count when there is no digit.
    std::size_t first_digit_word() const {
        std::size_t spaces = 0;
        for (char c : text_) {
            if (is_ascii_digit(c)) return spaces;
            spaces += c == ' ';
        }
        return spaces + 1;
    }

private:
    std::optional<std::string_view> take() {
        if (pos_ > text_.size()) return std::nullopt;
        const std::size_t end = std::min(text_.find(' ', pos_), text_.size());
        const std::string_view word = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return word;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t index_ = 0;
    std::optional<std::string_view> current_, next_;
};

// The word sets tested by the sub-address markers; all values are ASCII or
// Cyrillic lower-case words, as `normalize` produces them.
constexpr std::string_view kUnitMarkers[] = {
    "кв",     "оф",      "эт",       "пом",    "ком", "офис",  "этаж",  "квартира", "помещение", "комната",
    "подъезд", "kvartira", "int", "interno", "stan", "lokal", "sprat", "piano",    "xonadon"};
constexpr std::string_view kApartmentMarkers[] = {"apt", "app", "appt", "bat", "batiment", "appartement"};
constexpr std::string_view kFloorWords[] = {"etage", "hoog", "verdieping"};
constexpr std::string_view kStaircaseWords[] = {"scala", "sc", "gebouw"};
constexpr std::string_view kNameParticles[] = {"de", "du", "di", "da", "des", "del", "della"};

// Every word the rules below name themselves (house, building, telephone,
// marker, floor, staircase and building-part words, Roman numerals): a word
// that is none of them, and does not begin with ‹+›, meets only the
// profile's word sets.
bool is_rule_word(std::string_view w) {
    static const TextSet words = [] {
        TextSet set = {"дом", "uy", "д", "к", "корп", "корпус", "korpus", "тел", "tel", "phone", "cedex", "chez",
                       "porte", "кор", "копр", "корпуса", "с", "стр", "строение", "строения", "вл", "влад",
                       "владение", "литера", "лит"};
        for (std::string_view x : kRomanNumerals) set.insert(std::string(x));
        for (std::string_view x : kUnitMarkers) set.insert(std::string(x));
        for (std::string_view x : kApartmentMarkers) set.insert(std::string(x));
        for (std::string_view x : kFloorWords) set.insert(std::string(x));
        for (std::string_view x : kStaircaseWords) set.insert(std::string(x));
        return set;
    }();
    return (!w.empty() && w.front() == '+') || words.contains(w);
}

// A word looked up in several sets, hashed for the first set that may hold it.
class LookedUpWord {
public:
    explicit LookedUpWord(std::string_view w) : text_(w) {}
    bool in(const TextSet& set) {
        if (!set.may_hold(text_)) return false;
        if (!hashed_) hashed_ = hashed(text_);
        return set.contains(*hashed_);
    }

private:
    std::string_view text_;
    std::optional<HashedText> hashed_;
};

// The folded prefix of a Russian building part (‹корпус› → ‹к›), if `w` is one.
std::optional<std::string_view> building_part_prefix(std::string_view w) {
    if (one_of(w, {"к", "кор", "корп", "копр", "корпус", "корпуса"})) return "к";
    if (one_of(w, {"с", "стр", "строение", "строения"})) return "с";
    if (one_of(w, {"вл", "влад", "владение"})) return "вл";
    return std::nullopt;
}

// Whether a setting's list of words separated by white space holds `w`.
// A word of the list is a piece of its text, so a word the text does not
// contain is answered without splitting the list.
bool in_word_list(std::string_view list, std::string_view w) {
    if (w.empty() || list.find(w) == std::string_view::npos) return false;
    std::size_t pos = 0;
    std::string_view item;
    while (next_white_space_word(list, &pos, &item))
        if (item == w) return true;
    return false;
}

// One character that is a letter or a digit (ASCII, or Unicode Alphabetic or Numeric).
bool is_single_alnum(std::string_view w) {
    const std::optional<char32_t> c = single_code_point(w);
    return c && (is_alphabetic(*c) || is_numeric(*c));
}

// Words of a normalized text (split at ' ', empty pieces skipped).
std::vector<std::string_view> space_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string join_without_noise(const std::vector<std::string_view>& words, std::size_t from, const TextSet& noise) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (noise.contains(words[i])) continue;
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

std::string strip_subaddress(std::string_view text) {
    const CountryProfile& profile = current_profile();

    // Words are the pieces between single spaces (an empty piece, from
    // irregular spacing, is a word too), read with a cursor that holds the
    // current word and the next one.
    WordCursor words(text);
    const std::size_t first_digit_word = words.first_digit_word();

    // The profile's sub-address words (setting "subaddress_words": floor,
    // building and apartment words such as ‹og›, ‹hinterhaus›, ‹piso›).
    static const HashedText kSubaddressWords = hashed("subaddress_words");
    const std::string_view subaddress_words = profile_setting(profile, kSubaddressWords).value_or("");

    KeptWords kept;
    kept.text.reserve(text.size());
    kept.starts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
    std::optional<std::size_t> kept_through_number;  // kept words up to the house number
    while (words.current()) {
        const std::size_t i = words.index();
        const std::string_view w = *words.current();
        const std::optional<std::string_view> nw = words.next();
        if (i > first_digit_word && !kept_through_number) kept_through_number = kept.size();
        LookedUpWord hw(w);  // looked up in several sets below
        const bool rule_word = is_rule_word(w);  // else only the profile's sets below can take w

        // A sub-address word of the profile after the house number goes with
        // its value (‹hinterhaus 2›, ‹top 5›), and a number just before it
        // that is not the house number (‹2 og›) goes along.
        if (i > first_digit_word && !w.empty() && in_word_list(subaddress_words, w)) {
            const bool number_before =
                kept.size() > *kept_through_number && !kept.last().empty() && is_ascii_digit(kept.last().front());
            if (number_before) kept.pop();
            const bool value = !number_before && nw && !nw->empty() && (all_ascii_digits(*nw) || is_single_alnum(*nw));
            words.advance(value ? 2 : 1);
            continue;
        }

        // House words.
        // (‹д› goes before any number, ‹д 12а› as well as ‹д 12›.)
        if (rule_word &&
            (w == "дом" || w == "uy" || (w == "д" && nw && (all_ascii_digits(*nw) || is_ascii_digit(nw->front()))))) {
            words.advance(1);
            continue;
        }
        // A building word in front of the house number: the number stays.
        if (rule_word && i < first_digit_word && one_of(w, {"к", "корп", "корпус", "korpus"}) && nw && !nw->empty() &&
            is_ascii_digit(nw->front())) {
            words.advance(1);
            continue;
        }
        // A telephone number ends the address.
        if (rule_word && (one_of(w, {"тел", "tel", "phone"}) || (!w.empty() && w.front() == '+'))) break;
        if (rule_word && w == "cedex") {
            words.advance(nw && nw->size() <= 2 && all_ascii_digits(*nw) ? 2 : 1);
            continue;
        }
        if ((rule_word && i == 0 && w == "chez") || hw.in(profile.locality_prefix_words)) {
            words.advance(1);
            continue;
        }
        // A region word takes the word before it along (‹московская область›).
        if (hw.in(profile.region_words)) {
            kept.pop();
            words.advance(1);
            continue;
        }
        // Country names go, unless they are part of a street name (‹rue de france›, ‹corso italia›).
        if (hw.in(profile.country_names)) {
            const bool in_name = !kept.empty() && (one_of(kept.last(), kNameParticles) ||
                                                  (w == "italia" && one_of(kept.last(), {"via", "corso"})));
            if (!in_name) {
                words.advance(1);
                continue;
            }
        }
        // After the house number: Roman numerals following a number, locality-type words.
        if (i > first_digit_word) {
            // (Not before a street-type word: in ‹7 v place de la concorde›
            // the letter is the house number's suffix.)
            if (rule_word && one_of(w, kRomanNumerals) && !kept.empty() && all_ascii_digits(kept.last()) &&
                !(nw && is_street_type_word(profile, *nw))) {
                words.advance(1);
                continue;
            }
            if (hw.in(profile.locality_type_words)) {
                words.advance(1);
                continue;
            }
        }

        // Sub-address markers with their values, and Russian building parts.
        if (!rule_word) {
            kept.push(w);
            words.advance(1);
            continue;
        }
        const bool nw_digits = !nw || all_ascii_digits(*nw);
        const bool nw_roman = nw && one_of(*nw, kRomanNumerals);
        const bool nw_char = nw && is_single_alnum(*nw);
        const bool prev_num = !kept.empty() && !kept.last().empty() && is_ascii_digit(kept.last().front());
        std::optional<bool> drop;  // set when w is a marker: drop w and nw, or keep w
        if (one_of(w, kUnitMarkers)) {
            drop = nw_digits || nw_roman;
        } else if (one_of(w, kApartmentMarkers)) {
            drop = nw_digits || nw_char;
        } else if (one_of(w, kFloorWords)) {
            // A number kept after the house number is the floor's, whatever
            // follows (‹… 3e etage 75008 paris›, ‹… paris 2e etage›).
            const bool floor_number = prev_num && kept.size() > kept_through_number.value_or(kept.size());
            if (prev_num && (!nw_digits || floor_number)) {
                // ‹12 3 etage gauche›: the floor number before the word goes with it.
                kept.pop();
                words.advance(1);
                continue;
            }
            drop = nw_digits;
        } else if (one_of(w, kStaircaseWords)) {
            drop = nw_char;
        } else if (w == "porte") {
            drop = nw_digits || *nw == "gauche" || *nw == "droite";
        }
        if (drop) {
            if (!*drop) kept.push(w);
            words.advance(*drop ? 2 : 1);  // dropping w and an absent nw is dropping w
            continue;
        }

        // Russian building parts fold into one word: ‹корпус 2› → ‹к2›, ‹литера а› → ‹а›.
        if (nw && !nw->empty() && all_ascii_digits(*nw)) {
            if (const auto prefix = building_part_prefix(w)) {
                kept.push(*prefix, *nw);
                words.advance(2);
                continue;
            }
        }
        if ((w == "литера" || w == "лит") && nw && single_code_point(*nw)) {
            kept.push(*nw);
            words.advance(2);
            continue;
        }
        kept.push(w);
        words.advance(1);
    }

    while (kept.size() > 2 && profile.trailing_noise_words.contains(kept.last())) kept.pop();
    return std::move(kept.text);
}

std::string locality_text(std::string_view query) {
    const TextSet& noise = current_profile().trailing_noise_words;
    if (query.find(',') != std::string_view::npos) {
        std::vector<std::string_view> segments;
        for (std::size_t start = 0;;) {
            const std::size_t comma = query.find(',', start);
            segments.push_back(query.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
            const std::string segment = normalize(*it);
            const std::vector<std::string_view> words = space_words(segment);
            if (words.empty() || one_of(words.front(), {"tel", "fax", "phone", "telefono", "telephone"})) continue;
            std::string out = join_without_noise(words, 0, noise);
            if (!out.empty()) return out;
        }
        return {};
    }
    const std::string normalized = normalize(query);
    const std::vector<std::string_view> words = space_words(normalized);
    for (std::size_t i = words.size(); i-- > 0;)
        if (is_ascii_digit(words[i].front())) return join_without_noise(words, i + 1, noise);
    return {};
}

}  // namespace orbisto
