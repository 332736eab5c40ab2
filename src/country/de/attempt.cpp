#include "country/de/attempt.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "country/de/address_field.h"
#include "country/de/house_forms.h"
#include "country/de/houses.h"
#include "country/de/locality.h"
#include "country/de/postcode_address.h"
#include "country/de/postcode_house.h"
#include "country/de/repairs.h"
#include "country/de/rewrite.h"
#include "country/de/text.h"
#include "query/attempt/ladder.h"
#include "query/search/house.h"
#include "query/search/tokens.h"
#include "sheet/sheet.h"
#include "sheet/street_keys.h"
#include "text/normalize.h"
#include "text/words.h"

namespace orbisto {
namespace {

using Results = std::vector<ScoredResult>;

bool has_flag(const ScoredResult& r, std::string_view flag) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [&](const char* f) { return flag == f; });
}

bool holds(const std::vector<std::uint8_t>& rules, std::uint8_t rule) {
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

int precision_class(const ScoredResult& r) {
    const std::string_view p = r.record.precision;
    return p == "house" ? 4 : p == "interp" ? 3 : p == "near" ? 2 : p == "street" ? 1 : 0;
}

bool is_precision(const ScoredResult& r, std::string_view p) { return p == r.record.precision; }

bool exact_house(const ScoredResult& r) { return is_precision(r, "house") && r.flags.street_exact && r.flags.house_rep; }

// Whether an abbreviation variant's answer found with leading words dropped
// may replace a best answer: only an exact house under the postcode or in a
// commune named in full.
bool dropped_prefix_may_win(const ScoredResult& x) {
    return x.flags.street_exact && x.flags.house_rep && (x.flags.pc_exact || x.flags.commune_exact);
}

// The locality the parenthetical rule finds after the postcode, normalized.
std::optional<std::string> rule7_locality(std::string_view text) {
    const auto rewritten = apply_german_rule(de_rule::parenthetical, text);
    if (!rewritten) return std::nullopt;
    const std::size_t comma = rewritten->rfind(", ");
    // The 8 skips the comma and space (2), a five-digit postcode (5) and a space (1): in ‹, 10115
    // Berlin› it lands on ‹B›. With a shorter tail substr would start past the end and throw.
    if (comma == std::string::npos || rewritten->size() < comma + 8) return std::nullopt;
    return normalize(std::string_view(*rewritten).substr(comma + 8));
}

bool parenthesis_before_slash(std::string_view text) {
    if (!apply_german_rule(de_rule::parenthetical, text)) return false;
    return text.find('/', text.find(')')) != std::string_view::npos;
}

GermanPostcodeAddress address_of(const GermanAddressField& field) {
    GermanPostcodeAddress a;
    a.street = field.street;
    a.postcode_text = field.postcode_text;
    a.postcode = field.postcode;
    a.locality = field.locality;
    return a;
}

// A variant searched: its search text, rules and alias. Its street key is
// made when a later variant with the same rules and alias is compared with it.
struct Searched {
    std::string text;
    std::vector<std::uint8_t> rules;
    std::optional<std::string> alias;
    std::optional<std::string> key;

    const std::string& street_key_of() {
        if (!key) key = street_key(text);
        return *key;
    }
    // The cheap comparisons come first, so a street key is made only when rules and alias already
    // agree. The call may fill the key of both sides, which is why neither is const.
    bool same_search(Searched& other) {
        return rules == other.rules && alias == other.alias && street_key_of() == other.street_key_of();
    }
};

// Whether the commune of a result agrees with the query locality as the
// postcode override reads it: no Frankfurt target, the query postcode.
bool commune_agrees(std::string_view locality, std::uint32_t postcode, std::string_view commune) {
    return locality_agreement(locality, FrankfurtTarget::none, postcode, commune) > 0;
}

// Some street listed under the postcode (1 to 8192 of them) lies in a commune
// that agrees with the locality.
bool roster_commune_agrees(const Sheet& sheet, std::uint32_t postcode, std::string_view locality) {
    const auto& roster = sheet.german.postcode_roster;
    // The roster must be sorted by postcode and then by street for these bounds to work. Pairing
    // the postcode with 0 and with 0xFFFFFFFF spans every street under it.
    auto lo = std::lower_bound(roster.begin(), roster.end(), std::make_pair(postcode, std::uint32_t(0)));
    auto hi = std::upper_bound(roster.begin(), roster.end(), std::make_pair(postcode, std::uint32_t(0xFFFFFFFF)));
    if (lo == hi || hi - lo > 8192) return false;
    for (auto it = lo; it != hi; ++it)
        if (commune_agrees(locality, postcode, commune_name(sheet, street_record(sheet, it->second).commune))) return true;
    return false;
}

}  // namespace

