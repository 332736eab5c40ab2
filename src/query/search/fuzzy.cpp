#include "query/search/fuzzy.h"

#include <algorithm>
#include <span>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "base/env.h"
#include "base/thread_state.h"
#include "fst/levenshtein.h"
#include "fst/position_grams.h"
#include "query/search/communes.h"
#include "query/search/house.h"
#include "query/search/row_automaton.h"
#include "query/search/streets.h"
#include "sheet/profile.h"
#include "sheet/records.h"
#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/script.h"
#include "text/utf8.h"
#include "text/words.h"

namespace orbisto {

// What row-automaton scans of a street map produced: the ladder's steps and
// the interpretations of one query look up the same street text again and
// again. An entry holds the keys in the order the stream gave them, as many
// as its first reader took, and whether the stream ended there; a scan is
// the same sequence every time, so a reader replays it and goes back to the
// map only when it needs keys past the stored ones.
struct StreetScanMemo {
    struct Entry {
        std::uint64_t serial = 0;  // of the sheet; 0 while unused
        std::string text;
        std::uint32_t distance = 0;
        std::vector<std::pair<std::string, std::uint64_t>> items;
        bool ended = false;  // the stream has no keys past `items`
    };
    Entry entries[16];
    unsigned next = 0;  // the entry the next new scan takes over
};

namespace {

// Scans with more keys than this are not remembered.
constexpr std::size_t kRememberedScanKeys = 1024;

constexpr std::size_t kFuzzyInterpretations = 5;
constexpr std::size_t kUnscopedFuzzyHits = 50;
constexpr std::size_t kAutomatonHits = 400;
constexpr std::size_t kSubsetStreets = 200;


bool has_cyrillic_letter(const std::u32string& s) {
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return (c >= 0x430 && c <= 0x44F) || c == 0x451; });
}

// Calls visit(head, tail, i) for every one-edit variant of a street text, in
// generation order, where the variant's edit is at character i: `head` is
// the text's first i characters and `tail` the pieces of the rest of the
// variant, in order, all of them views into the text's UTF-8 form or into
// the letter put in, so that a variant costs nothing to make (a caller that
// needs it in one piece pastes it). Spaces are never edited. Edits at
// characters past `last_edit` are left out: the caller knows no variant
// beginning with more of the text than that can be found. A substitution or
// insertion of a letter at character i for which `hopeless(i, letter)` holds
// (the letter in UTF-8) is left out, and so is every variant whose unedited
// end, the text's characters from c on, sits at character c + shift of the
// variant while `stands(c, shift)` is false (shift -1 after a deletion, 0
// after a substitution or transposition, 1 after an insertion).
template <class Visit, class Hopeless, class Stands>
void for_each_edit_variant(const std::u32string& t, bool scoped, std::size_t last_edit, Visit&& visit,
                           Hopeless&& hopeless, Stands&& stands) {
    const std::size_t n = t.size();
    thread_local std::string thread_text;  // reused: a variant's pieces are views into it
    std::string& text = pinned(thread_text);
    thread_local std::vector<std::size_t> thread_at;
    std::vector<std::size_t>& at = pinned(thread_at);
    text.clear();
    at.clear();
    for (char32_t c : t) {
        at.push_back(text.size());
        append_utf8(text, c);
    }
    at.push_back(text.size());
    const std::string_view u(text);
    auto piece = [&](std::size_t from, std::size_t to) { return u.substr(at[from], at[to] - at[from]); };
    // Every variant begins with piece(0, i), its edit at character i.
    auto emit = [&](std::size_t i, std::initializer_list<std::string_view> tail) {
        visit(piece(0, i), std::span<const std::string_view>(tail.begin(), tail.size()), i);
    };
    for (std::size_t i = 0; i < n && i <= last_edit; ++i) {
        if (t[i] == U' ' || !stands(i + 1, -1)) continue;
        emit(i, {piece(i + 1, n)});
    }
    for (std::size_t i = 0; i + 1 < n && i <= last_edit; ++i) {
        if (t[i] == U' ' || t[i + 1] == U' ' || t[i] == t[i + 1] || !stands(i + 2, 0)) continue;
        emit(i, {piece(i + 1, i + 2), piece(i, i + 1), piece(i + 2, n)});
    }
    if (scoped && n < 27) {
        const std::u32string_view alphabet = has_cyrillic_letter(t) ? U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя"
                                                                     : U"abcdefghijklmnopqrstuvwxyz";
        std::string letter;
        for (std::size_t i = 0; i < n && i <= last_edit; ++i) {
            if (t[i] == U' ' || !stands(i + 1, 0)) continue;
            for (char32_t a : alphabet) {
                if (a == t[i]) continue;
                letter.clear();
                append_utf8(letter, a);
                if (hopeless(i, std::string_view(letter))) continue;
                emit(i, {letter, piece(i + 1, n)});
            }
        }
        for (std::size_t i = 0; i <= n && i <= last_edit; ++i) {
            if ((i > 0 && i < n && t[i - 1] == U' ' && t[i] == U' ') || !stands(i, 1)) continue;
            for (char32_t a : alphabet) {
                letter.clear();
                append_utf8(letter, a);
                if (hopeless(i, std::string_view(letter))) continue;
                emit(i, {letter, piece(i, n)});
            }
        }
    }
}

