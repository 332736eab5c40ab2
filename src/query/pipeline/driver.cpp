/*
 * Answers an address query by trying several readings of it in a fixed order and stopping at the
 * first that gives results. geocode_driver reads the text as given, then rewritten forms of it,
 * and ends with a direct lookup in a street index. Below it, search_readings builds on a retry
 * with a split postcode, which in turn builds on a guard that empties an answer lying outside the
 * locality the query names. An empty list is therefore a signal: it is what moves geocode_driver
 * on to its next step. Settings of the current country profile decide which steps take part.
 */
#include "query/pipeline/driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fst/levenshtein.h"
#include "text/normalize.h"
#include "text/scan.h"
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


// Looks at the first result alone, which stands for the whole list; an empty list matches no
// label.
bool precision_is(const Results& r, std::initializer_list<std::string_view> labels) {
    if (r.empty()) return false;
    const std::string_view p(r[0].record.precision);
    return std::find(labels.begin(), labels.end(), p) != labels.end();
}

// Only the commune is normalized here, so the caller must pass `locality` in normalized form or
// equal names will not match.
bool lies_in(const ScoredResult& r, std::string_view locality) { return normalize(r.record.commune) == locality; }

// True when the first result is a house whose number has the value n. Callers rely on the false
// for an empty list: they read element 0 right after this check.
bool house_result_for(const Results& r, std::uint32_t n) {
    if (r.empty() || std::string_view(r[0].record.precision) != "house" || !r[0].record.housenumber) return false;
    auto v = house_number_value(*r[0].record.housenumber);
    return v && *v == n;
}

// The flags are C strings, so they are compared by content; comparing the pointers would depend on
// where the literals are stored.
bool street_match(const ScoredResult& r) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [](const char* f) {
        return std::string_view(f) == "street_exact" || std::string_view(f) == "street_fuzzy";
    });
}



// Caps each confidence at the one before it, so 0.9, 0.7, 0.8 becomes 0.9, 0.7, 0.7. The list must
// already be in its final order; empty and single-item lists stay as they are.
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
    // The second segment is tried as the number first, without anything after " - ": in "Main
    // Street, 12 - Centre, Town" it gives "12".
    std::string_view t = segs[1];
    if (auto dash = t.find(" - "); dash != std::string_view::npos) t = t.substr(0, dash);
    t = trim_white_space(t);
    if (is_house_number_token(t)) {
        street = segs[0];
        token = t;
        number_in_second = true;
    } else {
        // Otherwise the last word of the first segment must be the number: "Main Street 12, Town"
        // splits into "Main Street" and "12". A segment of one word has no room for both and ends
        // the lookup.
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
    // An answer that already names this house number stays as it is; the lookup below would only
    // replace it.
    if (house_result_for(*u, n)) return;

    std::string_view locality;
    // Declared outside the branch because `locality` is a view into it and is still read after the
    // branch ends.
    std::string regional_locality;
    if (regional) {
        regional_locality = regional->locality;
        locality = regional_locality;
    } else if (segs.size() == 2 && !number_in_second) {
        // Without a regional form, just two shapes are accepted: "street number, locality" and
        // "street, number, locality". With other segment counts it is unclear which segment is the
        // locality, so the lookup gives up.
        locality = segs.back();
    } else if (segs.size() == 3 && number_in_second) {
        locality = segs.back();
    } else {
        return;
    }
    if (!regional && !is_locality_text(locality)) return;
    const std::string city = normalize(locality);

    // What follows the leading digits is the suffix: "12b" leaves "b". For a plain "12" the search
    // finds no non-digit, and the whole string is erased instead of passing npos as a count to
    // keep. An unknown suffix falls back to group 0.
    std::string sfx = normalize(token);
    sfx.erase(0, sfx.find_first_not_of("0123456789") == std::string::npos ? sfx.size()
                                                                          : sfx.find_first_not_of("0123456789"));
    const std::uint32_t suffix = suffix_group_by_key(sheet, suffix_key(sfx)).value_or(0);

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
            // The street map is keyed by street key, the separator 0x1f and the commune code, so
            // each spelling variant is looked up once in each commune that bears the name.
            key = v;
            key += '\x1f';
            key += commune_record(sheet, c).code;
            auto hit = sheet.street_names.get(key);
            if (!hit) continue;
            MatchFlags f;
            f.street_exact = true;
            f.commune_exact = true;
            ScoredResult r = build_result(sheet, static_cast<std::uint32_t>(*hit), f, interp, QueryPostcode{}, words);
            // A street hit does not yet mean the house was found. Results that are not a house,
            // carry another number or lie in another commune are dropped, so whatever is kept fits
            // all three parts of the query.
            if (std::string_view(r.record.precision) != "house" || !r.record.housenumber) continue;
            auto hv = house_number_value(*r.record.housenumber);
            if (!hv || *hv != n || !lies_in(r, city)) continue;
            kept.push_back(std::move(r));
        }
    }
    // With nothing kept, the caller's answer is left untouched.
    if (kept.empty()) return;
    auto total_order = [](float f) {
        // Copies the bits of the float and flips the negative ones so that integers sort as the
        // floats do: -0.0 becomes -1, just below +0.0 at 0. A NaN score also gets a fixed place,
        // which std::stable_sort needs for a consistent order.
        std::int32_t i;
        std::memcpy(&i, &f, 4);
        return i < 0 ? ~i ^ std::int32_t(0x80000000) : i;  // IEEE total order as an integer
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const ScoredResult& a, const ScoredResult& b) {
        if (a.record.score != b.record.score || total_order(a.record.score) != total_order(b.record.score))
            return total_order(a.record.score) > total_order(b.record.score);
        // Equal scores are settled by higher similarity, then the nearer house, then the heavier
        // commune. The street index comes last and makes the order independent of the order in
        // which variants and communes were visited.
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        if (a.house_distance != b.house_distance) return a.house_distance < b.house_distance;
        if (a.commune_weight != b.commune_weight) return a.commune_weight > b.commune_weight;
        return a.street < b.street;
    });
    if (kept.size() > k) kept.resize(static_cast<std::size_t>(k));
    // Must follow the sort, which orders by score and may leave confidences rising down the list.
    make_non_increasing(&kept);
    *u = std::move(kept);
}

}  // namespace

