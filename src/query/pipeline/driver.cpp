#include "query/pipeline/driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fst/levenshtein.h"
#include "text/normalize.h"
#include "query/pipeline/search_attempt.h"
#include "query/search/communes.h"
#include "query/parse/components.h"
#include "query/search/house.h"
#include "sheet/profile.h"
#include "query/parse/regional.h"
#include "query/search/scoring.h"
#include "query/search/search.h"
#include "sheet/street_keys.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

std::string_view trim_ws(std::string_view s) {
    auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool precision_is(const Results& r, std::initializer_list<std::string_view> labels) {
    if (r.empty()) return false;
    const std::string_view p(r[0].record.precision);
    return std::find(labels.begin(), labels.end(), p) != labels.end();
}

bool lies_in(const ScoredResult& r, std::string_view locality) { return normalize(r.record.commune) == locality; }

bool house_result_for(const Results& r, std::uint32_t n) {
    if (r.empty() || std::string_view(r[0].record.precision) != "house" || !r[0].record.housenumber) return false;
    auto v = house_number_value(*r[0].record.housenumber);
    return v && *v == n;
}

bool street_match(const ScoredResult& r) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [](const char* f) {
        return std::string_view(f) == "street_exact" || std::string_view(f) == "street_fuzzy";
    });
}

// A letter and only letters, White_Space, ‘'’, ‘-’ and ‘’’.
bool locality_like(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    bool letter = false;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        const bool is_letter = c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : u_isUAlphabetic(c);
        if (is_letter) {
            letter = true;
            continue;
        }
        if (u_isUWhiteSpace(c) || c == '\'' || c == '-' || c == 0x2019) continue;
        return false;
    }
    return letter;
}

bool has_word(std::string_view words, std::string_view word) {
    std::size_t start = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (start < words.size()) {
        while (start < words.size() && ws(words[start])) ++start;
        std::size_t end = start;
        while (end < words.size() && !ws(words[end])) ++end;
        if (words.substr(start, end - start) == word) return true;
        start = end;
    }
    return false;
}

void make_non_increasing(Results* rs) {
    for (std::size_t i = 1; i < rs->size(); ++i)
        (*rs)[i].record.confidence = std::min((*rs)[i].record.confidence, (*rs)[i - 1].record.confidence);
}

