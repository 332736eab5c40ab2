/*
 * Decides whether the commune of the first result contradicts the places a query names, and
 * empties the list if so. Spans opened by street and district markers are located in the
 * normalized query, then region words and city phrases are collected from the profile's table and
 * each phrase gets a role. Phrases that stay plain can confirm a city, and the verdict weighs
 * these against the top commune. The order matters: roles need the spans and regions, and the
 * qualifier step can add regions that the confirmation then reads.
 */
#include "query/pipeline/region_mentions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <unicode/utf8.h>

#include "text/normalize.h"
#include "text/utf8.h"
#include "sheet/profile.h"
#include "text/scan.h"

namespace orbisto {
namespace {

using WordSet = std::unordered_set<std::string_view>;

struct Word {
    std::string_view text;
    std::size_t start = 0, end = 0;  // byte offsets in the text it was cut from
};

// [start, end) byte range in the normalized query.
struct Span {
    std::size_t start = 0, end = 0;
};

// Only a plain mention can confirm a city; one with another role can count against a top commune
// of the same name.
enum class Role : std::uint8_t { plain, street, district, other_region, qualifier };

struct Mention {
    std::string name;        // after the alias step
    std::string_view value;  // the "city:" value of the name
    std::size_t start = 0, end = 0;
    Role role = Role::plain;
};


std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    std::size_t pos = 0;
    std::string_view w;
    while (next_white_space_word(text, &pos, &w)) {
        const auto start = static_cast<std::size_t>(w.data() - text.data());
        words.push_back({w, start, start + w.size()});
    }
    return words;
}

// The set holds views into the list's text, which must outlive it. An absent list gives an empty
// set, so its markers or regions are simply not recognized.
WordSet word_set(std::optional<std::string_view> list) {
    WordSet set;
    if (!list) return set;
    for (const Word& w : words_of(*list)) set.insert(w.text);
    return set;
}

// The end is exclusive: a mention that starts exactly where a span ends lies outside it.
bool inside(std::size_t at, const std::vector<Span>& spans) {
    return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start <= at && at < s.end; });
}

// X is contained as words in Y: ‹ Y › contains ‹ X ›.
bool contained_as_words(std::string_view x, std::string_view y) {
    // The padding forces whole-word matches: ‹york› is found in ‹new york› but not in ‹yorkshire›.
    const std::string padded_x = " " + std::string(x) + " ";
    const std::string padded_y = " " + std::string(y) + " ";
    return padded_y.find(padded_x) != std::string::npos;
}

// Some White_Space-separated word of the value is in `set`.
template <class Set>
bool value_word_in(std::string_view value, const Set& set) {
    for (const Word& w : words_of(value))
        if (set.contains(w.text)) return true;
    return false;
}

// The raw query cut at ‘,’, ‘;’, line feeds, and at dashes (‘-’, ‘–’, ‘—’)
// with White_Space on both sides.
std::vector<std::string_view> query_segments(std::string_view query) {
    std::vector<std::string_view> segments;
    std::size_t seg_start = 0;
    char32_t previous = 0;
    bool has_previous = false;
    for (std::size_t i = 0; i < query.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(query, i);
        bool separator = c == U',' || c == U';' || c == U'\n';
        if (!separator && (c == U'-' || c == U'\u2013' || c == U'\u2014') && has_previous && i < query.size()) {
            // Peeks through a copy of the index, so that the loop still visits the code point
            // after the dash. A dash inside a word, as in ‹saint-denis›, does not cut.
            std::size_t j = i;
            separator = is_white_space(previous) && is_white_space(next_code_point(query, j));
        }
        if (separator) {
            segments.push_back(query.substr(seg_start, at - seg_start));
            seg_start = i;
        }
        previous = c;
        has_previous = true;
    }
    segments.push_back(query.substr(seg_start));
    return segments;
}

