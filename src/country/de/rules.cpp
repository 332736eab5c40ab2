// The German rules. German sheets hold one street under several postcodes
// and many namesake streets across towns; the promotion towards the country
// anchor keeps to a query postcode that the first result already matches.
// German queries run their own attempt (rewritten variants, the strict
// postcode-and-house search, answer repairs), and the street search spells
// street-type endings in their German forms, keeps streets on which the
// queried house is registered under the query postcode, and may move one
// result to the front by the German reordering rules.
#include "country/de/rules.h"

#include "country/de/attempt.h"
#include "country/de/street_forms.h"
#include "country/de/street_rules.h"

namespace orbisto {

const CountryRules kGermanRules{
    .country = "de",
    .attempt = german_attempt,
    .street_forms = german_street_forms,
    .keeps_prefix_hit = keeps_prefix_hit,
    .keeps_other_district = keeps_other_district,
    .preferred_street = preferred_street,
    .reorder_results = german_reorder,
    .anchor_promotion_keeps_postcode_match = true,
    .anchor_promotion_skips_near_house_rep = true,
};

}  // namespace orbisto
