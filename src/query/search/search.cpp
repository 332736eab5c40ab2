#include "query/search/search.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/hash.h"
#include "base/thread_state.h"
#include "query/search/communes.h"
#include "query/search/country_rules.h"
#include "query/search/fuzzy.h"
#include "query/search/house.h"
#include "query/search/streets.h"
#include "query/search/tokens.h"
#include "sheet/sheet.h"
#include "text/normalize.h"

namespace orbisto {

struct StreetSearchMemo {
    struct Key {
        std::string text;
        std::uint64_t k;
        bool exact_only;
        bool lookups_only;
        std::optional<CallerStreets> caller;
        bool operator==(const Key&) const = default;
    };
    std::vector<std::pair<Key, std::vector<ScoredResult>>> entries;
};

// Recent street searches of the calling thread that found nothing, across
// queries: a batch of addresses from one town asks again and again for the
// same texts (the locality alone, the postcode and the locality, the ends of
// its texts that a ladder's later steps look up) when a query's own street
// is not found. A search is a function of the sheet, its country scopes, the
// text, k and the options kept here, so a remembered search is answered at
// once, with nothing. They are kept by the hash of their text, two for each
// of 256 values, so that a search looks at two entries, not all of them.
struct RecentStreetSearches {
    // A text searched on a sheet under the thread's profile and rules.
    struct Searched {
        std::uint64_t serial = 0;  // of the sheet; 0 while unused
        const CountryProfile* profile = nullptr;
        const CountryRules* rules = nullptr;
        std::string text;

        // Whether the entry is this text's on this sheet, under the thread's scopes.
        bool holds(const Sheet& sheet, std::string_view t) const {
            // The scopes last: reading them is a call in the module.
            return serial == sheet.serial && text == t && profile == thread_scopes.profile &&
                   rules == thread_scopes.rules;
        }
        void take(const Sheet& sheet, std::string_view t) {
            serial = sheet.serial;
            profile = thread_scopes.profile;
            rules = thread_scopes.rules;
            text.assign(t);
        }
    };
    struct Entry {
        Searched searched;
        std::uint64_t k = 0;
        bool exact_only = false;
        bool lookups_only = false;
        bool no_subset = false;  // the word-subset fallback switched off
    };
    // The two entries of a hash value, and the one the next search to
    // remember there takes over.
    static constexpr std::size_t kSets = 256;
    struct Set {
        Entry entries[2];
        unsigned next = 0;
    };
    Set sets[kSets];

