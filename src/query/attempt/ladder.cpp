#include "query/attempt/ladder.h"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text/normalize.h"
#include "text/script.h"
#include "query/search/house.h"
#include "query/parse/phrases.h"
#include "sheet/profile.h"
#include "sheet/street_keys.h"
#include "text/words.h"
#include "sheet/subaddress.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

constexpr const char* kDeferredFlag = "__deferred_locality_drop";

using Results = std::vector<ScoredResult>;

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : space_words(text)) out.emplace_back(w);
    return out;
}

std::string join(const std::vector<std::string>& words, std::size_t from = 0, std::size_t to = std::string::npos) {
    std::string s;
    to = std::min(to, words.size());
    for (std::size_t i = from; i < to; ++i) {
        if (!s.empty()) s += ' ';
        s += words[i];
    }
    return s;
}

bool digits_only(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_flag(const ScoredResult& r, std::string_view flag) {
    return std::any_of(r.record.flags.begin(), r.record.flags.end(), [&](const char* f) { return flag == f; });
}

std::string country(const Sheet& sheet) { return std::string(meta_value(sheet, "country").value_or("")); }

void cut(Results* r, std::uint64_t k) {
    if (r->size() > k) r->resize(static_cast<std::size_t>(k));
}

// Expands the profile's city abbreviations whose full form is a commune name.
std::string expand_city_abbreviations(const Sheet& sheet, std::string text) {
    const CountryProfile& profile = current_profile();
    for (const auto& [abbr, full] : profile.locality_abbreviations) {
        if (abbr.empty()) continue;
        std::vector<std::string> words = words_of(text);
        if (std::find(words.begin(), words.end(), abbr) == words.end()) continue;
        if (communes_by_name(sheet, full).empty()) continue;
        for (std::string& w : words)
            if (w == abbr) w = full;
        text = join(words);
    }
    return text;
}

std::optional<std::uint32_t> roman_value(std::string_view w) {
    static constexpr std::string_view numerals[] = {"i",   "ii",   "iii",   "iv",  "v",   "vi",  "vii",
                                                    "viii", "ix",   "x",     "xi",  "xii", "xiii", "xiv",
                                                    "xv",  "xvi",  "xvii",  "xviii", "xix", "xx"};
    for (std::uint32_t i = 0; i < 20; ++i)
        if (numerals[i] == w) return i + 1;
    return std::nullopt;
}

// An ordinal word of the ‹1er›, ‹4e›, ‹12eme› kind; its number.
std::optional<std::uint32_t> ordinal_word(std::string_view w) {
    std::size_t d = 0;
    while (d < w.size() && d < 3 && w[d] >= '0' && w[d] <= '9') ++d;
    if (d < 1 || d > 2) return std::nullopt;
    const std::string_view tail = w.substr(d);
    if (tail != "e" && tail != "er" && tail != "eme") return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(std::string(w.substr(0, d))));
}

struct ArrondissementPostcode {
    std::string city;
    std::uint32_t number;
};

std::optional<ArrondissementPostcode> arrondissement_postcode(std::string_view w) {
    if (w.size() != 5 || !digits_only(w)) return std::nullopt;
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(w)));
    if (v == 75116) return ArrondissementPostcode{"paris", 16};
    if (v >= 75001 && v <= 75020) return ArrondissementPostcode{"paris", v - 75000};
    if (v >= 69001 && v <= 69009) return ArrondissementPostcode{"lyon", v - 69000};
    if (v >= 13001 && v <= 13016) return ArrondissementPostcode{"marseille", v - 13000};
    return std::nullopt;
}

bool is_locality_word(std::string_view w) {
    return w == "paris" || w == "lyon" || w == "marseille" || w.starts_with("arrondissement") || ordinal_word(w);
}

