#include "query/attempt/ladder.h"

#include <algorithm>

#include "base/geo.h"
#include "query/parse/arrondissements.h"
#include "query/parse/phrases.h"
#include "query/search/country_rules.h"
#include "query/search/tokens.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"
#include "sheet/street_keys.h"
#include "sheet/subaddress.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/script.h"
#include "text/utf8.h"
#include "text/words.h"

namespace orbisto {
namespace {

// One run of the ladder: its inputs, the prepared text and its words, and
// the answer step 7 keeps on weak evidence for later steps.
struct Ladder {
    const Sheet& sheet;
    std::string_view received;
    std::uint64_t k;
    bool first_level;
    const SearchOptions& options;
    const CountryRules& rules;
    std::string text;
    std::vector<std::string> words;
    std::optional<Results> deferred;
    // For the question whether the ladder may answer with a street found
    // exactly: a search of a text holding a postcode counts as one that may.
    bool postcode_counts = false;
    // The main search's answer when it is known already; whether its exact
    // lookups were made (and found nothing, when main_found is empty).
    std::optional<Results> main_found;
    bool main_looked_up = false;
};

bool has_flag(const ScoredResult& r, std::string_view flag) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [&](const char* f) { return flag == f; });
}

bool precision_is(const ScoredResult& r, std::string_view label) { return std::string_view(r.record.precision) == label; }

void cut(Results* r, std::uint64_t k) {
    if (r->size() > k) r->resize(static_cast<std::size_t>(k));
}

// The options of the ladder's street searches: the caller's, without the
// German search context, which only the main search (the cityless key) and
// the searches without trailing words (the locality context) receive.
SearchOptions plain_options(const SearchOptions& o) {
    SearchOptions p;
    p.exact_only = o.exact_only;
    p.lookups_only = o.lookups_only;
    p.caller = o.caller;
    p.further_numbers = o.further_numbers;
    p.prefix_budget = o.prefix_budget;
    return p;
}

Results search(const Ladder& l, std::string_view text, std::uint64_t k) {
    return search_streets(l.sheet, text, k, plain_options(l.options));
}

Results search(const Ladder& l, std::string_view text, std::uint64_t k, const SearchOptions& options) {
    return search_streets(l.sheet, text, k, options);
}

void cap_and_flag(Results* rs, const char* flag, bool deferred) {
    for (ScoredResult& r : *rs) {
        r.record.confidence = std::min(r.record.confidence, 0.6f);
        r.record.flags.push_back(flag);
        r.deferred_locality_drop |= deferred;
    }
}

// Bit n set for a word of n bytes among the text's words (bit 63 for longer
// ones).
std::uint64_t word_lengths(std::string_view text) {
    std::uint64_t lengths = 0;
    for (std::string_view w : SpaceWordRange{text}) lengths |= std::uint64_t(1) << std::min<std::size_t>(w.size(), 63);
    return lengths;
}

// Expands the profile's city abbreviations whose full form is a commune name.
// An abbreviation as long as none of the text's words is passed over unread.
std::string expand_city_abbreviations(const Sheet& sheet, std::string text) {
    const CountryProfile& profile = current_profile();
    std::uint64_t lengths = word_lengths(text);
    for (const auto& [abbr, full] : profile.locality_abbreviations) {
        if (abbr.empty() || (lengths >> std::min<std::size_t>(abbr.size(), 63) & 1) == 0) continue;
        if (!has_space_word(text, abbr)) continue;
        if (communes_by_name(sheet, full).empty()) continue;
        std::vector<std::string> words = space_word_strings(text);
        for (std::string& w : words)
            if (w == abbr) w = full;
        text = join_words(words);
        lengths = word_lengths(text);
    }
    return text;
}

// Whether some four words in a row are of at most four digits each.
bool has_phone_run(std::string_view text) {
    std::size_t run = 0;
    for (std::string_view w : SpaceWordRange{text}) {
        run = is_digits(w, 1, 4) ? run + 1 : 0;
        if (run >= 4) return true;
    }
    return false;
}

