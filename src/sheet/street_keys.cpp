#include "sheet/street_keys.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "base/thread_state.h"
#include "text/normalize.h"
#include "text/script.h"
#include "sheet/subaddress.h"
#include "text/scan.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

constexpr std::size_t kMaxStreetKeyVariants = 9;

// A non-empty text without White_Space.
bool is_single_word(std::string_view text) {
    // The first word found must span the whole text, so a space in front, a space behind or a
    // second word makes the sizes differ.
    std::size_t pos = 0;
    std::string_view word;
    return next_white_space_word(text, &pos, &word) && word.size() == text.size();
}

// A sheet without a profile falls back to the default one.
const CountryProfile& profile_of(const Sheet& sheet) { return sheet.profile ? *sheet.profile : default_profile(); }

// Street numbers are stored as 32-bit values. The check comes before the narrowing cast, which
// would turn a count of 2^32 into 0 and leave the index empty.
std::uint32_t checked_street_count(const Sheet& sheet) {
    const std::uint64_t count = sheet.street_count();
    if (count > std::numeric_limits<std::uint32_t>::max()) throw std::logic_error("validated street table");
    return static_cast<std::uint32_t>(count);
}

// Classes of synonym pairs for `street_key_variants`: 0 when either side is
// all digits (a whole word anywhere is replaced), 2 when one side is the
// other plus words (a leading word is lengthened or shortened), 1 otherwise
// (a leading word is exchanged).
int synonym_class(std::string_view a, std::string_view b) {
    if ((!a.empty() && all_ascii_digits(a)) || (!b.empty() && all_ascii_digits(b))) return 0;
    // The space test separates whole words from mere prefixes: ‹pr› and ‹pr kt› give class 2,
    // while ‹pr› and ‹prospekt› give class 1. The size test comes first and keeps the subscript in
    // range.
    auto extends = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == ' ';
    };
    return (extends(b, a) || extends(a, b)) ? 2 : 1;
}

// The key derived from `key` by one synonym pair of the given class, if any.
std::optional<std::string> derive_key(std::string_view key, std::string_view a, std::string_view b, int cls,
                                      const std::vector<std::string_view>& extra_words) {
    if (cls == 0) {
        // The added spaces give the first and last words a space on both sides like the others, so
        // they can be matched as whole words too. With no match the key comes back unchanged, and
        // the caller drops it as a duplicate.
        std::string padded;
        padded.reserve(key.size() + 2);
        padded += ' ';
        padded += key;
        padded += ' ';
        replace_padded_words(padded, a, b);
        return std::string(trim_white_space(padded));
    }
    // The pair works in one direction, from `a` to `b`, and needs at least a space after `a`: a
    // key that is just ‹pr› yields nothing.
    if (key.size() <= a.size() || !key.starts_with(a) || key[a.size()] != ' ') return std::nullopt;
    const std::string_view rest = key.substr(a.size() + 1);
    if (cls == 2 && b.size() > a.size() && b.starts_with(a) && b[a.size()] == ' ') {
        // A lengthening pair (‹pr› → ‹pr kt›) leaves a key alone whose next
        // word is already one that such a pair adds (‹pr kt mira›, ‹pr im mira›).
        const std::string_view next = rest.substr(0, rest.find(' '));
        // Without this test the pair ‹pr› → ‹pr kt› would turn ‹pr kt mira› into ‹pr kt kt mira›.
        if (std::find(extra_words.begin(), extra_words.end(), next) != extra_words.end()) return std::nullopt;
    }
    std::string out;
    out.reserve(b.size() + 1 + rest.size());
    out += b;
    out += ' ';
    out += rest;
    return out;
}