// The longest texts whose built automaton stays far below its state limit
// (kLevenshteinMaxStates) whatever their characters: the size grows with the
// text, the distance and the UTF-8 length of the characters (the shortest
// texts found to pass the limit have 50 ASCII, 37 two-byte and 26 four-byte
// characters at distance 2, and 416, 289 and 184 at distance 1).
std::size_t always_buildable_chars(const std::u32string& t, std::uint32_t distance) {
    const char32_t widest = t.empty() ? 0 : *std::max_element(t.begin(), t.end());
    if (distance <= 1) return widest < 0x80 ? 300 : widest < 0x800 ? 200 : 120;
    if (distance == 2) return widest < 0x80 ? 34 : widest < 0x800 ? 24 : 16;
    return 0;
}

// The street map's reach before the 0x1F of its keys (FstMap::stop_reach),
// found once per sheet.
const FstStopReach& street_name_reach(const Sheet& sheet) {
    std::call_once(sheet.street_name_reach_once, [&] { sheet.street_name_reach = sheet.street_names.stop_reach(0x1F); });
    return sheet.street_name_reach;
}

// Where pieces of the street map's keys stand, found once per sheet.
const FstPositionGrams& street_name_grams(const Sheet& sheet) {
    std::call_once(sheet.street_name_grams_once,
                   [&] { sheet.street_name_grams = position_grams(sheet.street_names, street_scan_limit(sheet)); });
    return sheet.street_name_grams;
}

// Whether a scan of the street map can accept any key: a key within the
// distance of the text holds all but `distance` of the text's characters
// (each other one costs an edit), and a character that begins with a byte
// no key holds is in no key. (A text in another script than the sheet's
// names, such as the Cyrillic form of a Latin query, is never scanned.)
bool scan_can_match(const Sheet& sheet, const std::u32string& chars, std::uint32_t distance) {
    std::call_once(sheet.street_key_bytes_once, [&] { sheet.street_key_bytes = sheet.street_names.input_bytes(); });
    const auto& bytes = sheet.street_key_bytes;
    std::uint32_t absent = 0;
    for (char32_t c : chars) {
        const std::uint8_t lead = utf8_lead_byte(c);
        if (!(bytes[lead / 64] >> (lead % 64) & 1) && ++absent > distance) return false;
    }
    return true;
}

std::optional<NamedCommunes> scope_of(const Sheet& sheet, const std::string& commune_text) {
    NamedCommunes named = communes_named_or_begun(sheet, commune_text);
    if (named.communes.empty()) return std::nullopt;
    return named;
}


std::vector<std::u32string> significant_words(std::string_view text) {
    std::vector<std::u32string> out;
    for (std::string_view w : SpaceWordRange{text})
        if (code_point_count(w) >= 3 && !is_street_type_word(w)) out.push_back(code_points(w));
    return out;
}

bool name_near_significant_word(std::string_view name, const std::vector<std::u32string>& significant) {
    thread_local std::u32string thread_w;  // reused
    std::u32string& w = pinned(thread_w);
    for (std::size_t start = 0; start < name.size();) {
        std::size_t end = name.find(' ', start);
        if (end == std::string_view::npos) end = name.size();
        if (end > start) {
            code_points(name.substr(start, end - start), &w);
            for (const auto& s : significant)
                if (edit_distance(w, s) <= 1) return true;
        }
        start = end + 1;
    }
    return false;
}

