/*
 * Turns matched streets into a ranked, trimmed result list. build_result makes one result per
 * street, filling in its record and the values that later break ties. The list then has to pass
 * through mark_street_type_agreement, order_results and finish_search in that order, because the
 * sort reads the agreement mark and the last step judges the leading results by their place in the
 * list. Scratch buffers and the cache of word forms are thread_local, so threads share none of
 * them and repeated searches reuse their memory.
 */
#include "query/search/scoring.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/thread_state.h"
#include "query/parse/phrases.h"
#include "query/search/country_rules.h"
#include "sheet/model.h"
#include "sheet/profile.h"
#include "text/normalize.h"
#include "text/scan.h"
#include "text/script.h"
#include "query/search/house.h"
#include "query/search/search.h"
#include "text/words.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

// The best word-to-word likeness (100 - 100 * edits / longer length) between
// the street name's words and the query's words.
std::int32_t similarity(std::string_view street_name, const std::vector<std::string>& query_words) {
    if (query_words.empty()) return 0;
    // Reused per thread: this runs for every candidate of every search.
    thread_local std::vector<std::u32string> thread_qs;
    thread_local std::u32string thread_s;
    std::vector<std::u32string>& qs = pinned(thread_qs);
    std::u32string& s = pinned(thread_s);
    // The buffer only grows, so entries past query_words.size() may be left over from an earlier
    // query. The loops here must therefore be bounded by query_words, not by qs.
    if (qs.size() < query_words.size()) qs.resize(query_words.size());
    for (std::size_t i = 0; i < query_words.size(); ++i) code_points(query_words[i], &qs[i]);
    const std::string name = normalize(street_name);
    std::int32_t best = 0;
    for (std::string_view word : SpaceWordRange{name}) {
        code_points(word, &s);
        for (std::size_t i = 0; i < query_words.size(); ++i) {
            const std::u32string& q = qs[i];
            // At least 1, so that two empty words do not divide by zero below.
            const std::size_t m = std::max<std::size_t>(std::max(s.size(), q.size()), 1);
            // The edits are at least the difference in length: skip pairs that
            // cannot beat the best so far.
            const std::size_t at_least = s.size() > q.size() ? s.size() - q.size() : q.size() - s.size();
            // For lengths 5 and 8 the bound is 100 - 300 / 8 = 63 in integer division, so the
            // costly edit distance is skipped once best is 63 or more.
            if (static_cast<std::int32_t>(100 - (100 * at_least) / m) <= best) continue;
            const std::size_t d = edit_distance(s, q);
            best = std::max(best, static_cast<std::int32_t>(100 - (100 * d) / m));
            if (best == 100) return best;
        }
    }
    return best;
}

double round_half_away(double v) { return std::round(v); }

// Zero stands for "no usable number"; order_results leaves such results out of its postcode
// comparison.
std::uint64_t postcode_number_or_zero(std::string_view text) {
    auto v = parse_decimal_postcode(text);
    return v ? *v : 0;
}

}  // namespace