void build_street_index(const Sheet& sheet) {
    const CountryProfile& profile = profile_of(sheet);
    const ProfileScope scope(profile);
    const std::uint32_t count = checked_street_count(sheet);
    TextMap classes = street_type_classes(profile);
    StreetKeyIndex index;
    index.reserve(count);
    for (std::uint32_t s = 0; s < count; ++s) {
        const std::string_view name = street_name(sheet, street_record(sheet, s));
        // Streets are visited in rising order, so each list comes out ascending, and streets that
        // share a key share one list.
        index[canonical_street_key(street_key(name), classes)].push_back(s);
    }
    // The sheet's fields are assigned only after the loop. An exception before this point leaves
    // them untouched, and `call_once` then lets a later call try again.
    sheet.street_index_classes = std::move(classes);
    sheet.street_index_keys = std::move(index);
}

void build_title_free_street_index(const Sheet& sheet) {
    const CountryProfile& profile = profile_of(sheet);
    const ProfileScope scope(profile);
    const std::uint32_t count = checked_street_count(sheet);
    StreetKeyIndex index;
    // Without both settings no name has such a key, so an empty index is stored.
    if (profile_setting(profile, "street_titles") && profile_setting(profile, "street_title_aliases")) {
        // The classes are worked out once for the whole loop, and here rather than taken from the
        // sheet, so this index doesn't depend on the other being built first.
        const TextMap classes = street_type_classes(profile);
        for (std::uint32_t s = 0; s < count; ++s) {
            const std::string_view name = street_name(sheet, street_record(sheet, s));
            if (auto key = title_free_street_key(name, classes)) index[std::move(*key)].push_back(s);
        }
    }
    sheet.title_free_index_keys = std::move(index);
}

}  // namespace

std::string street_key(std::string_view text) {
    std::string normalized = normalize(text);
    // A query makes the key of one text more than once (the German attempt:
    // its cityless key and the ladder of its first variant, the variants it
    // compares): the thread keeps its last few keys while its profile scope
    // lasts (the scope count changes with every scope opened or closed).
    struct Made {
        std::uint64_t generation = 0;
        const CountryProfile* profile = nullptr;
        std::string text, key;
    };
    struct Recent {
        Made made[4];
        unsigned next = 0;
    };
    thread_local Recent thread_recent;
    Recent& recent = pinned(thread_recent);
    const ThreadScopes& scopes = pinned(thread_scopes);
    const CountryProfile* profile = &current_profile(scopes);
    const std::uint64_t generation = scopes.profile_generation;
    for (const Made& m : recent.made)
        if (m.profile == profile && m.generation == generation && m.text == normalized) return m.key;
    std::string key = strip_subaddress(repair_mixed_script(normalized));
    // The expansions are applied one after the other, each to the result of
    // the last, so a profile could make a key grow without end (‹a› → ‹a a›
    // over and over). An expansion that would take the key past four times
    // its length plus 64 bytes is passed over: the expansions of a real
    // profile stay far below that (‹bd› → ‹boulevard› on every word of a
    // text is 3.3 times).
    const std::size_t longest = 4 * key.size() + 64;
    for (const auto& [abbreviation, expansion] : profile->street_abbreviations)
        replace_before_space(key, abbreviation, expansion, longest);
    Made& slot = recent.made[recent.next];
    recent.next = (recent.next + 1) % std::size(recent.made);
    slot.generation = generation;
    slot.profile = profile;
    slot.text = std::move(normalized);
    slot.key = key;
    return key;
}