// Runs of four or more words of at most four digits (a telephone number) go.
std::string drop_phone_runs(std::string text) {
    if (!has_phone_run(text) && single_spaced(text)) return text;
    const std::vector<std::string_view> words = space_words(text);
    std::vector<std::string_view> kept;
    kept.reserve(words.size());
    for (std::size_t i = 0; i < words.size();) {
        std::size_t j = i;
        while (j < words.size() && is_digits(words[j], 1, 4)) ++j;
        if (j - i >= 4) {
            i = j;
            continue;
        }
        if (j == i) j = i + 1;
        for (; i < j; ++i) kept.push_back(words[i]);
    }
    return join_words(kept);
}

// A locality written on both sides of the postcode at the end of the text
// (‹… paris 75002 paris›, two address fields run together) is kept once,
// after the postcode.
std::string drop_repeated_locality(std::string text) {
    // The words, in a buffer the thread keeps.
    thread_local std::vector<std::string_view> words;
    words.clear();
    for (std::string_view w : SpaceWordRange{text}) words.push_back(w);
    const std::size_t n = words.size();
    for (std::size_t len = 1; len <= 3 && 2 * len + 1 <= n; ++len) {
        const std::size_t pc = n - len - 1;
        if (!is_digits(words[pc], 4, 6)) continue;
        bool repeated = true;
        for (std::size_t j = 0; j < len && repeated; ++j)
            repeated = words[pc - len + j] == words[pc + 1 + j] && !has_ascii_digit(words[pc + 1 + j]);
        if (!repeated) continue;
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(pc - len), words.begin() + static_cast<std::ptrdiff_t>(pc));
        return join_words(words);
    }
    return text;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Steps 0-2: the comparison form with the city abbreviations expanded, the
// arrondissement words rewritten, telephone runs dropped and a locality
// repeated around the postcode kept once.
std::string prepare_text(const Sheet& sheet, std::string_view received) {
    std::string text = expand_city_abbreviations(sheet, street_key(received));
    text = arrondissement_words(text);
    return drop_repeated_locality(drop_phone_runs(text));
}

// Step 3: the country's shortcuts, then a text without digits that names a
// city answers with that city.
std::optional<Results> city_shortcuts(Ladder& l) {
    if (l.rules.city_shortcut)
        if (auto answer = l.rules.city_shortcut(l.sheet, l.words)) return answer;
    if (!l.words.empty() && std::none_of(l.words.begin(), l.words.end(), [](auto& w) { return is_digits(w); }))
        if (auto city = resolve_city_variants(l.sheet, l.text)) return Results{city_result(*city)};
    return std::nullopt;
}

// Whether word p is a house number (1 to 4 digits) followed by a street-type
// word or an abbreviation of one.
bool number_before_street_type(const Ladder& l, std::size_t p) {
    if (p + 1 >= l.words.size() || !is_digits(l.words[p], 1, 4)) return false;
    const std::string_view next = l.words[p + 1];
    const auto expanded = street_type_abbreviation(next);
    return is_street_type_word(next) || (expanded && is_street_type_word(*expanded));
}

// A main answer found only by the fuzzy or word-subset fallback, for words
// that hold a number followed by a street type after some leading words
// (‹pharmacie du centre 7 rue saint merri …›: a company name before the
// address), yields to the exact house that the words from that number find,
// as the leading-word drop of step 7 would have found it.
std::optional<Results> after_leading_words(Ladder& l, const Results& main, const std::vector<std::string>& targets) {
    if (main[0].flags.street_exact || !main[0].flags.street_fuzzy) return std::nullopt;
    for (std::size_t p = 1; p + 1 < l.words.size() && p <= 8; ++p) {
        if (!number_before_street_type(l, p)) continue;
        Results rs = search(l, join_words(l.words, p), l.k);
        if (!targets.empty())
            std::erase_if(rs, [&](const ScoredResult& r) { return normalize(r.record.commune) != targets[0]; });
        if (rs.empty() || !precision_is(rs[0], "house") || !rs[0].flags.street_exact) return std::nullopt;
        cap_and_flag(&rs, "dropped_prefix", false);
        return rs;
    }
    return std::nullopt;
}

// The options of the main search: the German search context gives it the
// cityless key.
SearchOptions main_options(const Ladder& l) {
    SearchOptions options = plain_options(l.options);
    if (l.options.german) options.cityless_key = l.options.german->cityless_key;
    return options;
}