// The checks of an automaton scan of the street map: the key's name near a
// significant word of the text, its commune in the scope, its postcode in the
// query's district when unscoped. The words and the scope's codes are made
// when the first key is read: most scans read none.
struct AutomatonScan {
    const Sheet& sheet;
    const QueryPostcode& postcode;
    MatchFlags base;
    std::string_view text;
    const std::vector<std::uint32_t>* scope = nullptr;  // the scope's communes; null when unscoped
    struct Checks {
        std::vector<std::u32string> significant;
        std::unordered_set<std::string_view> scope_codes;
    };
    mutable std::optional<Checks> checks;

    const Checks& made_checks() const {
        if (!checks) {
            checks.emplace();
            checks->significant = significant_words(text);
            if (scope)
                for (std::uint32_t c : *scope) checks->scope_codes.insert(commune_record(sheet, c).code);
        }
        return *checks;
    }

    // Whether one key of the scan is accepted; adds its street to `map`
    // (when given).
    bool accept(std::string_view key, std::uint64_t value, CandidateMap* map) const {
        const std::size_t sep = key.find('\x1f');
        if (sep == std::string_view::npos) return false;
        const std::string_view name = key.substr(0, sep), code = key.substr(sep + 1);
        const Checks& c = made_checks();
        if (!c.significant.empty() && !name_near_significant_word(name, c.significant)) return false;
        if (scope && !c.scope_codes.contains(code)) return false;
        const auto street = street_of_value(sheet, value);
        if (!street || (!scope && outside_postcode_district(sheet, *street, postcode))) return false;
        if (map) {
            MatchFlags f = base;
            add_postcode_flags(sheet, *street, postcode, &f);
            add_candidate(*map, *street, f);
        }
        return true;
    }

    // Adds the accepted streets to `map` (when given) and returns their
    // number, stopping at `limit`.
    template <class A>
    std::size_t run(const A& automaton, CandidateMap* map, std::size_t limit) const {
        std::size_t accepted = 0;
        std::uint64_t visits = 0;
        if (limit == 0) return 0;
        sheet.street_names.for_each_match(automaton, [&](const FstItem& item) {
            accepted += accept(item.key, item.value, map);
            ++visits;
            return accepted < limit && visits < street_scan_limit(sheet);
        });
        return accepted;
    }

