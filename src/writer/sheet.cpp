// Serializes a SheetDescription into the sections of an address sheet.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "writer/container.h"
#include "writer/fst.h"
#include "writer/description.h"
#include "text/normalize.h"
#include "text/script.h"
#include "sheet/street_keys.h"
#include "text/words.h"
#include "sheet/records.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {


void put_u16(std::string& out, std::uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); }
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
std::uint64_t zigzag(std::int64_t v) { return v < 0 ? (std::uint64_t(-(v + 1)) << 1) | 1 : std::uint64_t(v) << 1; }

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// The names blob: deduplicated length-prefixed texts. Offset 0 holds the
// empty text so that a zero offset never names anything real.
struct NamesBlob {
    std::string bytes = std::string(1, '\0');
    std::unordered_map<std::string, std::uint32_t> offsets{{"", 0}};

    Result<std::uint32_t> add(std::string_view text) {
        text = cut_utf8(text, 255);
        auto it = offsets.find(std::string(text));
        if (it != offsets.end()) return it->second;
        if (bytes.size() + 1 + text.size() >= 0xFFFFFFFFull) return Error("names section exceeds 4 GiB");
        const auto off = static_cast<std::uint32_t>(bytes.size());
        bytes.push_back(static_cast<char>(text.size()));
        bytes.append(text);
        offsets.emplace(std::string(text), off);
        return off;
    }
};

struct StreetKey {
    std::string key;  // name form, 0x1F, commune code
    std::uint32_t street;
    bool primary;  // the street-key form (an extra plain form otherwise)
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A postcode text usable in a house-postcode dictionary.
bool dictionary_postcode(std::string_view t) {
    if (t.empty() || t.size() > 8 || !(t[0] >= '0' && t[0] <= '9')) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

struct StreetPostcode {
    std::uint32_t number = 0;
    std::uint32_t offset = 0;
};

Result<StreetPostcode> encode_postcode(NamesBlob& names, std::string_view text) {
    StreetPostcode pc;
    if (text.empty()) return pc;
    if (all_digits(text) && text.size() <= 9) {
        const std::uint64_t v = std::stoull(std::string(text));
        if (v <= 0xFFFFFFFFu) pc.number = static_cast<std::uint32_t>(v);
        std::string padded = std::to_string(v);
        if (padded.size() < 5) padded.insert(0, 5 - padded.size(), '0');
        if (padded == text && pc.number != 0) return pc;  // the number alone reproduces the text
    }
    auto off = names.add(text);
    if (!off.ok()) return off.take_error();
    pc.offset = *off;
    return pc;
}

std::string most_common(const std::vector<std::string>& texts) {
    std::map<std::string, std::size_t> counts;
    for (const auto& t : texts)
        if (!t.empty()) ++counts[t];
    std::string best;
    std::size_t best_n = 0;
    for (const auto& [t, n] : counts)
        if (n > best_n) best = t, best_n = n;
    return best;
}

}  // namespace

std::string street_map_key(std::string_view name) { return street_key(name); }

std::vector<std::string> street_index_words(std::string_view name) { return subset_words(name); }

std::optional<std::pair<std::uint32_t, std::string>> split_house_number(std::string_view text) {
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + std::uint64_t(text[i] - '0');
        if (n > 0xFFFFFFFFu) return std::nullopt;
        ++i;
    }
    if (i == 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(n), std::string(text.substr(i)));
}

