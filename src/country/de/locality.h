// Whether a result's commune agrees with the locality a German query names:
// the two Frankfurts, Berlin's districts under their postcodes, towns with two
// official names, and an audited table of localities written otherwise than
// the commune they lie in.
#pragma once

#include <cstdint>
#include <string_view>

namespace orbisto {

enum class FrankfurtTarget : std::uint8_t { none, am_main, oder };

// The commune name a Frankfurt target stands for (empty for none).
std::string_view frankfurt_name(FrankfurtTarget target);

// From whole-word phrases of the normalized query (‹frankfurt oder›, ‹frankfurt
// am main›, ‹frankfurt main›, ‹frankfurt a m›), else from the words of the
// locality (‹frankfurt› with ‹oder› or with ‹main›).
FrankfurtTarget frankfurt_target(std::string_view query, std::string_view locality);

// 4: the same place; 3: an audited or Berlin-district agreement; 1: one name
// begins the other, or a known pair of spellings; 0: no agreement. Locality
// and commune are compared in normalized form.
int locality_agreement(std::string_view locality, FrankfurtTarget target, std::uint32_t postcode,
                       std::string_view commune);

// Whether (normalized locality, postcode, normalized commune) is a row of
// the audited locality table.
bool audited_locality(std::string_view locality, std::uint32_t postcode, std::string_view commune);
// Whether some row of the audited locality table has this locality and postcode.
bool audited_locality_postcode(std::string_view locality, std::uint32_t postcode);

}  // namespace orbisto