// Whether a group of words names this city and arrondissement number.
bool agrees(std::vector<std::string> group, const std::string& city, std::uint32_t n) {
    std::erase_if(group, [](const std::string& w) { return w.starts_with("arrondissement"); });
    auto ordinal_of_n = [&](const std::string& w) {
        auto o = ordinal_word(w);
        return o && *o == n;
    };
    if (group.empty()) return true;
    if (group.size() == 1) return group[0] == city || ordinal_of_n(group[0]);
    if (group.size() == 2)
        return (group[0] == city && ordinal_of_n(group[1])) || (group[1] == city && ordinal_of_n(group[0]));
    return false;
}

bool letter_cp(UChar32 c) { return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : u_isUAlphabetic(c); }

bool contains_cyrillic(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        if (c >= 0x400 && c <= 0x4FF) return true;
    }
    return false;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

Results search(const Sheet& sheet, std::string_view text, std::uint64_t k, const SearchOptions& options) {
    return search_streets(sheet, text, k, options);
}

}  // namespace

std::optional<Results> geo_qualifier(const Sheet& sheet, const std::vector<std::string>& words, std::uint64_t k,
                                     const SearchOptions& options) {
    const std::size_t n = words.size();
    for (std::size_t q = 1; q <= 3 && q < n; ++q) {
        auto place = resolve_city_variants(sheet, join(words, n - q));
        if (!place) continue;
        for (std::size_t c = 1; c <= 4 && c + q < n; ++c) {
            const std::vector<std::uint32_t> namesakes = communes_by_name(sheet, join(words, n - q - c, n - q));
            if (namesakes.size() < 2 || namesakes.size() > 40) continue;
            std::vector<std::pair<double, double>> pts;
            for (std::uint32_t cm : namesakes) {
                auto [lat, lon] = commune_point(sheet, cm);
                pts.emplace_back(from_e7(lat), from_e7(lon));
            }
            bool spread = false;
            for (std::size_t i = 0; i < pts.size() && !spread; ++i)
                for (std::size_t j = i + 1; j < pts.size() && !spread; ++j)
                    spread = haversine_km(pts[i].first, pts[i].second, pts[j].first, pts[j].second) > 80.0;
            if (!spread) return std::nullopt;
            std::vector<double> dist;
            for (auto& p : pts) dist.push_back(haversine_km(p.first, p.second, place->lat, place->lon));
            const std::size_t nearest = static_cast<std::size_t>(std::min_element(dist.begin(), dist.end()) - dist.begin());
            if (dist[nearest] > 120.0) return std::nullopt;
            for (std::size_t i = 0; i < dist.size(); ++i)
                if (i != nearest && dist[i] < dist[nearest] + 25.0) return std::nullopt;
            const std::uint32_t chosen = namesakes[nearest];
            Results found = search(sheet, join(words, 0, n - q), std::max<std::uint64_t>(10, k), options);
            Results kept;
            for (ScoredResult& r : found) {
                if (street_record(sheet, r.street).commune != chosen) continue;
                r.record.confidence = confidence_of(r.record.precision, r.flags);
                if (r.record.score < 0) r.record.confidence = std::min(r.record.confidence, 0.4f);
                std::erase_if(r.record.flags, [](const char* f) { return std::string_view(f) == "ambiguous_far"; });
                r.record.flags.push_back("geo_qualifier");
                kept.push_back(std::move(r));
            }
            cut(&kept, k);
            return kept;
        }
    }
    return std::nullopt;
}

namespace {

void cap_and_flag(Results* rs, const char* flag, bool deferred) {
    for (ScoredResult& r : *rs) {
        r.record.confidence = std::min(r.record.confidence, 0.6f);
        r.record.flags.push_back(flag);
        if (deferred) r.record.flags.push_back(kDeferredFlag);
    }
}

}  // namespace