    // The same as run(RowAutomaton(text, distance), map, limit), answered
    // from the calling thread's remembered scans where they reach.
    std::size_t run_rows(const std::string& text, std::uint32_t distance, CandidateMap* map, std::size_t limit) const {
        if (sheet.serial == 0) return run(RowAutomaton(text, distance), map, limit);
        auto& memo = thread_state().street_scans;
        if (!memo) memo = std::make_shared<StreetScanMemo>();
        StreetScanMemo::Entry* slot = nullptr;
        for (StreetScanMemo::Entry& e : memo->entries) {
            if (e.serial != sheet.serial || e.distance != distance || e.text != text) continue;
            std::size_t visits = 0;
            const std::size_t accepted = replay(e, map, limit, &visits);
            if (accepted >= limit || e.ended || visits >= street_scan_limit(sheet)) return accepted;
            // Needs keys past the remembered ones: scanned afresh below, into
            // the same entry (the streets added so far are added again, which
            // changes nothing).
            slot = &e;
            break;
        }
        if (!slot) {
            slot = &memo->entries[memo->next];
            memo->next = (memo->next + 1) % std::size(memo->entries);
        }
        if (const StreetScanMemo::Entry* whole = covering_scan(*memo, text, distance)) {
            const RowAutomaton rows(text, distance);
            // A key within the distance of the text begins with a key
            // prefix within that distance of any beginning of the text (cut
            // its alignment where that beginning ends), so the scan gives a
            // subset of the whole scan of a beginning at the same or a
            // larger distance: those of its keys that the automaton accepts,
            // in the same order.
            std::vector<std::pair<std::string, std::uint64_t>> items;
            for (const auto& item : whole->items)
                if (accepts_key(rows, item.first)) items.push_back(item);
            StreetScanMemo::Entry& e = *slot;  // possibly `whole` itself: taken over only now
            e = StreetScanMemo::Entry{sheet.serial, text, distance, std::move(items), true};
            std::size_t visits = 0;
            return replay(e, map, limit, &visits);
        }
        // Where no key holds the end of the text unedited near its place,
        // every key within the distance has fewer edits than that before
        // the end, and the automaton that allows no more there accepts the
        // same keys while searching the top of the map more narrowly; the
        // same again for the part before that end at distance 2.
        const FstPositionGrams& grams = street_name_grams(sheet);
        const std::size_t tight = unplaceable_tail(grams, text, distance);
        const std::size_t tighter = tight > 0 && distance == 2 ? unplaceable_run(grams, text, tight, 1) : 0;
        const RowAutomaton rows(text, distance, tight, tighter);
        StreetScanMemo::Entry& e = *slot;
        e = StreetScanMemo::Entry{};
        std::size_t accepted = 0;
        bool ended = true;  // unless the visit below stops the scan
        std::uint64_t visits = 0;
        if (limit == 0) return 0;
        // A node whose names are too short for the text is passed over: a
        // key within the distance needs a prefix that the rest of the text
        // can be matched against, and past its name (the 0x1F and the
        // commune code) only the text's characters that codes hold can match.
        sheet.street_names.for_each_match(
            rows,
            [&](const FstItem& item) {
                if (e.items.size() < kRememberedScanKeys) e.items.emplace_back(item.key, item.value);
                accepted += accept(item.key, item.value, map);
                ++visits;
                ended = accepted < limit && visits < street_scan_limit(sheet);
                return ended;
            },
            RowReachSkip(rows, text, street_name_reach(sheet)));
        if (visits <= kRememberedScanKeys) {
            e.serial = sheet.serial;
            e.text = text;
            e.distance = distance;
            e.ended = ended;
        } else {
            e = StreetScanMemo::Entry{};
        }
        return accepted;
    }

    // The remembered keys of `e` through `accept`, up to `limit` accepted;
    // `*visits` is the number of keys read.
    std::size_t replay(const StreetScanMemo::Entry& e, CandidateMap* map, std::size_t limit,
                       std::size_t* visits) const {
        std::size_t accepted = 0, i = 0;
        for (; accepted < limit && i < e.items.size(); ++i)
            accepted += accept(e.items[i].first, e.items[i].second, map);
        *visits = i;
        return accepted;
    }

    // A remembered whole scan (the stream ended within the remembered keys)
    // of a beginning of `text`, characters compared as code points, at
    // `distance` or more, other than the scan of `text` at `distance`
    // itself; the one with the fewest keys, or null.
    const StreetScanMemo::Entry* covering_scan(const StreetScanMemo& memo, const std::string& text,
                                               std::uint32_t distance) const {
        const StreetScanMemo::Entry* best = nullptr;
        std::u32string chars;
        for (const StreetScanMemo::Entry& e : memo.entries) {
            if (e.serial != sheet.serial || !e.ended || e.distance < distance || e.text.size() > text.size() ||
                (e.distance == distance && e.text == text) || (best && e.items.size() >= best->items.size()) ||
                !std::string_view(text).starts_with(e.text))
                continue;
            // The bytes begin the text; the characters must too (a cut
            // inside a character, or an ill-formed end, reads otherwise).
            if (chars.empty()) code_points(text, &chars);
            const std::u32string begin = code_points(e.text);
            if (begin.size() <= chars.size() && std::equal(begin.begin(), begin.end(), chars.begin())) best = &e;
        }
        return best;
    }

    // Whether a scan of the street map with `rows` gives `key` (a key of the
    // map): the stream gives a key when, read byte by byte, the automaton
    // stays alive until it matches everything below or the key ends on a
    // match.
    static bool accepts_key(const RowAutomaton& rows, std::string_view key) {
        RowAutomaton::State s = rows.start();
        if (!rows.can_match(s)) return false;
        for (const char b : key) {
            if (rows.will_always_match(s)) return true;
            s = rows.accept(s, static_cast<std::uint8_t>(b));
            if (!rows.can_match(s)) return false;
        }
        return rows.is_match(s);
    }
};

