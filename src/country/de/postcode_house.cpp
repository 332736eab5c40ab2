/*
 * Searches each rewritten variant of a postcode address strictly and reduces the hits to one house
 * or none. The entry parses the query and turns its house pair, if it has one, into an extra rule
 * for the search. The search gathers hits per street over the variants, drops those with another
 * postcode or a disagreeing locality, and gives up when variants contradict each other or more
 * than one street remains. Flags on the surviving result tell which rules led to it.
 */
#include "country/de/postcode_house.h"

#include <algorithm>
#include <unordered_set>

#include "country/de/houses.h"
#include "country/de/locality.h"
#include "country/de/rewrite.h"
#include "query/search/house.h"
#include "query/search/search.h"
#include "sheet/street_keys.h"

namespace orbisto {
namespace {

// Compares the registered answer only; the caller has already matched the two results by street.
bool same_answer(const ScoredResult& a, const ScoredResult& b) {
    return a.record.housenumber == b.record.housenumber && a.record.postcode == b.record.postcode &&
           a.record.commune == b.record.commune && a.record.lat == b.record.lat && a.record.lon == b.record.lon;
}

// Flags are compared by their text, not by pointer, so equal literals from different places count
// as one. The pointer itself is stored, so the flag must outlive the record.
void add_flag(ScoredResult& r, const char* flag) {
    auto& flags = r.record.flags;
    if (std::none_of(flags.begin(), flags.end(), [&](const char* f) { return std::string_view(f) == flag; }))
        flags.push_back(flag);
}

}  // namespace

std::optional<ScoredResult> german_postcode_house_search(const Sheet& sheet, std::string_view query,
                                                         const GermanPostcodeAddress& address, std::uint64_t k,
                                                         std::uint8_t extra_rule,
                                                         std::span<const std::uint32_t> further, bool locality_check,
                                                         const std::vector<GermanVariant>* query_variants) {
    HousePostcodeMemoScope memo(sheet);
    const FrankfurtTarget target = frankfurt_target(query, address.locality);
    // A query that names one of the Frankfurts is checked against the commune even when the caller
    // did not ask for it.
    const bool check = target != FrankfurtTarget::none || locality_check;
    PrefixScanBudget budget;
    SearchOptions options;
    options.exact_only = true;
    options.further_numbers.assign(further.begin(), further.end());
    // One budget is shared by the searches of all variants, so it must live until the loop below
    // ends.
    options.prefix_budget = &budget;

    std::vector<ScoredResult> collected;
    std::unordered_set<std::string> searched;
    const std::string search_text = address.search_text(query);
    std::vector<GermanVariant> made;
    if (!query_variants || search_text != query) made = german_query_variants(search_text);
    for (const GermanVariant& v : query_variants && search_text == query ? *query_variants : made) {
        // Variants with the same street key are searched once, and the first of them supplies the
        // rule flags.
        if (!searched.insert(street_key(v.text)).second) continue;
        // The searches of the query's variants may have read the text's exact
        // lookups already: when they found nothing, this search finds nothing.
        if (exact_lookups_found_nothing(sheet, v.text)) continue;
        // At least 20 results are asked for even when k is small, since a rival street cut off
        // here could make an ambiguous address look unique.
        for (ScoredResult& r : search_streets(sheet, v.text, std::max<std::uint64_t>(20, k), options)) {
            if (!r.flags.street_exact || !r.flags.house_rep || std::string_view(r.record.precision) != "house") continue;
            const auto pc = parse_decimal_postcode(r.record.postcode);
            if (!pc || *pc != address.postcode) continue;
            if (check && locality_agreement(address.locality, target, address.postcode, r.record.commune) <= 0) continue;
            // Every further number is registered on the street under the postcode too.
            if (std::any_of(further.begin(), further.end(), [&](std::uint32_t n) {
                    return !house_under_postcode(sheet, r.street, n, address.postcode);
                }))
                continue;
            append_rule_flags(r.record.flags, v.rules);
            if (extra_rule == de_rule::house_range || extra_rule == de_rule::house_slash)
                append_rule_flags(r.record.flags, std::span<const std::uint8_t>(&extra_rule, 1));
            auto same = std::find_if(collected.begin(), collected.end(),
                                     [&](const ScoredResult& c) { return c.street == r.street; });
            // Two variants may reach the same street. An identical answer is merged into the
            // first, but a different house, postcode, commune or position on that street ends the
            // whole search.
            if (same == collected.end()) {
                collected.push_back(std::move(r));
            } else if (!same_answer(*same, r)) {
                return std::nullopt;
            }
        }
    }
    // Without a house pair the best locality score decides: with scores 4 and 1 only the first
    // street stays, with 4 and 4 both stay and the search answers nothing. With a pair, rival
    // streets are not ranked.
    if (extra_rule == de_rule::none && check && !collected.empty()) {
        std::vector<int> scores;
        for (const ScoredResult& r : collected)
            scores.push_back(locality_agreement(address.locality, target, address.postcode, r.record.commune));
        const int best = *std::max_element(scores.begin(), scores.end());
        if (best <= 0) return std::nullopt;
        std::vector<ScoredResult> kept;
        for (std::size_t i = 0; i < collected.size(); ++i)
            if (scores[i] == best) kept.push_back(std::move(collected[i]));
        collected = std::move(kept);
    }
    if (collected.size() != 1) return std::nullopt;
    ScoredResult r = std::move(collected[0]);
    add_flag(r, "de_postcode_house");
    if (extra_rule != de_rule::none) add_flag(r, "de_house_left_endpoint");
    if (!further.empty()) add_flag(r, "de_house_set_exact");
    return r;
}

std::optional<ScoredResult> german_postcode_entry(const Sheet& sheet, std::string_view query, std::uint64_t k,
                                                  const std::vector<GermanVariant>* query_variants) {
    const auto address = parse_german_postcode_address(query);
    if (!address) return std::nullopt;
    // ‹12/14› goes on to the search, while ‹12/3› stops here because 3 is below 10.
    if (address->pair && address->pair->rule == de_rule::house_slash &&
        (address->pair->left < 10 || address->pair->right < 10))
        return std::nullopt;
    return german_postcode_house_search(sheet, query, *address, k, address->pair ? address->pair->rule : de_rule::none,
                                        {}, false, query_variants);
}

}  // namespace orbisto
