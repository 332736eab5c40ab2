// Regional address forms: the street-number and regional comma parsers on a
// profile alone, the tail-locality split and the comma insertion on a small
// fixture sheet whose profile switches the forms on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "writer/description.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "query/parse/regional.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Each test starts from these pairs and changes one key through with(). The regions value is a
// list split at spaces, so both ‹Region› and ‹North› count as region words. With 5 digits and a
// split at 2, the postcode 28001 can also be written 28-001, or cut to 28.
const Settings kRegional = {{"enabled", "1"},
                            {"regions", "Region North"},
                            {"forms", "comma hyphen"},
                            {"postal_digits", "5"},
                            {"postal_split", "2"}};

// Overlays the pairs on default_profile() key by key. A key missing from the list keeps whatever
// the default profile says about it, which is how the tests take a setting away.
CountryProfile profile_with(const Settings& settings) {
    CountryProfile p = default_profile();
    for (const auto& [k, v] : settings) p.settings[k] = v;
    return p;
}

// Works on its own copy, so kRegional stays as it is for the next caller. The old pair is erased
// before the new one is appended, which leaves the key in the list at most once; nullopt stops
// after the erase and so removes the setting.
Settings with(Settings settings, const std::string& key, std::optional<std::string> value) {
    std::erase_if(settings, [&](const auto& kv) { return kv.first == key; });
    if (value) settings.emplace_back(key, *value);
    return settings;
}

// The cast cuts toward zero, so a value may land one unit (1e-7 degree) off. That is enough here,
// as the tests in this file compare texts and numbers but no positions. An int32 reaches about
// ±214.7 degrees in this unit, so every longitude fits.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(deg * 1e7); }

// Communes Springfield, Shelbyville, Saint Denis and Denis; streets ‹Main
// Street›, ‹Rue›, ‹Street› and ‹Street 10›; the regional settings on.
std::shared_ptr<const Sheet> fixture_sheet() {
    SheetDescription desc;
    // Saint-Denis and Denis are both present on purpose: the tail ‹Saint Denis› matches the first
    // with two words and the second with its last word alone, so the split has to prefer the
    // longer run.
    desc.communes = {{"c1", "Springfield", 10, e7(40.0), e7(-89.0)},
                     {"c2", "Shelbyville", 5, e7(40.1), e7(-89.1)},
                     {"c3", "Saint-Denis", 5, e7(48.9), e7(2.35)},
                     {"c4", "Denis", 5, e7(48.8), e7(2.30)}};
    // ‹Rue› and ‹Street› are known streets that consist of a bare type word. ‹Street› next to
    // ‹Street 10› gives the query ‹Street 10 5 Springfield› two numbers that each follow a known
    // street.
    const char* names[] = {"Main Street", "Rue", "Street", "Street 10"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        BuildStreet s;
        s.name = names[i];
        s.commune = 0;
        // Each street has one house, number 5, set 0.001 degree further north than the one before,
        // so no two streets share a position.
        s.houses = {BuildHouse{5, "", e7(40.0 + 0.001 * double(i)), e7(-89.0), ""}};
        desc.streets.push_back(std::move(s));
    }
    // The settings go into the sheet itself, so a SheetScope on the loaded sheet is enough to
    // switch the regional forms on.
    for (const auto& [k, v] : kRegional) desc.profile.push_back(profile_entry(ProfileKind::settings, k, v));
    desc.meta = {{"country", "es"}};

    auto bytes = write_sheet(desc);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. The null return below carries the failure to the caller,
    // which asserts on it.
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    if (!bytes.ok()) return nullptr;
    // The process id keeps test programs that run at the same time from writing to one another's
    // file. Within one process the name repeats, which works because each call removes its file
    // after loading.
    const fs::path path = fs::temp_directory_path() / ("orbisto-regional-" + std::to_string(::getpid()) + ".sheet");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return nullptr;
    const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
    // The stream has to be closed before load_sheet opens the path: fwrite may leave bytes in the
    // stdio buffer until then.
    std::fclose(f);
    // Both arms need the same type, so a short write is wrapped as a failed Result and reported by
    // the same check as a load error.
    auto sheet = written ? load_sheet(path) : Result<std::shared_ptr<const Sheet>>(Error("write failed"));
    fs::remove(path);
    EXPECT_TRUE(sheet.ok()) << (sheet.ok() ? "" : sheet.error().message);
    return sheet.ok() ? *sheet : nullptr;
}