CandidateMap fuzzy_split(const Sheet& sheet, const QueryTokens& q, const Interpretation& in, std::size_t s) {
    CandidateMap map;
    const std::size_t n = in.tokens.size();
    thread_local std::string thread_street_text;  // reused
    std::string& street_text = pinned(thread_street_text);
    join_tokens(q, in, 0, n - s, &street_text);
    thread_local std::u32string thread_chars;  // reused
    std::u32string& chars = pinned(thread_chars);
    code_points(street_text, &chars);
    if (chars.size() < 5) return map;
    const std::uint32_t budget = chars.size() < 12 ? 1 : 2;
    std::optional<NamedCommunes> scope;
    if (s > 0) {
        thread_local std::string thread_commune_text;  // reused
        std::string& commune_text = pinned(thread_commune_text);
        join_tokens(q, in, n - s, n, &commune_text);
        scope = scope_of(sheet, commune_text);
        if (!scope) return map;
    }
    MatchFlags base;
    base.street_fuzzy = true;
    base.ml = in.from_parser;
    if (scope) (scope->exact ? base.commune_exact : base.commune_prefix) = true;

    const std::vector<std::string_view> codes = scope ? commune_codes(sheet, scope->communes) : std::vector<std::string_view>{};
    // A variant is looked up as a street name, which needs every one of its
    // beginnings to begin some key: an edit after the longest beginning of
    // the text that does cannot be found, and is not tried.
    // The walks to each of those beginnings are kept: a variant edited at
    // character i is looked up from the cursor after the text's first i.
    std::size_t filed_chars = 0;
    thread_local std::vector<FstCursor> thread_prefix_at;  // reused: prefix_at[i] is after i characters
    std::vector<FstCursor>& prefix_at = pinned(thread_prefix_at);
    prefix_at.assign(1, sheet.street_names.cursor());
    // The bytes that continue prefix_at[i], once asked for.
    thread_local std::vector<std::optional<std::array<std::uint64_t, 4>>> thread_next_bytes_at;
    std::vector<std::optional<std::array<std::uint64_t, 4>>>& next_bytes_at = pinned(thread_next_bytes_at);
    next_bytes_at.clear();
    {
        FstCursor at = sheet.street_names.cursor();
        std::string unit;
        while (filed_chars < chars.size()) {
            unit.clear();
            append_utf8(unit, chars[filed_chars]);
            if (!sheet.street_names.walk(&at, unit)) break;
            ++filed_chars;
            prefix_at.push_back(at);
        }
    }
    // A variant is a beginning of some key, so the key holds the variant's
    // unedited end at its place: where the sheet's marks show that no key
    // holds the text's characters from c on at character c + shift, bit
    // shift + 1 of tail_stands[c] is clear, and the variants that would
    // need it are not walked (most edits before the misspelling leave it in
    // that end).
    thread_local std::vector<std::uint8_t> thread_tail_stands;  // reused
    std::vector<std::uint8_t>& tail_stands = pinned(thread_tail_stands);
    run_placements(street_name_grams(sheet), street_text, chars.size(), 1, &tail_stands);
    std::string variant;  // a variant in one piece, where a lookup needs it so
    for_each_edit_variant(chars, scope.has_value(), filed_chars, [&](std::string_view head,
                                                                     std::span<const std::string_view> tail,
                                                                     std::size_t i) {
        // The walk to the variant's name starts after the text's first i
        // characters and reads its pieces in turn: most variants name no
        // street, and are passed over there.
        if (i < prefix_at.size()) {
            FstCursor at = prefix_at[i];
            for (std::string_view p : tail)
                if (!sheet.street_names.walk(&at, p)) return;
            if (scope) {
                add_scoped_streets_from(sheet, at, {}, codes, base, q.postcode, &map);
                return;
            }
            if (!street_name_filed_from(sheet, at, {})) return;
        }
        variant.assign(head);
        for (std::string_view p : tail) variant += p;
        add_variant_streets(sheet, variant, scope.has_value(), codes, kUnscopedFuzzyHits, base, q.postcode, &map);
    }, [&](std::size_t i, std::string_view letter) {
        // A scoped variant whose letter no key continues the text's first i
        // characters with finds nothing. The bytes that continue them are
        // found once per position, as the alphabet's letters are tried there.
        if (!scope || i >= prefix_at.size()) return false;
        if (i >= next_bytes_at.size()) next_bytes_at.resize(i + 1);
        auto& known = next_bytes_at[i];
        if (!known) known = sheet.street_names.next_bytes(prefix_at[i]);
        const auto first = static_cast<std::uint8_t>(letter.front());
        if (!((*known)[first / 64] >> (first % 64) & 1)) return true;
        if (letter.size() == 1) return false;
        FstCursor at = prefix_at[i];
        return !sheet.street_names.walk(&at, letter);
    }, [&](std::size_t c, int shift) { return tail_stands[c] >> (shift + 1) & 1; });
    if (!map.empty()) return map;

    // The automaton scan runs for Latin texts (ASCII after normalization)
    // and for Cyrillic ones, whose one-letter typos the edit variants above
    // miss without a commune (no substitutions or insertions there).
    const bool ascii = std::all_of(street_text.begin(), street_text.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii && !has_cyrillic_letter(chars)) return map;
    if (!scan_can_match(sheet, chars, budget)) return map;
    AutomatonScan scan{sheet, q.postcode, base, street_text, scope ? &scope->communes : nullptr, std::nullopt};
    // The band automaton accepts the same keys as the built one and
    // costs nothing up front, where building costs far more than most scans.
    // A built automaton has a size limit, and a text whose automaton would
    // pass it is not searched: texts short enough to stay well inside it are
    // scanned with the band automaton alone; a longer one is first checked with it
    // for any key at all, and only then built.
    if (chars.size() <= always_buildable_chars(chars, budget)) {
        scan.run_rows(street_text, budget, &map, kAutomatonHits);
        return map;
    }
    if (scan.run_rows(street_text, budget, nullptr, 1) == 0) return map;
    SharedLevenshteinDfa dfa = automaton_for(street_text, budget);
    if (!dfa) return map;
    scan.run(LevenshteinPrefix(*dfa), &map, kAutomatonHits);
    return map;
}