    // The last texts whose exact lookups found no street and passed over no
    // street of another postcode district: the exact lookups of a text are
    // the same whatever the options, but for the hits of another district
    // that a country rule may keep, so a search of one of them with exact
    // lookups only finds nothing.
    Searched exact_nothing[16];
    unsigned next_exact = 0;
};

namespace {

// The entry of a ring that the next text to remember takes over.
template <class T, std::size_t N>
T& next_in_ring(T (&ring)[N], unsigned& next) {
    T& e = ring[next];
    next = (next + 1) % N;
    return e;
}

}  // namespace

namespace {

constexpr std::size_t kMemoEntries = 128;
constexpr std::size_t kMemoResults = 64;  // longer lists are not remembered

using Candidates = std::vector<std::pair<std::uint32_t, MatchFlags>>;

// The candidate streets of the best interpretation: exact lookups in
// interpretation order until one scores 8 or more, else the fuzzy and then
// the word-subset fallback. `*chosen` is the interpretation that found them.
CandidateMap collect_candidates(const Sheet& sheet, const QueryTokens& q, const std::vector<Interpretation>& interps,
                                const SearchOptions& options, std::size_t* chosen, bool* exact_found_nothing) {
    CandidateMap retained;
    const std::uint64_t passed_over = district_hits_passed_over;
    int best = 0;
    // A later interpretation replaces the retained streets only with a
    // strictly better score; none scores above a street found exactly in a
    // commune named in full, under the query's postcode when some street
    // carries it.
    MatchFlags top;
    top.street_exact = top.commune_exact = true;
    top.pc_exact = street_postcode_listed(sheet, q.postcode);
    const int unbeatable = flag_score(top);
    // A caller that knows the exact lookups find nothing has them skipped;
    // the search that learnt it remembered what there was to remember.
    const bool lookups = !options.exact_lookups_empty;
    for (std::size_t i = 0; lookups && i < interps.size(); ++i) {
        CandidateMap found = exact_search(sheet, q, interps[i], options);
        if (interps[i].needs_house && !holds_house(sheet, found, interps[i])) continue;
        retain_better(std::move(found), i, &retained, chosen, &best);
        if (!retained.empty() && best >= unbeatable) break;
        // Nor can a later one replace them when even the best commune part
        // its splits allow cannot lift it above `best` (the communes of
        // Paris are its arrondissements, so ‹paris› only matches by prefix).
        if (!retained.empty() && !later_can_beat(sheet, q, std::span(interps).subspan(i + 1), best,
                                                 MatchFlags{.street_exact = true, .pc_exact = top.pc_exact}))
            break;
    }
    *exact_found_nothing = lookups && retained.empty() && district_hits_passed_over == passed_over;
    if (retained.empty() && !options.exact_only && !options.lookups_only) {
        std::size_t fuzzy_interp = 0;
        CandidateMap fuzzy = fuzzy_streets(sheet, q, interps, &fuzzy_interp);
        retain_better(std::move(fuzzy), fuzzy_interp, &retained, chosen, &best);
        if (retained.empty()) {
            std::size_t subset_interp = 0;
            CandidateMap subset = subset_streets(sheet, q, interps, &subset_interp);
            retain_better(std::move(subset), subset_interp, &retained, chosen, &best);
        }
    }
    return retained;
}

// Streets the caller listed, by the normalized names of the candidates
// (after the postcode filter) found without a commune.
Candidates caller_candidates(const Sheet& sheet, const Candidates& candidates, const CallerStreets& caller,
                             const QueryPostcode& postcode) {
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
    Candidates out;
    for (std::uint32_t street : caller.streets) {
        auto it = by_name.find(normalize(street_name(sheet, street_record(sheet, street))));
        if (it == by_name.end()) continue;
        MatchFlags f;
        f.street_exact = it->second.street_exact;
        f.street_fuzzy = it->second.street_fuzzy;
        f.ml = it->second.ml;
        const std::uint32_t p = street_record(sheet, street).postcode_number;
        if (p != 0 && postcode.has) {
            if (p / 1000 != postcode.value / 1000) continue;
            f.pc_dept = true;
            f.pc_exact = p == postcode.value;
        } else {
            f.pc_exact = it->second.pc_exact;
            f.pc_dept = it->second.pc_dept;
        }
        out.emplace_back(street, f);
    }
    return out;
}

// Orders the candidates by flag score, commune weight and street index and
// keeps the first 3 × max(10, k).
void presort_and_cut(const Sheet& sheet, Candidates* candidates, std::uint64_t k) {
    auto weight_of = [&](std::uint32_t street) { return commune_record(sheet, street_record(sheet, street).commune).weight; };
    std::sort(candidates->begin(), candidates->end(), [&](const auto& a, const auto& b) {
        const int fa = flag_score(a.second), fb = flag_score(b.second);
        if (fa != fb) return fa > fb;
        const std::uint32_t wa = weight_of(a.first), wb = weight_of(b.first);
        if (wa != wb) return wa > wb;
        return a.first < b.first;
    });
    const std::size_t keep = 3 * static_cast<std::size_t>(std::max<std::uint64_t>(10, std::min<std::uint64_t>(k, 100)));
    if (candidates->size() > keep) candidates->resize(keep);
}

// The point results are measured from: the heaviest city (weight 2000 or
// more) named by the last one or two tokens, else the country anchor.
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

RecentStreetSearches& recent_searches() {
    auto& recent = thread_state().recent_searches;
    if (!recent) recent = std::make_shared<RecentStreetSearches>();
    return *recent;
}

void remember_exact_nothing(const Sheet& sheet, const std::string& text) {
    RecentStreetSearches& recent = recent_searches();
    for (const RecentStreetSearches::Searched& e : recent.exact_nothing)
        if (e.holds(sheet, text)) return;
    next_in_ring(recent.exact_nothing, recent.next_exact).take(sheet, text);
}

std::vector<ScoredResult> run_search(const Sheet& sheet, const std::string& text, std::uint64_t k,
                                     const SearchOptions& options) {
    std::vector<ScoredResult> results;
    const QueryTokens q = tokenize_query(text);
    if (q.tokens.empty()) return results;
    const std::vector<Interpretation> interps = interpretations(sheet, q);

    std::size_t chosen = 0;
    bool exact_found_nothing = false;
    const CandidateMap retained = collect_candidates(sheet, q, interps, options, &chosen, &exact_found_nothing);
    if (exact_found_nothing && sheet.serial != 0) remember_exact_nothing(sheet, text);
    if (retained.empty()) return results;
    const Interpretation& interp = interps[chosen];

    // Postcode filter: streets of another postcode district go, unless the
    // country's rules keep them.
    const CountryRules& rules = current_rules();
    Candidates candidates;
    for (const auto& [street, f] : retained) {
        if (outside_postcode_district(sheet, street, q.postcode) &&
            !(rules.keeps_other_district && rules.keeps_other_district(sheet, street, f, interp, q.postcode, options)))
            continue;
        candidates.emplace_back(street, f);
    }
    Candidates listed;
    if (options.caller) listed = caller_candidates(sheet, candidates, *options.caller, q.postcode);
    std::optional<std::pair<std::uint32_t, MatchFlags>> preferred;
    if (rules.preferred_street)
        if (auto street = rules.preferred_street(sheet, candidates, interp, q.postcode, options))
            for (const auto& c : candidates)
                if (c.first == *street) preferred = c;
    presort_and_cut(sheet, &candidates, k);
    if (preferred && !candidates.empty() &&
        std::none_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == preferred->first; }))
        candidates.back() = *preferred;
    for (const auto& cc : listed) {
        const bool present = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == cc.first; });
        if (!present) candidates.push_back(cc);
    }

    const std::vector<std::string> words = similarity_words(text);
    results.reserve(candidates.size());
    for (const auto& [street, f] : candidates) results.push_back(build_result(sheet, street, f, interp, q.postcode, words));

    const SearchReference reference = reference_of(sheet, q).value_or(SearchReference{});
    mark_street_type_agreement(&results, text);
    order_results(&results, q.postcode, options.caller, reference);
    finish_search(sheet, &results, k, q.postcode, options.caller, reference, &options);
    return results;
}

}  // namespace

