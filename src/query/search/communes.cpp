#include "query/search/communes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/geo.h"
#include "base/thread_state.h"
#include "query/search/country_rules.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/script.h"
#include "text/utf8.h"
#include "text/words.h"

namespace orbisto {

namespace {

// The articles a commune name may begin with, each with its space.
constexpr std::string_view kArticles[] = {"l ", "la ", "le ", "les "};
static_assert([] {
    for (std::string_view a : kArticles)
        if (a.empty() || a[0] != 'l') return false;
    return true;
}(), "the article lookups walk a shared first letter");

// Finished prefix scans are kept with their keys, so that a scan for a longer
// prefix (‹paris › after ‹paris›) is answered from them.
struct PrefixScan {
    std::string prefix;
    std::vector<std::pair<std::string, std::uint64_t>> keys;  // in key order, all of them
};

// What is known of one text: its communes by name and by prefix, each once
// looked up.
struct CommuneLookups {
    std::optional<std::vector<std::uint32_t>> by_name, by_prefix;
    std::optional<std::optional<CityMatch>> city;  // resolve_city_variants
};
using CommuneTable = std::unordered_map<std::string, CommuneLookups, TextHash, std::equal_to<>>;

}  // namespace

struct CommuneMemo {
    std::uint64_t serial = 0;  // of the sheet; 0 while the slot is unused
    const CountryProfile* profile = nullptr;
    const CountryRules* rules = nullptr;
    CommuneTable texts_seen;
    std::vector<PrefixScan> scans;
    std::size_t texts = 0;  // remembered texts, scan keys included
};

struct CommuneMemos {
    CommuneMemo slots[2];
    unsigned next = 0;  // the slot a third sheet takes over
};

namespace {

// The calling thread's memo for this sheet under the current profile and
// rules; null for a sheet without a serial.
CommuneMemo* memo_for(const Sheet& sheet) {
    if (sheet.serial == 0) return nullptr;
    // The scopes as they are set (null: the default profile, no rules) and
    // the memos: one read of the thread's scopes.
    ThreadScopes& scopes = pinned(thread_scopes);
    auto& memos = thread_state(scopes).commune_memos;
    if (!memos) memos = std::make_shared<CommuneMemos>();
    const CountryProfile* profile = scopes.profile;
    const CountryRules* rules = scopes.rules;
    for (CommuneMemo& m : memos->slots) {
        if (m.serial != sheet.serial || m.profile != profile || m.rules != rules) continue;
        if (m.texts >= kMaxRememberedCommuneTexts) m = CommuneMemo{sheet.serial, profile, rules, {}, {}, 0};
        return &m;
    }
    CommuneMemo& m = memos->slots[memos->next];
    memos->next ^= 1;
    m = CommuneMemo{sheet.serial, profile, rules, {}, {}, 0};
    return &m;
}

bool refused(std::string_view name) {
    const auto refuse = current_rules().refuse_commune_text;
    return refuse && refuse(name);
}

std::string_view apply_alias(std::string_view name) {
    if (auto alias = locality_alias(name)) return *alias;
    return name;
}

// The communes of one commune_names value; empty for a bad slice. A commune
// index past communes_meta names no commune and is passed over.
void append_communes(const Sheet& sheet, std::uint64_t value, std::vector<std::uint32_t>* out, std::size_t cap) {
    const std::uint64_t start = value >> 16, count = value & 0xFFFF;
    const std::uint64_t len = sheet.commune_lists.size() / 4;
    if (count == 0 || start > len || count > len - start) return;
    const std::uint64_t communes = sheet.commune_count();
    for (std::uint64_t i = 0; i < count && out->size() < cap; ++i) {
        const std::uint32_t c = load_u32(sheet.commune_lists.data() + 4 * (start + i));
        if (c < communes) out->push_back(c);
    }
}

// The communes named by what the cursor has read followed by `name`.
std::vector<std::uint32_t> exact_communes_from(const Sheet& sheet, FstCursor at, std::string_view name) {
    std::vector<std::uint32_t> out;
    if (!sheet.commune_names.walk(&at, name)) return out;
    if (auto v = sheet.commune_names.value_at(at)) append_communes(sheet, *v, &out, SIZE_MAX);
    return out;
}

std::vector<std::uint32_t> exact_communes(const Sheet& sheet, std::string_view name) {
    return exact_communes_from(sheet, sheet.commune_names.cursor(), name);
}

// Whether some commune name begins with `head` + `name`.
bool names_begin_with(const Sheet& sheet, std::string_view head, std::string_view name) {
    FstCursor at = sheet.commune_names.cursor();
    return sheet.commune_names.walk(&at, head) && sheet.commune_names.walk(&at, name);
}

std::vector<std::uint32_t> prefix_communes(const Sheet& sheet, std::string_view name) {
    std::vector<std::uint32_t> out;
    if (!sheet.commune_names.has_prefix(name)) return out;
    CommuneMemo* memo = memo_for(sheet);
    if (memo) {
        for (const PrefixScan& scan : memo->scans) {
            if (!name.starts_with(scan.prefix)) continue;
            for (const auto& [key, value] : scan.keys) {
                if (out.size() >= kMaxPrefixCommunes) break;
                if (std::string_view(key).starts_with(name)) append_communes(sheet, value, &out, kMaxPrefixCommunes);
            }
            return out;
        }
    }
    PrefixScan scan{std::string(name), {}};
    auto stream = sheet.commune_names.prefix_scan(name);
    bool finished = false;
    for (std::uint64_t visits = 0; out.size() < kMaxPrefixCommunes && visits < commune_scan_limit(sheet); ++visits) {
        auto item = stream.next();
        if (!item) {
            finished = true;
            break;
        }
        append_communes(sheet, item->value, &out, kMaxPrefixCommunes);
        if (memo) scan.keys.emplace_back(item->key, item->value);
    }
    if (!finished) finished = !stream.next();
    if (memo && finished) {
        memo->texts += 1 + scan.keys.size();
        memo->scans.push_back(std::move(scan));
    }
    return out;
}

std::optional<CityMatch> city_of(const Sheet& sheet, const std::vector<std::uint32_t>& communes, std::string_view name,
                                 bool exact) {
    std::optional<std::uint32_t> best;
    std::uint32_t best_w = 0;
    for (std::uint32_t c : communes) {
        const std::uint32_t w = commune_record(sheet, c).weight;
        if (!best || w >= best_w) best = c, best_w = w;  // on equal weight the later one
    }
    if (!best) return std::nullopt;
    auto [blat, blon] = commune_point(sheet, *best);
    if (blat == 0 && blon == 0) return std::nullopt;
    const double clat = from_e7(blat), clon = from_e7(blon);
    double sum_w = 0, sum_lat = 0, sum_lon = 0;
    if (exact) {
        for (std::uint32_t c : communes) {
            auto [lat, lon] = commune_point(sheet, c);
            if (lat == 0 && lon == 0) continue;
            if (haversine_km(from_e7(lat), from_e7(lon), clat, clon) > 40.0) continue;
            if (commune_name(sheet, c) != name) continue;
            const double w = std::max<std::uint32_t>(commune_record(sheet, c).weight, 1);
            sum_w += w;
            sum_lat += w * from_e7(lat);
            sum_lon += w * from_e7(lon);
        }
    }
    if (sum_w == 0) {
        // No namesake qualifies (or a prefix match): the chosen commune alone.
        sum_w = std::max<std::uint32_t>(best_w, 1);
        sum_lat = sum_w * clat;
        sum_lon = sum_w * clon;
    }
    return CityMatch{std::string(name), sum_lat / sum_w, sum_lon / sum_w,
                     static_cast<std::uint32_t>(std::min(sum_w, 4294967295.0)), exact};
}

// What the calling thread's memo knows of a text; null when nothing.
const CommuneLookups* seen(const Sheet& sheet, std::string_view name) {
    CommuneMemo* memo = memo_for(sheet);
    if (!memo) return nullptr;
    auto it = memo->texts_seen.find(name);
    return it == memo->texts_seen.end() ? nullptr : &it->second;
}

// The memo's entry for a text, made when missing; null for a sheet without
// a serial. Lookups may have emptied or replaced the memo (it remembers
// scans), so a caller asks for the entry after them.
CommuneLookups* entry_of(const Sheet& sheet, std::string_view name) {
    CommuneMemo* memo = memo_for(sheet);
    if (!memo) return nullptr;
    auto [it, fresh] = memo->texts_seen.try_emplace(std::string(name));
    memo->texts += fresh;
    return &it->second;
}

// One lookup of a text (the member `which` of its entry), answered from the
// memo when it holds it, else made and remembered.
template <class T, class Lookup>
T memoized(const Sheet& sheet, std::string_view name, std::optional<T> CommuneLookups::*which, Lookup&& lookup) {
    if (const CommuneLookups* known = seen(sheet, name); known && known->*which) return *(known->*which);
    T found = lookup();
    if (CommuneLookups* entry = entry_of(sheet, name)) entry->*which = found;
    return found;
}

std::vector<std::uint32_t> lookup_communes_by_name(const Sheet& sheet, std::string_view name) {
    if (refused(name)) return {};
    name = apply_alias(name);
    if (auto hit = exact_communes(sheet, name); !hit.empty()) return hit;
    // Every article begins with ‹l›: a map without names that do holds
    // none of the article forms, and the others are walked on from there.
    FstCursor after_l = sheet.commune_names.cursor();
    if (sheet.commune_names.walk(&after_l, "l")) {
        for (std::string_view article : kArticles) {
            FstCursor at = after_l;
            if (!sheet.commune_names.walk(&at, article.substr(1))) continue;
            if (auto hit = exact_communes_from(sheet, at, name); !hit.empty()) return hit;
        }
        // ‹lyon› read as ‹l yon›: an elided article glued to the name.
        FstCursor at = after_l;
        if (name.size() > 1 && name[0] == 'l' && sheet.commune_names.walk(&at, " ")) {
            std::size_t i = 1;
            if (is_alphabetic(next_code_point(name, i)))
                if (auto hit = exact_communes_from(sheet, at, name.substr(1)); !hit.empty()) return hit;
        }
    }
    // The name without its quarter words (‹paris centre› → ‹paris›), when it has any.
    const CountryProfile& profile = current_profile();
    if (profile.quarter_words.empty()) return {};
    auto each_word = [&](auto&& fn) {
        for (std::size_t start = 0; start <= name.size();) {
            const std::size_t end = std::min(name.find(' ', start), name.size());
            if (end > start) fn(name.substr(start, end - start));
            start = end + 1;
        }
    };
    bool removed = false;
    each_word([&](std::string_view w) { removed = removed || profile.quarter_words.contains(w); });
    if (!removed) return {};
    std::string kept;
    each_word([&](std::string_view w) {
        if (profile.quarter_words.contains(w)) return;
        if (!kept.empty()) kept += ' ';
        kept += w;
    });
    if (!kept.empty()) return exact_communes(sheet, kept);
    return {};
}

std::vector<std::uint32_t> lookup_communes_by_prefix(const Sheet& sheet, std::string_view name) {
    int letters = 0;
    for_each_code_point(name, [&](char32_t c) {
        letters += is_letter_or_digit(c);
        return letters < 3;
    });
    if (letters < 3 || refused(name)) return {};
    name = apply_alias(name);
    if (auto hit = prefix_communes(sheet, name); !hit.empty()) return hit;
    for (std::string_view article : kArticles) {
        // (No commune name begins so: the pasted prefix would find nothing.)
        if (!names_begin_with(sheet, article, name)) continue;
        if (auto hit = prefix_communes(sheet, std::string(article) + std::string(name)); !hit.empty()) return hit;
    }
    return {};
}

// Whether both lookups of a text certainly find nothing: no commune name
// begins with the text (after its alias), with an article and the text, or
// with the elided-article reading of it, and no quarter word could be taken
// out of it. Most texts a street search tries as a commune are no commune:
// this answers them with a few walks where the two lookups make many.
bool names_and_begins_nothing(const Sheet& sheet, std::string_view name) {
    if (refused(name)) return true;
    name = apply_alias(name);
    const FstMap& names = sheet.commune_names;
    FstCursor at = names.cursor();
    if (names.walk(&at, name)) return false;
    FstCursor after_l = names.cursor();
    if (names.walk(&after_l, "l")) {
        for (std::string_view article : kArticles) {
            at = after_l;
            if (names.walk(&at, article.substr(1)) && names.walk(&at, name)) return false;
        }
        at = after_l;
        if (name.size() > 1 && name[0] == 'l' && names.walk(&at, " ") && names.walk(&at, name.substr(1))) return false;
    }
    const CountryProfile& profile = current_profile();
    if (!profile.quarter_words.empty())
        for (std::string_view w : SpaceWordRange{name})
            if (profile.quarter_words.contains(w)) return false;
    return true;
}

}  // namespace

std::vector<std::uint32_t> communes_by_name(const Sheet& sheet, std::string_view name) {
    return memoized(sheet, name, &CommuneLookups::by_name, [&] { return lookup_communes_by_name(sheet, name); });
}

std::vector<std::uint32_t> communes_by_prefix(const Sheet& sheet, std::string_view name) {
    return memoized(sheet, name, &CommuneLookups::by_prefix, [&] { return lookup_communes_by_prefix(sheet, name); });
}

NamedCommunes communes_named_or_begun(const Sheet& sheet, std::string_view name) {
    const CommuneLookups* known = seen(sheet, name);
    if (known && known->by_name) {
        if (!known->by_name->empty()) return {*known->by_name, true};
        if (known->by_prefix) return {*known->by_prefix, false};
    }
    // What the memo lacks is looked up and remembered with one entry.
    std::optional<std::vector<std::uint32_t>> by_name = known ? known->by_name : std::nullopt;
    std::optional<std::vector<std::uint32_t>> by_prefix;
    if (!by_name && names_and_begins_nothing(sheet, name)) {
        by_name.emplace();
        by_prefix.emplace();
    } else {
        if (!by_name) by_name = lookup_communes_by_name(sheet, name);
        if (by_name->empty()) by_prefix = lookup_communes_by_prefix(sheet, name);
    }
    if (CommuneLookups* entry = entry_of(sheet, name)) {
        entry->by_name = by_name;
        if (by_prefix) entry->by_prefix = by_prefix;
    }
    if (!by_name->empty()) return {std::move(*by_name), true};
    return {std::move(*by_prefix), false};
}

namespace {

// Whether the lookup finds any commune: answered from the memo when it holds
// the text, else looked up without remembering it (a text asked only this
// way is mostly a one-off).
template <class Lookup>
bool finds_any(const Sheet& sheet, std::string_view name,
               std::optional<std::vector<std::uint32_t>> CommuneLookups::*which, Lookup&& lookup) {
    if (const CommuneLookups* known = seen(sheet, name); known && known->*which) return !(known->*which)->empty();
    return !lookup().empty();
}

}  // namespace

bool names_communes(const Sheet& sheet, std::string_view name) {
    return finds_any(sheet, name, &CommuneLookups::by_name, [&] {
        return names_and_begins_nothing(sheet, name) ? std::vector<std::uint32_t>{} : lookup_communes_by_name(sheet, name);
    });
}

bool begins_communes(const Sheet& sheet, std::string_view name) {
    return finds_any(sheet, name, &CommuneLookups::by_prefix, [&] {
        return names_and_begins_nothing(sheet, name) ? std::vector<std::uint32_t>{}
                                                     : lookup_communes_by_prefix(sheet, name);
    });
}

std::optional<CityMatch> resolve_city(const Sheet& sheet, std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (auto communes = communes_by_name(sheet, name); !communes.empty()) return city_of(sheet, communes, name, true);
    std::vector<std::uint32_t> located;
    for (std::uint32_t c : communes_by_prefix(sheet, std::string(name) + " ")) {
        auto [lat, lon] = commune_point(sheet, c);
        if (lat != 0 || lon != 0) located.push_back(c);
    }
    return city_of(sheet, located, name, false);
}

namespace {

std::optional<CityMatch> lookup_city_variants(const Sheet& sheet, std::string_view name) {
    const std::string forms[] = {std::string(name), serbian_to_latin(name), normalize(cyrillic_to_latin(name)),
                                 latin_to_cyrillic(name)};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0 && forms[i] == name) continue;
        auto city = resolve_city(sheet, forms[i]);
        if (city && !(city->lat == 0 && city->lon == 0)) return city;
    }
    return std::nullopt;
}

}  // namespace

std::optional<CityMatch> resolve_city_variants(const Sheet& sheet, std::string_view name) {
    return memoized(sheet, name, &CommuneLookups::city, [&] { return lookup_city_variants(sheet, name); });
}

std::vector<std::string_view> commune_codes(const Sheet& sheet, const std::vector<std::uint32_t>& communes) {
    std::vector<std::string_view> codes;
    codes.reserve(communes.size());
    for (std::uint32_t c : communes) codes.push_back(commune_record(sheet, c).code);
    return codes;
}

}  // namespace orbisto