GermanRank german_rank(const ScoredResult& r) {
    GermanRank rank;
    // INT_MIN lets any result without this mark outrank one that has it.
    if (r.deferred_locality_drop) {
        rank.evidence = INT_MIN;
    } else {
        const MatchFlags& f = r.flags;
        // Full evidence is 10: exact street 3, exact commune 3, postcode 2, house_rep 2. A fuzzy
        // street with a prefix commune and a plain house gives 2 + 2 + 1 = 5.
        rank.evidence = (f.street_exact ? 3 : f.street_fuzzy ? 2 : 0) + (f.commune_exact ? 3 : f.commune_prefix ? 2 : 0) +
                        (f.pc_exact ? 2 : 0) + (f.house_rep ? 2 : f.house ? 1 : 0);
    }
    rank.precision = precision_class(r);
    rank.whole_text = has_flag(r, "dropped_suffix") ? 0 : 1;
    rank.score = r.record.score;
    return rank;
}

// The first field that differs decides: a street result with evidence 8 beats a house with
// evidence 7, whatever their scores. Zero means a full tie, which the caller settles.
int compare_german_rank(const GermanRank& a, const GermanRank& b) {
    if (a.evidence != b.evidence) return a.evidence < b.evidence ? -1 : 1;
    if (a.precision != b.precision) return a.precision < b.precision ? -1 : 1;
    if (a.whole_text != b.whole_text) return a.whole_text < b.whole_text ? -1 : 1;
    if (a.score != b.score) return a.score < b.score ? -1 : 1;
    return 0;
}

