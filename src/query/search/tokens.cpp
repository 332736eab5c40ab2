/*
 * Splits a search text into words, marks those that make up the postcode, and turns the others
 * into an ordered list of readings for the street search. tokenize_query runs first;
 * interpretations then reads its words and consumed marks, and a consumed word enters no reading.
 * A reading holds positions in the token list rather than text, so it means something only
 * together with the QueryTokens it was built from. join_tokens turns a stretch of those positions
 * back into text.
 */
#include "query/search/tokens.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "query/parse/components.h"
#include "sheet/model.h"
#include "sheet/sheet.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {

namespace {

// In a country of four-digit postcodes (profile setting "postal_digits" 4)
// a four-digit word is the postcode when another number of the text can be
// the house number. Of several, the one followed by a word (the locality:
// ‹lettstrasse 14 9490 vaduz›, ‹9490 vaduz lettstrasse 1234›) is preferred,
// else the last word (‹im pardiel 14 9494›).
void read_four_digit_postcode(QueryTokens* q) {
    const std::size_t n = q->tokens.size();
    // A word counts as a number as soon as it starts with a digit, so ‹14a› is enough to free a
    // four-digit word for the postcode.
    auto number = [&](std::size_t i) {
        return !q->consumed[i] && !q->tokens[i].empty() && is_ascii_digit(q->tokens[i].front());
    };
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < n; ++i) {
        if (q->consumed[i] || !is_digits(q->tokens[i], 4, 4)) continue;
        bool other_number = false;
        for (std::size_t j = 0; j < n && !other_number; ++j) other_number = j != i && number(j);
        // With no other number the word stays available as the house number: ‹lettstrasse 1234›
        // gets no postcode here.
        if (!other_number) continue;
        const bool before_word = i + 1 < n && !q->tokens[i + 1].empty() && !is_ascii_digit(q->tokens[i + 1].front());
        // A four-digit word directly before another number is passed over: in ‹im pardiel 9494 14›
        // the word 9494 is neither followed by a word nor last, so nothing is chosen.
        if (before_word || (i + 1 == n && !chosen)) chosen = i;
        if (before_word) break;
    }
    if (!chosen) return;
    q->consumed[*chosen] = true;
    q->postcode = {true, digits_value(q->tokens[*chosen])};
}

}  // namespace

// Postcode shapes are tested word by word: five digits, four digits with two letters (glued or as
// the next word), six digits, or a plus sign with five digits. The four-digit rule of some
// countries runs only when none of these matched, so at that point no word is consumed yet.
QueryTokens tokenize_query(std::string_view text) {
    QueryTokens q;
    // One allocation for the words of a query as people write them.
    q.tokens.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1,
                                           2 * kMaxTokens));
    for (std::string_view w : SpaceWordRange{text}) q.tokens.emplace_back(w);
    // Only a text of more than kMaxTokens words loses its repeated words; a shorter one keeps
    // them. The first occurrences stay in order, and what still exceeds the limit is cut from the
    // end.
    if (q.tokens.size() > kMaxTokens) {
        std::vector<std::string> unique;
        std::unordered_set<std::string> seen;
        for (auto& t : q.tokens)
            if (seen.insert(t).second) unique.push_back(std::move(t));
        if (unique.size() > kMaxTokens) unique.resize(kMaxTokens);
        q.tokens = std::move(unique);
    }
    const std::size_t n = q.tokens.size();
    q.consumed.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& t = q.tokens[i];
        std::optional<std::uint32_t> pc;
        if (is_digits(t, 5, 5)) {
            pc = digits_value(t);
        } else if (t.size() == 6 && is_digits(std::string_view(t).substr(0, 4), 4, 4) && is_ascii_letter(t[4]) &&
                   is_ascii_letter(t[5])) {
            pc = digits_value(std::string_view(t).substr(0, 4));
        } else if (is_digits(t, 4, 4) && i + 1 < n && q.tokens[i + 1].size() == 2 &&
                   is_ascii_letter(q.tokens[i + 1][0]) && is_ascii_letter(q.tokens[i + 1][1])) {
            pc = digits_value(t);
            // The two letters belong to the postcode, so they are taken as well; otherwise ‹ab› of
            // ‹1234 ab› would end up in the street or commune text.
            q.consumed[i + 1] = true;
        } else if (is_digits(t, 6, 6) || (t.size() == 6 && t[0] == '+' && is_digits(std::string_view(t).substr(1), 5, 5))) {
            pc = digits_value(t[0] == '+' ? std::string_view(t).substr(1) : std::string_view(t));
        }
        if (pc) {
            q.consumed[i] = true;
            // With several postcodes the last one wins, yet all stay consumed: ‹12345 67890› keeps
            // 67890, and neither word reaches a reading.
            q.postcode = {true, *pc};
        }
    }
    if (!q.postcode.has && numeric_setting("postal_digits") == 4u) read_four_digit_postcode(&q);
    return q;
}