// Step 4: the main search, narrowed to the commune the words name when the
// country reads one; on the first level a country rule or the commune-first
// reading may improve a street-only answer.
std::optional<Results> main_search(Ladder& l) {
    std::vector<std::string> targets;
    if (l.rules.commune_targets) targets = l.rules.commune_targets(l.sheet, l.words);
    if (std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return t != targets[0]; }))
        return Results{};
    SearchOptions options = main_options(l);
    Results main;
    if (!targets.empty()) {
        // The commune a postcode or ordinal suggests; an answer filed under
        // the very postcode the query gives stays whatever its commune is
        // called, since the sheet's own postcode outranks that reading.
        main = search(l, l.text, std::max<std::uint64_t>(20, l.k), options);
        std::erase_if(main, [&](const ScoredResult& r) {
            return normalize(r.record.commune) != targets[0] && !r.flags.pc_exact;
        });
        cut(&main, l.k);
    } else if (l.main_found) {
        main = std::move(*l.main_found);
    } else {
        options.exact_lookups_empty = l.main_looked_up;  // they found nothing then
        main = search(l, l.text, l.k, options);
    }
    if (main.empty()) return std::nullopt;
    if (!l.first_level) return main;
    if (auto exact = after_leading_words(l, main, targets)) return exact;
    if (l.rules.after_main)
        if (auto better = l.rules.after_main(l.sheet, l.words, l.k, plain_options(l.options), main)) return better;
    if (precision_is(main[0], "street"))
        if (auto cf = commune_first(l.sheet, l.text, l.k, plain_options(l.options))) return cf;
    return main;
}

// The readings commune_first tries, in order: the commune the first one or
// two words name, and a text of the rest (as it stands, then with its
// letter-number words split).
struct CommuneFirstReading {
    std::string head, text;
};
std::vector<CommuneFirstReading> commune_first_readings(const Sheet& sheet, std::string_view text) {
    std::vector<CommuneFirstReading> out;
    const std::vector<std::string> words = space_word_strings(text);
    for (std::size_t d = 1; d <= 2; ++d) {
        if (words.size() < d + 2) continue;
        std::string head = join_words(words, 0, d);
        if (communes_by_name(sheet, head).empty()) continue;
        std::string rest = join_words(words, d);
        std::optional<std::string> split = split_letter_number(rest);
        out.push_back({head, std::move(rest)});
        if (split) out.push_back({std::move(head), strip_subaddress(*split)});
    }
    return out;
}

// Step 5: the text with letter-number words split, then in other scripts.
std::optional<Results> rewritten_texts(Ladder& l) {
    auto attempt = [&](const std::string& t) { return t.empty() || t == l.text ? Results{} : search(l, t, l.k); };
    if (auto split = split_letter_number(l.text)) {
        Results rs = attempt(strip_subaddress(*split));
        if (!rs.empty()) {
            if (precision_is(rs[0], "street"))
                if (auto cf = commune_first(l.sheet, *split, l.k, plain_options(l.options)); cf && !cf->empty())
                    return cf;
            return rs;
        }
    }
    if (has_cyrillic(l.text)) {
        const std::string serbian = normalize(serbian_to_latin(l.text));
        if (Results rs = attempt(serbian); !rs.empty()) return rs;
        const std::string latin = normalize(cyrillic_to_latin(l.text));
        if (latin != serbian)
            if (Results rs = attempt(latin); !rs.empty()) return rs;
    }
    if (std::any_of(l.text.begin(), l.text.end(), is_ascii_letter)) {
        const std::string cyr = normalize(latin_to_cyrillic(l.text));
        if (Results rs = attempt(cyr); !rs.empty()) return rs;
        if (auto split = split_letter_number(cyr))
            if (Results rs = attempt(*split); !rs.empty()) return rs;
    }
    if (l.text.find('j') != std::string::npos)
        if (Results rs = attempt(normalize(latin_to_cyrillic(replace_all(l.text, "j", "zh")))); !rs.empty()) return rs;
    if (l.text.find("dj") != std::string::npos)
        if (Results rs = attempt(replace_all(l.text, "dj", "d")); !rs.empty()) return rs;
    return std::nullopt;
}

