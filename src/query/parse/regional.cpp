#include "query/parse/regional.h"

#include <algorithm>
#include <cstddef>

#include <unicode/utf8.h>

#include "base/bytes.h"
#include "text/normalize.h"
#include "text/utf8.h"
#include "query/parse/components.h"
#include "sheet/profile.h"
#include "sheet/street_keys.h"
#include "text/scan.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

constexpr std::string_view kHyphen = " - ";


// The text around its last White_Space character: (text before it with
// trailing White_Space trimmed, text after it). None without White_Space.
std::optional<TextSplit> split_last_white_space(std::string_view text) {
    std::optional<std::size_t> ws_start, ws_end;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (is_white_space(next_code_point(text, i))) {
            ws_start = at;
            ws_end = i;
        }
    }
    if (!ws_start) return std::nullopt;
    return TextSplit{trim_white_space(text.substr(0, *ws_start)), text.substr(*ws_end)};
}

bool regional_enabled() { return profile_setting("enabled") == std::optional<std::string_view>("1"); }

// The postcode settings, present only when both are valid.
struct PostalSettings {
    std::optional<std::uint64_t> digits;  // N
    std::optional<std::uint64_t> split;   // M
};
std::optional<PostalSettings> postal_settings() {
    PostalSettings p{numeric_setting("postal_digits"), numeric_setting("postal_split")};
    if (!p.digits || !p.split) return std::nullopt;
    return p;
}

std::string join_parts(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
    }
    return out;
}

std::string ascii_digits(std::string_view text) {
    std::string d;
    for (char c : text)
        if (is_ascii_digit(c)) d += c;
    return d;
}

// Length of the house-number token that opens the text: 1 to 5 ASCII digits
// and at most one ASCII letter, followed by the end, White_Space, ‘,’, ‘-’,
// ‘.’, ‘–’ or ‘—’. 0 when there is none.
std::size_t leading_number_token(std::string_view text) {
    auto ends_token = [&](std::size_t at) {
        if (at >= text.size()) return true;
        const char b = text[at];
        if (b == ',' || b == '-' || b == '.') return true;
        const char32_t c = next_code_point(text, at);
        return c == U'\u2013' || c == U'\u2014' || is_white_space(c);
    };
    std::size_t digits = 0;
    while (digits < text.size() && digits <= 5 && is_ascii_digit(text[digits])) ++digits;
    if (digits == 0 || digits > 5) return 0;
    if (digits < text.size() && is_ascii_letter(text[digits]) && ends_token(digits + 1)) return digits + 1;
    return ends_token(digits) ? digits : 0;
}

// True when the name is a key of the sheet's commune map whose slice of
// `commune_lists` is non-empty and lies inside that section.
bool is_commune_name(const Sheet& sheet, std::string_view name) {
    const std::optional<std::uint64_t> v = sheet.commune_names.get(name);
    if (!v) return false;
    const std::uint64_t start = *v >> 16, count = *v & 0xFFFF;
    const std::uint64_t len = sheet.commune_lists.size() / 4;
    return count != 0 && start <= len && count <= len - start;
}

// A White_Space-separated word of the text that is a postcode once every
// character other than ASCII digits and ‘-’ is trimmed from both its ends.
bool has_postcode_word(std::string_view text, const PostalSettings& postal) {
    auto keep = [](char c) { return is_ascii_digit(c) || c == '-'; };
    std::size_t pos = 0;
    std::string_view word;
    while (next_white_space_word(text, &pos, &word)) {
        while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
        while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
        if (is_postcode(word, postal.digits, postal.split)) return true;
    }
    return false;
}

}  // namespace

std::optional<StreetNumberForm> parse_street_number(std::string_view query) {
    if (!regional_enabled()) return std::nullopt;
    const std::vector<std::string_view> segs = split_commas(query);
    if (segs.size() != 2 || !contains_letter(segs[0])) return std::nullopt;
    const std::string_view t = cut_dash_tail(strip_number_sign(segs[1]));
    if (!is_house_number_token(t)) return std::nullopt;
    if (const auto regions = profile_setting("regions"); regions && has_region_word(segs[1], *regions))
        return std::nullopt;
    StreetNumberForm form{street_key(segs[0]), *house_number_value(t)};
    // A first segment that is all noise (‹Tel, 5›) names no street; an empty
    // key would reach the nameless streets of the sheet.
    if (form.street.empty()) return std::nullopt;
    return form;
}