// A row with nullopt as its street must be refused, and its number is not looked at. The accepted
// street comes back trimmed and in lower case, also for Cyrillic, while a dash tail or a letter
// after the number is dropped: ‹12 - 14› and ‹12a› both give 12.
TEST(ParseStreetNumber, Cases) {
    const CountryProfile profile = profile_with(kRegional);
    // parse_street_number takes no profile argument; it reads the one that the innermost live
    // scope has put in place.
    const ProfileScope scope(profile);
    const struct {
        const char* query;
        std::optional<std::string> street;
        std::uint32_t number;
    } cases[] = {
        {"Gagarina, 12a", "gagarina", 12},
        {" Gagarina ,nº 12 ", "gagarina", 12},       // number sign
        {"Gagarina, 12 - 14", "gagarina", 12},       // dash tail
        {"Gagarina, 12 – Apt", "gagarina", 12},      // en dash tail
        {"Улица Ленина, 7", "улица ленина", 7},
        {"Gagarina, 12, Town", std::nullopt, 0},     // three segments
        {"Gagarina, 123456", std::nullopt, 0},       // six digits
        {"Gagarina, 12bis", std::nullopt, 0},
        {"Gagarina, 12 - Region", std::nullopt, 0},  // region word in the number segment
        {"Gagarina, 12 - north", std::nullopt, 0},   // region words fold ASCII case
        {"12, 5", std::nullopt, 0},                  // no letter in the street
        {"Gagarina", std::nullopt, 0},
        {"Tel, 5", std::nullopt, 0},                 // the street key is empty
    };
    for (const auto& c : cases) {
        const auto form = parse_street_number(c.query);
        // Checks first that both sides agree on refusal, so the dereferences further down are
        // reached only when the form and the expected street both exist.
        ASSERT_EQ(form.has_value(), c.street.has_value()) << c.query;
        if (!form) continue;
        EXPECT_EQ(form->street, *c.street) << c.query;
        EXPECT_EQ(form->number, c.number) << c.query;
    }

    // The same query is refused in the table above. With no region words configured, ‹- Region› is
    // an ordinary dash tail and the number 12 is accepted.
    const CountryProfile no_regions = profile_with(with(kRegional, "regions", std::nullopt));
    const ProfileScope scope2(no_regions);
    EXPECT_TRUE(parse_street_number("Gagarina, 12 - Region"));
    // The switch is not read as a general truth value: ‹1› turns the forms on, while ‹true› leaves
    // them off.
    const CountryProfile disabled = profile_with(with(kRegional, "enabled", "true"));
    const ProfileScope scope3(disabled);
    EXPECT_FALSE(parse_street_number("Gagarina, 12a"));
}