std::string sorted_word_key(std::string_view name) {
    const std::string n = normalize(name);
    // The words are views into n, so n has to stay alive and unchanged until they are joined.
    std::vector<std::string_view> words = space_words(n);
    std::sort(words.begin(), words.end());
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// A logistic model: the precision picks the base, each set flag adds its weight, and the sum is
// squashed into 0 to 1. A "house" with street_exact, commune_exact, pc_exact and pc_dept gives
// -1.783 + 0.899 + 2.36 + 0.738 - 0.515 = 1.699, which comes out as 0.85. Unlike in flag_names,
// pc_dept still counts beside pc_exact, and commune_prefix beside commune_exact.
float confidence_of(const char* precision, const MatchFlags& f) {
    const std::string_view p(precision);
    float x = p == "house" ? -1.783f : p == "interp" ? -2.59f : p == "street" ? -2.97f : p == "near" ? -3.16f : -3.254f;
    if (f.street_exact) x += 0.899f;
    if (f.street_fuzzy) x += -0.41f;
    if (f.commune_exact) x += 2.36f;
    if (f.commune_prefix) x += 1.24f;
    if (f.house_rep) x += 1.28f;
    if (f.pc_exact) x += 0.738f;
    if (f.pc_dept) x += -0.515f;
    if (f.ml) x += -0.27f;
    // Scaling by 100 before rounding leaves two decimals.
    return static_cast<float>(round_half_away(100.0 / (1.0 + std::exp(-double(x)))) / 100.0);
}

std::vector<const char*> flag_names(const MatchFlags& f) {
    std::vector<const char*> out;
    // At most seven names are added here, as the commune and postcode pairs give one each; the
    // eighth place is there for the "ambiguous_far" that finish_search may append.
    out.reserve(8);  // every flag below fits: one allocation
    if (f.street_exact) out.push_back("street_exact");
    if (f.street_fuzzy) out.push_back("street_fuzzy");
    // The stronger flag hides the weaker one of its pair, so a commune or postcode match is
    // reported once.
    if (f.commune_exact)
        out.push_back("commune_exact");
    else if (f.commune_prefix)
        out.push_back("commune_prefix");
    if (f.house_rep) out.push_back("house_rep");
    if (f.pc_exact)
        out.push_back("pc_exact");
    else if (f.pc_dept)
        out.push_back("pc_dept");
    if (f.ml) out.push_back("ml");
    if (f.de_street_type) out.push_back("de_street_type");
    return out;
}

std::vector<std::string> similarity_words(std::string_view text) {
    // The script forms of a word are pure functions of it and the same words
    // come back query after query: they are remembered per thread (bounded).
    struct Forms {
        std::string latin, cyrillic;
    };
    thread_local std::unordered_map<std::string, Forms, TextHash, std::equal_to<>> thread_known;
    auto& known = pinned(thread_known);
    std::vector<std::string> words;
    // Each word and its two forms, in one allocation for the words of a query
    // as people write them.
    words.reserve(3 * std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1, 32));
    for (std::string_view w : SpaceWordRange{text}) {
        if (all_ascii_digits(w)) continue;
        words.emplace_back(w);
        // The lookup takes the view itself, so a remembered word costs no temporary string.
        auto it = known.find(w);
        if (it == known.end()) {
            // The whole cache is dropped when full, before the insertion, so the iterator taken
            // next stays valid. The words already returned are copies and do not depend on it.
            if (known.size() >= 4096) known.clear();
            it = known.emplace(std::string(w), Forms{normalize(serbian_to_latin(w)), normalize(latin_to_cyrillic(w))})
                     .first;
        }
        // A form equal to the word is left out, as comparing it again could not raise the
        // similarity.
        for (const std::string* form : {&it->second.latin, &it->second.cyrillic})
            if (*form != w) words.push_back(*form);
    }
    return words;
}