Result<std::string> write_sheet(const SheetDescription& desc, SheetSummary* summary) {
    if (desc.format_version != 6 && desc.format_version != 7)
        return Error("format version must be 6 or 7, not " + std::to_string(desc.format_version));
    if (desc.communes.empty()) return Error("a sheet needs at least one commune");
    if (desc.streets.empty()) return Error("a sheet needs at least one street");
    if (desc.communes.size() > 0xFFFFFFFFull || desc.streets.size() > 0xFFFFFFFFull)
        return Error("too many communes or streets for 32-bit indexes");

    // Street keys and words depend on the country profile: make the sheet's
    // own profile current while they are computed, as queries will.
    auto profile_bytes = write_profile_section(desc.profile);
    if (!profile_bytes.ok()) return profile_bytes.take_error();
    const CountryProfile sheet_profile = build_profile(*profile_bytes);
    ProfileScope profile_scope(sheet_profile);

    NamesBlob names;

    // Communes: records, coordinates and the name map.
    std::string communes_meta, commune_coords;
    std::map<std::string, std::vector<std::uint32_t>> commune_keys;
    std::unordered_map<std::string, std::uint32_t> codes;
    for (std::uint32_t c = 0; c < desc.communes.size(); ++c) {
        const BuildCommune& bc = desc.communes[c];
        if (bc.code.size() > 8 || bc.code.find('\0') != std::string::npos || bc.code.find('\x1f') != std::string::npos)
            return Error("commune code '" + bc.code + "' must be at most 8 bytes without NUL or 0x1F");
        if (!codes.emplace(bc.code, c).second) return Error("commune code '" + bc.code + "' is used twice");
        auto name_off = names.add(bc.name);
        if (!name_off.ok()) return name_off.take_error();
        std::string code = bc.code;
        code.resize(8, '\0');
        communes_meta += code;
        put_u32(communes_meta, *name_off);
        put_u32(communes_meta, bc.weight);
        put_u32(commune_coords, static_cast<std::uint32_t>(bc.lat));
        put_u32(commune_coords, static_cast<std::uint32_t>(bc.lon));
        commune_keys[normalize(bc.name)].push_back(c);
    }
    std::string commune_lists;
    FstBuilder commune_fst;
    for (auto& [key, list] : commune_keys) {
        const std::uint64_t start = commune_lists.size() / 4;
        const std::size_t count = std::min<std::size_t>(list.size(), 0xFFFF);
        for (std::size_t i = 0; i < count; ++i) put_u32(commune_lists, list[i]);
        if (Status st = commune_fst.insert(key, (start << 16) | count); !st.ok()) return st.take_error();
    }
    auto commune_names = commune_fst.finish();
    if (!commune_names.ok()) return commune_names.take_error();

    // Suffix table: every distinct suffix text, in first-seen order.
    std::vector<std::string> suffix_texts;
    std::unordered_map<std::string, std::uint32_t> suffix_ids{{"", 0}};
    auto suffix_of = [&](const std::string& text) -> std::uint32_t {
        const std::string t(cut_utf8(text, 255));
        auto [it, fresh] = suffix_ids.emplace(t, static_cast<std::uint32_t>(suffix_texts.size() + 1));
        if (fresh) suffix_texts.push_back(t);
        return it->second;
    };

    // Streets, houses, the street map, words and the grid.
    std::string streets_meta, houses;
    std::vector<StreetKey> street_keys;
    std::map<std::string, std::vector<std::uint32_t>> word_streets;
    std::map<std::uint32_t, std::vector<std::uint32_t>> grid;
    std::uint64_t house_total = 0;
    for (std::uint32_t s = 0; s < desc.streets.size(); ++s) {
        const BuildStreet& st = desc.streets[s];
        const std::string where = "street " + std::to_string(s) + " ('" + st.name + "')";
        if (st.commune >= desc.communes.size()) return Error(where + " names an unknown commune");
        if (st.houses.empty()) return Error(where + " has no houses");
        if (st.houses.size() > 0xFFFFFFFFull) return Error(where + " has too many houses");

        // Houses in number order (stable, so equal numbers keep input order).
        std::vector<const BuildHouse*> order;
        for (const BuildHouse& h : st.houses) order.push_back(&h);
        std::stable_sort(order.begin(), order.end(),
                         [](const BuildHouse* a, const BuildHouse* b) { return a->number < b->number; });

        // The street point: as given, else the house nearest the houses' centroid.
        std::int32_t slat, slon;
        if (st.point) {
            std::tie(slat, slon) = *st.point;
        } else {
            double clat = 0, clon = 0;
            for (const BuildHouse* h : order) clat += h->lat, clon += h->lon;
            clat /= double(order.size());
            clon /= double(order.size());
            const BuildHouse* best = order.front();
            double best_d = INFINITY;
            for (const BuildHouse* h : order) {
                const double d = (h->lat - clat) * (h->lat - clat) + (h->lon - clon) * (h->lon - clon);
                if (d < best_d) best_d = d, best = h;
            }
            slat = best->lat;
            slon = best->lon;
        }

        // Postcodes: the street's own, or derived from its houses.
        std::vector<std::string> house_pcs;
        for (const BuildHouse* h : order) house_pcs.push_back(h->postcode);
        std::vector<std::string> distinct;
        for (const auto& p : house_pcs)
            if (!p.empty() && std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
        StreetPostcode pc;
        bool dictionary = false;
        std::vector<std::string> dict_texts;
        if (!st.postcode_text.empty() || st.postcode_number != 0) {
            auto enc = encode_postcode(names, st.postcode_text);
            if (!enc.ok()) return enc.take_error();
            pc = *enc;
            if (st.postcode_number != 0) pc.number = st.postcode_number;
        } else if (!distinct.empty()) {
            auto enc = encode_postcode(names, most_common(house_pcs));
            if (!enc.ok()) return enc.take_error();
            pc = *enc;
        }
        const bool explicit_pc = !st.postcode_text.empty() || st.postcode_number != 0;
        if (desc.format_version >= 7 && (distinct.size() >= 2 || (explicit_pc && !distinct.empty()))) {
            for (const auto& p : distinct)
                if (dictionary_postcode(p)) dict_texts.push_back(p);
            std::sort(dict_texts.begin(), dict_texts.end());
            dictionary = !dict_texts.empty() && dict_texts.size() <= order.size();
        }

        const std::uint64_t houses_offset = houses.size();
        std::unordered_map<std::string, std::uint64_t> dict_entry;
        if (dictionary) {
            put_varint(houses, dict_texts.size());
            for (std::size_t i = 0; i < dict_texts.size(); ++i) {
                auto off = names.add(dict_texts[i]);
                if (!off.ok()) return off.take_error();
                put_u32(houses, *off);
                dict_entry.emplace(dict_texts[i], i + 1);
            }
        }
        std::uint32_t previous = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const BuildHouse& h = *order[i];
            put_varint(houses, i == 0 ? h.number : h.number - previous);
            previous = h.number;
            put_varint(houses, suffix_of(h.suffix));
            put_varint(houses, zigzag(std::int64_t(h.lat) - slat));
            put_varint(houses, zigzag(std::int64_t(h.lon) - slon));
            if (dictionary) {
                auto it = dict_entry.find(h.postcode);
                put_varint(houses, it == dict_entry.end() ? 0 : it->second);
            }
            grid[grid_cell_key(from_e7(h.lat), from_e7(h.lon))].push_back(s);
        }
        grid[grid_cell_key(from_e7(slat), from_e7(slon))].push_back(s);
        house_total += order.size();

        auto name_off = names.add(st.name);
        if (!name_off.ok()) return name_off.take_error();
        put_u32(streets_meta, static_cast<std::uint32_t>(slat));
        put_u32(streets_meta, static_cast<std::uint32_t>(slon));
        put_u32(streets_meta, st.commune);
        put_u32(streets_meta, pc.number);
        put_u32(streets_meta, *name_off);
        put_u64(streets_meta, houses_offset);
        put_u32(streets_meta, static_cast<std::uint32_t>(order.size()));
        put_u32(streets_meta, dictionary ? kHouseDictionaryMarker : pc.offset);

        // The street-key form is the street's key. The plain normalized name is
        // filed as well when it differs: the street-key form can lose words a
        // query keeps (a trailing country name in ‹Avenue de France›).
        const std::string suffix = "\x1f" + desc.communes[st.commune].code;
        const std::string primary = street_map_key(st.name);
        street_keys.push_back({primary + suffix, s, true});
        if (std::string plain = normalize(st.name); plain != primary) street_keys.push_back({plain + suffix, s, false});

        for (const std::string& w : street_index_words(st.name)) {
            word_streets[w].push_back(s);
            const std::string ph = phonetic_key(w);
            if (code_point_count(ph) >= 3) word_streets["~" + ph].push_back(s);
        }
    }

    // Key order; on equal keys the street's own key before another's extra key.
    std::sort(street_keys.begin(), street_keys.end(), [](const StreetKey& a, const StreetKey& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.primary != b.primary) return a.primary;
        return a.street < b.street;
    });
    FstBuilder street_fst;
    for (std::size_t i = 0; i < street_keys.size(); ++i) {
        if (i > 0 && street_keys[i].key == street_keys[i - 1].key) {
            if (!street_keys[i].primary || street_keys[i].street == street_keys[i - 1].street) continue;
            const auto a = street_keys[i - 1].street, b = street_keys[i].street;
            return Error("streets " + std::to_string(a) + " and " + std::to_string(b) + " ('" +
                         desc.streets[b].name + "') have the same key in the same commune");
        }
        if (Status st = street_fst.insert(street_keys[i].key, street_keys[i].street); !st.ok()) return st.take_error();
    }
    auto street_names = street_fst.finish();
    if (!street_names.ok()) return street_names.take_error();

    std::string word_postings;
    FstBuilder word_fst;
    std::uint64_t word_count = 0;
    for (auto& [word, list] : word_streets) {
        list.erase(std::unique(list.begin(), list.end()), list.end());  // streets come in ascending order
        if (list.size() > kMaxPostings) continue;  // too common to be evidence; the search skips such lists
        const std::uint64_t offset = word_postings.size();
        put_varint(word_postings, list.size());
        put_varint(word_postings, list[0]);
        for (std::size_t i = 1; i < list.size(); ++i) put_varint(word_postings, list[i] - list[i - 1]);
        if (Status st = word_fst.insert(word, offset); !st.ok()) return st.take_error();
        ++word_count;
    }
    auto words = word_fst.finish();
    if (!words.ok()) return words.take_error();

    std::string grid_section;
    put_u32(grid_section, static_cast<std::uint32_t>(grid.size()));
    std::string tail;
    for (auto& [cell, list] : grid) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        put_u32(grid_section, cell);
        put_u32(grid_section, static_cast<std::uint32_t>(tail.size() / 4));
        put_u32(grid_section, static_cast<std::uint32_t>(list.size()));
        for (std::uint32_t s : list) put_u32(tail, s);
    }
    grid_section += tail;

    std::string suffixes;
    put_u32(suffixes, static_cast<std::uint32_t>(suffix_texts.size()));
    for (const auto& t : suffix_texts) {
        suffixes.push_back(static_cast<char>(t.size()));
        suffixes += t;
    }

    std::string meta;
    if (!desc.meta.empty()) {
        if (desc.meta.size() > 1024) return Error("at most 1024 metadata entries");
        put_u32(meta, static_cast<std::uint32_t>(desc.meta.size()));
        for (const auto& [k, v] : desc.meta) {
            if (k.size() > 0xFFFF) return Error("metadata key too long");
            put_u16(meta, static_cast<std::uint16_t>(k.size()));
            meta += k;
            put_u32(meta, static_cast<std::uint32_t>(v.size()));
            meta += v;
        }
    }


    std::vector<ContainerSection> sections = {
        {kSecCommuneNames, std::move(*commune_names)},
        {kSecCommunesMeta, std::move(communes_meta)},
        {kSecCommuneLists, std::move(commune_lists)},
        {kSecStreetNames, std::move(*street_names)},
        {kSecStreetsMeta, std::move(streets_meta)},
        {kSecHouses, std::move(houses)},
        {kSecNames, std::move(names.bytes)},
        {kSecSuffixes, std::move(suffixes)},
        {kSecGrid, std::move(grid_section)},
        {kSecParser, desc.parser_section},
        {kSecRank, desc.rank_section},
        {kSecWords, std::move(*words)},
        {kSecWordPostings, std::move(word_postings)},
        {kSecCommuneCoords, std::move(commune_coords)},
        {kSecProfile, std::move(*profile_bytes)},
        {kSecMeta, std::move(meta)},
    };
    std::string bytes = write_container(sections, desc.format_version);
    if (summary) {
        summary->communes = desc.communes.size();
        summary->streets = desc.streets.size();
        summary->houses = house_total;
        summary->words = word_count;
        summary->grid_cells = grid.size();
        summary->bytes = bytes.size();
    }
    return bytes;
}

}  // namespace orbisto
