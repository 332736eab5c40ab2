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

// The locality the parenthetical rule finds after the postcode, normalized.
std::optional<std::string> rule7_locality(std::string_view text) {
    const auto rewritten = apply_german_rule(de_rule::parenthetical, text);
    if (!rewritten) return std::nullopt;
    const std::size_t comma = rewritten->rfind(", ");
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
    if (r.deferred_locality_drop) {
        rank.evidence = INT_MIN;
    } else {
        const MatchFlags& f = r.flags;
        rank.evidence = (f.street_exact ? 3 : f.street_fuzzy ? 2 : 0) + (f.commune_exact ? 3 : f.commune_prefix ? 2 : 0) +
                        (f.pc_exact ? 2 : 0) + (f.house_rep ? 2 : f.house ? 1 : 0);
    }
    rank.precision = precision_class(r);
    rank.whole_text = has_flag(r, "dropped_suffix") ? 0 : 1;
    rank.score = r.record.score;
    return rank;
}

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
    for (std::size_t vi = 0; vi < variants.size(); ++vi) {
        const GermanVariant& v = variants[vi];
        if (best && rank_fixed_by_flags) {
            // Nothing can beat an exact house found on the whole text with
            // the best evidence the remaining variants can reach: the score
            // follows from the flags, and only a dropped-prefix answer loses a
            // full tie. (Every variant can reach 8 and none more than 10, so
            // only an evidence in between needs the remaining variants read.)
            const ScoredResult& b = best->front();
            if (best_rank.precision == 4 && best_rank.whole_text == 1 && !has_flag(b, "dropped_prefix") &&
                best_rank.evidence >= 8 && (best_rank.evidence >= 10 || best_rank.evidence >= reachable_from(vi)))
                break;
        }
        if (v.alias_target && !sheet.commune_names.get(*v.alias_target)) continue;
        // A street named with a number is read with the house number after it.
        const std::string search_text = numbered_street_text(sheet, v.text).value_or(v.text);
        Searched key{search_text, v.rules, v.alias_target, std::nullopt};
        if (searched_before(key)) continue;
        const Wins wins_with = what_can_win();
        std::optional<Results> answer =
            wins_with == Wins::any
                ? query_ladder(sheet, search_text, k2, true, options)
                : query_ladder_if_exact(sheet, search_text, k2, true, options,
                                        wins_with == Wins::exact_street_or_postcode);
        if (!answer) {
            unfinished.push_back(std::move(key));
            continue;
        }
        Results r = std::move(*answer);
        if (!r.empty() && !is_precision(r[0], "city")) searched.push_back(std::move(key));

        if (holds(v.rules, de_rule::short_postcode)) std::erase_if(r, [](const ScoredResult& x) { return !x.flags.pc_exact; });
        if (hint) std::erase_if(r, [&](const ScoredResult& x) { return normalize(x.record.commune) != *hint; });
        if (alias_mode) {
            if (ludwigshafen) {
                const auto digits = digits_field_of(letter_field);
                if (!digits || digits->locality != "ludwigshafen rhein" || r.size() >= 20) continue;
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
                if (!found || several) continue;
                std::rotate(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(*found),
                            r.begin() + static_cast<std::ptrdiff_t>(*found) + 1);
            } else if (r.empty() || !exact_house(r[0])) {
                continue;
            }
        }
        if (r.size() > k1) r.resize(static_cast<std::size_t>(k1));
        if (holds(v.rules, de_rule::parenthetical)) {
            if (best || r.empty() || !paren_locality || !exact_house(r[0]) ||
                normalize(r[0].record.commune) != *paren_locality)
                continue;
        }
        if (r.empty()) continue;

        const GermanRank rank = german_rank(r[0]);
        if (best) {
            const ScoredResult& b = best->front();
            if (holds(v.rules, de_rule::short_postcode) && rank.precision < best_rank.precision) continue;
            if (holds(v.rules, de_rule::abbreviation)) {
                const ScoredResult& x = r[0];
                if (has_flag(x, "dropped_prefix")) {
                    if (!(x.flags.street_exact && x.flags.house_rep && (x.flags.pc_exact || x.flags.commune_exact))) continue;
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
                    if (!go_on) continue;
                }
            }
        }
        bool wins = !best;
        if (best) {
            const int c = compare_german_rank(rank, best_rank);
            const ScoredResult& b = best->front();
            wins = c > 0 || (c == 0 && holds(v.rules, de_rule::recipient) && r[0].flags.street_exact &&
                             r[0].flags.house_rep && !has_flag(r[0], "dropped_prefix") && has_flag(b, "dropped_prefix") &&
                             b.flags.street_exact && b.flags.house_rep);
        }
        if (!wins) continue;
        std::vector<std::uint8_t> rules = v.rules;
        if (alias_mode) {
            if (!holds(rules, de_rule::official_alias)) rules.push_back(de_rule::official_alias);
        } else if (any_alias && !holds(rules, de_rule::city_alias)) {
            rules.push_back(de_rule::city_alias);
        }
        for (ScoredResult& x : r) append_rule_flags(x.record.flags, rules);
        best = std::move(r);
        best_rank = rank;
    }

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