std::string arrondissement_words(std::string_view text) {
    std::vector<std::string> words = words_of(text);
    const bool has_city = std::any_of(words.begin(), words.end(),
                                      [](const std::string& w) { return w == "paris" || w == "lyon" || w == "marseille"; });
    if (!has_city) return std::string(text);
    const CountryProfile& profile = current_profile();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool after_city = i > 0 && profile.arrondissement_cities.contains(words[i - 1]);
        const bool before_word = i + 1 < words.size() && words[i + 1].starts_with("arrondissement");
        if (!after_city && !before_word) continue;
        std::string_view w = words[i];
        for (std::string_view ending : {"eme", "er", "e"})
            if (w.size() > ending.size() && w.ends_with(ending)) {
                w.remove_suffix(ending.size());
                break;
            }
        std::optional<std::uint32_t> n = roman_value(w);
        if (!n && !w.empty() && w.size() <= 2 && digits_only(w)) n = static_cast<std::uint32_t>(std::stoul(std::string(w)));
        // Only a number that can be an arrondissement of that city: in ‹rue de
        // lyon 46› the 46 is a house number, not the 46th arrondissement.
        const std::uint32_t most = !after_city ? 20 : words[i - 1] == "lyon" ? 9 : words[i - 1] == "marseille" ? 16 : 20;
        if (!n || *n < 1 || *n > most) continue;
        words[i] = *n == 1 ? std::string("1er") : std::to_string(*n) + "e";
    }
    if (words.size() > 3 && profile.arrondissement_cities.contains(words[0]) && ordinal_word(words[1])) {
        std::size_t take = 2;
        if (words.size() > 3 && words[2].starts_with("arrondissement")) take = 3;
        std::vector<std::string> moved(words.begin() + static_cast<std::ptrdiff_t>(take), words.end());
        moved.push_back(words[0]);
        moved.push_back(words[1]);
        moved.push_back("arrondissement");
        words = std::move(moved);
    }
    return join(words);
}

std::optional<std::string> split_letter_number(std::string_view text) {
    std::vector<std::string> words = words_of(text);
    bool replaced = false;
    for (std::string& w : words) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(w.data());
        const auto n = static_cast<std::int32_t>(w.size());
        std::int32_t i = 0;
        int letters = 0;
        while (i < n && letters < 3) {
            std::int32_t at = i;
            UChar32 c;
            U8_NEXT_OR_FFFD(p, i, n, c);
            if (!letter_cp(c)) {
                i = at;
                break;
            }
            ++letters;
        }
        if (letters < 1 || letters > 2) continue;
        const std::string_view digits = std::string_view(w).substr(static_cast<std::size_t>(i));
        if (digits.size() < 1 || digits.size() > 4 || !digits_only(digits)) continue;
        w = w.substr(0, static_cast<std::size_t>(i)) + " " + std::string(digits);
        replaced = true;
    }
    if (!replaced) return std::nullopt;
    return join(words);
}

ScoredResult city_result(const CityMatch& city) {
    ScoredResult r;
    r.record.commune = city.name;
    r.record.lat = city.lat;
    r.record.lon = city.lon;
    r.record.precision = "city";
    r.record.score = 0.0f;
    r.record.confidence = 0.05f;
    r.record.flags = {city.exact ? "place_exact" : "place_prefix_group"};
    return r;
}

std::optional<Results> commune_first(const Sheet& sheet, std::string_view text, std::uint64_t k,
                                     const SearchOptions& options) {
    const std::vector<std::string> words = words_of(text);
    for (std::size_t d = 1; d <= 2; ++d) {
        if (words.size() < d + 2) continue;
        const std::string head = join(words, 0, d);
        if (communes_by_name(sheet, head).empty()) continue;
        const std::string rest = join(words, d);
        std::vector<std::string> texts{rest};
        if (auto split = split_letter_number(rest)) texts.push_back(strip_subaddress(*split));
        for (const std::string& t : texts) {
            Results rs = search(sheet, t, k, options);
            if (!rs.empty() && std::string_view(rs[0].record.precision) == "house" && rs[0].flags.street_exact &&
                normalize(rs[0].record.commune) == head)
                return rs;
        }
    }
    return std::nullopt;
}