// The variants are compared by position. A slot whose rewriting does not apply, or would repeat
// the query, holds an empty text, so later slots keep their index. Slots 7 and 8 hold the split
// and the cut postcode. Slots 10 and 11 exist only when the number shares a segment with the
// street, as in ‹Calle Mayor 5›, and move it into its own: ‹Calle Mayor, 5›.
TEST(ParseRegionalAddress, VariantLists) {
    const CountryProfile profile = profile_with(kRegional);
    const ProfileScope scope(profile);
    const struct {
        const char* query;
        const char* locality;
        std::uint32_t number;
        Texts variants;
    } cases[] = {
        {"Calle Mayor 5, Villa, Region, 28001",
         "villa",
         5,
         {"Calle Mayor 5, Villa, Region, 28001", "Calle Mayor 5, Villa", "Calle Mayor 5, Villa, Region",
          "Calle Mayor 5, Villa, 28001", "Calle Mayor 5, Villa - Region, 28001", "", "",
          "Calle Mayor 5, Villa, Region, 28-001", "Calle Mayor 5, Villa, Region, 28", "",
          "Calle Mayor, 5, Villa, Region, 28001", "Calle Mayor, 5, Villa"}},
        // A postcode in the locality's place: the locality moves one segment left.
        {"Calle Mayor 5, Villa, 28001, Region",
         "villa",
         5,
         {"Calle Mayor 5, Villa, 28001, Region", "Calle Mayor 5, Villa", "Calle Mayor 5, Villa, Region",
          "Calle Mayor 5, Villa, 28001", "Calle Mayor 5, Villa - Region, 28001", "", "",
          "Calle Mayor 5, Villa, 28-001, Region", "Calle Mayor 5, Villa, 28, Region", "",
          "Calle Mayor, 5, Villa, 28001, Region", "Calle Mayor, 5, Villa"}},
        // Hyphen form with the number in its own segment: ten variants.
        {"Calle Mayor, 5, Villa - Region, 28001",
         "villa",
         5,
         {"Calle Mayor, 5, Villa - Region, 28001", "Calle Mayor, 5, Villa", "Calle Mayor, 5, Villa - Region",
          "Calle Mayor, 5, Villa, 28001", "", "Calle Mayor, 5, Villa, Region, 28001", "",
          "Calle Mayor, 5, Villa - Region, 28-001", "Calle Mayor, 5, Villa - Region, 28", ""}},
        // ‹nº 5› reads like ‹5›; the first two variants are kept even when equal.
        {"Calle Mayor, nº 5 - bajo, Villa, Region",
         "villa",
         5,
         {"Calle Mayor, 5 - bajo, Villa, Region", "Calle Mayor, 5, Villa", "", "Calle Mayor, 5 - bajo, Villa",
          "Calle Mayor, 5 - bajo, Villa - Region", "", "", "", "", ""}},
        // Postcodes between the street and the locality stay in the first variant.
        {"Calle Mayor 5, Barrio, 28-001, Villa, region",
         "villa",
         5,
         {"Calle Mayor 5, 28-001, Villa, region", "Calle Mayor 5, Villa", "Calle Mayor 5, Barrio, Villa, region",
          "Calle Mayor 5, Barrio, 28-001, Villa", "Calle Mayor 5, Barrio, 28-001, Villa - region", "",
          "Calle Mayor 5, Barrio, 28001, Villa, region", "", "Calle Mayor 5, Barrio, 28, Villa, region", "",
          "Calle Mayor, 5, Barrio, 28-001, Villa, region", "Calle Mayor, 5, Villa"}},
        {"Via Roma 5, Sant’Angelo, North", "sant angelo", 5, {}},
    };
    for (const auto& c : cases) {
        const auto form = parse_regional_address(c.query);
        ASSERT_TRUE(form) << c.query;
        EXPECT_EQ(form->locality, c.locality) << c.query;
        EXPECT_EQ(form->number, c.number) << c.query;
        // A row without variants checks only the locality and the number. ‹Sant’Angelo› uses this
        // to show that the apostrophe becomes a space in the locality key.
        if (!c.variants.empty()) {
            EXPECT_EQ(form->variants, c.variants) << c.query;
        }
    }
}