ScoredResult build_result(const Sheet& sheet, std::uint32_t street, MatchFlags flags, const Interpretation& interp,
                          const QueryPostcode& postcode, const std::vector<std::string>& query_words) {
    ScoredResult out;
    // This comes first because it receives the address of the local flags: the features, score,
    // confidence and flag names below must all read them as it leaves them.
    Position pos = resolve_position(sheet, street, &flags, interp, postcode);
    const StreetRecord sr = street_record(sheet, street);
    ResultRecord& r = out.record;
    r.lat = pos.lat;
    r.lon = pos.lon;
    r.precision = pos.precision;
    r.housenumber = std::move(pos.housenumber);
    r.postcode = std::move(pos.postcode);
    r.street = std::string(street_name(sheet, sr));
    r.commune = std::string(commune_name(sheet, sr.commune));
    if (auto region = region_at(sheet.regions, r.lat, r.lon)) r.region = std::string(*region);

    // The ranking model sees these values by position only, so their order and number must stay in
    // step with the model and with kRankFeatureCount.
    out.features = {float(flags.street_exact), float(flags.street_fuzzy), float(flags.commune_exact),
                    float(flags.commune_prefix), float(flags.pc_exact),    float(flags.pc_dept),
                    float(flags.ml),             float(flags.house),        float(flags.house_rep),
                    float(flags.number_requested)};
    if (sheet.rank) {
        r.score = rank_score(*sheet.rank, std::span<const float, kRankFeatureCount>(out.features.data(), 10));
        // A found house is worth one extra point with either way of scoring.
        if (flags.house) r.score += 1.0f;
    } else {
        r.score = static_cast<float>(flag_score(flags) + (flags.house ? 1 : 0));
    }
    r.confidence = confidence_of(r.precision, flags);
    // A negative score caps the confidence at 0.4, however well the flags alone would rate it.
    if (r.score < 0) r.confidence = std::min(r.confidence, 0.4f);
    r.flags = flag_names(flags);

    out.flags = flags;
    out.similarity = similarity(r.street, query_words);
    out.house_distance = pos.house_distance;
    out.commune_weight = commune_record(sheet, sr.commune).weight;
    out.street = street;
    return out;
}

void mark_street_type_agreement(std::vector<ScoredResult>* results, std::string_view text) {
    std::vector<std::string_view> named;
    // The words are compared with normalized street names but are not normalized here, so the
    // caller has to pass normalized text, as run_search does.
    for (std::string_view w : SpaceWordRange{text}) {
        if (is_street_type_word(w)) named.push_back(w);
        else if (auto full = street_type_abbreviation(w); full && is_street_type_word(*full)) named.push_back(*full);
    }
    // With no street type in the text the marks stay as they were.
    if (named.empty()) return;
    auto is_named = [&](std::string_view w) { return std::find(named.begin(), named.end(), w) != named.end(); };
    for (ScoredResult& r : *results) {
        const std::string name = normalize(r.record.street);
        const SpaceWordIterator first = SpaceWordRange{name}.begin();
        // The check for a first word guards against a name that normalizes to nothing. Membership
        // in named is enough, since only street-type words were put there.
        r.street_type_agrees = first != std::default_sentinel && (is_named(*first) || is_named(last_space_word(name)));
    }
}

void order_results(std::vector<ScoredResult>* results, const QueryPostcode& postcode, const CallerStreets* caller,
                   const SearchReference& reference) {
    // Parsed postcodes and distances are worked out once per result instead of in each comparison,
    // and the sort moves these small keys rather than whole results. The pointers refer into
    // *results, which must not change until the sort is done.
    struct Keyed {
        const ScoredResult* r;
        std::uint64_t pc;
        double caller_km;
        double ref_km;
    };
    // Buffers the thread keeps: the keys, and the results in their new order
    // (which trades its buffer for the old one).
    thread_local std::vector<Keyed> thread_keyed;
    thread_local std::vector<ScoredResult> thread_sorted;
    std::vector<Keyed>& keyed = pinned(thread_keyed);
    std::vector<ScoredResult>& sorted = pinned(thread_sorted);
    keyed.clear();
    keyed.reserve(results->size());
    for (const ScoredResult& r : *results) {
        // Without a postcode, caller or reference the value is 0 for every result, so that
        // criterion ties and the next one decides.
        keyed.push_back({&r, postcode.has ? postcode_number_or_zero(r.record.postcode) : 0,
                         caller ? haversine_km(r.record.lat, r.record.lon, caller->lat, caller->lon) : 0.0,
                         reference.present ? haversine_km(r.record.lat, r.record.lon, reference.lat, reference.lon)
                                           : 0.0});
    }
    const std::uint64_t q = postcode.value;
    // Subtracts the smaller from the larger, because an unsigned difference would wrap around:
    // 75001 and 75011 are 10 apart in either order.
    auto diff = [q](std::uint64_t p) { return p > q ? p - q : q - p; };
    // Stable, so results equal on every criterion keep the order they came in.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        const ScoredResult &x = *a.r, &y = *b.r;
        if (x.record.score != y.record.score) return x.record.score > y.record.score;
        if (x.street_type_agrees != y.street_type_agrees) return x.street_type_agrees;
        if (x.similarity != y.similarity) return x.similarity > y.similarity;
        if (postcode.has && a.pc != 0 && b.pc != 0 && diff(a.pc) != diff(b.pc)) return diff(a.pc) < diff(b.pc);
        if (x.house_distance != y.house_distance) return x.house_distance < y.house_distance;
        if (caller && a.caller_km != b.caller_km) return a.caller_km < b.caller_km;
        if (a.ref_km != b.ref_km) return a.ref_km < b.ref_km;
        return x.commune_weight > y.commune_weight;
    });
    sorted.clear();
    sorted.reserve(keyed.size());
    // Each result is moved out exactly once, and only after sorting, since the comparisons read
    // through the same pointers. The cast is allowed because the vector's elements are not
    // themselves const.
    for (const Keyed& k : keyed) sorted.push_back(std::move(*const_cast<ScoredResult*>(k.r)));
    results->swap(sorted);
    // After the swap this holds the moved-from results; clearing destroys them but keeps the
    // capacity for the next search.
    sorted.clear();
}