// How many leading street-type words step 6 drops: up to three, never the
// last word.
std::size_t leading_type_words(const Ladder& l) {
    std::size_t lead = 0;
    while (lead < 3 && lead + 1 < l.words.size() && is_street_type_word(l.words[lead])) ++lead;
    return lead;
}

// Step 6: on the first level, the whole ladder again without up to three
// leading street-type words.
std::optional<Results> without_leading_types(Ladder& l) {
    if (!l.first_level) return std::nullopt;
    const std::size_t lead = leading_type_words(l);
    if (lead == 0) return std::nullopt;
    if (Results rs = query_ladder(l.sheet, join_words(l.words, lead), l.k, false, l.options); !rs.empty()) return rs;
    return std::nullopt;
}

// Step 7: leading words dropped one more at a time (company or department
// names before the address). A dropped commune name answers at once, an
// exact house or a street after a street-type word with "dropped_prefix";
// a commune-and-postcode pair is kept as the deferred answer.
std::optional<Results> without_leading_words(Ladder& l) {
    const std::size_t n = l.words.size();
    for (std::size_t p = 1; n >= 2 && p <= std::min<std::size_t>(n - 2, 8); ++p) {
        Results rs = search(l, join_words(l.words, p), l.k);
        if (rs.empty()) continue;
        const bool house_exact =
            std::any_of(rs.begin(), rs.end(), [](auto& r) { return precision_is(r, "house") && r.flags.street_exact; });
        const bool street_after_type = is_street_type_word(l.words[p]) && std::any_of(rs.begin(), rs.end(), [](auto& r) {
                                           return r.flags.street_exact && !precision_is(r, "city");
                                       });
        const bool dropped_is_commune = !communes_by_name(l.sheet, join_words(l.words, 0, p)).empty();
        const bool pair = has_flag(rs[0], "commune_exact") && has_flag(rs[0], "pc_exact");
        if (dropped_is_commune) return rs;
        if (house_exact || street_after_type) {
            cap_and_flag(&rs, "dropped_prefix", false);
            return rs;
        }
        if (pair && !l.deferred) {
            cap_and_flag(&rs, "dropped_prefix", true);
            l.deferred = std::move(rs);
        }
    }
    return std::nullopt;
}

// The options of the search without the last d words: the German search
// context gives it the query locality and the words dropped.
SearchOptions trailing_options(const Ladder& l, std::size_t d) {
    SearchOptions options = plain_options(l.options);
    if (l.options.german && !l.options.german->locality.empty()) {
        options.locality = l.options.german->locality;
        options.dropped.assign(l.words.end() - static_cast<std::ptrdiff_t>(d), l.words.end());
        options.no_house_pair = l.options.german->no_house_pair;
    }
    return options;
}

// Whether step 8 drops the last d words (it stops at a digit).
bool drops_trailing(const Ladder& l, std::size_t d) {
    const std::size_t n = l.words.size();
    for (std::size_t i = n - d; i < n; ++i)
        if (is_digits(l.words[i])) return false;
    return true;
}

// Step 8: the country's place rule, then up to two trailing words dropped
// (never digits) when the rest finds an exact street or a commune and
// postcode pair ("dropped_suffix").
std::optional<Results> without_trailing_words(Ladder& l) {
    if (l.rules.place_tail)
        if (auto answer = l.rules.place_tail(l.sheet, l.words, l.deferred)) return answer;
    const std::size_t n = l.words.size();
    for (std::size_t d = 1; n >= 2 && d <= std::min<std::size_t>(n - 2, 2); ++d) {
        if (!drops_trailing(l, d)) break;
        Results rs = search(l, join_words(l.words, 0, n - d), l.k, trailing_options(l, d));
        if (rs.empty()) continue;
        const bool evidence = std::any_of(rs.begin(), rs.end(), [](auto& r) {
            return r.flags.street_exact && !precision_is(r, "city");
        });
        const bool pair = has_flag(rs[0], "commune_exact") && has_flag(rs[0], "pc_exact");
        if (!evidence && !pair) continue;
        if (pair || !l.deferred) {
            cap_and_flag(&rs, "dropped_suffix", !evidence);
            cut(&rs, l.k);
            return rs;
        }
        return l.deferred;
    }
    return std::nullopt;
}

// ---- whether a ladder's searches may find a street exactly -----------------