// Tests refusal from both sides: bad queries under the good profile, then a good query under bad
// settings. The second query is the first row of VariantLists, so the changed key alone can be the
// reason for its refusal.
TEST(ParseRegionalAddress, Refusals) {
    const CountryProfile profile = profile_with(kRegional);
    const ProfileScope scope(profile);
    for (const char* query : {
             "Region, Calle Mayor 5, Villa",       // the only region word is in the first segment
             "Calle Mayor 5, Villa 2, Region",     // a digit in the locality
             "Calle Mayor 5, Villa/Alta, Region",  // punctuation in the locality
             "Calle Mayor, Villa, Region",         // no house number
             "Calle Mayor 5 - Region, Villa",      // hyphen region in the first segment
             "Villa, Region",                      // no street before the locality
             "Calle Mayor 5, Villa, Provincia",    // no region word
             "Calle Mayor 5, 28001, Region",       // the postcode moves the locality onto the street
         })
        EXPECT_FALSE(parse_regional_address(query)) << query;

    // Each entry spoils one key. A digit count must be a number as a whole, so ‹5x› is refused,
    // and the form the query uses must be listed: ‹hyphen› alone does not admit a query whose
    // region stands between commas.
    const Settings broken[] = {
        with(kRegional, "enabled", "yes"),         with(kRegional, "postal_digits", "5x"),
        with(kRegional, "postal_split", ""),       with(kRegional, "forms", std::nullopt),
        with(kRegional, "regions", std::nullopt),  with(kRegional, "forms", "hyphen"),
    };
    for (const Settings& settings : broken) {
        const CountryProfile p = profile_with(settings);
        // The scope is declared after its profile and so is destroyed before it, at the end of
        // each pass. The next entry then starts from the outer profile again.
        const ProfileScope s(p);
        EXPECT_FALSE(parse_regional_address("Calle Mayor 5, Villa, Region, 28001"));
    }
    // Without a split position the split and cut postcode variants fall away.
    const CountryProfile unsplit = profile_with(with(kRegional, "postal_split", "0"));
    // A split of 0 is a valid setting: the address still parses. Slots 7 and 8, which hold
    // ‹28-001› and ‹28› when the split is 2, become empty and are not removed.
    const ProfileScope s(unsplit);
    const auto form = parse_regional_address("Calle Mayor 5, Villa, Region, 28001");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->variants[7], "");
    EXPECT_EQ(form->variants[8], "");
}

// The rewritten query is the street as typed, the house number and the locality key; regions and
// postcodes are left out. Of several localities the last one counts, so ‹Main Street, 12
// Springfield, Shelbyville, Region, 12345› becomes ‹Main Street, 12, shelbyville›. The sheet is
// needed because the locality must be one of its communes: ‹Nowhere› is refused.
TEST(SplitTailLocality, Cases) {
    const auto sheet = fixture_sheet();
    ASSERT_TRUE(sheet);
    const SheetScope scope(*sheet);
    const struct {
        const char* query;
        std::optional<std::string> rewritten;
        // The text form keeps a single letter (‹12b›), while the parsed number beside it is 12.
        // For a range such as 12-14 both hold the first number.
        const char* house_number;
    } cases[] = {
        {"Main Street, 12 Springfield", "Main Street, 12, springfield", "12"},
        {"Main Street, nº 12b Springfield", "Main Street, 12b, springfield", "12b"},
        {"Main Street 12a, Springfield Region", "Main Street, 12a, springfield", "12a"},
        {"Main Street, 12-14 Springfield", "Main Street, 12, springfield", "12"},
        {"Main Street, 12. Springfield 12345", "Main Street, 12, springfield", "12"},
        {"Main Street, 12 Saint Denis", "Main Street, 12, saint denis", "12"},  // longest run first
        {"Main Street, 12 Springfield, Shelbyville", "Main Street, 12, shelbyville", "12"},
        {"Main Street, 12 Springfield, Shelbyville, Region, 12345", "Main Street, 12, shelbyville", "12"},
        {"Main Street, 12 Springfield Region, springfield", "Main Street, 12, springfield", "12"},
        // Two localities, a postcode and no region: ambiguous.
        {"Main Street, 12 Springfield, 12-345 Shelbyville", std::nullopt, ""},
        // A different locality after a region word, or one with none before it.
        {"Main Street, 12 Springfield Region Shelbyville", std::nullopt, ""},
        {"Main Street, 12 Region Springfield", std::nullopt, ""},
        {"Main Street, 12 Nowhere", std::nullopt, ""},
        {"Main Street, Springfield", std::nullopt, ""},       // no number
        {"Main Street, 123456 Springfield", std::nullopt, ""},
        {"Main Street, 12ab Springfield", std::nullopt, ""},
        {"12, 5 Springfield", std::nullopt, ""},              // no letter in the street
        {"Main Street 12 Springfield", std::nullopt, ""},     // no comma
    };
    for (const auto& c : cases) {
        const auto t = split_tail_locality(*sheet, c.query);
        ASSERT_EQ(t.has_value(), c.rewritten.has_value()) << c.query;
        if (!t) continue;
        EXPECT_EQ(t->rewritten, *c.rewritten) << c.query;
        // The expected locality is taken from the end of the rewritten text. In ‹Main Street, 12,
        // saint denis› the last comma and space are skipped by the +2, which leaves ‹saint denis›.
        EXPECT_EQ(t->locality, c.rewritten->substr(c.rewritten->rfind(", ") + 2)) << c.query;
        EXPECT_EQ(t->house_number, c.house_number) << c.query;
        // stoul stops at the first character that is not a digit, so ‹12b› gives 12. It would
        // throw on a text without digits, but refused rows have already left the loop body.
        EXPECT_EQ(t->number, std::stoul(c.house_number)) << c.query;
    }

    // The sheet passed in still says enabled, yet the call is refused: the profile in scope
    // decides, not the one stored in the sheet argument.
    const CountryProfile disabled = profile_with(with(kRegional, "enabled", "0"));
    const ProfileScope off(disabled);
    EXPECT_FALSE(split_tail_locality(*sheet, "Main Street, 12 Springfield"));
}