namespace {

bool is_ordinal_ending(std::string_view t) {
    static constexpr std::string_view endings[] = {"я", "й", "е", "го", "ой", "ая", "ье", "ого"};
    return std::find(std::begin(endings), std::end(endings), t) != std::end(endings);
}

// Whether a word after the house number may be part of its suffix: up to four characters with a
// digit among them, a single character, or one of the listed words. Length is counted in code
// points, so one Cyrillic letter is one character although it takes two bytes.
bool absorbable(std::string_view t) {
    if (t.empty() || !all_letters_or_digits(t)) return false;
    const std::size_t chars = code_point_count(t);
    const bool digit = has_ascii_digit(t);
    if (chars <= 4 && digit) return true;
    if (chars == 1) return true;
    return t == "bis" || t == "ter" || t == "quater" || t == "quinquies" || t == "sexies";
}

// Leaves out the half-open range skip_from..skip_to besides the consumed words; equal bounds leave
// out nothing more. Positions fit 16 bits because tokenize_query keeps at most kMaxTokens words.
std::vector<std::uint16_t> unconsumed_except(const QueryTokens& q, std::size_t skip_from, std::size_t skip_to) {
    std::vector<std::uint16_t> out;
    out.reserve(q.tokens.size());
    for (std::size_t i = 0; i < q.tokens.size(); ++i)
        if (!q.consumed[i] && (i < skip_from || i >= skip_to)) out.push_back(static_cast<std::uint16_t>(i));
    return out;
}

// The suffix that query words name: the words in comparison form run
// together (‹16 с1› → ‹16с1›) are compared with the sheet's suffixes in the
// same form, so ‹a› finds ‹/a› and, with the profile's suffix words, ‹bis›
// finds ‹b›.
std::optional<std::uint32_t> lookup_suffix(const Sheet& sheet, std::string_view text) {
    return suffix_group_by_key(sheet, text);
}

}  // namespace