std::vector<ScoredResult> search_attempt(const Sheet& sheet, std::string_view text, std::uint64_t k) {
    // Spanish and German sheets get attempts of their own once those land;
    // until then they run the common ladder.
    if (country(sheet) == "it") {
        // An Italian province code (‹MI›) after a commune name is dropped.
        std::vector<std::string> words = words_of(text);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w.size() != 2 || !(w[0] >= 'A' && w[0] <= 'Z') || !(w[1] >= 'A' && w[1] <= 'Z')) continue;
            bool commune = false;
            for (std::size_t m = 1; m <= std::min<std::size_t>(i, 9) && !commune; ++m) {
                std::string before = join(words, i - m, i);
                std::erase(before, ',');
                commune = !communes_by_name(sheet, normalize(before)).empty();
            }
            if (commune) {
                words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
                return query_ladder(sheet, join(words), k, true);
            }
        }
    }
    return query_ladder(sheet, text, k, true);
}

std::vector<ScoredResult> query_ladder(const Sheet& sheet, std::string_view received, std::uint64_t k,
                                       bool first_level, const SearchOptions& options) {
    const bool french = country(sheet) == "fr";
    const bool italian = country(sheet) == "it";
    const CountryProfile& profile = current_profile();

    // 0. Comparison form, city abbreviations.
    std::string text = expand_city_abbreviations(sheet, street_key(received));
    // 1. Arrondissement words.
    text = arrondissement_words(text);
    // 2. Phone-number runs.
    {
        std::vector<std::string> words = words_of(text), kept;
        for (std::size_t i = 0; i < words.size();) {
            std::size_t j = i;
            while (j < words.size() && words[j].size() <= 4 && digits_only(words[j])) ++j;
            if (j - i >= 4) {
                i = j;
                continue;
            }
            if (j == i) j = i + 1;
            for (; i < j; ++i) kept.push_back(words[i]);
        }
        text = join(kept);
    }
    const std::vector<std::string> words = words_of(text);
    const std::size_t n = words.size();

    // 3. City shortcuts.
    if (french) {
        std::vector<std::size_t> five;
        for (std::size_t i = 0; i < n; ++i)
            if (words[i].size() == 5 && digits_only(words[i])) five.push_back(i);
        if (five.size() == 1) {
            if (auto ap = arrondissement_postcode(words[five[0]])) {
                const std::size_t p = five[0];
                const std::string target = arrondissement_name(ap->city, ap->number).value_or("");
                std::vector<std::string> after(words.begin() + static_cast<std::ptrdiff_t>(p) + 1, words.end());
                if (!after.empty() && std::all_of(after.begin(), after.end(), [](auto& w) { return is_locality_word(w); }) &&
                    !agrees(after, ap->city, ap->number))
                    return {};
                std::size_t run = 0;
                while (run < p && is_locality_word(words[p - 1 - run])) ++run;
                if (run >= 2 && !agrees(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(p - run),
                                                                 words.begin() + static_cast<std::ptrdiff_t>(p)),
                                        ap->city, ap->number))
                    return {};
                std::vector<std::string> others;
                for (std::size_t i = 0; i < n; ++i)
                    if (i != p) others.push_back(words[i]);
                if (agrees(others, ap->city, ap->number)) {
                    auto city = resolve_city_variants(sheet, target);
                    if (!city) return {};
                    return {city_result(*city)};
                }
                if (!others.empty() && std::all_of(others.begin(), others.end(), [](auto& w) { return is_locality_word(w); }))
                    return {};
            }
        }
    }
    if (!words.empty() && std::none_of(words.begin(), words.end(), [](auto& w) { return digits_only(w); }))
        if (auto city = resolve_city_variants(sheet, text)) return {city_result(*city)};

    // 4. Main search.
    std::vector<std::string> targets;
    if (french) {
        for (std::size_t i = 0; i < n; ++i) {
            if (auto ap = arrondissement_postcode(words[i]))
                if (auto t = arrondissement_name(ap->city, ap->number)) targets.push_back(*t);
            if (i + 1 < n && profile.arrondissement_cities.contains(words[i]))
                if (auto o = ordinal_word(words[i + 1]))
                    if (auto t = arrondissement_name(words[i], *o)) targets.push_back(*t);
        }
    }
    if (!targets.empty() &&
        std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return t != targets[0]; }))
        return {};
    Results main;
    if (!targets.empty()) {
        main = search(sheet, text, std::max<std::uint64_t>(20, k), options);
        std::erase_if(main, [&](const ScoredResult& r) { return normalize(r.record.commune) != targets[0]; });
        cut(&main, k);
    } else {
        main = search(sheet, text, k, options);
    }
    if (!main.empty()) {
        if (!first_level) return main;
        if (italian && n > 3 &&
            std::none_of(main.begin(), main.end(), [](auto& r) { return r.flags.street_exact && r.flags.commune_exact; }))
            if (auto q = geo_qualifier(sheet, words, k, options)) return *q;
        if (std::string_view(main[0].record.precision) == "street")
            if (auto cf = commune_first(sheet, text, k, options)) return *cf;
        return main;
    }

    // 5. Retries with rewritten texts.
    auto attempt = [&](const std::string& t) { return t.empty() || t == text ? Results{} : search(sheet, t, k, options); };
    if (auto split = split_letter_number(text)) {
        Results rs = attempt(strip_subaddress(*split));
        if (!rs.empty()) {
            if (std::string_view(rs[0].record.precision) == "street")
                if (auto cf = commune_first(sheet, *split, k, options); cf && !cf->empty()) return *cf;
            return rs;
        }
    }
    if (contains_cyrillic(text)) {
        const std::string serbian = normalize(serbian_to_latin(text));
        if (Results rs = attempt(serbian); !rs.empty()) return rs;
        const std::string latin = normalize(cyrillic_to_latin(text));
        if (latin != serbian)
            if (Results rs = attempt(latin); !rs.empty()) return rs;
    }
    if (std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
        const std::string cyr = normalize(latin_to_cyrillic(text));
        if (Results rs = attempt(cyr); !rs.empty()) return rs;
        if (auto split = split_letter_number(cyr))
            if (Results rs = attempt(*split); !rs.empty()) return rs;
    }
    if (text.find('j') != std::string::npos)
        if (Results rs = attempt(normalize(latin_to_cyrillic(replace_all(text, "j", "zh")))); !rs.empty()) return rs;
    if (text.find("dj") != std::string::npos)
        if (Results rs = attempt(replace_all(text, "dj", "d")); !rs.empty()) return rs;

    // 6. Leading street-type words.
    if (first_level) {
        std::size_t lead = 0;
        while (lead < 3 && lead + 1 < n && is_street_type_word(words[lead])) ++lead;
        if (lead > 0)
            if (Results rs = query_ladder(sheet, join(words, lead), k, false, options); !rs.empty()) return rs;
    }

    // 7. Dropping leading words.
    std::optional<Results> deferred;
    for (std::size_t p = 1; n >= 2 && p <= std::min<std::size_t>(n - 2, 8); ++p) {
        Results rs = search(sheet, join(words, p), k, options);
        if (rs.empty()) continue;
        const bool house_exact = std::any_of(rs.begin(), rs.end(), [](auto& r) {
            return std::string_view(r.record.precision) == "house" && r.flags.street_exact;
        });
        const bool street_after_type = is_street_type_word(words[p]) && std::any_of(rs.begin(), rs.end(), [](auto& r) {
                                           return r.flags.street_exact && std::string_view(r.record.precision) != "city";
                                       });
        const bool dropped_is_commune = !communes_by_name(sheet, join(words, 0, p)).empty();
        const bool pair = has_flag(rs[0], "commune_exact") && has_flag(rs[0], "pc_exact");
        if (dropped_is_commune) return rs;
        if (house_exact || street_after_type) {
            cap_and_flag(&rs, "dropped_prefix", false);
            return rs;
        }
        if (pair && !deferred) {
            cap_and_flag(&rs, "dropped_prefix", true);
            deferred = std::move(rs);
        }
    }

    // 8. The Italian place rule, then dropping trailing words.
    if (italian) {
        bool place_tail = false;
        for (std::size_t i = 1; n >= 2 && i <= std::min<std::size_t>(n - 2, 2) && !place_tail; ++i)
            place_tail = !communes_by_name(sheet, join(words, n - i)).empty();
        if (place_tail) {
            if (std::any_of(words.begin(), words.end(), [](auto& w) { return digits_only(w) && w.size() != 5; }))
                return deferred.value_or(Results{});
            for (std::size_t m = std::min<std::size_t>(n, 9); m >= 1; --m) {
                const std::string tail = join(words, n - m);
                if (communes_by_name(sheet, tail).empty()) continue;
                if (auto city = resolve_city(sheet, tail)) return {city_result(*city)};
            }
            return deferred.value_or(Results{});
        }
    }
    for (std::size_t d = 1; n >= 2 && d <= std::min<std::size_t>(n - 2, 2); ++d) {
        bool digits_tail = false;
        for (std::size_t i = n - d; i < n; ++i) digits_tail |= digits_only(words[i]);
        if (digits_tail) break;
        Results rs = search(sheet, join(words, 0, n - d), k, options);
        if (rs.empty()) continue;
        const bool evidence = std::any_of(rs.begin(), rs.end(), [](auto& r) {
            return r.flags.street_exact && std::string_view(r.record.precision) != "city";
        });
        const bool pair = has_flag(rs[0], "commune_exact") && has_flag(rs[0], "pc_exact");
        if (!evidence && !pair) continue;
        if (pair || !deferred) {
            cap_and_flag(&rs, "dropped_suffix", !evidence);
            cut(&rs, k);
            return rs;
        }
        return *deferred;
    }

    // 9. The deferred list.
    if (deferred) return *deferred;

    // 10. Separated segments of the received text.
    {
        std::vector<std::string> segments;
        std::string current;
        const std::string_view raw = received;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            const bool middle_dot = c == '\xC2' && i + 1 < raw.size() && raw[i + 1] == '\xB7';
            if (c == ',' || c == ';' || c == '|' || c == '(' || c == ')' || c == '\n' || middle_dot) {
                segments.push_back(current);
                current.clear();
                if (middle_dot) ++i;
            } else {
                current += c;
            }
        }
        segments.push_back(current);
        struct Found {
            CityMatch city;
        };
        std::vector<CityMatch> cities;  // in visiting order: last segment first
        const std::size_t first = segments.size() > 6 ? segments.size() - 6 : 0;
        for (std::size_t i = segments.size(); i-- > first;) {
            const std::string seg = expand_city_abbreviations(
                sheet, strip_subaddress(repair_mixed_script(normalize(segments[i]))));
            const std::vector<std::string> sw = words_of(seg);
            if (sw.empty() || sw.size() > 4) continue;
            std::vector<std::string> no_settlement, no_garden;
            for (const auto& w : sw)
                if (!profile.settlement_type_words.contains(w)) no_settlement.push_back(w);
            for (const auto& w : no_settlement)
                if (!profile.garden_community_words.contains(w)) no_garden.push_back(w);
            for (const std::string& t : {join(sw), join(no_settlement), join(no_garden)}) {
                if (t.empty()) continue;
                if (auto city = resolve_city_variants(sheet, t)) {
                    cities.push_back(*city);
                    break;
                }
            }
        }
        if (!cities.empty()) {
            const bool any_exact = std::any_of(cities.begin(), cities.end(), [](auto& c) { return c.exact; });
            const CityMatch* best = nullptr;
            for (const CityMatch& c : cities)
                if ((!any_exact || c.exact) && (!best || c.weight >= best->weight)) best = &c;
            const CityMatch* answer = nullptr;
            for (const CityMatch& c : cities)
                if (haversine_km(c.lat, c.lon, best->lat, best->lon) <= 50.0 && (!answer || c.weight < answer->weight))
                    answer = &c;
            const bool short_number = std::any_of(words.begin(), words.end(),
                                                  [](auto& w) { return w.size() <= 3 && digits_only(w); });
            if (!short_number && answer) return {city_result(*answer)};
        }
    }
    return {};
}

}  // namespace orbisto