std::vector<ScoredResult> german_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k) {
    HousePostcodeMemoScope memo(sheet);

    // ---- inputs prepared once ------------------------------------------------
    GermanSearchContext context;
    context.cityless_key = cityless_street_key(text);
    const auto letter_field = parse_german_address_field(text, AddressFieldForm::letter);
    const auto query_pl = german_query_postcode(text);
    if (query_pl) context.locality = query_pl->locality;
    const std::optional<std::string> paren_locality = rule7_locality(text);
    const FrankfurtTarget target = frankfurt_target(text, query_pl ? std::string_view(query_pl->locality) : "");
    std::vector<GermanVariant> chain = rewrite_chain(text);
    context.no_house_pair = german_no_house_pair(chain);
    const std::vector<GermanVariant> variants = german_query_variants(std::move(chain));
    const bool alias_mode = std::any_of(variants.begin(), variants.end(), [](const GermanVariant& v) {
        return holds(v.rules, de_rule::official_alias) && v.alias_target;
    });
    const bool any_alias =
        std::any_of(variants.begin(), variants.end(), [](const GermanVariant& v) { return v.alias_target.has_value(); });
    std::optional<std::string> hint;
    if (target != FrankfurtTarget::none) {
        hint = std::string(frankfurt_name(target));
    } else {
        for (const GermanVariant& v : variants)
            if (v.alias_target) {
                hint = v.alias_target;
                break;
            }
    }
    const std::uint64_t k1 = letter_field ? std::max<std::uint64_t>(k, 5) : k;
    const std::uint64_t k2 = hint ? std::max<std::uint64_t>(k1, 20) : k1;
    SearchOptions options;
    options.german = &context;
    const bool ludwigshafen = hint && *hint == "ludwigshafen am rhein";

    // ---- the variant search -----------------------------------------------------
    std::optional<Results> best;
    GermanRank best_rank;
    std::vector<Searched> searched;
    const bool rank_fixed_by_flags = !sheet.rank.has_value();
    // The best evidence a variant's answer can reach: street, commune and
    // house found (8), and the postcode when its text holds one (10). Worked
    // out only for the variants a comparison needs.
    std::vector<std::int8_t> own_reach(variants.size(), -1);
    auto reachable_from = [&](std::size_t from) {
        int reach = 0;
        for (std::size_t i = from; i < variants.size() && reach < 10; ++i) {
            if (own_reach[i] < 0) own_reach[i] = tokenize_query(normalize(variants[i].text)).postcode.has ? 10 : 8;
            reach = std::max<int>(reach, own_reach[i]);
        }
        return reach;
    };
    // The most an answer reaches without a street found exactly (a house of
    // the whole text, in a commune named in full, under the query's
    // postcode: evidence 9 and score 10), and without that or the postcode
    // (evidence 7, score 8). Once the best answer ranks as high, only an
    // answer with what it lacks can beat it: the ladder of a variant that
    // cannot give one is left unfinished.
    constexpr GermanRank kBestWithoutExactStreet{9, 4, 1, 10.0f}, kBestWithoutExactStreetOrPostcode{7, 4, 1, 8.0f};
    enum class Wins { any, exact_street, exact_street_or_postcode };
    auto what_can_win = [&] {
        if (!best || !rank_fixed_by_flags) return Wins::any;
        if (compare_german_rank(best_rank, kBestWithoutExactStreet) >= 0) return Wins::exact_street;
        if (compare_german_rank(best_rank, kBestWithoutExactStreetOrPostcode) >= 0)
            return Wins::exact_street_or_postcode;
        return Wins::any;
    };
    // The variants left unfinished: one counts as searched, as a variant
    // whose answer holds a street does, once a later variant would search
    // the same; its ladder is then run in full.
    std::vector<Searched> unfinished;
    auto searched_before = [&](Searched& key) {
        if (std::any_of(searched.begin(), searched.end(), [&](Searched& s) { return s.same_search(key); })) return true;
        for (auto it = unfinished.begin(); it != unfinished.end();) {
            if (!it->same_search(key)) {
                ++it;
                continue;
            }
            const Results r = query_ladder(sheet, it->text, k2, true, options);
            Searched s = std::move(*it);
            it = unfinished.erase(it);
            if (!r.empty() && !is_precision(r[0], "city")) {
                searched.push_back(std::move(s));
                return true;
            }
        }
        return false;
    };
    // Whether the variant search ends before variant vi: nothing can beat an
    // exact house found on the whole text with the best evidence the
    // remaining variants can reach: the score follows from the flags, and
    // only a dropped-prefix answer loses a full tie. (Every variant can reach
    // 8 and none more than 10, so only an evidence in between needs the
    // remaining variants read.)
    auto search_ends_before = [&](std::size_t vi) {
        if (!best || !rank_fixed_by_flags) return false;
        const ScoredResult& b = best->front();
        return best_rank.precision == 4 && best_rank.whole_text == 1 && !has_flag(b, "dropped_prefix") &&
               best_rank.evidence >= 8 && (best_rank.evidence >= 10 || best_rank.evidence >= reachable_from(vi));
    };
    // A variant's answer after the checks that do not depend on the best
    // answer so far; none when they pass it over.
    auto own_checks = [&](const GermanVariant& v, Results r) -> std::optional<Results> {
        if (holds(v.rules, de_rule::short_postcode)) std::erase_if(r, [](const ScoredResult& x) { return !x.flags.pc_exact; });
        if (hint) std::erase_if(r, [&](const ScoredResult& x) { return normalize(x.record.commune) != *hint; });
        if (alias_mode) {
            if (ludwigshafen) {
                const auto digits = digits_field_of(letter_field);
                if (!digits || digits->locality != "ludwigshafen rhein" || r.size() >= 20) return std::nullopt;
                std::optional<std::size_t> found;
                bool several = false;
                for (std::size_t i = 0; i < r.size(); ++i) {
                    const ScoredResult& x = r[i];
                    const bool pc_ok = x.flags.pc_exact || x.flags.pc_dept || x.record.postcode.empty();
                    if (!exact_house(x) || !pc_ok || german_street_key(x.record.street) != digits->street ||
                        umlaut_fold(x.record.commune) != "ludwigshafen am rhein" ||
                        x.record.housenumber != std::to_string(digits->number))
                        continue;
                    several = found.has_value();
                    found = i;
                }
                if (!found || several) return std::nullopt;
                std::rotate(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(*found),
                            r.begin() + static_cast<std::ptrdiff_t>(*found) + 1);
            } else if (r.empty() || !exact_house(r[0])) {
                return std::nullopt;
            }
        }
        if (r.size() > k1) r.resize(static_cast<std::size_t>(k1));
        if (holds(v.rules, de_rule::parenthetical)) {
            if (r.empty() || !paren_locality || !exact_house(r[0]) || normalize(r[0].record.commune) != *paren_locality)
                return std::nullopt;
        }
        if (r.empty()) return std::nullopt;
        return r;
    };
    // Whether an answer that passed its own checks replaces the best one.
    auto beats_best = [&](const GermanVariant& v, const Results& r, const GermanRank& rank) {
        if (!best) return true;
        // A parenthetical reading only ever answers first.
        if (holds(v.rules, de_rule::parenthetical)) return false;
        const ScoredResult& b = best->front();
        if (holds(v.rules, de_rule::short_postcode) && rank.precision < best_rank.precision) return false;
        if (holds(v.rules, de_rule::abbreviation)) {
            const ScoredResult& x = r[0];
            if (has_flag(x, "dropped_prefix")) {
                if (!dropped_prefix_may_win(x)) return false;
            } else if (x.flags.commune_prefix && !x.flags.commune_exact && !b.flags.commune_exact &&
                       !b.flags.commune_prefix) {
                const int pairs[4][2] = {{x.flags.street_exact, b.flags.street_exact},
                                         {x.flags.pc_exact, b.flags.pc_exact},
                                         {x.flags.house_rep, b.flags.house_rep},
                                         {rank.precision, best_rank.precision}};
                bool worse = false, better = false;
                for (const auto& p : pairs) worse |= p[0] < p[1], better |= p[0] > p[1];
                bool go_on = !worse && better;
                if (!worse && !better && query_pl) {
                    go_on = locality_agreement(query_pl->locality, target, query_pl->postcode, x.record.commune) >
                            locality_agreement(query_pl->locality, target, query_pl->postcode, b.record.commune);
                }
                if (!go_on) return false;
            }
        }
        const int c = compare_german_rank(rank, best_rank);
        return c > 0 || (c == 0 && holds(v.rules, de_rule::recipient) && r[0].flags.street_exact &&
                         r[0].flags.house_rep && !has_flag(r[0], "dropped_prefix") && has_flag(b, "dropped_prefix") &&
                         b.flags.street_exact && b.flags.house_rep);
    };
    auto take = [&](const GermanVariant& v, Results r, const GermanRank& rank) {
        std::vector<std::uint8_t> rules = v.rules;
        if (alias_mode) {
            if (!holds(rules, de_rule::official_alias)) rules.push_back(de_rule::official_alias);
        } else if (any_alias && !holds(rules, de_rule::city_alias)) {
            rules.push_back(de_rule::city_alias);
        }
        for (ScoredResult& x : r) append_rule_flags(x.record.flags, rules);
        best = std::move(r);
        best_rank = rank;
    };
    // A variant's ladder answer once searched: an answer that holds a
    // street counts its search as made.
    auto note_searched = [&](Searched& key, const Results& r) {
        if (!r.empty() && !is_precision(r[0], "city")) searched.push_back(std::move(key));
    };
    auto consider_kept = [&](const GermanVariant& v, std::optional<Results> kept) {
        if (!kept) return;
        const GermanRank rank = german_rank(kept->front());
        if (beats_best(v, *kept, rank)) take(v, std::move(*kept), rank);
    };
    auto consider = [&](const GermanVariant& v, Searched key, Results r) {
        note_searched(key, r);
        consider_kept(v, own_checks(v, std::move(r)));
    };
    // A variant's ladder answer as the best answer so far lets it be needed:
    // none when only an answer with a street found exactly (or one under the
    // postcode) can win and the ladder cannot give one.
    auto ladder_answer = [&](const std::string& search_text) -> std::optional<Results> {
        const Wins wins_with = what_can_win();
        if (wins_with == Wins::any) return query_ladder(sheet, search_text, k2, true, options);
        return query_ladder_if_exact(sheet, search_text, k2, true, options, wins_with == Wins::exact_street_or_postcode);
    };
    auto pending_answer = [&](PendingLadder& ladder) -> std::optional<Results> {
        const Wins wins_with = what_can_win();
        if (wins_with != Wins::any && !may_find_exact(ladder, wins_with == Wins::exact_street_or_postcode))
            return std::nullopt;
        return run_ladder(ladder);
    };

    // A variant searched while there is no best answer yet, whose main
    // search's exact lookups find no street, is parked: its ladder would run
    // its fallbacks, and a later variant that finds the street exactly (an
    // expanded ‹str.›) often beats whatever they find. The next variant
    // searched is then looked at first. When its main search finds a street
    // exactly, its answer is the same however the best answer lets it be
    // asked for; when that answer beats every answer the parked ladder can
    // give (one without a street found exactly, or without a postcode
    // either, as the parked ladder's exact lookups show) and no answer, on
    // checks that do not depend on which it is, the parked ladder is left
    // unfinished. Otherwise it is run, and the search goes on as if it had
    // run at its turn. A parked answer could only end the search early with
    // an evidence of 8 or 9, which the remaining variants then cannot reach.
    // Parking pays where a later variant expands an abbreviation, on a text
    // of at most five words: the exact lookups that bound a longer text's
    // answer (its later steps drop up to eight leading words) cost more than
    // its fallbacks.
    auto parking_pays = [&](std::size_t vi, std::string_view search_text) {
        if (std::none_of(variants.begin() + static_cast<std::ptrdiff_t>(vi) + 1, variants.end(),
                         [](const GermanVariant& v) { return holds(v.rules, de_rule::abbreviation); }))
            return false;
        std::size_t words = 0;
        for ([[maybe_unused]] std::string_view w : SpaceWordRange{search_text})
            if (++words > 5) return false;
        return true;
    };
    struct Parked {
        std::size_t index;
        Searched key;
        PendingLadderPtr ladder;
    };
    std::optional<Parked> parked;
    auto finish_parked = [&] {
        Parked p = std::move(*parked);
        parked.reset();
        consider(variants[p.index], std::move(p.key), run_ladder(*p.ladder));
    };
    // The parked variant run at variant vi's turn: whether the search then
    // ends before vi, as it would have after the parked variant's answer.
    auto unpark_ends_search = [&](std::size_t vi) {
        finish_parked();
        return search_ends_before(vi);
    };
    // Whether the answer of variant v (after its own checks, ranked `rank`)
    // beats the parked variant's whatever that gives, and the remaining
    // variants from vi on see the same state as after it.
    auto beats_parked = [&](std::size_t vi, const GermanVariant& v, const Results& r, const GermanRank& rank) {
        if (holds(v.rules, de_rule::parenthetical)) return false;
        if (holds(v.rules, de_rule::short_postcode) && rank.precision < 4) return false;
        if (holds(v.rules, de_rule::abbreviation)) {
            const ScoredResult& x = r[0];
            if (has_flag(x, "dropped_prefix")) {
                if (!dropped_prefix_may_win(x)) return false;
            } else if (x.flags.commune_prefix && !x.flags.commune_exact) {
                return false;  // compared with the best answer's commune flags
            }
        }
        // Without a street found exactly a parked answer reaches evidence 9
        // at most, and 7 without a postcode either.
        if (rank.evidence >= 10 && reachable_from(vi) >= 10 && !may_find_exact(*parked->ladder, false)) return true;
        return rank.evidence >= 8 && !may_find_exact(*parked->ladder, true);
    };

    for (std::size_t vi = 0; vi < variants.size(); ++vi) {
        const GermanVariant& v = variants[vi];
        if (search_ends_before(vi)) break;
        if (v.alias_target && !sheet.commune_names.get(*v.alias_target)) continue;
        // A street named with a number is read with the house number after it.
        const std::string search_text = numbered_street_text(sheet, v.text).value_or(v.text);
        Searched key{search_text, v.rules, v.alias_target, std::nullopt};
        if (parked && parked->key.same_search(key) && unpark_ends_search(vi)) break;
        if (searched_before(key)) continue;
        const bool may_park = !parked && !best && parking_pays(vi, search_text);
        if (!parked && !may_park) {
            std::optional<Results> answer = ladder_answer(search_text);
            if (!answer) {
                unfinished.push_back(std::move(key));
                continue;
            }
            consider(v, std::move(key), std::move(*answer));
            continue;
        }
        PendingLadderPtr ladder = pending_ladder(sheet, search_text, k2, true, options);
        if (parked) {
            if (main_lookups_find(*ladder)) {
                Results answer = run_ladder(*ladder);
                note_searched(key, answer);
                std::optional<Results> kept = own_checks(v, std::move(answer));
                if (!kept) continue;  // passed over whatever the parked variant gives
                const GermanRank rank = german_rank(kept->front());
                if (beats_parked(vi, v, *kept, rank)) {
                    unfinished.push_back(std::move(parked->key));
                    parked.reset();
                    take(v, std::move(*kept), rank);
                    continue;
                }
                if (unpark_ends_search(vi)) break;
                consider_kept(v, std::move(kept));
                continue;
            }
            if (unpark_ends_search(vi)) break;
        } else if (!main_lookups_find(*ladder)) {
            parked = Parked{vi, std::move(key), std::move(ladder)};
            continue;
        }
        std::optional<Results> answer = pending_answer(*ladder);
        if (!answer) {
            unfinished.push_back(std::move(key));
            continue;
        }
        consider(v, std::move(key), std::move(*answer));
    }
    if (parked) finish_parked();

    // ---- the strict searches --------------------------------------------------
    Results B = best ? std::move(*best) : Results{};
    // The query read as a strict address field, when a check needs it.
    std::optional<std::optional<GermanAddressField>> strict_read;
    auto strict_field = [&]() -> const std::optional<GermanAddressField>& {
        if (!strict_read) strict_read = parse_german_address_field(text, AddressFieldForm::strict);
        return *strict_read;
    };
    auto strict_searches = [&]() {
        if (ludwigshafen && !B.empty() && has_flag(B[0], "de_official_commune_alias")) return;
        const bool any_comma_rule = std::any_of(variants.begin(), variants.end(), [](const GermanVariant& v) {
            return holds(v.rules, de_rule::missing_comma);
        });
        if (!any_comma_rule && !B.empty() && B[0].flags.pc_exact && B[0].flags.street_exact && B[0].flags.house_rep) {
            if (!(has_flag(B[0], "dropped_prefix") && strict_field() &&
                  audited_locality_postcode(strict_field()->locality, strict_field()->postcode)))
                return;
        }
        if (!parenthesis_before_slash(text)) {
            for (const GermanVariant& v : variants) {
                const auto field = parse_german_address_field(v.text, AddressFieldForm::strict);
                if (!field) continue;
                auto answer =
                    german_postcode_house_search(sheet, v.text, address_of(*field), k, de_rule::none, {}, false);
                if (!answer) continue;
                append_rule_flags(answer->record.flags, v.rules);
                B = {std::move(*answer)};
                return;
            }
        }
        if (!B.empty() && query_pl) {
            const ScoredResult& b = B[0];
            const auto b_pc = parse_decimal_postcode(b.record.postcode);
            const bool same_pc = b_pc && *b_pc == query_pl->postcode;
            const bool near_or_interp = is_precision(b, "near") || is_precision(b, "interp");
            const bool applies = (exact_house(b) && !same_pc) || (near_or_interp && (b.flags.street_exact || same_pc));
            if (applies) {
                bool check = true;
                if (near_or_interp && b.flags.street_exact &&
                    (same_pc || (b.record.postcode.empty() &&
                                 roster_commune_agrees(sheet, query_pl->postcode, query_pl->locality))) &&
                    commune_agrees(query_pl->locality, query_pl->postcode, b.record.commune))
                    check = false;
                std::optional<ScoredResult> answer;
                if (strict_field()) {
                    answer = german_postcode_house_search(sheet, text, address_of(*strict_field()), k, de_rule::none, {},
                                                          check, &variants);
                } else if (auto parsed = parse_german_postcode_address(text); parsed && parsed->pair) {
                    const std::uint32_t further[] = {parsed->pair->right};
                    answer = german_postcode_house_search(sheet, text, *parsed, k, parsed->pair->rule, further, check);
                }
                if (answer) {
                    if (std::none_of(answer->record.flags.begin(), answer->record.flags.end(), [](const char* f) {
                            return std::string_view(f) == "de_exact_postcode_override";
                        }))
                        answer->record.flags.push_back("de_exact_postcode_override");
                    B = {std::move(*answer)};
                    return;
                }
            }
        }
        if (B.empty() || !B[0].flags.pc_exact || !B[0].flags.street_exact || !B[0].flags.house_rep)
            if (auto answer = german_postcode_entry(sheet, text, k, &variants)) B = {std::move(*answer)};
    };
    strict_searches();

    // ---- repairs and finish ---------------------------------------------------
    B = german_repairs(sheet, text, letter_field, std::move(B));
    prefer_range_house(sheet, text, B);
    if (target != FrankfurtTarget::none)
        for (ScoredResult& r : B)
            if (!has_flag(r, "de_frankfurt")) r.record.flags.push_back("de_frankfurt");
    if (B.size() > k) B.resize(static_cast<std::size_t>(k));
    return B;
}

}  // namespace orbisto
