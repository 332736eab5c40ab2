// The Spanish rules: street names carry a particle between the street type
// and the name (‹calle de la paz›, ‹carrer del mar›) that queries often give
// differently or leave out; the Spanish attempt tries the other particles.
#include "country/es/rules.h"

#include "country/es/attempt.h"

namespace orbisto {

const CountryRules kSpanishRules{
    .country = "es",
    .attempt = spanish_attempt,
};

}  // namespace orbisto
