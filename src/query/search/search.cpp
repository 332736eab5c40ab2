#include "query/search/search.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "sheet/model.h"
#include "text/normalize.h"
#include "text/script.h"
#include "query/search/house.h"
#include "query/parse/phrases.h"
#include "sheet/profile.h"
#include "text/words.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

constexpr std::size_t kMaxTokens = 32;
constexpr std::size_t kMaxPrefixCommunes = 40;
constexpr std::size_t kMaxInterpretations = 14;
constexpr std::size_t kMaxSplits = 9;
constexpr std::size_t kUnscopedHits = 300;
constexpr const char* kArticles[] = {"l", "la", "le", "les"};

bool is_ascii_digits(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII letters and digits, or alphabetic or numeric characters from U+00AA up.
bool is_letter_or_digit(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c < 0xAA) return false;
    return u_isUAlphabetic(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

template <class Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        if (!fn(c)) return;
    }
}

bool all_letters_or_digits(std::string_view s) {
    bool ok = !s.empty();
    for_each_code_point(s, [&](UChar32 c) { return ok = is_letter_or_digit(c); });
    return ok;
}

std::uint32_t digits_value(std::string_view s) {
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + std::uint64_t(c - '0');
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

bool has_cyrillic(std::string_view s) {
    bool found = false;
    for_each_code_point(s, [&](UChar32 c) { return !(found = (c >= 0x400 && c <= 0x4FF)); });
    return found;
}

bool is_italian(const Sheet& sheet) { return meta_value(sheet, "country") == "it"; }

// The Italian sheets' guard: a lone street-type word is not a commune name.
bool italian_street_type_guard(const Sheet& sheet, std::string_view name) {
    if (!is_italian(sheet)) return false;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.find(' ') != std::string_view::npos) return false;
    return is_street_type_word(name) || name == "borgo" || name == "piazzale";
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

std::vector<std::uint32_t> exact_communes(const Sheet& sheet, std::string_view name) {
    std::vector<std::uint32_t> out;
    if (auto v = sheet.commune_names.get(name)) append_communes(sheet, *v, &out, SIZE_MAX);
    return out;
}

// A node of an FST map reached by the leading bytes of a key, with the
// outputs summed on the way: the map's exact lookup, taken a piece at a time
// so that keys sharing a beginning share its walk.
struct MapCursor {
    std::uint64_t addr = fst_node::kNoNode;
    std::uint64_t acc = 0;
};

MapCursor map_root(const FstMap& map) { return map.data.empty() ? MapCursor{} : MapCursor{map.root, 0}; }

bool walk(const FstMap& map, MapCursor* at, std::string_view bytes) {
    if (at->addr == fst_node::kNoNode) return false;
    for (const char c : bytes) {
        at->addr = fst_node::step(map.data, map.version, at->addr, static_cast<std::uint8_t>(c), at->acc);
        if (at->addr == fst_node::kNoNode) return false;
    }
    return true;
}

std::optional<std::uint64_t> value_at(const FstMap& map, const MapCursor& at) {
    fst_node::Node node;
    if (!fst_node::decode(map.data, map.version, at.addr, node) || !node.is_final) return std::nullopt;
    return at.acc + node.final_output;
}

// Whether some key of the map begins with `prefix` (a walk; no stream is set up).
bool has_prefix(const FstMap& map, std::string_view prefix) {
    MapCursor at = map_root(map);
    return walk(map, &at, prefix);
}

// Commune lookups of the street search in progress, by text: the same
// commune texts come back for every interpretation, split and fallback, and
// for the reference commune. Lookups depend only on the sheet, the text and
// the current profile, which stay the same for the whole search. Finished
// prefix scans are kept with their keys, so that a scan for a longer prefix
// (‹paris › after ‹paris›) is answered from them.
struct PrefixScan {
    std::string prefix;
    std::vector<std::pair<std::string, std::uint64_t>> keys;  // in key order, all of them
};
struct CommuneMemo {
    const Sheet* sheet = nullptr;
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_name, by_prefix;
    std::vector<PrefixScan> scans;
};
thread_local CommuneMemo* commune_memo = nullptr;

struct CommuneMemoScope {
    CommuneMemo memo;
    CommuneMemo* previous;
    explicit CommuneMemoScope(const Sheet& sheet) : previous(commune_memo) {
        memo.sheet = &sheet;
        commune_memo = &memo;
    }
    ~CommuneMemoScope() { commune_memo = previous; }
    CommuneMemoScope(const CommuneMemoScope&) = delete;
    CommuneMemoScope& operator=(const CommuneMemoScope&) = delete;
};

std::vector<std::uint32_t> prefix_communes(const Sheet& sheet, std::string_view name) {
    std::vector<std::uint32_t> out;
    if (!has_prefix(sheet.commune_names, name)) return out;
    CommuneMemo* memo = commune_memo && commune_memo->sheet == &sheet ? commune_memo : nullptr;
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
    while (out.size() < kMaxPrefixCommunes) {
        auto item = stream.next();
        if (!item) {
            finished = true;
            break;
        }
        append_communes(sheet, item->value, &out, kMaxPrefixCommunes);
        if (memo) scan.keys.emplace_back(item->key, item->value);
    }
    if (!finished) finished = !stream.next();
    if (memo && finished) memo->scans.push_back(std::move(scan));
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

template <class Lookup>
std::vector<std::uint32_t> memoized(const Sheet& sheet, std::string_view name,
                                    std::unordered_map<std::string, std::vector<std::uint32_t>> CommuneMemo::*table,
                                    Lookup&& lookup) {
    CommuneMemo* memo = commune_memo;
    if (!memo || memo->sheet != &sheet) return lookup();
    auto& entries = memo->*table;
    if (auto it = entries.find(std::string(name)); it != entries.end()) return it->second;
    std::vector<std::uint32_t> found = lookup();
    entries.emplace(std::string(name), found);
    return found;
}


}  // namespace

namespace {

std::vector<std::uint32_t> lookup_communes_by_name(const Sheet& sheet, std::string_view name) {
    if (italian_street_type_guard(sheet, name)) return {};
    name = apply_alias(name);
    if (auto hit = exact_communes(sheet, name); !hit.empty()) return hit;
    for (const char* article : kArticles)
        if (auto hit = exact_communes(sheet, std::string(article) + " " + std::string(name)); !hit.empty()) return hit;
    if (name.size() > 1 && name[0] == 'l') {
        bool letter = false;
        for_each_code_point(name.substr(1), [&](UChar32 c) {
            letter = c < 0x80 ? is_ascii_letter(static_cast<char>(c)) : (c >= 0xAA && u_isUAlphabetic(c));
            return false;
        });
        if (letter)
            if (auto hit = exact_communes(sheet, "l " + std::string(name.substr(1))); !hit.empty()) return hit;
    }
    const CountryProfile& profile = current_profile();
    std::string kept;
    bool removed = false;
    for (std::string_view w : space_words(name)) {
        if (profile.quarter_words.contains(w)) {
            removed = true;
            continue;
        }
        if (!kept.empty()) kept += ' ';
        kept += w;
    }
    if (removed && !kept.empty()) return exact_communes(sheet, kept);
    return {};
}

std::vector<std::uint32_t> lookup_communes_by_prefix(const Sheet& sheet, std::string_view name) {
    int letters = 0;
    for_each_code_point(name, [&](UChar32 c) {
        letters += is_letter_or_digit(c);
        return letters < 3;
    });
    if (letters < 3 || italian_street_type_guard(sheet, name)) return {};
    name = apply_alias(name);
    if (auto hit = prefix_communes(sheet, name); !hit.empty()) return hit;
    for (const char* article : kArticles)
        if (auto hit = prefix_communes(sheet, std::string(article) + " " + std::string(name)); !hit.empty()) return hit;
    return {};
}

}  // namespace

std::vector<std::uint32_t> communes_by_name(const Sheet& sheet, std::string_view name) {
    return memoized(sheet, name, &CommuneMemo::by_name, [&] { return lookup_communes_by_name(sheet, name); });
}

std::vector<std::uint32_t> communes_by_prefix(const Sheet& sheet, std::string_view name) {
    return memoized(sheet, name, &CommuneMemo::by_prefix, [&] { return lookup_communes_by_prefix(sheet, name); });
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

std::optional<CityMatch> resolve_city_variants(const Sheet& sheet, std::string_view name) {
    const std::string forms[] = {std::string(name), serbian_to_latin(name), normalize(cyrillic_to_latin(name)),
                                 latin_to_cyrillic(name)};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0 && forms[i] == name) continue;
        auto city = resolve_city(sheet, forms[i]);
        if (city && !(city->lat == 0 && city->lon == 0)) return city;
    }
    return std::nullopt;
}