// Readings are appended in order of preference, and the cut near the end relies on that order.
// Suffix id 0 stands for no suffix throughout.
std::vector<Interpretation> interpretations(const Sheet& sheet, const QueryTokens& q) {
    const std::size_t n = q.tokens.size();
    std::vector<Interpretation> out;
    out.reserve(4);  // most queries have up to four readings

    // The first four house-number positions, each with the end of its run of
    // numbers (the readings below take no more).
    constexpr std::size_t kPositions = 4;
    std::size_t positions[kPositions], run_ends[kPositions];
    std::size_t position_count = 0;
    for (std::size_t i = 0; i < n && position_count < kPositions; ++i) {
        if (q.consumed[i] || !is_digits(q.tokens[i], 1, 4)) continue;
        // A number with an ordinal ending after it, as in ‹1 я›, starts no house-number reading;
        // it stays among the words of the street.
        if (i + 1 < n && is_ordinal_ending(q.tokens[i + 1])) continue;
        positions[position_count] = i;
        while (i + 1 < n && !q.consumed[i + 1] && is_digits(q.tokens[i + 1], 1, 4)) ++i;
        // The scan has moved to the end of the run, so a run yields one position however long it
        // is. For ‹via 28 marzo 1921 5› the positions are 28 (a run of one) and 1921 (a run ending
        // at 5).
        run_ends[position_count++] = i;
    }
    for (std::size_t pi = 0; pi < position_count; ++pi) {
        const std::size_t p = positions[pi];
        // A run after a word (‹schouw 38 16›, ‹via 28 marzo 1921 5›): the
        // last number is the house of a street whose name ends with the
        // numbers before it, when such a street holds that house.
        if (const std::size_t r = run_ends[pi]; r > p && p > 0) {
            Interpretation tail;
            tail.has_number = true;
            tail.number = digits_value(q.tokens[r]);
            // Only the last number is taken out: ‹schouw 38 16› gives house 16 and leaves ‹schouw
            // 38›.
            tail.tokens = unconsumed_except(q, r, r + 1);
            tail.needs_house = true;
            out.push_back(std::move(tail));
        }
        Interpretation with;
        with.has_number = true;
        with.number = digits_value(q.tokens[p]);
        std::string concat;
        std::size_t absorbed = 0;
        for (std::size_t j = 1; j <= 3 && p + j < n; ++j) {
            const std::string& t = q.tokens[p + j];
            if (q.consumed[p + j] || !absorbable(t)) break;
            concat += t;
            // A miss does not end the loop, because a longer text may still match: for ‹16 с 1›,
            // ‹с› may be unknown while ‹с1› is a suffix. `absorbed` remembers the longest match,
            // so trailing words that matched nothing go back to the street and commune text.
            if (auto id = lookup_suffix(sheet, concat)) with.suffix_id = *id, absorbed = j;
        }
        with.tokens = unconsumed_except(q, p, p + 1 + absorbed);
        Interpretation without = with;
        without.suffix_id = 0;
        without.tokens = unconsumed_except(q, p, p + 1);
        // When nothing was absorbed both readings are the same, and the second would only repeat
        // the search.
        const bool differ = without.tokens != with.tokens;
        out.push_back(std::move(with));
        if (differ) out.push_back(std::move(without));
    }

    // Glued suffixes: ‹12a›, ‹12bis›.
    for (std::size_t i = 0; i < n; ++i) {
        if (q.consumed[i]) continue;
        const std::string& t = q.tokens[i];
        std::size_t d = 0;
        while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
        // Pure numbers were handled above, and more than four leading digits are not read as a
        // house number.
        if (d < 1 || d > 4 || d == t.size()) continue;
        const std::string_view rest = std::string_view(t).substr(d);
        if (code_point_count(rest) > 4 || !all_letters_or_digits(rest)) continue;
        Interpretation in;
        in.has_number = true;
        in.number = digits_value(std::string_view(t).substr(0, d));
        std::string concat(rest);
        // An unknown suffix does not discard the reading: the number is kept with suffix 0, and
        // the glued letters are left out of the street text.
        in.suffix_id = lookup_suffix(sheet, concat).value_or(0);
        std::size_t j = i + 1;
        while (j < n && !q.consumed[j]) {
            const std::string grown = concat + q.tokens[j];
            auto id = lookup_suffix(sheet, grown);
            // Unlike the loop for separate words, this one stops at the first miss, so each added
            // word must itself complete a known suffix.
            if (!id) break;
            concat = grown;
            in.suffix_id = *id;
            ++j;
        }
        in.tokens = unconsumed_except(q, i, j);
        out.push_back(std::move(in));
    }

    // The parser model's reading.
    if (sheet.parser) {
        const std::vector<std::uint8_t> labels = label_tokens(*sheet.parser, std::span<const std::string>(q.tokens));
        Interpretation in;
        in.from_parser = true;
        std::vector<std::uint16_t> street, locality;
        std::string suffix;
        bool number_seen = false;
        // Labels are matched to words by position, consumed words included, so these are skipped
        // here rather than before labelling.
        for (std::size_t i = 0; i < n && i < labels.size(); ++i) {
            if (q.consumed[i]) continue;
            switch (read_label(labels[i])) {
                case TokenLabel::street: street.push_back(static_cast<std::uint16_t>(i)); break;
                case TokenLabel::locality: locality.push_back(static_cast<std::uint16_t>(i)); break;
                case TokenLabel::house_number:
                    // Only the first word labelled as a house number counts; later ones are
                    // dropped from the reading altogether. ‹12a› gives number 12 and adds ‹a› to
                    // the suffix. At most nine digits are read, which keeps the value within 32
                    // bits.
                    if (!number_seen) {
                        number_seen = true;
                        const std::string& t = q.tokens[i];
                        std::size_t d = 0;
                        while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
                        if (d > 0) {
                            in.has_number = true;
                            in.number = digits_value(std::string_view(t).substr(0, d));
                        }
                        suffix += t.substr(d);
                    }
                    break;
                case TokenLabel::house_suffix: suffix += q.tokens[i]; break;
                case TokenLabel::other: break;
            }
        }
        // Without a street word there is nothing to look up, so the reading is dropped. Otherwise
        // the locality words go behind the street words whatever their order in the text, since
        // the commune is looked for at the end.
        if (!street.empty()) {
            in.suffix_id = lookup_suffix(sheet, suffix).value_or(0);
            in.tokens = street;
            in.tokens.insert(in.tokens.end(), locality.begin(), locality.end());
            out.push_back(std::move(in));
        }
    }

    // Rotations: the first token moved to the end.
    const std::size_t built = out.size();
    // The bound is fixed beforehand so that rotations are not rotated again. This covers texts
    // that put the commune first: ‹vaduz lettstrasse› becomes ‹lettstrasse vaduz›, with number and
    // suffix unchanged.
    for (std::size_t i = 0; i < built; ++i) {
        if (out[i].tokens.size() < 2) continue;
        Interpretation r = out[i];
        std::rotate(r.tokens.begin(), r.tokens.begin() + 1, r.tokens.end());
        out.push_back(std::move(r));
    }
    // The cut takes from the end, so rotations go first. The plain reading is added afterwards and
    // therefore survives it, which also means the result is never empty.
    if (out.size() > kMaxInterpretations) out.resize(kMaxInterpretations);
    Interpretation plain;
    plain.tokens = unconsumed_except(q, 0, 0);
    out.push_back(std::move(plain));
    return out;
}

std::string join_tokens(const QueryTokens& q, const Interpretation& in, std::size_t from, std::size_t to) {
    std::string s;
    join_tokens(q, in, from, to, &s);
    return s;
}

// `to` must not exceed the number of tokens in the reading, and `out` must not be one of the words
// of `q`, as it is cleared first. An empty range gives an empty string.
void join_tokens(const QueryTokens& q, const Interpretation& in, std::size_t from, std::size_t to, std::string* out) {
    std::string& s = *out;
    s.clear();
    std::size_t size = 0;
    for (std::size_t i = from; i < to; ++i) size += q.tokens[in.tokens[i]].size() + 1;
    s.reserve(size);  // one allocation, or none when the capacity is there
    for (std::size_t i = from; i < to; ++i) {
        // Testing the output for emptiness puts a space between words only, which works because no
        // token is empty.
        if (!s.empty()) s += ' ';
        s += q.tokens[in.tokens[i]];
    }
}

}  // namespace orbisto
