/*
 * Two groups of decisions share the street and postcode evidence here. The first works on street
 * indices and asks the sheet, through houses_under_postcode, whether the queried number and the
 * further numbers lie under the query postcode; its only lasting effect is the prefix budget it
 * counts down. The second works on the finished result list: each rule compares later results with
 * the front one, and moves one forward only if it agrees on the fields that rule compares.
 * german_reorder runs these in a fixed order, and a later rule sees the front that an earlier one
 * left.
 */
#include "country/de/street_rules.h"

#include <algorithm>
#include <cstring>

#include "country/de/houses.h"
#include "country/de/text.h"
#include "query/search/house.h"
#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/words.h"

namespace orbisto {
namespace {

// Compares by text, not by pointer, since flags are C strings and equal names may lie at different
// addresses.
bool has_flag(const ScoredResult& r, std::string_view flag) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [&](const char* f) { return flag == f; });
}

// Needs i < rs.size(). The rotation keeps the order of the others: with i = 2, A B C becomes C A
// B. The list keeps the pointer `flag` itself, so it must outlive the results; the callers pass
// literals. References into `rs` taken before the call name other results afterwards.
void move_to_front(std::vector<ScoredResult>& rs, std::size_t i, const char* flag) {
    std::rotate(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(i), rs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (!has_flag(rs[0], flag)) rs[0].record.flags.push_back(flag);
}

bool is_house(const ScoredResult& r) { return std::string_view(r.record.precision) == "house"; }

// Stricter than ==: 0.0 and -0.0 differ here, while a NaN equals another with the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Order counts: the same flags in another order make the lists unequal.
bool same_flag_list(const ScoredResult& a, const ScoredResult& b) {
    const auto& x = a.record.flags;
    const auto& y = b.record.flags;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::string_view(x[i]) != y[i]) return false;
    return true;
}

// The precondition of preferred_street, tested before any house lookup: without a postcode or a
// number there is nothing to look up.
bool strict_checks_apply(const Sheet& sheet, const Interpretation& interp, const QueryPostcode& postcode,
                         const SearchOptions& options) {
    return options.exact_only && sheet.format_version >= 7 && postcode.has && interp.has_number;
}

}  // namespace

// `words` holds views into `n`, so `n` must live until the join. A name made only of ‹stadt› words
// gives an empty key, which locality_match treats as no match.
std::string commune_key(std::string_view name) {
    const std::string n = normalize(name);
    std::vector<std::string_view> words = space_words(n);
    std::size_t from = 0, to = words.size();
    while (from < to && words[from] == "stadt") ++from;
    while (to > from && words[to - 1] == "stadt") --to;
    return join_words(words, from, to);
}

int locality_match(std::string_view locality, std::string_view commune) {
    const std::string q = normalize(locality), c = commune_key(commune);
    if (q.empty() || c.empty()) return 0;
    if (q == c) return 2;
    // The space after the prefix keeps the match to whole words: ‹neustadt› begins ‹neustadt am
    // main› and gives 1, but gives 0 for ‹neustadtdorf›.
    if (c.size() > q.size() && c.starts_with(q) && c[q.size()] == ' ') return 1;
    return 0;
}

// Wider than preferred_street: a fuzzy street match is enough and exact_only is not asked for. The
// house lookup stands last, so it runs only when the cheap conditions hold.
bool keeps_other_district(const Sheet& sheet, std::uint32_t street, const MatchFlags& flags,
                          const Interpretation& interp, const QueryPostcode& postcode, const SearchOptions& options) {
    // A street whose houses lie under several postcodes is filed under one of
    // them; it stays, in every search, when the queried house is registered
    // under the query postcode.
    return sheet.format_version >= 7 && postcode.has && interp.has_number &&
           (flags.street_exact || flags.street_fuzzy) &&
           houses_under_postcode(sheet, street, interp.number, options.further_numbers, postcode.value);
}

bool keeps_prefix_hit(const Sheet& sheet, std::uint32_t street, const Interpretation& interp,
                      const QueryPostcode& postcode, const SearchOptions& options) {
    // No budget at all means no exception, the same as a budget used up.
    if (!options.prefix_budget || options.prefix_budget->left == 0 || sheet.format_version < 7) return false;
    // Each test that gets this far costs one unit, whether or not the street is kept. The counter
    // is reached through a pointer, so it goes down for every holder of it although `options` is
    // const.
    --options.prefix_budget->left;
    return postcode.has && interp.has_number &&
           houses_under_postcode(sheet, street, interp.number, options.further_numbers, postcode.value);
}

std::optional<std::uint32_t> preferred_street(const Sheet& sheet,
                                              const std::vector<std::pair<std::uint32_t, MatchFlags>>& candidates,
                                              const Interpretation& interp, const QueryPostcode& postcode,
                                              const SearchOptions& options) {
    if (!strict_checks_apply(sheet, interp, postcode, options)) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (const auto& [street, flags] : candidates) {
        if (!flags.street_exact ||
            !houses_under_postcode(sheet, street, interp.number, options.further_numbers, postcode.value))
            continue;
        // A second fitting candidate makes the choice ambiguous, so none is preferred rather than
        // the first.
        if (found) return std::nullopt;
        found = street;
    }
    return found;
}