void finish_search([[maybe_unused]] const Sheet& sheet, std::vector<ScoredResult>* results, std::uint64_t k,
                   const QueryPostcode& postcode, const CallerStreets* caller, const SearchReference& reference,
                   const SearchOptions* options) {
    auto& rs = *results;
    const CountryRules& rules = current_rules();
    // Promotion applies only when the reference is the country anchor, the caller gave no streets,
    // and the leading result lies over 60 km from the anchor. A rule can also protect a leader
    // that matches the query's postcode.
    if (reference.present && reference.is_country_anchor && !caller && !rs.empty() &&
        !(rules.anchor_promotion_keeps_postcode_match && postcode.has && rs[0].flags.pc_exact) &&
        haversine_km(rs[0].record.lat, rs[0].record.lon, reference.lat, reference.lon) > 60.0) {
        const std::string key = sorted_word_key(rs[0].record.street);
        for (std::size_t i = 0; i < rs.size(); ++i) {
            const ScoredResult& r = rs[i];
            if (!r.flags.street_exact || sorted_word_key(r.record.street) != key) continue;
            // A namesake must lie within 40 km, so one between 40 and 60 km away is not promoted.
            if (haversine_km(r.record.lat, r.record.lon, reference.lat, reference.lon) >= 40.0) continue;
            if (rules.anchor_promotion_skips_near_house_rep && std::string_view(r.record.precision) == "near" &&
                r.flags.house_rep)
                continue;
            // Rotating moves result i to the front and keeps the others in order: with i = 2, A B
            // C D becomes C A B D.
            if (i > 0) std::rotate(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(i), rs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
    }
    // The hook runs before the ambiguity check and the cut, so both work on the order it leaves.
    if (rules.reorder_results) {
        static const SearchOptions none;
        rules.reorder_results(rs, postcode, options ? *options : none);
    }
    // The difference may be negative, since a promoted result can score below the one it
    // displaced; such a pair also counts as close.
    if (rs.size() >= 2 && rs[0].record.score - rs[1].record.score < 1.0f &&
        haversine_km(rs[0].record.lat, rs[0].record.lon, rs[1].record.lat, rs[1].record.lon) > 50.0) {
        rs[0].record.confidence = std::min(rs[0].record.confidence, 0.2f);
        rs[0].record.flags.push_back("ambiguous_far");
    }
    // Cutting last lets the check above compare the first two results even when k is 1.
    if (rs.size() > k) rs.resize(static_cast<std::size_t>(k));
}

}  // namespace orbisto
