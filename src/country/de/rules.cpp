// The German rules. German sheets hold one street under several postcodes
// and many namesake streets across towns; the promotion towards the country
// anchor respects a query postcode that the first result already matches.
#include "country/de/rules.h"

namespace orbisto {

const CountryRules kGermanRules{
    .country = "de",
    .anchor_promotion_keeps_postcode_match = true,
    .anchor_promotion_skips_near_house_rep = true,
};

}  // namespace orbisto