// Applies only to a query without a postcode, with the front result a house on an exactly matched
// street whose sorted word key is the query's. Commune weight then decides among results that are
// otherwise level.
bool cityless_prominence(std::vector<ScoredResult>& rs, const QueryPostcode& postcode, const SearchOptions& options) {
    if (options.caller || postcode.has || !options.cityless_key || rs.empty()) return false;
    const ScoredResult& first = rs[0];
    if (!is_house(first) || !first.flags.street_exact || sorted_word_key(first.record.street) != *options.cityless_key)
        return false;
    std::size_t choice = 0;
    for (std::size_t i = 1; i < rs.size(); ++i) {
        const ScoredResult& r = rs[i];
        if (!is_house(r) || !r.flags.street_exact || r.record.score != first.record.score ||
            r.similarity != first.similarity || r.house_distance != first.house_distance)
            continue;
        // Strictly greater, so on equal weights the earlier result stays: weights 3, 7, 7 choose
        // index 1. The test also comes before the street key, which has to be built for each
        // result.
        if (r.commune_weight <= rs[choice].commune_weight) continue;
        if (sorted_word_key(r.record.street) != *options.cityless_key) continue;
        choice = i;
    }
    if (choice == 0) return false;
    move_to_front(rs, choice, "de_cityless_prominence");
    return true;
}

// Acts only when the front result's commune does not match the kept locality. A replacement must
// be level with the front one in every compared field, and its commune must be named by a word
// dropped from the query.
bool retained_locality(std::vector<ScoredResult>& rs, const SearchOptions& options) {
    if (options.caller || options.locality.empty() || rs.empty() || !rs[0].flags.street_exact) return false;
    if (locality_match(options.locality, rs[0].record.commune) != 0) return false;
    const ScoredResult& first = rs[0];
    const std::string first_key = sorted_word_key(first.record.street);
    std::vector<std::string> dropped;
    for (const std::string& w : options.dropped) {
        const std::string n = normalize(w);
        // One dropped entry may normalize to several words. Parts under four code points are left
        // out, so a short word such as ‹am› cannot name a commune.
        for (std::string_view part : space_words(n))
            if (code_point_count(part) >= 4) dropped.emplace_back(part);
    }
    int best = 0;
    std::vector<std::size_t> at_best;
    // Looks at the five results behind the front one at most.
    for (std::size_t i = 1; i < rs.size() && i <= 5; ++i) {
        const ScoredResult& r = rs[i];
        if (!same_bits(r.record.score, first.record.score) || r.features != first.features ||
            r.similarity != first.similarity || r.house_distance != first.house_distance ||
            std::string_view(r.record.precision) != first.record.precision ||
            r.record.housenumber != first.record.housenumber || r.record.postcode != first.record.postcode ||
            !same_flag_list(r, first) || sorted_word_key(r.record.street) != first_key)
            continue;
        const std::string key = commune_key(r.record.commune);
        const std::vector<std::string_view> cw = space_words(key);
        const bool named = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& d) {
            return std::find(cw.begin(), cw.end(), d) != cw.end();
        });
        if (!named) continue;
        const int value = locality_match(options.locality, r.record.commune);
        if (value <= 0 || value < best) continue;
        // A better match throws away the weaker ones gathered so far: values 1, 2 leave only the
        // second, while 1, 2, 2 leave two, and the tie below then moves nothing.
        if (value > best) best = value, at_best.clear();
        at_best.push_back(i);
    }
    if (at_best.size() != 1) return false;
    move_to_front(rs, at_best[0], "de_retained_locality");
    return true;
}

bool postal_tail(std::vector<ScoredResult>& rs, const QueryPostcode& postcode, const SearchOptions& options) {
    if (!postcode.has || options.caller || options.locality.empty() || !options.no_house_pair || rs.empty())
        return false;
    const ScoredResult& first = rs[0];
    // A front result that already has the postcode needs no replacement, and one placed by
    // retained_locality is not displaced again.
    if (!first.flags.street_exact || first.flags.pc_exact || has_flag(first, "de_retained_locality")) return false;
    const std::string first_name = normalize(first.record.street);
    std::optional<std::size_t> found;
    for (std::size_t i = 1; i < rs.size() && i <= 5; ++i) {
        const ScoredResult& r = rs[i];
        const MatchFlags &a = r.flags, &b = first.flags;
        // Every flag compared must be equal; pc_exact is the one meant to differ, unset on the
        // front result and required here.
        if (a.street_exact != b.street_exact || a.street_fuzzy != b.street_fuzzy || a.commune_exact != b.commune_exact ||
            a.commune_prefix != b.commune_prefix || a.ml != b.ml || a.house != b.house || a.house_rep != b.house_rep ||
            a.number_requested != b.number_requested || !a.pc_exact)
            continue;
        const auto pc = parse_decimal_postcode(r.record.postcode);
        if (!pc || *pc != postcode.value) continue;
        if (std::string_view(r.record.precision) != first.record.precision ||
            normalize(r.record.street) != first_name)
            continue;
        // Two fitting results leave the order as it is.
        if (found) return false;
        found = i;
    }
    if (!found) return false;
    move_to_front(rs, *found, "de_postal_tail");
    return true;
}

void german_reorder(std::vector<ScoredResult>& results, const QueryPostcode& postcode, const SearchOptions& options) {
    // This rule needs a query without a postcode and postal_tail needs one with it, so at most one
    // of the two acts. retained_locality must run before postal_tail, which looks for its flag on
    // the front result.
    cityless_prominence(results, postcode, options);
    retained_locality(results, options);
    postal_tail(results, postcode, options);
}

}  // namespace orbisto