// Runs the plain search, then holds its answer to the locality when the query ends in a region,
// with or without a postcode after it. Where the profile or the query does not fit that pattern,
// the plain answer is returned unchecked.
Results guarded_search(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    Results answer = search_attempt(sheet, query, k);
    const auto enabled = profile_setting("enabled");
    const auto regions = profile_setting("regions");
    const auto forms = profile_setting("forms");
    // An unset "enabled" also compares unequal to "1", so a profile without the setting returns
    // here.
    if (enabled != "1" || !regions || !forms) return answer;
    const std::vector<std::string_view> segs = split_commas(query);
    const auto digits = numeric_setting("postal_digits");
    const auto split = numeric_setting("postal_split");
    if (!digits || !split || segs.empty()) return answer;
    std::size_t i;
    // Finds the segment that should hold the region: the last one, or the one before it when a
    // postcode ends the query. In "Street, Town, Region, Postcode" i is 2. A lone postcode has no
    // such segment.
    if (is_postcode(segs.back(), digits, split)) {
        if (segs.size() == 1) return answer;
        i = segs.size() - 2;
    } else {
        i = segs.size() - 1;
    }
    std::string_view s = segs[i];
    std::string_view locality;
    std::size_t locality_index;
    // The comma form has the region in a segment of its own, with the locality one segment
    // earlier. If that does not fit, the hyphen form is tried, where "Town - Region" shares a
    // segment and the locality index is i itself.
    if (has_setting_word(*forms, "comma") && is_region_word(s, *regions)) {
        if (i == 0) return answer;
        locality = segs[i - 1];
        locality_index = i - 1;
    } else if (has_setting_word(*forms, "hyphen")) {
        const std::size_t dash = s.find(" - ");
        if (dash == std::string_view::npos) return answer;
        // The offset of 3 skips the separator " - ". The first one counts, so in "A - B - Region"
        // the text tested is "B - Region".
        if (!is_region_word(trim_white_space(s.substr(dash + 3)), *regions)) return answer;
        locality = trim_white_space(s.substr(0, dash));
        locality_index = i;
    } else {
        return answer;
    }
    // The locality may not be the first segment: something must stand before it for the query to
    // be more than a place name.
    if (locality_index < 1 || !is_locality_text(locality)) return answer;

    std::optional<std::string> rewritten;
    // Handles four parts before the region, the second being "sn" or "s n": "Street, sn, District,
    // Town - Region" is rewritten without its third segment as "Street, sn, Town - Region".
    if (locality_index == 3 && !trim_white_space(segs[0]).empty() && !trim_white_space(segs[2]).empty()) {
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
    // An answer at house level or close to it is accepted without comparing communes, and this
    // comes before the second search so that its cost is spent on weaker answers.
    if (precision_is(answer, {"near", "interp", "house"})) return answer;
    if (rewritten) {
        Results rewritten_answer = search_attempt(sheet, *rewritten, k);
        if (!rewritten_answer.empty() && lies_in(rewritten_answer[0], l)) return rewritten_answer;
    }
    // A coarser answer survives only inside the named locality. Otherwise the empty list lets the
    // callers try another reading instead of showing a place elsewhere.
    if (!answer.empty() && lies_in(answer[0], l)) return answer;
    return {};
}

// Searches again with the postcode split when the first answer is weaker than the listed
// precisions. Any non-empty second answer wins, even if it is no more precise; an empty one leaves
// the first in place.
Results search_with_postcode_retry(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    Results answer = guarded_search(sheet, query, k);
    if (precision_is(answer, {"near", "interp", "house"})) return answer;
    auto split_query = postcode_split_rewrite(query, numeric_setting("postal_digits"), numeric_setting("postal_split"));
    if (!split_query) return answer;
    Results split_answer = guarded_search(sheet, *split_query, k);
    return split_answer.empty() ? answer : split_answer;
}

Results search_readings(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    clear_automaton_cache();
    // The plain answer, unless a reading below finds a better one.
    Results reading = search_with_postcode_retry(sheet, query, k);
    const std::optional<RegionalForm> regional = parse_regional_address(query);
    if (!regional) {
        // For a street and number without a regional form, the house is looked up directly in the
        // street index. A hit replaces the whole list with that one house; if the house is missing
        // or ambiguous, the plain answer stays.
        if (!precision_is(reading, {"house"})) {
            if (auto street_number = parse_street_number(query)) {
                const StreetKeyIndex& index = street_index(sheet);
                auto it = index.find(canonical_street_key(street_number->street, street_type_classes(sheet)));
                if (it != index.end())
                    if (auto house = resolve_house_on_streets(sheet, it->second, street_number->number))
                        reading = {std::move(*house)};
            }
        }
    } else if (!precision_is(reading, {"house"}) &&
               !(precision_is(reading, {"near", "interp"}) && lies_in(reading[0], regional->locality))) {
        // Variants are tried in order up to the first that gives the requested number in the
        // requested locality. A variant that finds something else is ignored, so this loop cannot
        // worsen the plain answer.
        for (const std::string& v : regional->variants) {
            if (v.empty()) continue;
            Results variant_answer = search_with_postcode_retry(sheet, v, k);
            if (house_result_for(variant_answer, regional->number) && lies_in(variant_answer[0], regional->locality)) {
                reading = std::move(variant_answer);
                break;
            }
        }
    }
    // Runs last because it judges the reading chosen so far and may overwrite it in place.
    if (!current_profile().street_type_synonyms.empty()) street_number_city(sheet, query, k, regional, &reading);
    return reading;
}

namespace {

// Step 2: a query that begins with a label (‹Lieferadresse: …›, the
// profile's label words) before its first comma is read without it.
Results without_label_prefix(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    const CountryProfile& profile = current_profile();
    const std::size_t comma = query.find(',');
    if (profile.label_words.empty() || comma == std::string_view::npos) return {};
    const std::string head = normalize(query.substr(0, comma));
    // Everything up to the first comma goes, not just the label: with the label "ship to", "Ship
    // to office, Main Street 5" is read as "Main Street 5".
    const std::string_view rest = trim_white_space(query.substr(comma + 1));
    bool labelled = false;
    for (const std::string& w : profile.label_words) {
        const std::string label = normalize(w);
        // An empty label would be a prefix of any text, so it is skipped. The label must also end
        // at a word boundary: "ship" fits "ship to" but not "shipping".
        if (label.empty() || !head.starts_with(label)) continue;
        if (head.size() == label.size() || head[label.size()] == ' ') labelled = true;
    }
    if (rest.empty() || !labelled) return {};
    return search_readings(sheet, rest, k);
}

// Step 3: a query written without commas in a country of regional forms,
// read with the commas put in; kept only for the house it names.
std::optional<Results> with_regional_commas(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    if (query.find(',') != std::string_view::npos || profile_setting("enabled") != "1" ||
        !numeric_setting("postal_digits") || !numeric_setting("postal_split") || !profile_setting("regions"))
        return std::nullopt;
    const auto with_commas = insert_regional_commas(sheet, query);
    // A rewrite that changes nothing or adds no comma would repeat a search already made.
    if (!with_commas || *with_commas == query || with_commas->find(',') == std::string::npos) return std::nullopt;
    const auto regional = parse_regional_address(*with_commas);
    std::optional<StreetNumberForm> street_number;
    if (!regional) street_number = parse_street_number(*with_commas);
    if (!regional && !street_number) return std::nullopt;
    const std::uint32_t number = regional ? regional->number : street_number->number;
    Results answer = search_readings(sheet, *with_commas, k);
    // Since the commas are a guess, the house number, the street and, for a regional form, the
    // locality must all agree. house_result_for stands first because it rules out an empty list
    // before answer[0] is read.
    if (house_result_for(answer, number) && street_match(answer[0]) &&
        (!regional || lies_in(answer[0], regional->locality)))
        return answer;
    return std::nullopt;
}

// Step 4: the locality moved out of the tail after the house number.
std::optional<Results> with_tail_locality(const Sheet& sheet, const TailLocality& tail, std::uint64_t k) {
    const auto number = house_number_value(trim_white_space(tail.house_number));
    const std::string locality = normalize(trim_white_space(tail.locality));
    Results answer = search_readings(sheet, tail.rewritten, k);
    // The same strict check as in step 3, here with the locality always required, because the
    // rewrite moved it.
    if (number && house_result_for(answer, *number) && street_match(answer[0]) && lies_in(answer[0], locality))
        return answer;
    return std::nullopt;
}

// Step 5: with the "street_titles" setting, the street looked up by its
// title-free key in the title-free street index, and the house found
// directly on those streets.
Results title_free_lookup(const Sheet& sheet, std::string_view query, const std::optional<TailLocality>& tail) {
    if (!profile_setting("street_titles")) return {};
    const std::size_t comma = query.find(',');
    std::string street, locality;
    std::uint32_t number = 0;
    bool have_locality = false;
    // The parts come from the first source that applies: the split tail, then a regional form,
    // then a bare street and number. A tail whose number cannot be read ends the step without
    // trying the others.
    if (tail) {
        street = std::string(trim_white_space(tail->rewritten.substr(0, tail->rewritten.find(','))));
        locality = normalize(trim_white_space(tail->locality));
        have_locality = true;
        auto value = house_number_value(trim_white_space(tail->house_number));
        if (!value) return {};
        number = *value;
    } else if (auto regional = parse_regional_address(query)) {
        street = comma == std::string_view::npos ? std::string(query)
                                                 : std::string(trim_white_space(query.substr(0, comma)));
        locality = regional->locality;
        have_locality = true;
        number = regional->number;
    } else if (auto street_number = parse_street_number(query)) {
        street = street_number->street;
        number = street_number->number;
    } else {
        return {};
    }
    auto key = title_free_street_key(street);
    if (!key) return {};
    const StreetKeyIndex& index = title_free_street_index(sheet);
    auto it = index.find(*key);
    if (it == index.end()) return {};
    const TextMap& classes = street_type_classes(sheet);
    // True when the query's street carries no title. Streets whose ordinary key equals it are then
    // skipped below, leaving those that match only once their title is removed. If "doctor" is a
    // title, "Silva Street" leaves "Doctor Silva Street" but not "Silva Street"; a query with the
    // title keeps both.
    const bool plain = canonical_street_key(street_key(street), classes) == *key;
    std::vector<std::uint32_t> streets;
    for (std::uint32_t candidate : it->second) {
        const StreetRecord record = street_record(sheet, candidate);
        if (plain && canonical_street_key(street_key(street_name(sheet, record)), classes) == *key) continue;
        // Without a locality, streets of all communes stay in, and resolve_house_on_streets
        // rejects the number if it turns up in places far apart.
        if (have_locality && normalize(commune_name(sheet, record.commune)) != locality) continue;
        streets.push_back(candidate);
    }
    if (auto house = resolve_house_on_streets(sheet, streets, number)) return {std::move(*house)};
    return {};
}

}  // namespace

// Steps 1 and 2 accept any non-empty answer, while steps 3 and 4 return only what passes their own
// checks. The order matters, since each step assumes that the ones before it found nothing.
Results geocode_driver(const Sheet& sheet, std::string_view query, std::uint64_t k) {
    Results answer = search_readings(sheet, query, k);
    if (answer.empty()) answer = without_label_prefix(sheet, query, k);
    if (!answer.empty()) return answer;
    if (auto regional = with_regional_commas(sheet, query, k)) return std::move(*regional);
    // Computed once and kept, because step 5 reads the same split even when step 4 rejects its
    // result.
    const std::optional<TailLocality> tail = split_tail_locality(sheet, query);
    if (tail)
        if (auto moved = with_tail_locality(sheet, *tail, k)) return std::move(*moved);
    return title_free_lookup(sheet, query, tail);
}

// Finds one house by number over several streets, for callers that know the street but not which
// of its records is meant. Returns nothing when no street has the number or when the hits lie too
// far apart to be one place.
std::optional<ScoredResult> resolve_house_on_streets(const Sheet& sheet, const std::vector<std::uint32_t>& streets,
                                                     std::uint32_t number) {
    std::optional<ScoredResult> found;
    double lat = 0, lon = 0;
    for (std::uint32_t s : streets) {
        // The bounds test must come first, as street_record is called with the same index.
        if (s >= sheet.street_count() || street_record(sheet, s).house_count == 0) continue;
        HouseCursor cursor = house_entries(sheet, s);
        HouseEntry h;
        std::optional<HouseEntry> hit;
        // Stops at the first entry with the number, whatever its suffix, so the order of the
        // entries decides between "12" and "12b".
        while (cursor.next(&h))
            if (h.number == number) {
                hit = h;
                break;
            }
        if (!hit) continue;
        if (found) {
            // Later hits are measured against the first one. Within 0.15 km they count as the same
            // place and the first is kept; a hit 0.2 km away makes the number ambiguous, and
            // nothing is returned.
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
        // From format 7 on, the marker in the postcode offset means that postcodes are stored per
        // house, so the hit's own entry is used. In other cases the street's postcode serves for
        // the house.
        const bool dictionary = sheet.format_version >= 7 && sr.postcode_offset == kHouseDictionaryMarker;
        r.record.postcode = dictionary ? postcode_text(sheet, s, hit->postcode_entry) : street_postcode_text(sheet, sr);
        r.record.lat = lat;
        r.record.lon = lon;
        r.record.flags = {"street_exact"};
        if (r.flags.house_rep) r.record.flags.push_back("house_rep");
        // Fixed inputs for the ranker; only the ninth depends on the hit. The span has a fixed
        // extent, so kRankFeatureCount must equal the 10 given below, and the positions must keep
        // the ranker's order.
        r.features = {1, 0, 0, 0, 0, 0, 0, 1, float(r.flags.house_rep), 1};
        if (sheet.rank)
            r.record.score = rank_score(*sheet.rank, std::span<const float, kRankFeatureCount>(r.features.data(), 10)) + 1.0f;
        else
            r.record.score = static_cast<float>(flag_score(r.flags) + 1);
        r.record.confidence = confidence_of("house", r.flags);
        // The score already includes the added 1, so the cap applies to raw scores below -1: -1.2
        // ends at -0.2 and is capped, -0.5 ends at 0.5 and is not.
        if (r.record.score < 0) r.record.confidence = std::min(r.record.confidence, 0.4f);
        if (auto region = region_at(sheet.regions, lat, lon)) r.record.region = std::string(*region);
        r.commune_weight = commune_record(sheet, sr.commune).weight;
        found = std::move(r);
    }
    return found;
}

}  // namespace orbisto
