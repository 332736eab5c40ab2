// The per-sheet street indexes and the known-street test, on a small fixture
// sheet and on sheets built from the shared address files; the lazy build
// under concurrent first use; and the street-map keys the builder writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "writer/inputs.h"
#include "writer/description.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "sheet/street_keys.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

namespace fs = std::filesystem;
using Streets = std::vector<std::uint32_t>;

// Scales degrees to whole ten-millionths, so 55.75 becomes about 557,500,000. The cast truncates
// toward zero, so a product just below a whole number lands one unit lower. 180 degrees gives
// 1,800,000,000, which still fits in 32 signed bits.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(deg * 1e7); }

// Writes the sheet image to a temporary file, loads it and removes the file
// (the mapping stays valid).
std::shared_ptr<const Sheet> load_bytes(const std::string& bytes, const std::string& name) {
    // The process id keeps test programs running side by side apart, and the name keeps tests
    // within one process apart, so each test passes its own.
    const fs::path path = fs::temp_directory_path() / ("orbisto-query-" + std::to_string(::getpid()) + "-" + name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return nullptr;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    // After a short write the loader is not called on the truncated file. The failure becomes an
    // error result and is reported by the same check as a failed load.
    auto sheet = written ? load_sheet(path) : Result<std::shared_ptr<const Sheet>>(Error("write failed"));
    fs::remove(path);
    // EXPECT lets the test go on, so the function still has to return null; callers stop on it
    // with ASSERT_TRUE before they dereference the sheet.
    EXPECT_TRUE(sheet.ok()) << (sheet.ok() ? "" : sheet.error().message);
    return sheet.ok() ? *sheet : nullptr;
}

std::shared_ptr<const Sheet> load_desc(const SheetDescription& desc, const std::string& name) {
    auto bytes = write_sheet(desc);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? load_bytes(*bytes, name) : nullptr;
}

// Streets 0..5 in two communes; the profile links ‹prospekt› and ‹pr› and
// names ‹marshala› a title.
SheetDescription fixture_desc() {
    SheetDescription desc;
    desc.communes = {{"c1", "Alpha", 10, e7(55.75), e7(37.61)}, {"c2", "Beta", 5, e7(55.80), e7(37.70)}};
    // Streets 0 and 3 share a name but not a commune, street 4 is a single word, and street 5
    // carries a house marker and number inside its name. The assertions below rely on these
    // positions.
    const char* names[] = {"Prospekt Mira",           "Ulitsa Marshala Zhukova", "Rue de la Paix",
                           "Prospekt Mira",           "Zhukova",                 "Проспект Мира д. 5"};
    const std::uint32_t communes[] = {0, 0, 0, 1, 0, 1};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        BuildStreet s;
        s.name = names[i];
        s.commune = communes[i];
        s.houses = {BuildHouse{1, "", e7(55.75 + 0.001 * double(i)), e7(37.61), ""}};
        desc.streets.push_back(std::move(s));
    }
    // ‹ul› is left out of the street type words, so its pair only yields key variants, while
    // ‹prospekt› and ‹pr› are both listed and merge into one class.
    desc.profile = {
        profile_entry(ProfileKind::street_type_words, "prospekt"),
        profile_entry(ProfileKind::street_type_words, "pr"),
        profile_entry(ProfileKind::street_type_words, "ulitsa"),
        profile_entry(ProfileKind::street_type_synonyms, "prospekt", "pr"),
        profile_entry(ProfileKind::street_type_synonyms, "ul", "ulitsa"),
        profile_entry(ProfileKind::settings, "street_titles", "marshala"),
        profile_entry(ProfileKind::settings, "street_title_aliases", "marsh:marshala"),
    };
    desc.meta = {{"country", "ru"}};
    return desc;
}