// Words of the street text for the word index: split at non-letters (apostrophes
// kept), normalized, at least 3 characters.
bool is_any_street_type(const CountryProfile& p, std::string_view w) {
    if (p.street_type_words.contains(w)) return true;
    if (std::find(p.cyrillic_street_types.begin(), p.cyrillic_street_types.end(), w) != p.cyrillic_street_types.end())
        return true;
    return std::find(p.prefix_street_types.begin(), p.prefix_street_types.end(), w) != p.prefix_street_types.end();
}

// The posting list a word of a street text brings to the word-subset search:
// the shortest list of its forms (itself, its Latin and Cyrillic forms, its
// phonetic key), none for a street-type word or a word no list holds. The
// same for every split and interpretation of a query, so each word's is
// worked out once per search.
struct WordList {
    std::string word;
    bool have = false;
    std::vector<std::uint32_t> best;
};

const WordList& word_list(const Sheet& sheet, const CountryProfile& profile, const std::string& word,
                          std::vector<WordList>* known) {
    for (const WordList& w : *known)
        if (w.word == word) return w;
    WordList& out = known->emplace_back();
    out.word = word;
    std::vector<std::string> variants{word};
    for (std::string form : {normalize(serbian_to_latin(word)), normalize(latin_to_cyrillic(word))})
        if (form != word && code_point_count(form) >= 3) variants.push_back(std::move(form));
    if (std::any_of(variants.begin(), variants.end(), [&](const std::string& v) { return is_any_street_type(profile, v); }))
        return out;
    const std::string key = phonetic_key(word);
    if (code_point_count(key) >= 3) variants.push_back("~" + key);
    for (const std::string& v : variants) {
        std::vector<std::uint32_t> list = postings(sheet, v);
        if (list.empty() || list.size() > kMaxPostings) continue;
        if (!out.have || list.size() < out.best.size()) out.best = std::move(list), out.have = true;
    }
    return out;
}

