// The profile section from bytes: built over the built-in tables, queried
// through the shared lookups, then carried by a fixture sheet (the section
// swapped in) through loading and a few queries, since query analysis reads
// the profile's settings and word tables at query time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixtures.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    const std::string_view section(reinterpret_cast<const char*>(data), size);
    const CountryProfile profile = build_profile(section);
    for (std::string_view word : {"strasse", "rue", "calle", "улица", "str"}) {
        (void)is_street_type_word(profile, word);
        (void)is_street_designator(profile, word);
        (void)locality_alias(profile, word);
    }
    for (std::string_view key : {"enabled", "regions", "forms", "postal_digits", "postal_split", "street_titles"})
        (void)profile_setting(profile, key);

    // The fixture follows from the bytes, so that an input keeps its fixture.
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    const auto& countries = fuzz::fixture_countries();
    const std::string& country = countries[h % countries.size()];
    auto sheet = load_sheet_bytes(fuzz::with_section(fuzz::fixture_image(country), kSecProfile, section),
                                  "profile.sheet");
    if (sheet.ok()) fuzz::exercise_sheet(**sheet);
    return 0;
}