const Streets* find(const StreetKeyIndex& index, std::string_view key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

TEST(StreetIndex, FixtureSheet) {
    const auto sheet = load_desc(fixture_desc(), "fixture.sheet");
    ASSERT_TRUE(sheet);
    const SheetScope scope(*sheet);

    const StreetKeyIndex& index = street_index(*sheet);
    EXPECT_EQ(&index, &street_index(*sheet));  // built once
    ASSERT_TRUE(find(index, "pr mira"));
    EXPECT_EQ(*find(index, "pr mira"), (Streets{0, 3}));  // canonical form, ascending, both communes
    // ‹д› is stripped and its number stays. The Cyrillic type word belongs to no class in this
    // profile, so this street is not merged with ‹pr mira›.
    EXPECT_EQ(*find(index, "проспект мира 5"), (Streets{5}));
    EXPECT_EQ(*find(index, "rue de la paix"), (Streets{2}));
    // Streets are filed only under the canonical key, so a lookup with the uncanonical spelling
    // finds nothing.
    EXPECT_EQ(find(index, "prospekt mira"), nullptr);
    EXPECT_EQ(street_type_classes(*sheet).at("prospekt"), "pr");

    const StreetKeyIndex& titles = title_free_street_index(*sheet);
    EXPECT_EQ(titles.size(), 4u);  // the one-word ‹Zhukova› has no title-free key
    ASSERT_TRUE(find(titles, "ulitsa zhukova"));
    EXPECT_EQ(*find(titles, "ulitsa zhukova"), (Streets{1}));
    EXPECT_EQ(*find(titles, "pr mira"), (Streets{0, 3}));

    const struct {
        const char* text;
        bool known;
    } cases[] = {
        {"Prospekt Mira", true},
        {"pr mira", true},            // same class
        {"Проспект Мира, д. 5", true},
        {"ul marshala zhukova", true},  // a synonym variant
        {"Avenue de la Paix", true},  // another street type in front
        {"Rue de la Guerre", false},
        {"Rue", false},
        {"Ulitsa Zhukova", false},    // titles matter only to the title-free index
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_known_street(*sheet, c.text), c.known) << c.text;
}

TEST(StreetIndex, BuilderFilesStreetsUnderTheirStreetKey) {
    const auto sheet = load_desc(fixture_desc(), "keys.sheet");
    ASSERT_TRUE(sheet);
    const SheetScope scope(*sheet);
    for (std::uint32_t s = 0; s < sheet->street_count(); ++s) {
        const StreetRecord r = street_record(*sheet, s);
        // The commune code keeps equal names apart: streets 0 and 3 have the same street key, but
        // one ends in ‹c1› and the other in ‹c2›, so each finds its own number.
        const std::string key = street_key(street_name(*sheet, r)) + '\x1f' + std::string(commune_record(*sheet, r.commune).code);
        EXPECT_EQ(sheet->street_names.get(key), s) << street_name(*sheet, r);
    }
}

// Threads arriving together all wait for the single build and see the same maps.
TEST(StreetIndex, ConcurrentFirstUse) {
    const auto sheet = load_desc(fixture_desc(), "threads.sheet");
    ASSERT_TRUE(sheet);
    constexpr int kThreads = 8;
    // The count must match the number of threads that arrive; with fewer arrivals the waiting
    // threads would never be released.
    std::barrier start(kThreads);
    std::vector<const StreetKeyIndex*> plain(kThreads), titles(kThreads);
    // Ints rather than bools: std::vector<bool> packs its elements into shared words, so threads
    // writing neighbouring slots would race.
    std::vector<int> known(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Opened before the barrier, so that setting up the scope does not spread out the
            // first index calls.
            const SheetScope scope(*sheet);
            start.arrive_and_wait();
            // Even threads start with the known-street test and odd ones with the title-free
            // index, so the first use is reached from both entry points at once.
            if (t % 2 == 0) {
                known[t] = is_known_street(*sheet, "Prospekt Mira");
                titles[t] = &title_free_street_index(*sheet);
            } else {
                titles[t] = &title_free_street_index(*sheet);
                known[t] = is_known_street(*sheet, "Prospekt Mira");
            }
            plain[t] = &street_index(*sheet);
        });
    // Joining comes before the checks because the threads write into these local vectors, and it
    // makes their writes visible here.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(plain[t], plain[0]);
        EXPECT_EQ(titles[t], titles[0]);
        EXPECT_TRUE(known[t]);
    }
    // Six streets give five keys, since streets 0 and 3 share ‹pr mira›.
    EXPECT_EQ(plain[0]->size(), 5u);
}

struct RealSheet {
    const char* file;
    const char* country;
};

class RealSheets : public testing::TestWithParam<RealSheet> {};

// Every street of a sheet built from real addresses is known under its own
// name and filed in the street map under its street key.
TEST_P(RealSheets, EveryStreetIsKnownByItsName) {
    const fs::path path = fs::path(ORBISTO_SHARED_DATA) / "addresses" / GetParam().file;
    // Missing data skips the test instead of failing it.
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not available";
    AddressCollector collector;
    ASSERT_TRUE(read_openaddresses(path, &collector).ok());
    SheetDescription desc;
    collector.finish(&desc);
    desc.meta = {{"country", GetParam().country}};
    const auto sheet = load_desc(desc, std::string(GetParam().country) + ".sheet");
    ASSERT_TRUE(sheet);
    // With no streets the loop below would check nothing and the test would pass.
    ASSERT_GT(sheet->street_count(), 0u);

    const SheetScope scope(*sheet);
    std::size_t unknown = 0, misfiled = 0;
    for (std::uint32_t s = 0; s < sheet->street_count(); ++s) {
        const StreetRecord r = street_record(*sheet, s);
        const std::string_view name = street_name(*sheet, r);
        // The counter goes up for each unknown street, but only the first five are printed; the
        // totals are checked after the loop.
        if (!is_known_street(*sheet, name) && ++unknown <= 5) ADD_FAILURE() << "unknown: " << name;
        const std::string key = street_key(name) + '\x1f' + std::string(commune_record(*sheet, r.commune).code);
        if (sheet->street_names.get(key) != s && ++misfiled <= 5) ADD_FAILURE() << "misfiled: " << name;
    }
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(misfiled, 0u);
}

// The suffix comes from the country because test names may not contain the dots and dashes of the
// file names. Suffixes must be unique, so a second file for the same country would need another
// naming rule.
INSTANTIATE_TEST_SUITE_P(SharedData, RealSheets,
                         testing::Values(RealSheet{"fr-paris.csv.gz", "fr"}, RealSheet{"de-essen.csv.gz", "de"},
                                         RealSheet{"ru-moscow-part.csv.gz", "ru"}),
                         [](const auto& info) { return std::string(info.param.country); });

}  // namespace
}  // namespace orbisto
