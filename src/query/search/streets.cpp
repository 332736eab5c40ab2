#include "query/search/streets.h"

#include <algorithm>
#include <memory>

#include "base/geo.h"
#include "base/hash.h"
#include "base/thread_state.h"
#include "query/parse/phrases.h"
#include "query/search/communes.h"
#include "query/search/country_rules.h"
#include "query/search/house.h"
#include "query/search/search.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"
#include "text/scan.h"
#include "text/words.h"

namespace orbisto {

// The street is taken from the low 32 bits of the index value. An index at or past street_count()
// gives none, so a result can be passed to street_record without another range check.
std::optional<std::uint32_t> street_of_value(const Sheet& sheet, std::uint64_t value) {
    const auto street = static_cast<std::uint32_t>(value);
    if (street >= sheet.street_count()) return std::nullopt;
    return street;
}

// The last street name walked from the root of a sheet's street map, with
// the cursor after each of its bytes: the street texts of one split are
// variants of one another (‹hauptstr 5›, ‹hauptstraße 5›, ‹haupt straße 5›)
// and the splits' texts begin alike, so a walk takes over the cursor where
// the last one's beginning ends, and a text that begins with a beginning no
// key begins with fails without a step.
struct NameWalk {
    std::uint64_t serial = 0;  // of the sheet; 0 while unused
    std::string text;
    std::vector<FstCursor> after;  // after[i]: the cursor after text[0, i); after[0] is the root
    std::size_t taken = 0;         // the bytes of text the walk took: after[0, taken] hold; when
                                   // fewer than all, no key begins with text[0, taken + 1)
};

namespace {

// The cursor after `name` from the root of the street map (`root`); invalid when no
// key begins with it. Walks of a sheet without a serial are not kept.
FstCursor walk_name(const Sheet& sheet, FstCursor root, std::string_view name) {
    const FstMap& map = sheet.street_names;
    FstCursor at = root;
    if (sheet.serial == 0) {
        map.walk(&at, name);
        return at;
    }
    auto& slot = thread_state().name_walks;
    if (!slot) slot = std::make_shared<NameWalk>();
    NameWalk& last = *slot;
    if (last.serial != sheet.serial) *slot = NameWalk{sheet.serial, {}, {}, 0};
    // The bytes both texts begin with that the last walk took.
    const std::size_t limit = std::min({name.size(), last.text.size(), last.taken});
    std::size_t common = 0;
    while (common < limit && name[common] == last.text[common]) ++common;
    const bool failed = last.taken < last.text.size();
    if (failed && common == last.taken && common < name.size() && name[common] == last.text[common])
        return FstCursor{};
    if (common > 0) at = last.after[common];
    if (last.after.size() < name.size() + 1) last.after.resize(name.size() + 1);
    last.after[0] = root;
    const std::size_t taken = common + map.walk_keeping(&at, name.substr(common), last.after.data() + common + 1);
    last.text.assign(name);
    last.taken = taken;
    return at;
}

// The cursor after name 0x1F, the name's beginning walked to `from`
// already; none when no key begins with it. A walk from the root goes
// through the thread's last name walk.
std::optional<FstCursor> name_cursor(const Sheet& sheet, FstCursor from, std::string_view rest) {
    const FstCursor root = sheet.street_names.cursor();
    FstCursor at = from;
    if (from.addr == root.addr && from.acc == root.acc)
        at = walk_name(sheet, root, rest);
    else if (!sheet.street_names.walk(&at, rest))
        return std::nullopt;
    if (!at.valid() || !sheet.street_names.walk(&at, "\x1f")) return std::nullopt;
    return at;
}

std::optional<FstCursor> name_cursor(const Sheet& sheet, std::string_view name) {
    return name_cursor(sheet, sheet.street_names.cursor(), name);
}

}  // namespace


void streets_in_communes(const Sheet& sheet, std::string_view name, const std::vector<std::string_view>& codes,
                         std::vector<std::uint32_t>* out) {
    streets_in_communes_from(sheet, sheet.street_names.cursor(), name, codes, out);
}

// The name is what `from` has already walked plus `rest`. It is walked once, and each code then
// starts from its own copy of that cursor, since a walk moves the cursor it is given. Codes
// without a key are skipped, and hits are appended to `out` in the order of the codes without
// clearing it.
void streets_in_communes_from(const Sheet& sheet, FstCursor from, std::string_view rest,
                              const std::vector<std::string_view>& codes, std::vector<std::uint32_t>* out) {
    const std::optional<FstCursor> after_name = name_cursor(sheet, from, rest);
    if (!after_name) return;
    for (std::string_view code : codes) {
        FstCursor at = *after_name;
        if (!sheet.street_names.walk(&at, code)) continue;
        if (auto value = sheet.street_names.value_at(at))
            if (auto street = street_of_value(sheet, *value)) out->push_back(*street);
    }
}

bool street_name_filed(const Sheet& sheet, std::string_view name) { return name_cursor(sheet, name).has_value(); }

bool street_name_filed_from(const Sheet& sheet, FstCursor from, std::string_view rest) {
    return name_cursor(sheet, from, rest).has_value();
}


// A query without a postcode or a street without one (0) leaves both flags as they came in.
// Otherwise both are overwritten: for the query 75011, a street in 75012 gets pc_exact false and
// pc_dept true, as 75012 / 1000 and 75011 / 1000 are both 75.
void add_postcode_flags(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc, MatchFlags* f) {
    if (!pc.has) return;
    const std::uint32_t p = street_record(sheet, street).postcode_number;
    if (p == 0) return;
    f->pc_exact = p == pc.value;
    f->pc_dept = p / 1000 == pc.value / 1000;
}

bool street_postcode_listed(const Sheet& sheet, const QueryPostcode& pc) {
    if (!pc.has) return false;
    // Searches on several threads may share the sheet, so call_once lets one of them fill the list
    // while the others wait. It has to be sorted for the binary search below; streets without a
    // postcode add nothing to it.
    std::call_once(sheet.street_postcodes_once, [&] {
        std::vector<std::uint32_t> codes;
        for (std::uint64_t s = 0; s < sheet.street_count(); ++s)
            if (const std::uint32_t p = street_record(sheet, static_cast<std::uint32_t>(s)).postcode_number) codes.push_back(p);
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        sheet.street_postcodes = std::move(codes);
    });
    return std::binary_search(sheet.street_postcodes.begin(), sheet.street_postcodes.end(), pc.value);
}

// A street without a postcode never counts as outside, so missing data does not remove it. For the
// query 75011, a street in 69003 is outside (69 against 75).
bool outside_postcode_district(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc) {
    if (!pc.has) return false;
    const std::uint32_t p = street_record(sheet, street).postcode_number;
    return p != 0 && p / 1000 != pc.value / 1000;
}

// A map counts by its best street. On a tie the retained map stays, so the earlier interpretation
// wins; the first map that is not empty is taken whatever its score. The three outputs change
// together and must describe the same map.
void retain_better(CandidateMap&& map, std::size_t interp, CandidateMap* retained, std::size_t* retained_interp,
                   int* retained_best) {
    if (map.empty()) return;
    int best = 0;
    for (const auto& [s, f] : map) best = std::max(best, flag_score(f));
    if (retained->empty() || best > *retained_best) {
        *retained = std::move(map);
        *retained_interp = interp;
        *retained_best = best;
    }
}

// One street can turn up under several splits or spellings; emplace leaves an existing entry
// alone, so the new flags are merged into it.
void add_candidate(CandidateMap& map, std::uint32_t street, const MatchFlags& f) {
    auto [it, fresh] = map.emplace(street, f);
    if (!fresh) it->second.merge(f);
}

void add_scoped_streets_from(const Sheet& sheet, FstCursor from, std::string_view rest,
                             const std::vector<std::string_view>& codes, const MatchFlags& base,
                             const QueryPostcode& postcode, CandidateMap* map) {
    thread_local std::vector<std::uint32_t> thread_found;  // reused: this runs for every edit variant
    std::vector<std::uint32_t>& found = pinned(thread_found);
    found.clear();
    streets_in_communes_from(sheet, from, rest, codes, &found);
    for (std::uint32_t street : found) {
        MatchFlags f = base;
        add_postcode_flags(sheet, street, postcode, &f);
        add_candidate(*map, street, f);
    }
}

void add_variant_streets(const Sheet& sheet, std::string_view variant, bool scoped,
                         const std::vector<std::string_view>& codes, std::size_t unscoped_hits, const MatchFlags& base,
                         const QueryPostcode& postcode, CandidateMap* map, const Interpretation* interp,
                         const SearchOptions* options) {
    if (scoped) {
        add_scoped_streets_from(sheet, sheet.street_names.cursor(), variant, codes, base, postcode, map);
        return;
    }
    if (!street_name_filed(sheet, variant)) return;
    auto stream = sheet.street_names.composite_scan(variant);
    for (std::size_t hits = 0; hits < unscoped_hits; ++hits) {
        auto item = stream.next();
        if (!item) break;
        const auto street = street_of_value(sheet, item->value);
        if (!street) continue;
        if (outside_postcode_district(sheet, *street, postcode)) {
            const auto keeps = current_rules().keeps_prefix_hit;
            if (!keeps || !interp || !options || !keeps(sheet, *street, *interp, postcode, *options)) {
                ++district_hits_passed_over;
                continue;
            }
        }
        MatchFlags f = base;
        add_postcode_flags(sheet, *street, postcode, &f);
        add_candidate(*map, *street, f);
    }
}

struct PrefixTypeKeys {
    std::uint64_t serial = 0;  // of the sheet; 0 while unknown
    const CountryProfile* profile = nullptr;
    std::vector<bool> prefix, cyrillic;  // by place in the profile's lists
};

// The street texts looked up for one split, each once, and how many of them
// come before the country's street forms (streets found under a later one
// carry de_street_type).
struct StreetTexts {
    FlatTexts texts;
    std::size_t common = 0;  // texts [0, common) are not country forms
    std::size_t forms_end = 0;  // texts [common, forms_end) are
};

// The street texts made for the last street texts of exact searches, by
// sheet, profile, rules, text and whether the split is scoped: the
// interpretations, the ladder's steps and a German query's spellings and
// strict searches ask for the same street text again and again, and making
// its phrase variants and country forms costs more than looking them up.
struct StreetTextsMemo {
    struct Entry {
        std::uint64_t serial = 0;  // of the sheet; 0 while unused
        const CountryProfile* profile = nullptr;
        const CountryRules* rules = nullptr;
        std::size_t hash = 0;  // of text
        bool scoped = false;
        std::string text;
        StreetTexts texts;
    };
    Entry entries[32];
    unsigned next = 0;  // the entry the next new text takes over
};

namespace {

// For each street type of the profile's prefix list (or of its Cyrillic
// list), whether some key of the street map begins with it and a space: a
// text put after any other type names no street of the sheet. Worked out
// once per sheet and profile for the calling thread (each time for a sheet
// without a serial).
const std::vector<bool>& types_beginning_keys(const Sheet& sheet, ThreadState& state, const CountryProfile* profile,
                                              bool cyrillic) {
    auto& known = state.prefix_type_keys;
    if (!known) known = std::make_shared<PrefixTypeKeys>();
    if (sheet.serial == 0 || known->serial != sheet.serial || known->profile != profile) {
        *known = PrefixTypeKeys{sheet.serial, profile, {}, {}};
        for (const std::string& t : profile->prefix_street_types)
            known->prefix.push_back(sheet.street_names.has_prefix(t + " "));
        for (const std::string& t : profile->cyrillic_street_types)
            known->cyrillic.push_back(sheet.street_names.has_prefix(t + " "));
    }
    return cyrillic ? known->cyrillic : known->prefix;
}

// Makes the street texts of one split in `out`, which keeps its room.
void make_street_text_variants(const Sheet& sheet, const std::string& street_text, bool scoped, StreetTexts& out) {
    FlatTexts& variants = out.texts;
    variants.clear();
    // The phrase variants may repeat one another: made apart, added once.
    thread_local FlatTexts thread_phrases;
    FlatTexts& phrases = pinned(thread_phrases);
    phrases.clear();
    street_phrase_variants(street_text, phrases);
    for (std::size_t i = 0; i < phrases.size(); ++i) variants.add(phrases[i]);
    out.common = variants.size();
    // The current profile and rules, and the thread's state: one read of the
    // thread's scopes.
    ThreadScopes& scopes = pinned(thread_scopes);
    if (const auto forms = current_rules(scopes).street_forms) {
        for (std::size_t i = 0, n = variants.size(); i < n; ++i) forms(variants[i], variants);
    }
    out.forms_end = variants.size();
    if (scoped) {
        const CountryProfile& profile = current_profile(scopes);
        const bool cyrillic = has_cyrillic(street_text);
        const TextList& types = cyrillic ? profile.cyrillic_street_types : profile.prefix_street_types;
        bool typed = false;
        for (std::string_view w : SpaceWordRange{street_text})
            if (std::find(types.begin(), types.end(), w) != types.end()) typed = true;
        if (!typed) {
            const std::vector<bool>& begins_keys = types_beginning_keys(sheet, thread_state(scopes), &profile, cyrillic);
            for (std::size_t i = 0; i < types.size(); ++i) {
                const std::string& w = types[i];
                // A variant no key begins with finds nothing: not made.
                if (begins_keys[i]) {
                    variants.bytes.append(w).append(1, ' ').append(street_text);
                    variants.keep_made();
                }
                if (cyrillic) {
                    variants.bytes.append(street_text).append(1, ' ').append(w);
                    variants.keep_made();
                }
            }
        }
    }
}

// The street texts of one split, from the calling thread's memo when it
// holds them; valid until the thread's next call.
const StreetTexts& street_text_variants(const Sheet& sheet, const std::string& street_text, bool scoped) {
    ThreadScopes& scopes = pinned(thread_scopes);
    auto& memo = thread_state(scopes).street_texts;
    if (!memo) memo = std::make_shared<StreetTextsMemo>();
    const CountryProfile* profile = scopes.profile;
    const CountryRules* rules = scopes.rules;
    const std::size_t hash = text_hash(street_text);
    // A sheet without a serial is never remembered: its texts are made in
    // the slot, which no lookup matches.
    if (sheet.serial != 0)
        for (StreetTextsMemo::Entry& e : memo->entries)
            if (e.hash == hash && e.serial == sheet.serial && e.scoped == scoped && e.profile == profile &&
                e.rules == rules && e.text == street_text)
                return e.texts;
    StreetTextsMemo::Entry& e = memo->entries[memo->next];
    memo->next = (memo->next + 1) % std::size(memo->entries);
    e.serial = sheet.serial;
    e.profile = profile;
    e.rules = rules;
    e.hash = hash;
    e.scoped = scoped;
    e.text = street_text;
    make_street_text_variants(sheet, street_text, scoped, e.texts);
    return e.texts;
}

}  // namespace

namespace {

constexpr double kNamelessStreetKm = 30.0;

// The communes without a name: addresses whose data named no locality.
std::vector<std::uint32_t> nameless_communes(const Sheet& sheet) {
    std::vector<std::uint32_t> out = communes_by_name(sheet, "");
    std::erase_if(out, [&](std::uint32_t c) { return !commune_name(sheet, c).empty(); });
    return out;
}

// A street of a nameless commune stands for its namesake in a commune the
// query names when it lies within kNamelessStreetKm of that commune's point
// and holds the house that the namesakes in the commune lack: the data left
// out the locality of some of the street's houses. It is added with the
// commune flags of the scope.
void add_nameless_namesakes(const Sheet& sheet, std::string_view variant, const std::vector<std::string_view>& nameless,
                            const std::vector<std::uint32_t>& scope, const Interpretation& in, const MatchFlags& base,
                            const QueryPostcode& postcode, CandidateMap* map) {
    if (!in.has_number) return;
    std::vector<std::uint32_t> unnamed;
    streets_in_communes(sheet, variant, nameless, &unnamed);
    if (unnamed.empty()) return;
    std::vector<std::uint32_t> found;
    streets_in_communes(sheet, variant, commune_codes(sheet, scope), &found);
    CandidateMap named;
    for (std::uint32_t street : found) named.emplace(street, base);
    // If the namesakes in the commune pass the house test with its last argument set, no other
    // street is needed. If they pass only without it, a nameless street must pass with it, so it
    // is added only where it does better than they do. If they fail both ways, passing without it
    // is enough.
    if (holds_house(sheet, named, in, true)) return;
    const bool named_other_suffix = holds_house(sheet, named, in);
    for (std::uint32_t street : unnamed) {
        CandidateMap one{{street, base}};
        if (!holds_house(sheet, one, in, named_other_suffix)) continue;
        const StreetRecord sr = street_record(sheet, street);
        // One commune of the scope within the distance is enough. A commune at 0, 0 counts as
        // having no position, so a scope made up of such communes adds nothing.
        const bool near = std::any_of(scope.begin(), scope.end(), [&](std::uint32_t c) {
            const auto [lat, lon] = commune_point(sheet, c);
            return !(lat == 0 && lon == 0) &&
                   haversine_km(from_e7(lat), from_e7(lon), from_e7(sr.lat), from_e7(sr.lon)) <= kNamelessStreetKm;
        });
        if (!near) continue;
        MatchFlags f = base;
        add_postcode_flags(sheet, street, postcode, &f);
        add_candidate(*map, street, f);
    }
}

}  // namespace

CandidateMap exact_search(const Sheet& sheet, const QueryTokens& q, const Interpretation& in,
                          const SearchOptions& options) {
    CandidateMap map;
    const std::size_t n = in.tokens.size();
    if (n == 0) return map;
    std::optional<std::vector<std::string_view>> nameless;  // codes, looked up on the first scoped split
    std::string commune_text, street_text;  // reused by the splits
    for (std::size_t s = 0; s <= std::min(n - 1, kMaxSplits); ++s) {
        NamedCommunes scope;
        if (s > 0) {
            join_tokens(q, in, n - s, n, &commune_text);
            scope = communes_named_or_begun(sheet, commune_text);
            if (scope.communes.empty()) continue;
        }
        join_tokens(q, in, 0, n - s, &street_text);
        const std::vector<std::string_view> codes = commune_codes(sheet, scope.communes);
        MatchFlags base;
        base.street_exact = true;
        base.ml = in.from_parser;
        if (s > 0) (scope.exact ? base.commune_exact : base.commune_prefix) = true;
        if (s > 0 && !nameless) nameless = commune_codes(sheet, nameless_communes(sheet));
        // Nothing in the loop below makes street texts, so the memo's entry
        // stays as it is while it runs.
        const StreetTexts& texts = street_text_variants(sheet, street_text, s > 0);
        MatchFlags typed = base;
        typed.de_street_type = true;
        for (std::size_t i = 0; i < texts.texts.size(); ++i) {
            const bool form = i >= texts.common && i < texts.forms_end;
            const MatchFlags& flags = form ? typed : base;
            add_variant_streets(sheet, texts.texts[i], s > 0, codes, kUnscopedHits, flags, q.postcode, &map, &in,
                                &options);
            if (s > 0 && !nameless->empty())
                add_nameless_namesakes(sheet, texts.texts[i], *nameless, scope.communes, in, flags, q.postcode, &map);
        }
    }
    return map;
}

bool commune_score_above(const Sheet& sheet, const QueryTokens& q, const Interpretation& in, int score) {
    const std::size_t n = in.tokens.size();
    if (n == 0 || score >= 3) return false;
    const std::size_t most = std::min(n - 1, kMaxSplits);
    auto names = [&](std::string_view commune_text) {
        return names_communes(sheet, commune_text) || (score < 2 && begins_communes(sheet, commune_text));
    };
    // Tokens are never empty, so the last s tokens joined are the tail of the
    // last `most` tokens joined: one text serves every s.
    thread_local std::string thread_joined;  // a buffer the thread keeps; the lookups below join nothing
    std::string& joined = pinned(thread_joined);
    join_tokens(q, in, n - most, n, &joined);
    std::size_t start = joined.size() + 1;
    for (std::size_t s = 1; s <= most; ++s) {
        start -= q.tokens[in.tokens[n - s]].size() + 1;
        if (names(std::string_view(joined).substr(start))) return true;
    }
    return false;
}

// `base` must hold the best flags a later interpretation could get without a commune, or the
// search would stop too soon. The room is what a commune must exceed: if `best` is 2 above the
// score of `base`, only a commune named in full can win; if it is below that score, any later
// interpretation might. With none left the answer is false.
bool later_can_beat(const Sheet& sheet, const QueryTokens& q, std::span<const Interpretation> later, int best,
                    const MatchFlags& base) {
    const int commune_room = best - flag_score(base);
    return std::any_of(later.begin(), later.end(), [&](const Interpretation& in) {
        return commune_room < 0 || commune_score_above(sheet, q, in, commune_room);
    });
}

}  // namespace orbisto
