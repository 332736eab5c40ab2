/*
 * Places a requested house number on a street by a walk over the street's number-ordered house
 * entries, falling back to its neighbours when the number is missing. resolve_position drives the
 * work: find_house picks the entry or estimates a point, then postcode_text turns the match's
 * dictionary index into text, and the postcode flags are set from that text. holds_house runs the
 * same search over several candidates but only asks whether the number is really there. Postcodes
 * live either on the street record or, for dictionary streets, in a table at the head of the
 * street's house data.
 */
#include "query/search/house.h"

#include <cmath>
#include <numbers>

#include "sheet/sheet.h"

namespace orbisto {
namespace {

struct Seen {
    bool set = false;
    HouseEntry h;
};

HouseMatch match_of(const HouseEntry& h, HouseKind kind) {
    return HouseMatch{true, from_e7(h.lat), from_e7(h.lon), h.number, h.suffix, kind, h.postcode_entry};
}

}  // namespace

// The limit of 19 digits keeps the sum within 64 bits. Leading zeros count towards that length but
// not towards the value, so "01000" gives 1000.
std::optional<std::uint64_t> parse_decimal_postcode(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

// Preference order: the number and suffix with a confirmed postcode, the first entry with that
// number and suffix, the first with another suffix, an interpolated point, then the nearest
// number. An unconfirmed postcode does not lower the kind, which stays exact, so the caller has to
// compare postcodes itself.
HouseMatch find_house(const Sheet& sheet, std::uint32_t street, std::uint32_t number, std::uint32_t suffix_id,
                      bool check_postcode, std::uint32_t postcode) {
    const StreetRecord sr = street_record(sheet, street);
    const bool dictionary = sheet.format_version >= 7 && sr.postcode_offset == kHouseDictionaryMarker;
    HouseCursor cursor = house_entries(sheet, street);
    Seen exact, other_suffix, lower, sp_lower, first_upper, sp_upper;
    bool same_number_seen = false;
    HouseEntry h;
    // The entries are in number order, so the leading ones below the number
    // matter only as its lower neighbours: they are passed over reading
    // just their numbers, and only the last one of each parity is decoded.
    {
        HouseCursor::BelowMarks below;
        if (!cursor.skip_below(number, &below)) return HouseMatch{};
        auto decode_at = [&](const HouseCursor::Mark& at, Seen* seen) {
            // Decoding moves a copy, so the main cursor stays where skip_below left it for the
            // loop that follows.
            HouseCursor c = cursor;
            c.go_to(at);
            seen->set = c.next(&seen->h);
            return seen->set;
        };
        if ((below.any && !decode_at(below.last, &lower)) ||
            (below.any_same_parity && !decode_at(below.last_same_parity, &sp_lower)))
            return HouseMatch{};
    }
    while (cursor.next(&h)) {
        const std::uint32_t m = h.number;
        if (m == number) {
            same_number_seen = true;
            if (same_suffix(sheet, h.suffix, suffix_id)) {
                bool confirmed = !check_postcode;
                if (!confirmed) {
                    // Houses of a dictionary street carry their own postcode, and one without any
                    // never confirms. Elsewhere the street's single number decides, with 0 meaning
                    // none.
                    if (dictionary) {
                        auto v = parse_decimal_postcode(h.postcode ? name_at(sheet, h.postcode) : std::string_view{});
                        confirmed = v && *v == postcode;
                    } else {
                        confirmed = sr.postcode_number != 0 && sr.postcode_number == postcode;
                    }
                }
                if (confirmed) return match_of(h, HouseKind::exact);
                // The walk goes on, since the same number and suffix may come again with the
                // requested postcode.
                if (!exact.set) exact = {true, h};
            } else if (!other_suffix.set) {
                other_suffix = {true, h};
            }
        } else if (m < number) {
            lower = {true, h};
            if ((m & 1) == (number & 1)) sp_lower = {true, h};
        } else if (!first_upper.set) {
            first_upper = {true, h};
            const bool same_parity = (m & 1) == (number & 1);
            if (same_parity) {
                sp_upper = {true, h};
                break;
            }
            // A farther upper neighbour is only of use for interpolating on one side of the
            // street, which needs a lower one of the same parity. Once the number itself has been
            // seen, one of the two returns after the loop is certain and no neighbour is needed.
            if (!(sp_lower.set && !same_number_seen)) break;
            // Keep looking for an upper neighbour on the same side of the street.
        } else if ((m & 1) == (number & 1)) {
            sp_upper = {true, h};
            break;
        }
    }
    // A walk cut short by broken data also ends the loop, so whatever it gathered is dropped.
    if (cursor.broken) return HouseMatch{};

    if (exact.set) return match_of(exact.h, HouseKind::exact);
    if (other_suffix.set) return match_of(other_suffix.h, HouseKind::other_suffix);

    const bool same_side = sp_lower.set && sp_upper.set;
    const Seen& lo = same_side ? sp_lower : lower;
    const Seen& hi = same_side ? sp_upper : first_upper;
    // The lower number is below the requested one and the upper above it, so the unsigned gap
    // cannot wrap and the division below never meets zero.
    if (lo.set && hi.set && hi.h.number - lo.h.number < 13 && lo.h.number < number) {
        const double la = from_e7(lo.h.lat), oa = from_e7(lo.h.lon), lb = from_e7(hi.h.lat), ob = from_e7(hi.h.lon);
        if (haversine_km(la, oa, lb, ob) < 0.3) {
            // For 12 between 10 and 16, t is 2/6, a third of the way from the lower house.
            const double t = double(number - lo.h.number) / double(hi.h.number - lo.h.number);
            // The postcode entry is kept only when both neighbours share it; otherwise it is 0,
            // none.
            HouseMatch m{true, la + t * (lb - la), oa + t * (ob - oa), number, suffix_id, HouseKind::interpolated,
                         lo.h.postcode_entry == hi.h.postcode_entry ? lo.h.postcode_entry : 0};
            return m;
        }
    }
    if (lower.set && first_upper.set) {
        // Parity plays no part here, and a tie goes to the lower number: 20 between 10 and 30
        // gives 10.
        const bool up = (first_upper.h.number - number) < (number - lower.h.number);
        return match_of(up ? first_upper.h : lower.h, HouseKind::nearest);
    }
    if (lower.set) return match_of(lower.h, HouseKind::nearest);
    if (first_upper.set) return match_of(first_upper.h, HouseKind::nearest);
    return HouseMatch{};
}

bool holds_house(const Sheet& sheet, const CandidateMap& candidates, const Interpretation& interp, bool exact) {
    if (!interp.has_number) return false;
    for (const auto& [street, flags] : candidates) {
        // The postcode check is off because it only chooses among repeated entries and never
        // changes the kind found.
        const HouseMatch m = find_house(sheet, street, interp.number, interp.suffix_id, false, 0);
        if (m.found && (m.kind == HouseKind::exact || (!exact && m.kind == HouseKind::other_suffix))) return true;
    }
    return false;
}

std::string postcode_text(const Sheet& sheet, std::uint32_t street, std::uint32_t postcode_index) {
    const StreetRecord sr = street_record(sheet, street);
    if (sr.postcode_offset == kHouseDictionaryMarker) {
        if (postcode_index == 0 || sheet.format_version < 7) return {};
        const std::uint64_t end = street_houses_end(sheet, street);
        if (sr.houses_offset >= end || end > sheet.houses.size()) return {};
        Bytes data = sheet.houses.substr(sr.houses_offset, end - sr.houses_offset);
        std::size_t pos = 0;
        auto n = read_varint(data, &pos);
        // The table is a varint count followed by four-byte name references, numbered from 1.
        // Entry 3 starts at pos + 8 and must end by pos + 12, within the street's own data.
        if (!n || postcode_index > *n || pos + 4 * std::uint64_t(postcode_index) > data.size()) return {};
        return std::string(name_at(sheet, load_u32(data.data() + pos + 4 * (postcode_index - 1))));
    }
    return street_postcode_text(sheet, sr);
}

Position resolve_position(const Sheet& sheet, std::uint32_t street, MatchFlags* flags, const Interpretation& interp,
                          const QueryPostcode& postcode) {
    Position pos;
    flags->number_requested = interp.has_number;
    const StreetRecord sr = street_record(sheet, street);
    HouseMatch m;
    if (interp.has_number) m = find_house(sheet, street, interp.number, interp.suffix_id, postcode.has, postcode.value);
    if (m.found) {
        switch (m.kind) {
            case HouseKind::exact:
            case HouseKind::other_suffix:
                pos.precision = "house";
                flags->house = true;
                flags->house_rep = m.kind == HouseKind::exact;
                break;
            case HouseKind::interpolated: pos.precision = "interp"; break;
            case HouseKind::nearest: pos.precision = "near"; break;
        }
        pos.lat = m.lat;
        pos.lon = m.lon;
        // For a nearest match this is the number of the house found, not the requested one; an
        // interpolated match keeps the requested number and suffix.
        pos.housenumber = house_number_text(sheet, m.number, m.suffix_id);
        pos.house_distance = m.kind == HouseKind::nearest
                                 ? (m.number > interp.number ? m.number - interp.number : interp.number - m.number)
                                 : 0;
        pos.postcode = postcode_text(sheet, street, m.postcode_index);
    } else {
        pos.precision = "street";
        pos.lat = from_e7(sr.lat);
        pos.lon = from_e7(sr.lon);
        pos.postcode = postcode_text(sheet, street, 0);
        // A requested number that gave no match gets the largest distance, while 0 means that no
        // number was asked for.
        pos.house_distance = interp.has_number ? kNoHouseDistance : 0;
    }
    if (pos.housenumber && sr.postcode_offset == kHouseDictionaryMarker && sheet.format_version >= 7 &&
        postcode.has && postcode.value != 0) {
        auto v = parse_decimal_postcode(pos.postcode);
        flags->pc_exact = v && *v == postcode.value;
        // Dropping the last three digits compares departments: 75011 and 75002 both give 75. Text
        // that does not parse clears both flags.
        flags->pc_dept = v && *v / 1000 == postcode.value / 1000;
    }
    return pos;
}

}  // namespace orbisto