namespace {

// ‹…, nº 12, …› reads like ‹…, 12, …›: the number sign of the second segment goes.
std::string without_number_sign(std::string_view query) {
    std::string cleaned(query);
    if (const std::size_t c1 = query.find(','); c1 != std::string_view::npos) {
        const std::size_t c2 = query.find(',', c1 + 1);
        const std::string_view second =
            query.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        cleaned = std::string(query.substr(0, c1 + 1));
        cleaned += strip_number_sign(second);
        if (c2 != std::string_view::npos) cleaned += query.substr(c2);
    }
    return cleaned;
}

// Where the region and the locality stand among the segments.
struct RegionPlace {
    std::size_t region_seg = 0, loc_seg = 0;
    std::string_view region, locality;
    bool hyphen = false;  // ‹Locality - Region› in one segment
};

// The region, searched from the last segment towards the first: a whole
// segment after the locality's (comma form) or the text after ‹ - › (hyphen
// form). A postcode in the locality's place moves the locality one segment
// to the left.
std::optional<RegionPlace> find_region(const std::vector<std::string_view>& segs, std::string_view regions,
                                       bool comma_form, bool hyphen_form, const PostalSettings& postal) {
    std::optional<RegionPlace> place;
    for (std::size_t i = segs.size(); i-- > 0 && !place;) {
        if (comma_form && i > 0 && is_region_word(segs[i], regions)) {
            place = RegionPlace{i, i - 1, segs[i], segs[i - 1], false};
        } else if (hyphen_form) {
            const std::size_t d = segs[i].find(kHyphen);
            if (d == std::string_view::npos) continue;
            const std::string_view after = trim_white_space(segs[i].substr(d + kHyphen.size()));
            if (!is_region_word(after, regions)) continue;
            place = RegionPlace{i, i, after, trim_white_space(segs[i].substr(0, d)), true};
        }
    }
    if (!place) return std::nullopt;
    if (place->loc_seg > 0 && is_postcode(place->locality, postal.digits, postal.split))
        place->locality = segs[--place->loc_seg];
    if (place->loc_seg < 1 || !is_locality_text(place->locality)) return std::nullopt;
    return place;
}

// The house number: its own second segment (`segments` 2) or the last word
// of the first one (`segments` 1, with the street before it).
struct HouseNumberPlace {
    std::size_t segments = 0;
    std::uint32_t number = 0;
    std::string_view text, street_head;
};

std::optional<HouseNumberPlace> find_house_number(const std::vector<std::string_view>& segs) {
    if (segs.size() >= 2) {
        std::string_view t = segs[1];
        if (const std::size_t d = t.find(kHyphen); d != std::string_view::npos) t = t.substr(0, d);
        t = trim_white_space(t);
        if (is_house_number_token(t)) return HouseNumberPlace{2, *house_number_value(t), t, {}};
    }
    const std::optional<TextSplit> split = split_last_white_space(segs[0]);
    if (!split || !is_house_number_token(split->tail)) return std::nullopt;
    return HouseNumberPlace{1, *house_number_value(split->tail), split->tail, split->head};
}

// The recombined queries to try, in their fixed order; a repeat of the
// query or of an earlier variant (from the third on) is stored empty.
std::vector<std::string> regional_variants(std::string_view query, const std::vector<std::string_view>& segs,
                                           const RegionPlace& place, const HouseNumberPlace& house,
                                           const PostalSettings& postal) {
    const std::size_t n = segs.size(), a = house.segments, loc_seg = place.loc_seg;
    const std::string_view locality = place.locality;
    std::vector<bool> postcode(n);
    for (std::size_t i = 0; i < n; ++i) postcode[i] = is_postcode(segs[i], postal.digits, postal.split);
    const std::uint64_t pn = *postal.digits, pm = *postal.split;
    const bool pm_splits = pm != 0 && pm < pn;

    std::vector<std::string> variants;
    auto store = [&](const std::vector<std::string_view>& parts) {
        std::string v = join_parts(parts);
        if (variants.size() >= 2 && (v == query || std::find(variants.begin(), variants.end(), v) != variants.end()))
            v.clear();
        variants.push_back(std::move(v));
    };
    std::vector<std::string_view> parts;

    // 1: street part, the postcodes between it and the locality, the rest.
    parts.assign(segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(a));
    for (std::size_t i = a; i < loc_seg; ++i)
        if (postcode[i]) parts.push_back(segs[i]);
    parts.insert(parts.end(), segs.begin() + static_cast<std::ptrdiff_t>(loc_seg), segs.end());
    store(parts);
    // 2: street part and locality.
    if (a == 2)
        parts = {segs[0], house.text, locality};
    else
        parts = {segs[0], locality};
    store(parts);
    // 3: without the postcodes.
    parts.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (!postcode[i]) parts.push_back(segs[i]);
    store(parts);
    // 4, 5: the locality alone, then with ‹ - region›; a region segment goes.
    const std::string dashed = std::string(locality) + " - " + std::string(place.region);
    for (std::string_view replacement : {locality, std::string_view(dashed)}) {
        parts.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (!place.hyphen && i == place.region_seg) continue;
            parts.push_back(i == loc_seg ? replacement : segs[i]);
        }
        store(parts);
    }
    // 6: a hyphen region in a segment of its own.
    const std::string separated = std::string(locality) + ", " + std::string(place.region);
    parts.assign(segs.begin(), segs.end());
    if (place.hyphen) parts[loc_seg] = separated;
    store(parts);
    // 7, 8, 9: postcodes as plain digits, split after M digits, cut to M digits.
    std::vector<std::string> digits(n), split(n), cut(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!postcode[i]) continue;
        digits[i] = ascii_digits(segs[i]);
        split[i] = pm_splits ? digits[i].substr(0, pm) + "-" + digits[i].substr(pm) : digits[i];
        cut[i] = pm_splits ? digits[i].substr(0, pm) : digits[i];
    }
    for (const std::vector<std::string>* rewrite : {&digits, &split, &cut}) {
        parts.clear();
        for (std::size_t i = 0; i < n; ++i) parts.push_back(postcode[i] ? std::string_view((*rewrite)[i]) : segs[i]);
        store(parts);
    }
    // 10: up to the region's segment, then only postcodes.
    parts.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (i <= place.region_seg || postcode[i]) parts.push_back(segs[i]);
    store(parts);
    // 11, 12: the number moved into a segment of its own.
    if (a == 1) {
        parts = {house.street_head, house.text};
        parts.insert(parts.end(), segs.begin() + 1, segs.end());
        store(parts);
        parts = {house.street_head, house.text, locality};
        store(parts);
    }
    return variants;
}

}  // namespace