// ---- tokens and interpretations --------------------------------------------

QueryTokens tokenize_query(std::string_view text) {
    QueryTokens q;
    for (std::string_view w : space_words(text)) q.tokens.emplace_back(w);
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
        if (is_ascii_digits(t, 5, 5)) {
            pc = digits_value(t);
        } else if (t.size() == 6 && is_ascii_digits(std::string_view(t).substr(0, 4), 4, 4) && is_ascii_letter(t[4]) &&
                   is_ascii_letter(t[5])) {
            pc = digits_value(std::string_view(t).substr(0, 4));
        } else if (is_ascii_digits(t, 4, 4) && i + 1 < n && q.tokens[i + 1].size() == 2 &&
                   is_ascii_letter(q.tokens[i + 1][0]) && is_ascii_letter(q.tokens[i + 1][1])) {
            pc = digits_value(t);
            q.consumed[i + 1] = true;
        } else if (is_ascii_digits(t, 6, 6) || (t.size() == 6 && t[0] == '+' && is_ascii_digits(std::string_view(t).substr(1), 5, 5))) {
            pc = digits_value(t[0] == '+' ? std::string_view(t).substr(1) : std::string_view(t));
        }
        if (pc) {
            q.consumed[i] = true;
            q.postcode = {true, *pc};
        }
    }
    return q;
}