// True when the mentions in the query contradict the commune of the top result.
bool vetoes(std::string_view query, std::string_view commune, const TextMap& table) {
    auto lookup = [&](std::string_view prefix, std::string_view text) -> std::optional<std::string_view> {
        std::string key(prefix);
        key += text;
        return map_value(table, key);
    };
    const WordSet street_markers = word_set(map_value(table, "street_markers"));
    const WordSet district_markers = word_set(map_value(table, "district_markers"));
    const WordSet region_set = word_set(map_value(table, "regions"));

    // Words of the query.
    const std::string qn = normalize(query);
    const std::vector<Word> words = words_of(qn);

    // Street and district spans, segment by segment.
    std::vector<Span> street_spans, district_spans;
    // Segments are searched for from the end of the previous one, so a repeated text gets its own
    // position: in ‹paris, paris› the second search begins at offset 5.
    std::size_t search_from = 0;
    for (std::string_view segment : query_segments(query)) {
        const std::string ns = normalize(segment);
        if (ns.empty()) continue;
        const std::size_t a = qn.find(ns, search_from);
        // A segment whose normalized form does not occur in the normalized query opens no spans.
        if (a == std::string::npos) continue;
        const std::size_t b = a + ns.size();
        search_from = b;
        const std::vector<Word> seg_words = words_of(ns);
        bool street_done = false, district_done = false;
        for (std::size_t i = 0; i < seg_words.size(); ++i) {
            const Word& w = seg_words[i];
            if (!street_done && street_markers.contains(w.text)) {
                street_done = true;
                // The span runs from the marker to the end of the segment unless a house number
                // cuts it short. With ‹calle› as a marker, ‹calle mayor 12 madrid› gives [0, 12),
                // so ‹madrid› at 15 can still count as a city.
                Span span{a + w.start, b};
                for (std::size_t j = i + 1; j < seg_words.size(); ++j) {
                    const std::string_view t = seg_words[j].text;
                    if (is_ascii_digit(t.front()) || t == "s" || t == "sn") {
                        span.end = a + ns.find(t, w.end);
                        break;
                    }
                }
                street_spans.push_back(span);
            }
            if (!district_done && district_markers.contains(w.text)) {
                district_done = true;
                // A district span is not cut at numbers and may overlap a street span; the role
                // step tests the street first.
                district_spans.push_back({a + w.start, b});
            }
        }
    }

    // Mentioned regions.
    std::set<std::string_view> regions;
    // A region word within a street span belongs to the street's name and says nothing about where
    // the address lies.
    for (const Word& w : words)
        if (region_set.contains(w.text) && !inside(w.start, street_spans)) regions.insert(w.text);
    for (const auto& [key, value] : table) {
        if (!std::string_view(key).starts_with("state:")) continue;
        const std::string_view x = std::string_view(key).substr(6);
        // A name that is both a region phrase and a city is ambiguous here and is left to the
        // qualifier step below.
        if (lookup("city:", x)) continue;
        if (contained_as_words(x, qn)) regions.insert(value);
    }

    // City mentions: phrases of one to eight words.
    std::vector<Mention> found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t j = i; j < words.size() && j <= i + 7; ++j) {
            const std::string_view phrase = std::string_view(qn).substr(words[i].start, words[j].end - words[i].start);
            // An alias changes the name that is looked up, while the offsets keep pointing at the
            // phrase as written in the query.
            const std::string_view name = lookup("alias:", phrase).value_or(phrase);
            if (const auto value = lookup("city:", name))
                found.push_back({std::string(name), *value, words[i].start, words[j].end, Role::plain});
        }
    }
    std::vector<Mention> mentions;
    for (const Mention& m : found) {
        // A phrase lying within a longer one is dropped: ‹york› at [4, 8) gives way to ‹new york›
        // at [0, 8). The strict length test keeps a mention from shadowing itself.
        const bool shadowed = std::any_of(found.begin(), found.end(), [&](const Mention& o) {
            return m.start >= o.start && m.end <= o.end && m.end - m.start < o.end - o.start;
        });
        if (!shadowed) mentions.push_back(m);
    }

    // Roles.
    for (Mention& m : mentions) {
        if (inside(m.start, street_spans)) {
            m.role = Role::street;
        } else if (inside(m.start, district_spans)) {
            m.role = Role::district;
            const auto next = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.start >= m.end; });
            // A region word right after the name, followed by nothing or only by numbers, shows
            // that the name is the city after all, despite the district marker before it.
            const bool region_then_digits =
                next != words.end() && region_set.contains(next->text) &&
                std::all_of(next + 1, words.end(), [](const Word& w) { return all_ascii_digits(w.text); });
            // Spans start at the marker word, so this holds only when the marker is itself part of
            // the city's name and that name runs to the end of the segment.
            const bool whole_district = std::any_of(district_spans.begin(), district_spans.end(), [&](const Span& s) {
                return s.start == m.start && s.end == m.end;
            });
            if (region_then_digits || (whole_district && regions.size() == 1 && value_word_in(m.value, regions)))
                m.role = Role::plain;
        }
        // This also tests mentions just set back to plain. Without any named region nothing is
        // demoted.
        if (m.role == Role::plain && !regions.empty() && !value_word_in(m.value, regions)) m.role = Role::other_region;
    }

    // Region qualifiers: ‹Buffalo, New York› names the state, not the city.
    // Decisions read the roles as they were before this step.
    if (regions.empty()) {
        const std::vector<Mention> before = mentions;
        for (std::size_t k = 0; k < before.size(); ++k) {
            const Mention& m = before[k];
            if (m.role != Role::plain) continue;
            const std::optional<std::string_view> state = lookup("state:", m.name);
            if (!state) continue;
            // Only the last plain occurrence of a name can be the qualifier; earlier ones remain
            // cities.
            const bool later_same = std::any_of(before.begin(), before.end(), [&](const Mention& o) {
                return o.role == Role::plain && o.name == m.name && o.start > m.start;
            });
            if (later_same) continue;
            // An earlier city with a different name has to lie in that state. If ‹new york› stands
            // for ny and ‹buffalo› lists ny among its regions, ‹buffalo new york› qualifies.
            const bool qualified = std::any_of(before.begin(), before.end(), [&](const Mention& o) {
                if (o.role != Role::plain || o.name == m.name || o.end > m.start) return false;
                for (const Word& w : words_of(o.value))
                    if (w.text == *state) return true;
                return false;
            });
            if (qualified) mentions[k].role = Role::qualifier;
        }
        // The role was given only where the state lookup succeeded, so the value can be
        // dereferenced. Roles are not assigned again; the loop below leaves out cities that lie
        // outside the added regions.
        for (const Mention& m : mentions)
            if (m.role == Role::qualifier) regions.insert(*lookup("state:", m.name));
    }

    // Confirmed cities and (city, region) pairs.
    std::set<std::string_view> confirmed;
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (const Mention& m : mentions) {
        if (m.role != Role::plain) continue;
        // With no region named, a city contributes a pair for each of its regions; otherwise only
        // for the named ones.
        for (const Word& w : words_of(m.value)) {
            if (!regions.empty() && !regions.contains(w.text)) continue;
            // The set views the mention's own string, so the mentions must not be changed from
            // here on.
            confirmed.insert(m.name);
            pairs.insert({m.name, w.text});
        }
    }

    // The decision against the top commune.
    std::string top = normalize(commune);
    // Mentions carry names after the alias step, so the commune needs the same step to compare
    // equal.
    if (const auto alias = lookup("alias:", top)) top = std::string(*alias);
    if (!confirmed.empty()) {
        if (confirmed.contains(top)) return false;
        // A different top is vetoed only when the query is unambiguous: one region and one city in
        // it. A city without any region never vetoes here.
        return pairs.size() == 1 && regions.size() == 1;
    }
    const bool top_in_query = contained_as_words(top, qn);
    // No city was confirmed, but the top commune's name stands for a region the query named in
    // other words, so the list passes.
    if (const auto state = lookup("state:", top); state && regions.contains(*state) && !top_in_query) return false;
    const bool top_mentioned_otherwise = std::any_of(mentions.begin(), mentions.end(), [&](const Mention& m) {
        return m.name == top && m.role != Role::plain;
    });
    // The mention test also catches a top commune written under an alias, which the text test
    // misses. If neither holds, the query says nothing against it.
    return top_mentioned_otherwise || top_in_query;
}

// A null precision is read as empty text and therefore not examined.
bool examined_precision(const char* precision) {
    const std::string_view p = precision != nullptr ? precision : "";
    return p == "near" || p == "house" || p == "interp" || p == "street";
}

}  // namespace

std::vector<ResultRecord> region_mentions(std::string_view query, std::vector<ResultRecord> results) {
    if (results.empty() || !examined_precision(results.front().precision)) return results;
    const TextMap& table = current_profile().region_mention_table;
    if (table.empty()) return results;
    // After a veto geocode_query sees an empty address answer and turns to the POI sheet if there
    // is one.
    if (vetoes(query, results.front().commune, table)) return {};
    return results;
}

}  // namespace orbisto