TextMap street_type_classes(const CountryProfile& profile) {
    TextMap classes;
    if (profile.street_type_synonyms.empty()) return classes;

    // Union-find over the words of the qualifying pairs.
    std::unordered_map<std::string_view, std::size_t> ids;
    std::vector<std::string_view> words;
    std::vector<std::size_t> parent;
    // A new word gets the next position as its id and starts as its own parent, so `words` and
    // `parent` must grow together.
    auto id_of = [&](std::string_view w) {
        const auto [it, fresh] = ids.emplace(w, words.size());
        if (fresh) {
            words.push_back(w);
            parent.push_back(parent.size());
        }
        return it->second;
    };
    // Follows parents up to the word that is its own parent, shortening the path on the way.
    auto root = [&](std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& [a, b] : profile.street_type_synonyms) {
        // Pairs with a side of several words, such as ‹pr› and ‹pr kt›, can't be classes of first
        // words; `street_key_variants` handles them.
        if (!is_single_word(a) || !is_single_word(b)) continue;
        if (!is_street_type_word(profile, a) || !is_street_type_word(profile, b)) continue;
        const std::size_t ra = root(id_of(a)), rb = root(id_of(b));
        // The lower id becomes the root. If both words are already in one class, this changes
        // nothing.
        parent[std::max(ra, rb)] = std::min(ra, rb);
    }

    // Ids follow list order, not byte order, so a root needn't be the smallest word. If
    // ‹prospekt›–‹pr› and then ‹pr›–‹avenue› qualify, the ids are 0, 1 and 2 and the root is
    // ‹prospekt›, but this pass picks ‹avenue›.
    std::vector<std::size_t> smallest(words.size());
    std::iota(smallest.begin(), smallest.end(), std::size_t{0});
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::size_t& best = smallest[root(i)];
        if (words[i] < words[best]) best = i;
    }
    classes.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        classes.emplace(std::string(words[i]), std::string(words[smallest[root(i)]]));
    return classes;
}

std::string canonical_street_key(std::string_view key, const TextMap& classes) {
    const auto split = split_first_space(key);
    if (!split) return std::string(key);
    // A representative maps to itself, so a key that is already canonical comes out unchanged.
    const auto representative = map_value(classes, split->head);
    if (!representative) return std::string(key);
    std::string out;
    out.reserve(representative->size() + 1 + split->tail.size());
    out += *representative;
    out += ' ';
    out += split->tail;
    return out;
}

std::vector<std::string> street_key_variants(std::string_view key) {
    std::vector<std::string> keys;
    keys.emplace_back(key);
    const TextPairList& pairs = current_profile().street_type_synonyms;
    if (pairs.empty()) return keys;

    std::vector<int> classes;
    std::vector<std::string_view> extra_words;  // the words that lengthening pairs add
    classes.reserve(pairs.size());
    for (const auto& [a, b] : pairs) {
        const int cls = synonym_class(a, b);
        classes.push_back(cls);
        if (cls != 2) continue;
        const std::string_view longer = a.size() > b.size() ? a : b;
        // Skips the shorter side and its space: ‹pr kt› against ‹pr› leaves ‹kt›. Additions of
        // several words are not collected, since `derive_key` compares a single word.
        const std::string_view extra = longer.substr(std::min(a.size(), b.size()) + 1);
        if (!extra.empty() && extra.find(' ') == std::string_view::npos) extra_words.push_back(extra);
    }

    for (int pass = 0; pass < 3; ++pass) {
        // Keys added during a pass are not extended until the next one, so digit replacements feed
        // the exchanges, and both feed the lengthening and shortening.
        const std::size_t snapshot = keys.size();
        for (std::size_t k = 0; k < snapshot; ++k) {
            for (std::size_t p = 0; p < pairs.size(); ++p) {
                if (classes[p] != pass) continue;
                std::optional<std::string> derived = derive_key(keys[k], pairs[p].first, pairs[p].second, pass, extra_words);
                if (!derived || std::find(keys.begin(), keys.end(), *derived) != keys.end()) continue;
                // Duplicates are skipped before this test, so only a tenth distinct key ends the
                // search. Earlier passes therefore have first claim on the places.
                if (keys.size() >= kMaxStreetKeyVariants) return keys;
                keys.push_back(std::move(*derived));
            }
        }
    }
    return keys;
}