std::optional<RegionalForm> parse_regional_address(std::string_view query) {
    if (!regional_enabled()) return std::nullopt;
    const std::optional<std::string_view> regions = profile_setting("regions");
    const std::optional<std::string_view> forms = profile_setting("forms");
    const std::optional<PostalSettings> postal = postal_settings();
    if (!regions || !forms || !postal) return std::nullopt;

    const std::string cleaned = without_number_sign(query);
    const std::vector<std::string_view> segs = split_commas(cleaned);
    const auto place =
        find_region(segs, *regions, has_setting_word(*forms, "comma"), has_setting_word(*forms, "hyphen"), *postal);
    if (!place) return std::nullopt;
    const auto house = find_house_number(segs);
    if (!house || place->loc_seg < house->segments) return std::nullopt;

    RegionalForm form;
    form.locality = normalize(place->locality);
    form.number = house->number;
    form.variants = regional_variants(query, segs, *place, *house, *postal);
    return form;
}

std::optional<TailLocality> split_tail_locality(const Sheet& sheet, std::string_view query) {
    if (!regional_enabled()) return std::nullopt;
    const std::optional<std::string_view> regions = profile_setting("regions");
    const std::optional<PostalSettings> postal = postal_settings();
    if (!regions || !postal) return std::nullopt;

    const std::size_t comma = query.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view head = trim_white_space(query.substr(0, comma));
    const std::string_view tail = strip_number_sign(query.substr(comma + 1));

    std::string_view token, street, remainder;
    if (const std::size_t len = leading_number_token(tail); len > 0) {
        token = tail.substr(0, len);
        street = head;
        remainder = tail.substr(len);
    } else if (const std::optional<TextSplit> split = split_last_white_space(head);
               split && is_house_number_token(split->tail)) {
        token = split->tail;
        street = split->head;
        remainder = tail;
    } else {
        return std::nullopt;
    }
    if (!contains_letter(street)) return std::nullopt;

    // The commune names of the remainder, piece by piece and, inside a piece,
    // group by group between region words. `normalize` separates words by
    // single spaces, so a run of words is a slice of its piece.
    std::optional<std::string> locality;
    bool region_met = false, conflict = false, refused = false;
    struct GroupWord {
        std::string_view text;
        std::size_t odd_before = 0;  // words before this one (in the group) that cannot be in a name
        bool odd = false;
    };
    std::vector<GroupWord> group;
    auto visit_group = [&] {
        const std::size_t n = group.size();
        for (std::size_t m = n; m >= 1; --m) {
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t odd = group[m - 1].odd_before + group[m - 1].odd - group[k].odd_before;
                if (odd != 0) continue;
                const std::string_view first = group[k].text, last = group[m - 1].text;
                const std::string_view run(first.data(), static_cast<std::size_t>(last.data() - first.data()) + last.size());
                if (!is_commune_name(sheet, run)) continue;
                if (!region_met) {
                    if (locality && *locality != run) conflict = true;
                    locality = std::string(run);
                } else if (!locality || *locality != run) {
                    refused = true;
                }
                return;
            }
        }
    };
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i <= remainder.size() && !refused;) {
        const std::size_t at = i;
        bool cut = i == remainder.size();
        if (!cut) {
            const char32_t c = next_code_point(remainder, i);
            cut = c == U',' || c == U'-' || c == U'.' || c == U'\u2013' || c == U'\u2014';
        } else {
            ++i;
        }
        if (!cut) continue;
        const std::string piece = normalize(remainder.substr(piece_start, at - piece_start));
        piece_start = i;
        group.clear();
        std::size_t pos = 0;
        std::string_view word;
        while (!refused && next_white_space_word(piece, &pos, &word)) {
            if (is_region_word(word, *regions)) {
                if (!group.empty()) visit_group();
                group.clear();
                region_met = true;
            } else {
                const std::size_t odd_before = group.empty() ? 0 : group.back().odd_before + group.back().odd;
                group.push_back({word, odd_before, !only_name_characters(word, false)});
            }
        }
        if (!refused && !group.empty()) visit_group();
    }
    if (refused || !locality) return std::nullopt;
    if (conflict && !region_met && has_postcode_word(remainder, *postal)) return std::nullopt;

    TailLocality out;
    out.rewritten = std::string(street) + ", " + std::string(token) + ", " + *locality;
    out.locality = std::move(*locality);
    out.house_number = std::string(token);
    out.number = *house_number_value(token);  // a token always starts with a digit
    return out;
}