// The output is the query with commas added and nothing else changed, neither case nor number
// sign. A sign moves the cut in front of it: ‹Main Street nº 5› becomes ‹Main Street, nº 5›, while
// a plain number stays with its street. For ‹Street 10 5 Springfield› both 10 and 5 follow a known
// street, and the later one is taken.
TEST(InsertRegionalCommas, Cases) {
    const auto sheet = fixture_sheet();
    ASSERT_TRUE(sheet);
    const SheetScope scope(*sheet);
    const struct {
        const char* query;
        std::optional<std::string> out;
    } cases[] = {
        {"Main Street 5 12345 Springfield Region", "Main Street 5, 12345, Springfield, Region"},
        {"Main Street nº 5 12345 Springfield Region", "Main Street, nº 5, 12345, Springfield, Region"},
        {"Main Street nº 5 Springfield", "Main Street, nº 5 Springfield"},
        {"Main Street N°5 12-345 Springfield", "Main Street, N°5, 12-345, Springfield"},
        {"Main Street 5 Springfield", "Main Street 5, Springfield"},
        {"Main Street 5 Springfield north", "Main Street 5, Springfield, north"},
        {"Street 10 5 Springfield", "Street 10 5, Springfield"},  // the last qualifying number wins
        {"Main Street 5 12345 67890 Springfield", std::nullopt},   // two postcodes
        {"Main Street 5", std::nullopt},                           // nothing to cut
        {"Main Street", std::nullopt},                             // already a known street
        {"Unknown Road 5 Springfield", std::nullopt},
        {"Rue 5 Springfield", std::nullopt},                       // a bare street-type word
        {"nº 5 Main Street", std::nullopt},                        // no street before the number
        {"Main Street 12345 5 Springfield", std::nullopt},         // the number after the postcode
        {"Main Street, 5 Springfield", std::nullopt},              // commas already
    };
    // Two optionals are equal when both are empty or both hold the same text, so one comparison
    // covers refused and rewritten rows alike.
    for (const auto& c : cases) EXPECT_EQ(insert_regional_commas(*sheet, c.query), c.out) << c.query;

    // The query names no region and is rewritten in the table above, but the function still needs
    // region words in the profile before it does anything.
    const CountryProfile no_regions = profile_with(with(kRegional, "regions", std::nullopt));
    const ProfileScope off(no_regions);
    EXPECT_FALSE(insert_regional_commas(*sheet, "Main Street 5 Springfield"));
}

}  // namespace
}  // namespace orbisto