namespace {

bool is_ordinal_ending(std::string_view t) {
    static constexpr std::string_view endings[] = {"я", "й", "е", "го", "ой", "ая", "ье", "ого"};
    return std::find(std::begin(endings), std::end(endings), t) != std::end(endings);
}

bool absorbable(std::string_view t) {
    if (t.empty() || !all_letters_or_digits(t)) return false;
    const std::size_t chars = code_point_count(t);
    const bool digit = t.find_first_of("0123456789") != std::string_view::npos;
    if (chars <= 4 && digit) return true;
    if (chars == 1) return true;
    return t == "bis" || t == "ter" || t == "quater" || t == "quinquies" || t == "sexies";
}

std::vector<std::uint16_t> unconsumed_except(const QueryTokens& q, std::size_t skip_from, std::size_t skip_to) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < q.tokens.size(); ++i)
        if (!q.consumed[i] && (i < skip_from || i >= skip_to)) out.push_back(static_cast<std::uint16_t>(i));
    return out;
}

std::optional<std::uint32_t> lookup_suffix(const Sheet& sheet, std::string_view text) {
    if (text.empty()) return std::nullopt;
    return suffix_id(sheet, text);
}

}  // namespace

std::vector<Interpretation> interpretations(const Sheet& sheet, const QueryTokens& q) {
    const std::size_t n = q.tokens.size();
    std::vector<Interpretation> out;

    // House-number positions.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < n; ++i) {
        if (q.consumed[i] || !is_ascii_digits(q.tokens[i], 1, 4)) continue;
        if (i + 1 < n && is_ordinal_ending(q.tokens[i + 1])) continue;
        positions.push_back(i);
        while (i + 1 < n && !q.consumed[i + 1] && is_ascii_digits(q.tokens[i + 1], 1, 4)) ++i;
    }
    for (std::size_t pi = 0; pi < positions.size() && pi < 4; ++pi) {
        const std::size_t p = positions[pi];
        Interpretation with;
        with.has_number = true;
        with.number = digits_value(q.tokens[p]);
        std::string concat;
        std::size_t absorbed = 0;
        for (std::size_t j = 1; j <= 3 && p + j < n; ++j) {
            const std::string& t = q.tokens[p + j];
            if (q.consumed[p + j] || !absorbable(t)) break;
            concat += t;
            if (auto id = lookup_suffix(sheet, concat)) with.suffix_id = *id, absorbed = j;
        }
        with.tokens = unconsumed_except(q, p, p + 1 + absorbed);
        Interpretation without = with;
        without.suffix_id = 0;
        without.tokens = unconsumed_except(q, p, p + 1);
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
        if (d < 1 || d > 4 || d == t.size()) continue;
        const std::string_view rest = std::string_view(t).substr(d);
        if (code_point_count(rest) > 4 || !all_letters_or_digits(rest)) continue;
        Interpretation in;
        in.has_number = true;
        in.number = digits_value(std::string_view(t).substr(0, d));
        std::string concat(rest);
        in.suffix_id = lookup_suffix(sheet, concat).value_or(0);
        std::size_t j = i + 1;
        while (j < n && !q.consumed[j]) {
            const std::string grown = concat + q.tokens[j];
            auto id = lookup_suffix(sheet, grown);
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
        for (std::size_t i = 0; i < n && i < labels.size(); ++i) {
            if (q.consumed[i]) continue;
            switch (read_label(labels[i])) {
                case TokenLabel::street: street.push_back(static_cast<std::uint16_t>(i)); break;
                case TokenLabel::locality: locality.push_back(static_cast<std::uint16_t>(i)); break;
                case TokenLabel::house_number:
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
        if (!street.empty()) {
            in.suffix_id = lookup_suffix(sheet, suffix).value_or(0);
            in.tokens = street;
            in.tokens.insert(in.tokens.end(), locality.begin(), locality.end());
            out.push_back(std::move(in));
        }
    }

    // Rotations: the first token moved to the end.
    const std::size_t built = out.size();
    for (std::size_t i = 0; i < built; ++i) {
        if (out[i].tokens.size() < 2) continue;
        Interpretation r = out[i];
        std::rotate(r.tokens.begin(), r.tokens.begin() + 1, r.tokens.end());
        out.push_back(std::move(r));
    }
    if (out.size() > kMaxInterpretations) out.resize(kMaxInterpretations);
    Interpretation plain;
    plain.tokens = unconsumed_except(q, 0, 0);
    out.push_back(std::move(plain));
    return out;
}

// ---- exact search ----------------------------------------------------------

std::optional<std::uint32_t> street_of_value(const Sheet& sheet, std::uint64_t value) {
    const auto street = static_cast<std::uint32_t>(value);
    if (street >= sheet.street_count()) return std::nullopt;
    return street;
}

namespace {

// The cursor after name 0x1F; none when no key begins with it.
std::optional<MapCursor> name_cursor(const Sheet& sheet, std::string_view name) {
    MapCursor at = map_root(sheet.street_names);
    if (!walk(sheet.street_names, &at, name) || !walk(sheet.street_names, &at, "\x1f")) return std::nullopt;
    return at;
}

}  // namespace

std::vector<std::string_view> commune_codes(const Sheet& sheet, const std::vector<std::uint32_t>& communes) {
    std::vector<std::string_view> codes;
    codes.reserve(communes.size());
    for (std::uint32_t c : communes) codes.push_back(commune_record(sheet, c).code);
    return codes;
}

void streets_in_communes(const Sheet& sheet, std::string_view name, const std::vector<std::string_view>& codes,
                         std::vector<std::uint32_t>* out) {
    const std::optional<MapCursor> after_name = name_cursor(sheet, name);
    if (!after_name) return;
    for (std::string_view code : codes) {
        MapCursor at = *after_name;
        if (!walk(sheet.street_names, &at, code)) continue;
        if (auto value = value_at(sheet.street_names, at))
            if (auto street = street_of_value(sheet, *value)) out->push_back(*street);
    }
}

bool street_name_filed(const Sheet& sheet, std::string_view name) { return name_cursor(sheet, name).has_value(); }

std::string join_tokens(const QueryTokens& q, const Interpretation& in, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
        if (!s.empty()) s += ' ';
        s += q.tokens[in.tokens[i]];
    }
    return s;
}

void add_postcode_flags(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc, MatchFlags* f) {
    if (!pc.has) return;
    const std::uint32_t p = street_record(sheet, street).postcode_number;
    if (p == 0) return;
    f->pc_exact = p == pc.value;
    f->pc_dept = p / 1000 == pc.value / 1000;
}

bool outside_postcode_district(const Sheet& sheet, std::uint32_t street, const QueryPostcode& pc) {
    if (!pc.has) return false;
    const std::uint32_t p = street_record(sheet, street).postcode_number;
    return p != 0 && p / 1000 != pc.value / 1000;
}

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

void add_candidate(CandidateMap& map, std::uint32_t street, const MatchFlags& f) {
    auto [it, fresh] = map.emplace(street, f);
    if (!fresh) it->second.merge(f);
}

void add_variant_streets(const Sheet& sheet, std::string_view variant, bool scoped,
                         const std::vector<std::string_view>& codes, std::size_t unscoped_hits, const MatchFlags& base,
                         const QueryPostcode& postcode, CandidateMap* map) {
    if (scoped) {
        thread_local std::vector<std::uint32_t> found;  // reused: this runs for every edit variant
        found.clear();
        streets_in_communes(sheet, variant, codes, &found);
        for (std::uint32_t street : found) {
            MatchFlags f = base;
            add_postcode_flags(sheet, street, postcode, &f);
            add_candidate(*map, street, f);
        }
        return;
    }
    if (!street_name_filed(sheet, variant)) return;
    auto stream = sheet.street_names.composite_scan(variant);
    for (std::size_t hits = 0; hits < unscoped_hits; ++hits) {
        auto item = stream.next();
        if (!item) break;
        const auto street = street_of_value(sheet, item->value);
        if (!street || outside_postcode_district(sheet, *street, postcode)) continue;
        MatchFlags f = base;
        add_postcode_flags(sheet, *street, postcode, &f);
        add_candidate(*map, *street, f);
    }
}

namespace {

std::vector<std::string> street_text_variants(const Sheet& sheet, const std::string& street_text, bool scoped) {
    std::vector<std::string> variants;
    auto add = [&](std::string v) {
        if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(std::move(v));
    };
    for (std::string& v : street_phrase_variants(street_text)) add(std::move(v));
    (void)sheet;  // German written forms of the street-type ending are added by the German rules.
    if (scoped) {
        const CountryProfile& profile = current_profile();
        const bool cyrillic = has_cyrillic(street_text);
        const TextList& types = cyrillic ? profile.cyrillic_street_types : profile.prefix_street_types;
        bool typed = false;
        for (std::string_view w : space_words(street_text))
            if (std::find(types.begin(), types.end(), w) != types.end()) typed = true;
        if (!typed) {
            for (const std::string& w : types) {
                add(w + " " + street_text);
                if (cyrillic) add(street_text + " " + w);
            }
        }
    }
    return variants;
}

CandidateMap exact_search(const Sheet& sheet, const QueryTokens& q, const Interpretation& in) {
    CandidateMap map;
    const std::size_t n = in.tokens.size();
    if (n == 0) return map;
    for (std::size_t s = 0; s <= std::min(n - 1, kMaxSplits); ++s) {
        const std::string street_text = join_tokens(q, in, 0, n - s);
        std::vector<std::uint32_t> scope;
        bool scope_exact = false;
        if (s > 0) {
            const std::string commune_text = join_tokens(q, in, n - s, n);
            scope = communes_by_name(sheet, commune_text);
            scope_exact = !scope.empty();
            if (scope.empty()) scope = communes_by_prefix(sheet, commune_text);
            if (scope.empty()) continue;
        }
        const std::vector<std::string_view> codes = commune_codes(sheet, scope);
        MatchFlags base;
        base.street_exact = true;
        base.ml = in.from_parser;
        if (s > 0) (scope_exact ? base.commune_exact : base.commune_prefix) = true;
        for (const std::string& v : street_text_variants(sheet, street_text, s > 0))
            add_variant_streets(sheet, v, s > 0, codes, kUnscopedHits, base, q.postcode, &map);
    }
    return map;
}

// ---- the per-thread memo ---------------------------------------------------

struct MemoKey {
    std::string text;
    std::uint64_t k;
    bool exact_only;
    std::optional<CallerStreets> caller;
    bool operator==(const MemoKey&) const = default;
};
struct Memo {
    std::vector<std::pair<MemoKey, std::vector<ScoredResult>>> entries;
};
thread_local Memo* current_memo = nullptr;

std::optional<SearchReference> reference_of(const Sheet& sheet, const QueryTokens& q) {
    const std::size_t n = q.tokens.size();
    std::optional<CityMatch> best;
    for (std::size_t take = 1; take <= 2 && take <= n; ++take) {
        std::string name = q.tokens[n - take];
        if (take == 2) name = q.tokens[n - 2] + " " + q.tokens[n - 1];
        auto city = resolve_city_variants(sheet, name);
        if (city && city->weight >= 2000 && (!best || city->weight > best->weight)) best = city;
    }
    if (best) return SearchReference{true, false, best->lat, best->lon};
    if (sheet.country_anchor) return SearchReference{true, true, sheet.country_anchor->lat, sheet.country_anchor->lon};
    return std::nullopt;
}

std::vector<ScoredResult> run_search(const Sheet& sheet, const std::string& text, std::uint64_t k,
                                     const SearchOptions& options) {
    std::vector<ScoredResult> results;
    CommuneMemoScope commune_lookups(sheet);
    const QueryTokens q = tokenize_query(text);
    if (q.tokens.empty()) return results;
    const std::vector<Interpretation> interps = interpretations(sheet, q);

    CandidateMap retained;
    std::size_t chosen = 0;
    int best = 0;
    for (std::size_t i = 0; i < interps.size(); ++i) {
        retain_better(exact_search(sheet, q, interps[i]), i, &retained, &chosen, &best);
        if (!retained.empty() && best >= 8) break;
    }
    if (retained.empty() && !options.exact_only) {
        std::size_t fuzzy_interp = 0;
        CandidateMap fuzzy = fuzzy_streets(sheet, q, interps, &fuzzy_interp);
        retain_better(std::move(fuzzy), fuzzy_interp, &retained, &chosen, &best);
        if (retained.empty()) {
            std::size_t subset_interp = 0;
            CandidateMap subset = subset_streets(sheet, q, interps, &subset_interp);
            retain_better(std::move(subset), subset_interp, &retained, &chosen, &best);
        }
    }
    if (retained.empty()) return results;
    const Interpretation& interp = interps[chosen];

    // Postcode filter: streets of another postcode district go.
    std::vector<std::pair<std::uint32_t, MatchFlags>> candidates;
    for (const auto& [street, f] : retained)
        if (!outside_postcode_district(sheet, street, q.postcode)) candidates.emplace_back(street, f);

    // Streets the caller listed, by the normalized names of the candidates
    // (after the postcode filter) found without a commune.
    std::vector<std::pair<std::uint32_t, MatchFlags>> caller_candidates;
    if (options.caller) {
        std::map<std::string, MatchFlags> by_name;
        for (const auto& [street, f] : candidates) {
            if (f.commune_exact || f.commune_prefix) continue;
            MatchFlags g;
            g.street_exact = f.street_exact;
            g.street_fuzzy = f.street_fuzzy;
            g.ml = f.ml;
            g.pc_exact = f.pc_exact;
            g.pc_dept = f.pc_dept;
            auto [it, fresh] = by_name.emplace(normalize(street_name(sheet, street_record(sheet, street))), g);
            if (!fresh) it->second.merge(g);
        }
        for (std::uint32_t street : options.caller->streets) {
            auto it = by_name.find(normalize(street_name(sheet, street_record(sheet, street))));
            if (it == by_name.end()) continue;
            MatchFlags f;
            f.street_exact = it->second.street_exact;
            f.street_fuzzy = it->second.street_fuzzy;
            f.ml = it->second.ml;
            const std::uint32_t p = street_record(sheet, street).postcode_number;
            if (p != 0 && q.postcode.has) {
                if (p / 1000 != q.postcode.value / 1000) continue;
                f.pc_dept = true;
                f.pc_exact = p == q.postcode.value;
            } else {
                f.pc_exact = it->second.pc_exact;
                f.pc_dept = it->second.pc_dept;
            }
            caller_candidates.emplace_back(street, f);
        }
    }

    auto weight_of = [&](std::uint32_t street) { return commune_record(sheet, street_record(sheet, street).commune).weight; };
    std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        const int fa = flag_score(a.second), fb = flag_score(b.second);
        if (fa != fb) return fa > fb;
        const std::uint32_t wa = weight_of(a.first), wb = weight_of(b.first);
        if (wa != wb) return wa > wb;
        return a.first < b.first;
    });
    const std::size_t keep = 3 * static_cast<std::size_t>(std::max<std::uint64_t>(10, std::min<std::uint64_t>(k, 100)));
    if (candidates.size() > keep) candidates.resize(keep);
    for (const auto& cc : caller_candidates) {
        const bool present = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == cc.first; });
        if (!present) candidates.push_back(cc);
    }

    const std::vector<std::string> words = similarity_words(text);
    results.reserve(candidates.size());
    for (const auto& [street, f] : candidates) results.push_back(build_result(sheet, street, f, interp, q.postcode, words));

    const SearchReference reference = reference_of(sheet, q).value_or(SearchReference{});
    order_results(&results, q.postcode, options.caller, reference);
    finish_search(sheet, &results, k, q.postcode, options.caller, reference);
    return results;
}

}  // namespace

std::vector<ScoredResult> search_streets(const Sheet& sheet, std::string_view raw_text, std::uint64_t k,
                                         const SearchOptions& options) {
    const std::string text = normalize(raw_text);
    Memo* memo = current_memo;
    const bool memo_usable = memo && options.locality.empty();
    MemoKey key;
    if (memo_usable) {
        key = MemoKey{text, k, options.exact_only,
                      options.caller ? std::optional<CallerStreets>(*options.caller) : std::nullopt};
        for (const auto& [mk, value] : memo->entries)
            if (mk == key) return value;
    }
    std::vector<ScoredResult> results = run_search(sheet, text, k, options);
    if (memo_usable && memo->entries.size() <= 127 && results.size() <= 64) memo->entries.emplace_back(std::move(key), results);
    return results;
}

StreetSearchMemoScope::StreetSearchMemoScope() : previous_(current_memo) { current_memo = new Memo(); }
StreetSearchMemoScope::~StreetSearchMemoScope() {
    delete current_memo;
    current_memo = static_cast<Memo*>(previous_);
}

}  // namespace orbisto