std::optional<std::string> insert_regional_commas(const Sheet& sheet, std::string_view query) {
    if (query.find(',') != std::string_view::npos || !regional_enabled()) return std::nullopt;
    const std::optional<std::string_view> regions = profile_setting("regions");
    const std::optional<PostalSettings> postal = postal_settings();
    if (!regions || !postal) return std::nullopt;

    struct Word {
        std::string_view text;
        std::size_t start = 0, end = 0;
    };
    std::vector<Word> words;
    std::size_t pos = 0;
    std::string_view w;
    while (next_white_space_word(query, &pos, &w)) {
        const auto start = static_cast<std::size_t>(w.data() - query.data());
        words.push_back({w, start, start + w.size()});
    }
    if (words.empty()) return std::nullopt;

    std::optional<std::size_t> postcode_word, region_word;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!is_postcode(words[i].text, postal->digits, postal->split)) continue;
        if (postcode_word) return std::nullopt;  // two postcodes
        postcode_word = i;
    }
    if (is_region_word(words.back().text, *regions)) region_word = words.size() - 1;
    if (is_known_street(sheet, query)) return std::nullopt;

    // The house number of a known street; the last one that qualifies wins.
    const std::size_t walk_end = postcode_word ? *postcode_word : region_word ? *region_word : words.size();
    std::optional<std::size_t> number_word;
    std::size_t cut_start = 0;
    bool sign = false;
    for (std::size_t i = walk_end; i-- > 1;) {
        const std::string_view stripped = strip_number_sign(words[i].text);
        if (stripped.empty() || !is_house_number_token(stripped)) continue;
        const std::string_view before = strip_number_sign(words[i - 1].text);
        const bool signed_number = stripped != words[i].text || before != words[i - 1].text;
        const std::size_t start = signed_number && before.empty() ? words[i - 1].start : words[i].start;
        const std::string_view street = trim_white_space(query.substr(0, start));
        // An empty street (‹nº 5 …›) is no street, whatever the sheet holds.
        if (street.empty() || is_street_type_word(normalize(street)) || !is_known_street(sheet, street)) continue;
        number_word = i;
        cut_start = start;
        sign = signed_number;
        break;
    }
    if (!number_word) return std::nullopt;

    std::vector<std::size_t> cuts;
    if (!sign) {
        cuts.push_back(words[*number_word].end);
    } else {
        cuts.push_back(cut_start);
        if (postcode_word || region_word) cuts.push_back(words[*number_word].end);
    }
    if (postcode_word) {
        cuts.push_back(words[*postcode_word].start);
        cuts.push_back(words[*postcode_word].end);
    }
    if (region_word) cuts.push_back(words[*region_word].start);
    std::erase_if(cuts, [&](std::size_t c) { return c == 0 || c >= query.size(); });
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    cuts.push_back(query.size());
    for (std::size_t to : cuts) {
        const std::string_view piece = trim_white_space(query.substr(from, to - from));
        if (!piece.empty()) pieces.push_back(piece);
        from = to;
    }
    std::string out = join_parts(pieces);
    if (out == query || out.find(',') == std::string::npos) return std::nullopt;
    return out;
}

}  // namespace orbisto