Ladder make_ladder(const Sheet& sheet, std::string_view received, std::uint64_t k, bool first_level,
                   const SearchOptions& options) {
    Ladder l{sheet, received, k, first_level, options, current_rules(), prepare_text(sheet, received), {}, {}, false, {}};
    l.words = space_word_strings(l.text);
    return l;
}

// Whether a search of the text finds a street exactly (or, when the ladder
// counts them, holds a postcode). A search that finds one finds it by its
// exact lookups, and its fallbacks only run when those keep nothing: the
// search without fallbacks then finds the same.
bool holds_postcode(std::string_view text) { return tokenize_query(normalize(text)).postcode.has; }

bool finds_exact_street(const Ladder& l, std::string_view text, SearchOptions options) {
    if (l.postcode_counts && holds_postcode(text)) return true;
    options.lookups_only = true;
    return !search_streets(l.sheet, text, l.k, options).empty();
}

bool ladder_may_find_exact(Ladder& l);

// Whether steps 5 to 8 may answer with a street found exactly: some search
// among all those they can make finds one (which of them they make depends
// on what the ones before find). Each step's texts are read as the step
// makes them. A country rule of these steps counts as one that may.
bool later_steps_may_find_exact(const Ladder& l) {
    if (l.rules.place_tail) return true;
    const SearchOptions plain = plain_options(l.options);
    auto finds = [&](std::string_view t) { return finds_exact_street(l, t, plain); };
    // Step 5, with the texts its attempts leave out left out.
    auto attempt_finds = [&](const std::string& t) { return !t.empty() && t != l.text && finds(t); };
    if (auto split = split_letter_number(l.text)) {
        if (attempt_finds(strip_subaddress(*split))) return true;
        for (const CommuneFirstReading& reading : commune_first_readings(l.sheet, *split))
            if (finds(reading.text)) return true;
    }
    if (has_cyrillic(l.text)) {
        const std::string serbian = normalize(serbian_to_latin(l.text));
        if (attempt_finds(serbian)) return true;
        const std::string latin = normalize(cyrillic_to_latin(l.text));
        if (latin != serbian && attempt_finds(latin)) return true;
    }
    if (std::any_of(l.text.begin(), l.text.end(), is_ascii_letter)) {
        const std::string cyr = normalize(latin_to_cyrillic(l.text));
        if (attempt_finds(cyr)) return true;
        if (auto split = split_letter_number(cyr); split && attempt_finds(*split)) return true;
    }
    if (l.text.find('j') != std::string::npos &&
        attempt_finds(normalize(latin_to_cyrillic(replace_all(l.text, "j", "zh")))))
        return true;
    if (l.text.find("dj") != std::string::npos && attempt_finds(replace_all(l.text, "dj", "d"))) return true;
    // Step 6: the whole ladder of the text without its leading street types.
    if (const std::size_t lead = l.first_level ? leading_type_words(l) : 0; lead > 0) {
        Ladder sub = make_ladder(l.sheet, join_words(l.words, lead), l.k, false, l.options);
        sub.postcode_counts = l.postcode_counts;
        if (ladder_may_find_exact(sub)) return true;
    }
    // Steps 7 and 8.
    const std::size_t n = l.words.size();
    for (std::size_t p = 1; n >= 2 && p <= std::min<std::size_t>(n - 2, 8); ++p)
        if (finds(join_words(l.words, p))) return true;
    for (std::size_t d = 1; n >= 2 && d <= std::min<std::size_t>(n - 2, 2) && drops_trailing(l, d); ++d)
        if (finds_exact_street(l, join_words(l.words, 0, n - d), trailing_options(l, d))) return true;
    return false;
}

// Whether the searches step 4 makes on the first level after a main search
// that found something may find a street exactly: the text from a house
// number before a street type on (after_leading_words), the readings of
// commune_first. The country's rule there counts as one that may.
bool first_level_refinements_may_find_exact(const Ladder& l) {
    if (!l.first_level) return false;
    if (l.rules.after_main) return true;
    const SearchOptions plain = plain_options(l.options);
    for (std::size_t p = 1; p + 1 < l.words.size() && p <= 8; ++p)
        if (number_before_street_type(l, p) && finds_exact_street(l, join_words(l.words, p), plain)) return true;
    for (const CommuneFirstReading& reading : commune_first_readings(l.sheet, l.text))
        if (finds_exact_street(l, reading.text, plain)) return true;
    return false;
}