std::optional<std::string> title_free_street_key(std::string_view text, const TextMap& classes) {
    const CountryProfile& profile = current_profile();
    const std::optional<std::string_view> titles = profile_setting(profile, "street_titles");
    const std::optional<std::string_view> aliases = profile_setting(profile, "street_title_aliases");
    if (!titles || !aliases) return std::nullopt;

    // The first entry for a word wins, and entries without a colon are ignored. The word itself
    // comes back when it has no alias.
    auto alias_of = [&](std::string_view word) -> std::string_view {
        std::size_t pos = 0;
        std::string_view entry;
        while (next_white_space_word(*aliases, &pos, &entry)) {
            const std::size_t colon = entry.find(':');
            if (colon != std::string_view::npos && entry.substr(0, colon) == word) return entry.substr(colon + 1);
        }
        return word;
    };
    auto is_title = [&](std::string_view word) {
        std::size_t pos = 0;
        std::string_view title;
        while (next_white_space_word(*titles, &pos, &title))
            if (title == word) return true;
        return false;
    };

    const std::string key = street_key(text);
    std::string kept;
    std::size_t kept_words = 0;
    std::size_t pos = 0;
    std::string_view word;
    while (next_white_space_word(key, &pos, &word)) {
        const std::string_view replaced = alias_of(word);
        // The alias is resolved before the title test, so ‹marsh› is dropped as ‹marshala›. In
        // first place it is kept: ‹marsh zhukova› becomes ‹marshala zhukova›.
        if (kept_words > 0 && is_title(replaced)) continue;
        if (kept_words > 0) kept += ' ';
        kept += replaced;
        ++kept_words;
    }
    // ‹ulitsa marsh› shrinks to ‹ulitsa›, which no longer tells one street from another.
    if (kept_words < 2) return std::nullopt;
    return canonical_street_key(kept, classes);
}

std::optional<std::string> title_free_street_key(std::string_view text) {
    const CountryProfile& profile = current_profile();
    // Tested here as well, so that the classes aren't built for a profile that can't use them.
    if (!profile_setting(profile, "street_titles") || !profile_setting(profile, "street_title_aliases"))
        return std::nullopt;
    return title_free_street_key(text, street_type_classes(profile));
}

const StreetKeyIndex& street_index(const Sheet& sheet) {
    // After `call_once` returns, the index is complete and no longer written here, so threads can
    // read it without a lock.
    std::call_once(sheet.street_index_once, build_street_index, std::cref(sheet));
    return sheet.street_index_keys;
}

const TextMap& street_type_classes(const Sheet& sheet) {
    // Called for its effect: the classes are filled in by the same build, and would be empty
    // before it.
    street_index(sheet);
    return sheet.street_index_classes;
}

const StreetKeyIndex& title_free_street_index(const Sheet& sheet) {
    std::call_once(sheet.title_free_index_once, build_title_free_street_index, std::cref(sheet));
    return sheet.title_free_index_keys;
}

bool is_known_street(const Sheet& sheet, std::string_view text) {
    const StreetKeyIndex& index = street_index(sheet);
    // Must follow the `street_index` call above, which fills this field.
    const TextMap& classes = sheet.street_index_classes;

    const std::string key = street_key(text);
    const std::string canonical = canonical_street_key(key, classes);
    if (index.contains(canonical)) return true;
    // Variants start from the key as written, because synonym pairs match its own leading word,
    // which the canonical form may have replaced. Each variant is then made canonical like the
    // filed keys.
    const std::vector<std::string> variants = street_key_variants(key);
    for (std::size_t i = 1; i < variants.size(); ++i)  // variants[0] is the key itself
        if (index.contains(canonical_street_key(variants[i], classes))) return true;

    // A street-type word in front: try the rest under every street type.
    const auto split = split_first_space(canonical);
    if (!split || !is_street_type_word(split->head)) return false;
    std::string probe;
    // If ‹pr mira› is filed and ‹prospekt› belongs to the class of ‹pr›, the text ‹ulitsa mira› is
    // found when ‹prospekt› is tried: ‹prospekt mira› becomes ‹pr mira›. `split` refers to
    // `canonical`, which must stay unchanged while this runs.
    auto known_with = [&](std::string_view type) {
        probe.assign(type);
        probe += ' ';
        probe += split->tail;
        return index.contains(canonical_street_key(probe, classes));
    };
    const CountryProfile& profile = current_profile();
    return std::any_of(profile.prefix_street_types.begin(), profile.prefix_street_types.end(), known_with) ||
           std::any_of(profile.cyrillic_street_types.begin(), profile.cyrillic_street_types.end(), known_with) ||
           std::any_of(profile.street_type_words.begin(), profile.street_type_words.end(), known_with);
}

}  // namespace orbisto