CandidateMap subset_split(const Sheet& sheet, const QueryTokens& q, const Interpretation& in, std::size_t s,
                          std::vector<WordList>* known) {
    CandidateMap map;
    const std::size_t n = in.tokens.size();
    thread_local std::string thread_part;  // reused: the commune text, then the street text
    std::string& part = pinned(thread_part);
    join_tokens(q, in, n - s, n, &part);
    auto scope = scope_of(sheet, part);
    if (!scope) return map;
    const CountryProfile& profile = current_profile();

    std::vector<std::vector<std::uint32_t>> lists;
    join_tokens(q, in, 0, n - s, &part);
    for (const std::string& word : subset_words(part))
        if (const WordList& w = word_list(sheet, profile, word, known); w.have) lists.push_back(w.best);
    if (lists.empty()) return map;
    const std::unordered_set<std::uint32_t> scope_set(scope->communes.begin(), scope->communes.end());
    std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    // Posting lists are strictly ascending: a merge keeps the streets common
    // to all of them, in order.
    std::vector<std::uint32_t> streets = lists[0], common;
    for (std::size_t i = 1; i < lists.size() && !streets.empty(); ++i) {
        common.clear();
        std::set_intersection(streets.begin(), streets.end(), lists[i].begin(), lists[i].end(),
                              std::back_inserter(common));
        streets.swap(common);
    }
    std::erase_if(streets, [&](std::uint32_t st) { return !scope_set.contains(street_record(sheet, st).commune); });
    if (lists.size() == 1 && streets.size() >= 9) return map;  // one common word is no evidence
    std::sort(streets.begin(), streets.end());
    if (streets.size() > kSubsetStreets) streets.resize(kSubsetStreets);
    MatchFlags base;
    base.street_fuzzy = true;
    base.ml = in.from_parser;
    (scope->exact ? base.commune_exact : base.commune_prefix) = true;
    for (std::uint32_t st : streets) {
        MatchFlags f = base;
        add_postcode_flags(sheet, st, q.postcode, &f);
        add_candidate(map, st, f);
    }
    return map;
}

}  // namespace

CandidateMap fuzzy_streets(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                           std::size_t* chosen) {
    CandidateMap retained;
    int best = 0;
    // A later interpretation replaces the retained streets only with a
    // strictly better score, and no fuzzy street scores above a misspelt
    // street in a commune named in full, under the query's postcode when
    // some street carries it.
    MatchFlags top;
    top.street_fuzzy = top.commune_exact = true;
    top.pc_exact = street_postcode_listed(sheet, q.postcode);
    const int unbeatable = flag_score(top);
    const std::size_t tried = std::min(interps.size(), kFuzzyInterpretations);
    for (std::size_t i = 0; i < tried && best < unbeatable; ++i) {
        const std::size_t n = interps[i].tokens.size();
        if (n == 0) continue;
        for (std::size_t s = 0; s <= std::min(n - 1, kMaxSplits); ++s) {
            CandidateMap map = fuzzy_split(sheet, q, interps[i], s);
            if (map.empty() || (interps[i].needs_house && !holds_house(sheet, map, interps[i]))) continue;
            retain_better(std::move(map), i, &retained, chosen, &best);
            break;
        }
        // Nor can a later one replace them when even the best commune part
        // its splits allow cannot lift it above `best`.
        if (!retained.empty() && !later_can_beat(sheet, q, std::span(interps).subspan(i + 1, tried - i - 1), best,
                                                 MatchFlags{.street_fuzzy = true, .pc_exact = top.pc_exact}))
            break;
    }
    return retained;
}

CandidateMap subset_streets(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                            std::size_t* chosen) {
    CandidateMap retained;
    if (env_no_subset()) return retained;
    int best = 0;
    std::vector<WordList> known;  // the words' lists, for every split of every interpretation
    for (std::size_t i = 0; i < interps.size() && i < kFuzzyInterpretations; ++i) {
        const std::size_t n = interps[i].tokens.size();
        if (n < 2) continue;
        CandidateMap map;
        for (std::size_t s = 1; s <= std::min(n - 1, kMaxSplits); ++s)
            for (auto& [st, f] : subset_split(sheet, q, interps[i], s, &known)) add_candidate(map, st, f);
        if (interps[i].needs_house && !holds_house(sheet, map, interps[i])) continue;
        retain_better(std::move(map), i, &retained, chosen, &best);
    }
    return retained;
}

}  // namespace orbisto