// The same for the whole ladder: its main search, the first level's further
// searches, the later steps. The country rules of steps 3 and 4 count as ones
// that may (step 3 answers a city otherwise). When the main search's exact
// lookups find something, that is its answer, kept for the ladder's run.
bool main_lookups_find(Ladder& l) {
    if (!l.main_looked_up) {
        l.main_looked_up = true;
        SearchOptions lookups = main_options(l);
        lookups.lookups_only = true;
        if (Results main = search_streets(l.sheet, l.text, l.k, lookups); !main.empty()) l.main_found = std::move(main);
    }
    return l.main_found.has_value();
}

bool ladder_may_find_exact(Ladder& l) {
    if (l.rules.city_shortcut || l.rules.commune_targets) return true;
    if (l.postcode_counts && holds_postcode(l.text)) return true;
    if (main_lookups_find(l)) return true;
    return first_level_refinements_may_find_exact(l) || later_steps_may_find_exact(l);
}

// The segments of the received text between separators (, ; | ( ) newline
// and the middle dot).
std::vector<std::string> separated_segments(std::string_view raw) {
    std::vector<std::string> segments;
    std::string current;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        const bool middle_dot = c == '\xC2' && i + 1 < raw.size() && raw[i + 1] == '\xB7';
        if (c == ',' || c == ';' || c == '|' || c == '(' || c == ')' || c == '\n' || middle_dot) {
            segments.push_back(current);
            current.clear();
            if (middle_dot) ++i;
        } else {
            current += c;
        }
    }
    segments.push_back(current);
    return segments;
}

// Step 10: the last six segments of the received text, last first, read as
// city names (also without settlement-type and garden-community words); of
// the cities found near the heaviest one, the lightest answers, unless a
// short number suggests a house was meant.
std::optional<Results> segment_city(Ladder& l) {
    const CountryProfile& profile = current_profile();
    const std::vector<std::string> segments = separated_segments(l.received);
    std::vector<CityMatch> cities;  // in visiting order: last segment first
    const std::size_t first = segments.size() > 6 ? segments.size() - 6 : 0;
    for (std::size_t i = segments.size(); i-- > first;) {
        const std::string seg =
            expand_city_abbreviations(l.sheet, strip_subaddress(repair_mixed_script(normalize(segments[i]))));
        const std::vector<std::string> sw = space_word_strings(seg);
        if (sw.empty() || sw.size() > 4) continue;
        std::vector<std::string> no_settlement, no_garden;
        for (const auto& w : sw)
            if (!profile.settlement_type_words.contains(w)) no_settlement.push_back(w);
        for (const auto& w : no_settlement)
            if (!profile.garden_community_words.contains(w)) no_garden.push_back(w);
        for (const std::string& t : {join_words(sw), join_words(no_settlement), join_words(no_garden)}) {
            if (t.empty()) continue;
            if (auto city = resolve_city_variants(l.sheet, t)) {
                cities.push_back(*city);
                break;
            }
        }
    }
    if (cities.empty()) return std::nullopt;
    const bool any_exact = std::any_of(cities.begin(), cities.end(), [](auto& c) { return c.exact; });
    const CityMatch* best = nullptr;
    for (const CityMatch& c : cities)
        if ((!any_exact || c.exact) && (!best || c.weight >= best->weight)) best = &c;
    const CityMatch* answer = nullptr;
    for (const CityMatch& c : cities)
        if (haversine_km(c.lat, c.lon, best->lat, best->lon) <= 50.0 && (!answer || c.weight < answer->weight))
            answer = &c;
    const bool short_number = std::any_of(l.words.begin(), l.words.end(), [](auto& w) { return is_digits(w, 1, 3); });
    if (!short_number && answer) return Results{city_result(*answer)};
    return std::nullopt;
}

using Step = std::optional<Results> (*)(Ladder&);
constexpr Step kSteps[] = {city_shortcuts, main_search, rewritten_texts, without_leading_types,
                           without_leading_words, without_trailing_words};