// The street-number-city lookup: ‹street, number, locality› read directly
// from the street map.
void street_number_city(const Sheet& sheet, std::string_view query, std::uint64_t k,
                        const std::optional<RegionalForm>& regional, Results* u) {
    const std::vector<std::string_view> segs = split_commas(query);
    if (segs.size() < 2) return;
    std::string_view street, token;
    bool number_in_second = false;
    std::string_view t = segs[1];
    if (auto dash = t.find(" - "); dash != std::string_view::npos) t = t.substr(0, dash);
    t = trim_ws(t);
    if (is_house_number_token(t)) {
        street = segs[0];
        token = t;
        number_in_second = true;
    } else {
        const std::string_view s0 = segs[0];
        std::size_t ws = s0.find_last_of(" \t\n\r");
        if (ws == std::string_view::npos) return;
        const std::string_view w = s0.substr(ws + 1);
        if (!is_house_number_token(w)) return;
        street = s0.substr(0, ws);
        token = w;
    }
    auto nv = house_number_value(token);
    if (!nv) return;
    const std::uint32_t n = *nv;
    if (house_result_for(*u, n)) return;

    std::string_view locality;
    std::string regional_locality;
    if (regional) {
        regional_locality = regional->locality;
        locality = regional_locality;
    } else if (segs.size() == 2 && !number_in_second) {
        locality = segs.back();
    } else if (segs.size() == 3 && number_in_second) {
        locality = segs.back();
    } else {
        return;
    }
    if (!regional && !locality_like(locality)) return;
    const std::string city = normalize(locality);

    std::string sfx = normalize(token);
    sfx.erase(0, sfx.find_first_not_of("0123456789") == std::string::npos ? sfx.size()
                                                                          : sfx.find_first_not_of("0123456789"));
    const std::uint32_t suffix = sfx.empty() ? 0 : suffix_id(sheet, sfx).value_or(0);

    Interpretation interp;
    interp.has_number = true;
    interp.number = n;
    interp.suffix_id = suffix;
    const std::vector<std::uint32_t> communes = communes_by_name(sheet, city);
    const std::vector<std::string> words = similarity_words(normalize(query));
    Results kept;
    std::string key;
    for (const std::string& v : street_key_variants(normalize(street))) {
        for (std::uint32_t c : communes) {
            key = v;
            key += '\x1f';
            key += commune_record(sheet, c).code;
            auto hit = sheet.street_names.get(key);
            if (!hit) continue;
            MatchFlags f;
            f.street_exact = true;
            f.commune_exact = true;
            ScoredResult r = build_result(sheet, static_cast<std::uint32_t>(*hit), f, interp, QueryPostcode{}, words);
            if (std::string_view(r.record.precision) != "house" || !r.record.housenumber) continue;
            auto hv = house_number_value(*r.record.housenumber);
            if (!hv || *hv != n || !lies_in(r, city)) continue;
            kept.push_back(std::move(r));
        }
    }
    if (kept.empty()) return;
    auto total_order = [](float f) {
        std::int32_t i;
        std::memcpy(&i, &f, 4);
        return i < 0 ? ~i ^ std::int32_t(0x80000000) : i;  // IEEE total order as an integer
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const ScoredResult& a, const ScoredResult& b) {
        if (a.record.score != b.record.score || total_order(a.record.score) != total_order(b.record.score))
            return total_order(a.record.score) > total_order(b.record.score);
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        if (a.house_distance != b.house_distance) return a.house_distance < b.house_distance;
        if (a.commune_weight != b.commune_weight) return a.commune_weight > b.commune_weight;
        return a.street < b.street;
    });
    if (kept.size() > k) kept.resize(static_cast<std::size_t>(k));
    make_non_increasing(&kept);
    *u = std::move(kept);
}

}  // namespace

Results guarded_search(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    Results r = search_attempt(sheet, query, k);
    const auto enabled = profile_setting("enabled");
    const auto regions = profile_setting("regions");
    const auto forms = profile_setting("forms");
    if (enabled != "1" || !regions || !forms) return r;
    const std::vector<std::string_view> segs = split_commas(query);
    const auto digits = numeric_setting("postal_digits");
    const auto split = numeric_setting("postal_split");
    if (!digits || !split || segs.empty()) return r;
    std::size_t i;
    if (is_postcode(segs.back(), digits, split)) {
        if (segs.size() == 1) return r;
        i = segs.size() - 2;
    } else {
        i = segs.size() - 1;
    }
    std::string_view s = segs[i];
    std::string_view locality;
    std::size_t locality_index;
    if (has_word(*forms, "comma") && is_region_word(s, *regions)) {
        if (i == 0) return r;
        locality = segs[i - 1];
        locality_index = i - 1;
    } else if (has_word(*forms, "hyphen")) {
        const std::size_t dash = s.find(" - ");
        if (dash == std::string_view::npos) return r;
        if (!is_region_word(trim_ws(s.substr(dash + 3)), *regions)) return r;
        locality = trim_ws(s.substr(0, dash));
        locality_index = i;
    } else {
        return r;
    }
    if (locality_index < 1 || !locality_like(locality)) return r;

    std::optional<std::string> rewritten;
    if (locality_index == 3 && !trim_ws(segs[0]).empty() && !trim_ws(segs[2]).empty()) {
        const std::string no_number = normalize(segs[1]);
        if (no_number == "sn" || no_number == "s n") {
            std::string q;
            for (std::size_t j = 0; j < segs.size(); ++j) {
                if (j == 2) continue;
                if (!q.empty()) q += ", ";
                q += segs[j];
            }
            rewritten = q;
        }
    }
    const std::string l = normalize(locality);
    if (precision_is(r, {"near", "interp", "house"})) return r;
    if (rewritten) {
        Results r2 = search_attempt(sheet, *rewritten, k);
        if (!r2.empty() && lies_in(r2[0], l)) return r2;
    }
    if (!r.empty() && lies_in(r[0], l)) return r;
    return {};
}

