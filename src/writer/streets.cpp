// streets_meta and houses: one record per street, its house entries (with a
// house-postcode dictionary where the houses have several postcodes), and
// what the street map, the words map and the grid are built from.
#include <algorithm>
#include <cmath>

#include "sheet/records.h"
#include "sheet/sheet.h"
#include "text/normalize.h"
#include "text/script.h"
#include "text/words.h"
#include "writer/sections.h"

namespace orbisto {
namespace {

// Turns the streets of a description into records, a varint run of houses, and entries for the
// street map, the word map and the grid. write_streets checks a street, sorts its houses by
// number, settles its point and postcode, and then writes houses, record and keys in that order.
// House coordinates are differences from the street point, and the record needs the offset at
// which its houses begin. Names and suffixes go into tables shared by all streets, so their
// offsets and ids depend on the order of calls. The first failure ends the run with an error.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A postcode text usable in a house-postcode dictionary.
bool dictionary_postcode(std::string_view t) {
    // The limit counts bytes and the first character must be a digit: '1234 AB' passes, 'AB1 2CD'
    // does not.
    if (t.empty() || t.size() > 8 || !(t[0] >= '0' && t[0] <= '9')) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Both fields at zero mean no postcode. Both can also be set: '0123' gives number 123 and a names
// offset, because padding yields '00123' and not the text.
struct StreetPostcode {
    std::uint32_t number = 0;
    std::uint32_t offset = 0;
};

// A postcode as the street record holds it: the number alone when it
// reproduces the text (zero-padded to five digits), else a names offset.
Result<StreetPostcode> encode_postcode(NamesBlob& names, std::string_view text) {
    StreetPostcode pc;
    if (text.empty()) return pc;
    // Nine digits reach at most 999,999,999, which fits both stoull and the 32-bit number.
    if (all_digits(text) && text.size() <= 9) {
        const std::uint64_t v = std::stoull(std::string(text));
        if (v <= 0xFFFFFFFFu) pc.number = static_cast<std::uint32_t>(v);
        std::string padded = std::to_string(v);
        if (padded.size() < 5) padded.insert(0, 5 - padded.size(), '0');
        // '01234' becomes 1234, pads back to '01234' and needs no stored text. '00000' matches
        // too, but its number 0 looks like no postcode, so the text is stored.
        if (padded == text && pc.number != 0) return pc;
    }
    auto off = names.add(text);
    if (!off.ok()) return off.take_error();
    pc.offset = *off;
    return pc;
}

// The map is walked in text order and only a higher count replaces the best, so a tie goes to the
// text that sorts first: one '75002' and one '75001' give '75001'.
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

// The street point: as given, else the house nearest the houses' centroid.
std::pair<std::int32_t, std::int32_t> street_point(const BuildStreet& st, const std::vector<const BuildHouse*>& order) {
    if (st.point) return *st.point;
    double clat = 0, clon = 0;
    for (const BuildHouse* h : order) clat += h->lat, clon += h->lon;
    // Dividing and order.front() need at least one house; write_streets turns empty streets away
    // before calling this.
    clat /= double(order.size());
    clon /= double(order.size());
    const BuildHouse* best = order.front();
    double best_d = INFINITY;
    // Squared differences in raw coordinate units are enough to rank the houses, without scaling
    // longitude by latitude. On a tie the house earlier in number order stays.
    for (const BuildHouse* h : order) {
        const double d = (h->lat - clat) * (h->lat - clat) + (h->lon - clon) * (h->lon - clon);
        if (d < best_d) best_d = d, best = h;
    }
    return {best->lat, best->lon};
}

}  // namespace

// Keys, word lists and grid cells refer to a street by its index s, so each street must append
// exactly one record, in input order.
Result<StreetSections> write_streets(const SheetDescription& desc, NamesBlob& names, SuffixIds& suffixes) {
    StreetSections out;
    for (std::uint32_t s = 0; s < desc.streets.size(); ++s) {
        const BuildStreet& st = desc.streets[s];
        const std::string where = "street " + std::to_string(s) + " ('" + st.name + "')";
        // The index is checked first because the key suffix below reads desc.communes with it.
        if (st.commune >= desc.communes.size()) return Error(where + " names an unknown commune");
        if (st.houses.empty()) return Error(where + " has no houses");
        if (st.name.size() > kMaxNameBytes) return Error(where + " has a name longer than 255 bytes");
        if (st.houses.size() > 0xFFFFFFFFull) return Error(where + " has too many houses");

        // Houses in number order (stable, so equal numbers keep input order).
        std::vector<const BuildHouse*> order;
        // The sorted view points into st.houses, which must not change while the street is
        // written.
        for (const BuildHouse& h : st.houses) order.push_back(&h);
        std::stable_sort(order.begin(), order.end(),
                         [](const BuildHouse* a, const BuildHouse* b) { return a->number < b->number; });
        const auto [slat, slon] = street_point(st, order);

        // Postcodes: the street's own, or derived from its houses; a
        // dictionary when the houses carry several.
        std::vector<std::string> house_pcs;
        for (const BuildHouse* h : order) house_pcs.push_back(h->postcode);
        std::vector<std::string> distinct;
        for (const auto& p : house_pcs)
            if (!p.empty() && std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
        StreetPostcode pc;
        const bool explicit_pc = !st.postcode_text.empty() || st.postcode_number != 0;
        if (explicit_pc) {
            auto enc = encode_postcode(names, st.postcode_text);
            if (!enc.ok()) return enc.take_error();
            pc = *enc;
            // An explicit number replaces the one read from the text, while an offset for the text
            // is kept.
            if (st.postcode_number != 0) pc.number = st.postcode_number;
        } else if (!distinct.empty()) {
            auto enc = encode_postcode(names, most_common(house_pcs));
            if (!enc.ok()) return enc.take_error();
            pc = *enc;
        }
        bool dictionary = false;
        std::vector<std::string> dict_texts;
        // A single postcode shared by the houses is already covered by the one derived for the
        // street. An explicit street postcode may differ from it, so then one house postcode is
        // enough to call for a dictionary.
        if (desc.format_version >= 7 && (distinct.size() >= 2 || (explicit_pc && !distinct.empty()))) {
            for (const auto& p : distinct)
                if (dictionary_postcode(p)) dict_texts.push_back(p);
            std::sort(dict_texts.begin(), dict_texts.end());
            dictionary = !dict_texts.empty() && dict_texts.size() <= order.size();
        }

        // Taken before the dictionary is written, so the offset points at the dictionary count
        // where there is one.
        const std::uint64_t houses_offset = out.houses.size();
        std::unordered_map<std::string, std::uint64_t> dict_entry;
        if (dictionary) {
            put_varint(out.houses, dict_texts.size());
            for (std::size_t i = 0; i < dict_texts.size(); ++i) {
                auto off = names.add(dict_texts[i]);
                if (!off.ok()) return off.take_error();
                put_u32(out.houses, *off);
                // Entries count from 1, which leaves 0 for a house with no postcode or one that
                // dictionary_postcode refused.
                dict_entry.emplace(dict_texts[i], i + 1);
            }
        }
        std::uint32_t previous = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const BuildHouse& h = *order[i];
            // Numbers are stored as differences, and the ascending sort keeps them from wrapping:
            // 2, 2, 10 are written as 2, 0, 8.
            put_varint(out.houses, i == 0 ? h.number : h.number - previous);
            previous = h.number;
            put_varint(out.houses, suffixes.id(h.suffix));
            // Widening to 64 bits first keeps the subtraction from overflowing. Zigzag then turns
            // small negative differences into small unsigned values, so the varints stay short.
            put_varint(out.houses, zigzag_encode(std::int64_t(h.lat) - slat));
            put_varint(out.houses, zigzag_encode(std::int64_t(h.lon) - slon));
            if (dictionary) {
                auto it = dict_entry.find(h.postcode);
                put_varint(out.houses, it == dict_entry.end() ? 0 : it->second);
            }
            // The street is pushed once per house, so a cell can list it several times.
            out.grid[grid_cell_key(from_e7(h.lat), from_e7(h.lon))].push_back(s);
        }
        out.grid[grid_cell_key(from_e7(slat), from_e7(slon))].push_back(s);
        out.house_total += order.size();

        auto name_off = names.add(st.name);
        if (!name_off.ok()) return name_off.take_error();
        StreetRecord record;
        record.lat = slat;
        record.lon = slon;
        record.commune = st.commune;
        record.postcode_number = pc.number;
        record.name_offset = *name_off;
        record.houses_offset = houses_offset;
        record.house_count = static_cast<std::uint32_t>(order.size());
        record.postcode_offset = dictionary ? kHouseDictionaryMarker : pc.offset;
        encode_street_record(out.meta, record);

        // The street-key form is the street's key. The plain normalized name is
        // filed as well when it differs: the street-key form can lose words a
        // query keeps (a trailing country name in ‹Avenue de France›).
        const std::string suffix = "\x1f" + desc.communes[st.commune].code;
        const std::string primary = street_map_key(st.name);
        // The byte 0x1F parts name and commune code, so namesakes in communes with different codes
        // get different keys. The flag is true for the street-key form and false for the plain
        // name.
        out.keys.push_back({primary + suffix, s, true});
        if (std::string plain = normalize(st.name); plain != primary) out.keys.push_back({plain + suffix, s, false});

        for (const std::string& w : street_index_words(st.name)) {
            out.word_streets[w].push_back(s);
            const std::string ph = phonetic_key(w);
            // Phonetic keys share the map with the words and are told apart by the leading '~'.
            // Keys of one or two code points are not filed.
            if (code_point_count(ph) >= 3) out.word_streets["~" + ph].push_back(s);
        }
    }
    return out;
}

}  // namespace orbisto