// The steps in order, then what step 7 kept, then step 10.
Results run_steps(Ladder& l) {
    for (Step step : kSteps)
        if (auto answer = step(l)) return std::move(*answer);
    if (l.deferred) return std::move(*l.deferred);  // step 9
    if (auto answer = segment_city(l)) return std::move(*answer);
    return {};
}

}  // namespace

std::optional<std::string> split_letter_number(std::string_view text) {
    std::vector<std::string> words = space_word_strings(text);
    bool replaced = false;
    for (std::string& w : words) {
        std::size_t i = 0;
        int letters = 0;
        while (i < w.size() && letters < 3) {
            std::size_t next = i;
            const char32_t c = next_code_point(w, next);
            if (!(c < 0x80 ? is_ascii_letter(static_cast<char>(c)) : is_alphabetic(c))) break;
            i = next;
            ++letters;
        }
        if (letters < 1 || letters > 2) continue;
        const std::string_view digits = std::string_view(w).substr(i);
        if (!is_digits(digits, 1, 4)) continue;
        w = w.substr(0, i) + " " + std::string(digits);
        replaced = true;
    }
    if (!replaced) return std::nullopt;
    return join_words(words);
}

ScoredResult city_result(const CityMatch& city) {
    ScoredResult r;
    r.record.commune = city.name;
    r.record.lat = city.lat;
    r.record.lon = city.lon;
    r.record.precision = "city";
    r.record.score = 0.0f;
    r.record.confidence = 0.05f;
    r.record.flags = {city.exact ? "place_exact" : "place_prefix_group"};
    return r;
}

std::optional<Results> commune_first(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                     const SearchOptions& options) {
    for (const CommuneFirstReading& reading : commune_first_readings(sheet, text)) {
        Results rs = search_streets(sheet, reading.text, k, options);
        if (!rs.empty() && precision_is(rs[0], "house") && rs[0].flags.street_exact &&
            normalize(rs[0].record.commune) == reading.head)
            return rs;
    }
    return std::nullopt;
}

Results query_ladder(const Sheet& sheet, std::string_view received, std::uint64_t k, bool first_level,
                     const SearchOptions& options) {
    Ladder l = make_ladder(sheet, received, k, first_level, options);
    return run_steps(l);
}

std::optional<Results> query_ladder_if_exact(const Sheet& sheet, std::string_view received, std::uint64_t k,
                                             bool first_level, const SearchOptions& options, bool or_postcode) {
    Ladder l = make_ladder(sheet, received, k, first_level, options);
    l.postcode_counts = or_postcode;
    // When no search the ladder can make finds a street exactly, whatever the
    // main search's fallbacks find, its answer holds none, and it is not run.
    if (!ladder_may_find_exact(l)) return std::nullopt;
    return run_steps(l);
}

struct PendingLadder {
    std::string text;       // the received text, which the ladder views
    SearchOptions options;  // which the ladder refers to
    Ladder ladder;
    // Whether some search may find a street exactly: [0] as such, [1] or
    // one holding a postcode.
    std::optional<bool> may_find[2];

    PendingLadder(const Sheet& sheet, std::string_view received, std::uint64_t k, bool first_level,
                  const SearchOptions& options)
        : text(received), options(options), ladder(make_ladder(sheet, text, k, first_level, this->options)) {}
};

void PendingLadderDeleter::operator()(PendingLadder* l) const { delete l; }

PendingLadderPtr pending_ladder(const Sheet& sheet, std::string_view text, std::uint64_t k, bool first_level,
                                const SearchOptions& options) {
    return PendingLadderPtr(new PendingLadder(sheet, text, k, first_level, options));
}

bool main_lookups_find(PendingLadder& l) { return main_lookups_find(l.ladder); }

bool may_find_exact(PendingLadder& l, bool or_postcode) {
    std::optional<bool>& known = l.may_find[or_postcode];
    if (known) return *known;
    // A search that may find a street exactly counts for both questions.
    if (or_postcode && l.may_find[0] == true) return *(known = true);
    l.ladder.postcode_counts = or_postcode;
    known = ladder_may_find_exact(l.ladder);
    if (!or_postcode && *known) l.may_find[1] = true;
    return *known;
}

Results run_ladder(PendingLadder& l) { return run_steps(l.ladder); }

}  // namespace orbisto