Results search_with_postcode_retry(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    Results r = guarded_search(sheet, query, k);
    if (precision_is(r, {"near", "interp", "house"})) return r;
    auto q2 = postcode_split_rewrite(query, numeric_setting("postal_digits"), numeric_setting("postal_split"));
    if (!q2) return r;
    Results r2 = guarded_search(sheet, *q2, k);
    return r2.empty() ? r : r2;
}

Results search_readings(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    clear_automaton_cache();
    Results r = search_with_postcode_retry(sheet, query, k);
    Results u = r;
    const std::optional<RegionalForm> p = parse_regional_address(query);
    if (!p) {
        if (!precision_is(r, {"house"})) {
            if (auto s = parse_street_number(query)) {
                const StreetKeyIndex& index = street_index(sheet);
                auto it = index.find(canonical_street_key(s->street, street_type_classes(sheet)));
                if (it != index.end())
                    if (auto h = resolve_house_on_streets(sheet, it->second, s->number)) u = {std::move(*h)};
            }
        }
    } else if (!precision_is(r, {"house"}) && !(precision_is(r, {"near", "interp"}) && lies_in(r[0], p->locality))) {
        for (const std::string& v : p->variants) {
            if (v.empty()) continue;
            Results r2 = search_with_postcode_retry(sheet, v, k);
            if (house_result_for(r2, p->number) && lies_in(r2[0], p->locality)) {
                u = std::move(r2);
                break;
            }
        }
    }
    if (!current_profile().street_type_synonyms.empty()) street_number_city(sheet, query, k, p, &u);
    return u;
}

Results geocode_driver(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    Results r = search_readings(sheet, query, k);
    const CountryProfile& profile = current_profile();
    const std::size_t comma = query.find(',');
    if (r.empty() && !profile.label_words.empty() && comma != std::string_view::npos) {
        const std::string head = normalize(query.substr(0, comma));
        const std::string_view rest = trim_ws(query.substr(comma + 1));
        bool labelled = false;
        for (const std::string& w : profile.label_words) {
            const std::string nw = normalize(w);
            if (nw.empty() || !head.starts_with(nw)) continue;
            if (head.size() == nw.size() || head[nw.size()] == ' ') labelled = true;
        }
        if (!rest.empty() && labelled) r = search_readings(sheet, rest, k);
    }
    if (!r.empty()) return r;

    const auto digits = numeric_setting("postal_digits");
    const auto split = numeric_setting("postal_split");
    if (comma == std::string_view::npos && profile_setting("enabled") == "1" && digits && split &&
        profile_setting("regions")) {
        if (auto q2 = insert_regional_commas(sheet, query); q2 && *q2 != query && q2->find(',') != std::string::npos) {
            auto p = parse_regional_address(*q2);
            std::optional<StreetNumberForm> s;
            if (!p) s = parse_street_number(*q2);
            if (p || s) {
                const std::uint32_t n = p ? p->number : s->number;
                Results r2 = search_readings(sheet, *q2, k);
                if (house_result_for(r2, n) && street_match(r2[0]) && (!p || lies_in(r2[0], p->locality))) return r2;
            }
        }
    }

    const std::optional<TailLocality> t = split_tail_locality(sheet, query);
    if (t) {
        auto n = house_number_value(trim_ws(t->house_number));
        const std::string l = normalize(trim_ws(t->locality));
        Results r3 = search_readings(sheet, t->rewritten, k);
        if (n && house_result_for(r3, *n) && street_match(r3[0]) && lies_in(r3[0], l)) return r3;
    }

    if (!profile_setting("street_titles")) return {};
    std::string street, locality;
    std::uint32_t n = 0;
    bool have_locality = false;
    if (t) {
        street = std::string(trim_ws(t->rewritten.substr(0, t->rewritten.find(','))));
        locality = normalize(trim_ws(t->locality));
        have_locality = true;
        auto v = house_number_value(trim_ws(t->house_number));
        if (!v) return {};
        n = *v;
    } else if (auto p = parse_regional_address(query)) {
        street = comma == std::string_view::npos ? std::string(query) : std::string(trim_ws(query.substr(0, comma)));
        locality = p->locality;
        have_locality = true;
        n = p->number;
    } else if (auto s = parse_street_number(query)) {
        street = s->street;
        n = s->number;
    } else {
        return {};
    }
    auto key = title_free_street_key(street);
    if (!key) return {};
    const StreetKeyIndex& index = title_free_street_index(sheet);
    auto it = index.find(*key);
    if (it == index.end()) return {};
    const TextMap& classes = street_type_classes(sheet);
    const bool plain = canonical_street_key(street_key(street), classes) == *key;
    std::vector<std::uint32_t> streets;
    for (std::uint32_t s : it->second) {
        const std::string_view name = street_name(sheet, street_record(sheet, s));
        if (plain && canonical_street_key(street_key(name), classes) == *key) continue;
        if (have_locality && normalize(commune_name(sheet, street_record(sheet, s).commune)) != locality) continue;
        streets.push_back(s);
    }
    if (auto h = resolve_house_on_streets(sheet, streets, n)) return {std::move(*h)};
    return {};
}