bool exact_lookups_found_nothing(const Sheet& sheet, std::string_view raw_text) {
    if (sheet.serial == 0 || !thread_state().recent_searches) return false;
    const std::string text = normalize(raw_text);
    const auto& entries = thread_state().recent_searches->exact_nothing;
    return std::any_of(std::begin(entries), std::end(entries), [&](const auto& e) { return e.holds(sheet, text); });
}

std::vector<ScoredResult> search_streets(const Sheet& sheet, std::string_view raw_text, std::uint64_t k,
                                         const SearchOptions& options) {
    const std::string text = normalize(raw_text);
    StreetSearchMemo* memo = thread_scopes.street_memo;
    // Searches with a German search context are not remembered.
    const bool rememberable = options.locality.empty() && !options.cityless_key && options.further_numbers.empty() &&
                              !options.prefix_budget;
    const bool memo_usable = memo && rememberable;
    StreetSearchMemo::Key key;
    if (memo_usable) {
        key = StreetSearchMemo::Key{text, k, options.exact_only, options.lookups_only,
                                    options.caller ? std::optional<CallerStreets>(*options.caller) : std::nullopt};
        for (const auto& [mk, value] : memo->entries)
            if (mk == key) return value;
    }
    // Outside a memo scope, the thread's recent searches of this sheet that
    // found nothing.
    const bool recent_usable = !memo && rememberable && sheet.serial != 0 && !options.caller;
    std::optional<bool> no_subset;  // read from the environment once needed
    auto subset_off = [&] {
        if (!no_subset) no_subset = env_no_subset();
        return *no_subset;
    };
    auto same_search = [&](const RecentStreetSearches::Entry& e) {
        return e.k == k && e.exact_only == options.exact_only && e.lookups_only == options.lookups_only &&
               e.searched.holds(sheet, text) && e.no_subset == subset_off();
    };
    const std::size_t set = recent_usable ? text_hash(text) % RecentStreetSearches::kSets : 0;
    if (const auto& recent = thread_state().recent_searches; recent_usable && recent)
        for (const RecentStreetSearches::Entry& e : recent->sets[set].entries)
            if (same_search(e)) return {};
    std::vector<ScoredResult> results = run_search(sheet, text, k, options);
    if (memo_usable && memo->entries.size() < kMemoEntries && results.size() <= kMemoResults)
        memo->entries.emplace_back(std::move(key), results);
    if (recent_usable && results.empty()) {
        RecentStreetSearches& recent = recent_searches();
        RecentStreetSearches::Entry& e = next_in_ring(recent.sets[set].entries, recent.sets[set].next);
        e.searched.take(sheet, text);
        e.k = k;
        e.exact_only = options.exact_only;
        e.lookups_only = options.lookups_only;
        e.no_subset = subset_off();
    }
    return results;
}

StreetSearchMemoScope::StreetSearchMemoScope() : previous_(thread_scopes.street_memo) {
    thread_scopes.street_memo = new StreetSearchMemo();
}

StreetSearchMemoScope::~StreetSearchMemoScope() {
    delete thread_scopes.street_memo;
    thread_scopes.street_memo = previous_;
}

}  // namespace orbisto