std::optional<ScoredResult> resolve_house_on_streets(const Sheet& sheet, const std::vector<std::uint32_t>& streets,
                                                     std::uint32_t number) {
    std::optional<ScoredResult> found;
    double lat = 0, lon = 0;
    for (std::uint32_t s : streets) {
        if (s >= sheet.street_count() || street_record(sheet, s).house_count == 0) continue;
        HouseCursor cursor = house_entries(sheet, s);
        HouseEntry h;
        std::optional<HouseEntry> hit;
        while (cursor.next(&h))
            if (h.number == number) {
                hit = h;
                break;
            }
        if (!hit) continue;
        if (found) {
            if (haversine_km(lat, lon, from_e7(hit->lat), from_e7(hit->lon)) > 0.15) return std::nullopt;
            continue;
        }
        lat = from_e7(hit->lat);
        lon = from_e7(hit->lon);
        const StreetRecord sr = street_record(sheet, s);
        ScoredResult r;
        r.street = s;
        r.flags.street_exact = true;
        r.flags.house = true;
        r.flags.number_requested = true;
        r.flags.house_rep = hit->suffix == 0;
        r.record.precision = "house";
        r.record.housenumber = house_number_text(sheet, number, hit->suffix);
        r.record.street = std::string(street_name(sheet, sr));
        r.record.commune = std::string(commune_name(sheet, sr.commune));
        const bool dictionary = sheet.format_version >= 7 && sr.postcode_offset == kHouseDictionaryMarker;
        r.record.postcode = dictionary ? postcode_text(sheet, s, hit->postcode_entry) : street_postcode_text(sheet, sr);
        r.record.lat = lat;
        r.record.lon = lon;
        r.record.flags = {"street_exact"};
        if (r.flags.house_rep) r.record.flags.push_back("house_rep");
        r.features = {1, 0, 0, 0, 0, 0, 0, 1, float(r.flags.house_rep), 1};
        if (sheet.rank)
            r.record.score = rank_score(*sheet.rank, std::span<const float, kRankFeatureCount>(r.features.data(), 10)) + 1.0f;
        else
            r.record.score = static_cast<float>(flag_score(r.flags) + 1);
        r.record.confidence = confidence_of("house", r.flags);
        if (r.record.score < 0) r.record.confidence = std::min(r.record.confidence, 0.4f);
        if (auto region = region_at(sheet.regions, lat, lon)) r.record.region = std::string(*region);
        r.commune_weight = commune_record(sheet, sr.commune).weight;
        found = std::move(r);
    }
    return found;
}

}  // namespace orbisto
