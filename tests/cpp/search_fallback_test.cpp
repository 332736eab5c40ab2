// The fallbacks of the street search (streets one edit away, streets holding
// every significant word), the ORBISTO_NO_SUBSET switch and the per-thread
// memo of street searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/thread_state.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "query/search/communes.h"
#include "query/search/fuzzy.h"
#include "query/search/search.h"
#include "query/search/streets.h"
#include "query/search/tokens.h"
#include "search_fixture.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

constexpr std::uint32_t kKazans = 70;
const char* const kLetters[] = {"Alfa", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India"};

enum : std::uint32_t {
    kRivoli, kRueda, kSretenka, kName26, kName27, kYamskaya1, kYamskaya2, kYamskaya3, kTverskaya, kYamskayaPole,
    kTverYamskaya, kLenina0, kGorkogo0 = kLenina0 + 9, kGorkogoTver = kGorkogo0 + 8, kKazanskaya0,
    kGrossbeeren = kKazanskaya0 + kKazans
};

SheetDescription fallback_desc() {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {
        commune("75056", "Paris", 2000000, 48.8566, 2.3522),
        commune("RU1", "Москва", 12000000, 55.75, 37.62),
        commune("MSK", "Moskva", 1000000, 55.7, 37.6),
        commune("TVR", "Tver", 400000, 56.86, 35.9),
    };
    for (std::uint32_t i = 1; i <= kKazans; ++i)
        desc.communes.push_back(commune("K" + std::to_string(i), "Kazan", 1, 55.79 + i * 0.001, 49.1));
    auto add = [&](std::string name, std::uint32_t commune, std::uint32_t postcode = 0) {
        const auto [lat, lon] = std::pair{desc.communes[commune].lat, desc.communes[commune].lon};
        desc.streets.push_back(street(std::move(name), commune, {BuildHouse{1, "", lat, lon, ""}}, postcode));
    };
    add("Rue de Rivoli", 0, 75001);
    add("Rueda", 0, 75002);
    add("Сретенка", 1);
    add("Большая Пироговская Дорога", 1);   // 26 characters
    add("Большая Пироговская Дорогая", 1);  // 27 characters
    add("1-ya Tverskaya-Yamskaya", 2);
    add("2-ya Tverskaya-Yamskaya", 2);
    add("3-ya Tverskaya-Yamskaya", 2);
    add("Tverskaya", 2);
    add("Yamskaya Pole", 2);
    add("Tverskaya Yamskaya", 3);
    for (int i = 0; i < 9; ++i) add(std::string(kLetters[i]) + " Lenina", 2);   // nine in Moskva
    for (int i = 0; i < 8; ++i) add(std::string(kLetters[i]) + " Gorkogo", 2);  // eight in Moskva
    add("India Gorkogo", 3);                                                     // and one in Tver
    for (std::uint32_t i = 0; i < kKazans; ++i) add("Alfa Gorkogo Kazanskaya", 4 + i);
    add("Großbeerenstraße", 0);  // not ASCII: only the edit variants find it misspelt
    return desc;
}

struct Found {
    std::vector<std::uint32_t> streets;
    std::vector<std::vector<std::string>> flags;
};

Found run(const Sheet& sheet, const std::string& q, std::uint64_t k = 10, const SearchOptions& options = {}) {
    Found f;
    for (const ScoredResult& r : search_streets(sheet, q, k, options)) {
        f.streets.push_back(r.street);
        f.flags.emplace_back(r.record.flags.begin(), r.record.flags.end());
    }
    return f;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t count) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < count; ++i) v.push_back(from + i);
    return v;
}

class SearchFallback : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sheet_ = load_desc(fallback_desc()); }
    static void TearDownTestSuite() { sheet_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(sheet_);
        ::unsetenv("ORBISTO_NO_SUBSET");
    }
    static std::shared_ptr<const Sheet> sheet_;
};
std::shared_ptr<const Sheet> SearchFallback::sheet_;

}  // namespace

TEST_F(SearchFallback, FuzzyAndSubset) {
    SheetScope scope(*sheet_);
    using Flags = std::vector<std::string>;
    const Flags fuzzy_scoped{"street_fuzzy", "commune_exact"};
    struct Case {
        std::string query;
        std::vector<std::uint32_t> streets;
        Flags flags;  // of the first result
    };
    const std::vector<Case> cases = {
        // One letter too many: the deletion variant, scoped to Paris.
        {"rue de rivolli paris", {kRivoli}, fuzzy_scoped},
        {"rue de rivoil paris", {kRivoli}, fuzzy_scoped},    // swap
        {"rue de rivali paris", {kRivoli}, fuzzy_scoped},    // substitution
        {"rue de rivolli 75001", {kRivoli}, {"street_fuzzy", "pc_exact"}},
        {"rue de rivolli 69001", {}, {}},                    // another district
        // Five characters: the fuzzy search runs (here through the automaton); four: it does not.
        {"ruedx", {kRueda}, {"street_fuzzy"}},
        {"rued", {}, {}},
        // Cyrillic texts take their substitutions from the Cyrillic alphabet.
        {"сретенко москва", {kSretenka}, fuzzy_scoped},
        {"большая пироговская дорого москва", {kName26}, fuzzy_scoped},
        // Every significant word, streets of the named commune only.
        {"tverskaya yamskaya moskva", {kYamskaya1, kYamskaya2, kYamskaya3}, fuzzy_scoped},
        // One common word is no evidence from nine streets on; eight are kept
        // (the ninth street of the word lies in Tver).
        {"lenina moskva", {}, {}},
        {"gorkogo moskva", range(kGorkogo0, 8), fuzzy_scoped},
        {"gorkogo tver", {kGorkogoTver}, fuzzy_scoped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Found f = run(*sheet_, c.query);
        EXPECT_EQ(f.streets, c.streets);
        if (!f.flags.empty()) {
            EXPECT_EQ(f.flags[0], c.flags);
        }
    }
}

TEST_F(SearchFallback, EditVariantsOfEveryKindAtEveryPlace) {
    SheetScope scope(*sheet_);
    EnvVar no_subset("ORBISTO_NO_SUBSET", "");
    // A letter too many, a wrong one, one missing and two swapped, at the
    // start, in the middle and at the end; without a commune only the first
    // and the last kinds are tried.
    const std::vector<std::string> scoped = {
        "ggroßbeerenstraße", "großbeerrenstraße", "großbeerenstraßee", "kroßbeerenstraße", "großbaerenstraße",
        "großbeerenstraßa",  "roßbeerenstraße",   "großberenstraße",   "großbeerenstraß",  "rgoßbeerenstraße",
        "großbeernestraße",  "großbeerenstraeß",
    };
    for (const std::string& text : scoped) {
        SCOPED_TRACE(text);
        const Found f = run(*sheet_, text + " paris");
        EXPECT_EQ(f.streets, std::vector<std::uint32_t>{kGrossbeeren});
        if (!f.flags.empty()) {
            EXPECT_EQ(f.flags[0], (std::vector<std::string>{"street_fuzzy", "commune_exact"}));
        }
    }
    for (const std::string text : {"ggroßbeerenstraße", "großbeerrenstraße", "großbeerenstraßee", "rgoßbeerenstraße",
                                   "großbeernestraße", "großbeerenstraeß"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(*sheet_, text).streets, std::vector<std::uint32_t>{kGrossbeeren});
    }
}

TEST_F(SearchFallback, SubstitutionsOnlyBelow27Characters) {
    SheetScope scope(*sheet_);
    EnvVar no_subset("ORBISTO_NO_SUBSET", "");
    // 26 characters with one wrong letter: found by substitution.
    EXPECT_EQ(run(*sheet_, "большая пироговская дорого москва").streets, std::vector<std::uint32_t>{kName26});
    // 27 characters: no substitution variants; the automaton scan, which
    // reads Cyrillic texts too, finds the street (and, with two edits at
    // that length, its 26-character neighbour).
    std::vector<std::uint32_t> found = run(*sheet_, "большая пироговская дорогоя москва").streets;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::uint32_t>{kName26, kName27}));
    // A deletion still works at that length.
    EXPECT_EQ(run(*sheet_, "большая пироговская дорогаяя москва").streets, std::vector<std::uint32_t>{kName27});
}

TEST_F(SearchFallback, NoSubsetVariable) {
    SheetScope scope(*sheet_);
    EXPECT_EQ(run(*sheet_, "gorkogo moskva").streets.size(), 8u);
    {
        EnvVar no_subset("ORBISTO_NO_SUBSET", "0");  // any value, read each time
        EXPECT_TRUE(run(*sheet_, "gorkogo moskva").streets.empty());
        EXPECT_TRUE(run(*sheet_, "tverskaya yamskaya moskva").streets.empty());
        EXPECT_EQ(run(*sheet_, "rue de rivolli paris").streets, std::vector<std::uint32_t>{kRivoli});  // fuzzy stays
    }
    EXPECT_EQ(run(*sheet_, "gorkogo moskva").streets.size(), 8u);
    // exact_only skips both fallbacks.
    SearchOptions exact;
    exact.exact_only = true;
    EXPECT_TRUE(run(*sheet_, "gorkogo moskva", 10, exact).streets.empty());
    EXPECT_TRUE(run(*sheet_, "rue de rivolli paris", 10, exact).streets.empty());
}

TEST_F(SearchFallback, MemoScope) {
    SheetScope scope(*sheet_);
    const std::string q = "gorkogo moskva";  // answered by the word-subset search only
    const std::size_t full = 8;
    {
        StreetSearchMemoScope memo;
        EXPECT_EQ(run(*sheet_, q).streets.size(), full);
        EXPECT_EQ(run(*sheet_, q, 5).streets.size(), 5u);
        EnvVar no_subset("ORBISTO_NO_SUBSET", "1");
        // Same text, k and options: the stored result.
        EXPECT_EQ(run(*sheet_, q).streets.size(), full);
        EXPECT_EQ(run(*sheet_, q, 5).streets.size(), 5u);
        // Other k, other options, or a query locality: searched afresh.
        EXPECT_TRUE(run(*sheet_, q, 7).streets.empty());
        SearchOptions with_locality;
        with_locality.locality = "moskva";
        EXPECT_TRUE(run(*sheet_, q, 10, with_locality).streets.empty());
        EXPECT_TRUE(run(*sheet_, q, 10, with_locality).streets.empty());
        SearchOptions exact;
        exact.exact_only = true;
        EXPECT_TRUE(run(*sheet_, q, 10, exact).streets.empty());
        {
            StreetSearchMemoScope inner;  // a fresh, empty memo
            EXPECT_TRUE(run(*sheet_, q).streets.empty());
        }
        EXPECT_EQ(run(*sheet_, q).streets.size(), full);  // the outer memo is back
    }
    {
        EnvVar no_subset("ORBISTO_NO_SUBSET", "1");
        EXPECT_TRUE(run(*sheet_, q).streets.empty());  // no memo outside the scope
    }
    // Results longer than 64 are not stored.
    const std::string kazan = "gorkogo kazanskaya kazan";
    {
        StreetSearchMemoScope memo;
        std::vector<std::uint32_t> all = run(*sheet_, kazan, 100).streets;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, range(kKazanskaya0, kKazans));
        EXPECT_EQ(run(*sheet_, kazan, 64).streets.size(), 64u);
        EnvVar no_subset("ORBISTO_NO_SUBSET", "1");
        EXPECT_TRUE(run(*sheet_, kazan, 100).streets.empty());
        EXPECT_EQ(run(*sheet_, kazan, 64).streets.size(), 64u);
    }
    // At most 128 entries: the 128th search is stored, the 129th is not.
    for (std::size_t filler : {127u, 128u}) {
        SCOPED_TRACE(filler);
        StreetSearchMemoScope memo;
        for (std::size_t i = 0; i < filler; ++i) run(*sheet_, "zz" + std::to_string(i));
        run(*sheet_, q);
        EnvVar no_subset("ORBISTO_NO_SUBSET", "1");
        EXPECT_EQ(run(*sheet_, q).streets.size(), filler == 127 ? full : 0u);
    }
}

// Automaton scans are remembered per thread: an answer from a remembered
// scan is the answer of a fresh one, also when the scan was first read only
// up to its first accepted key (the check before a long text's automaton is
// built) and a later reader, scoped to another commune, needs keys past it.
TEST(SearchFallbackMemo, RememberedScansAnswerAsFreshOnes) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("A1", "Aville", 1000, 45.0, 5.0), commune("B1", "Bville", 1000, 45.1, 5.1)};
    for (std::uint32_t c = 0; c < 2; ++c)
        desc.streets.push_back(street("Avenue du General Charles de Gaulle Nord", c,
                                      {BuildHouse{1, "", desc.communes[c].lat, desc.communes[c].lon, ""}}));
    const auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    EnvVar no_subset("ORBISTO_NO_SUBSET", "1");  // the word-subset search would find the streets too
    // 39 characters, one letter missing: past the one-edit variants' reach
    // for texts this long, so the automaton scan finds the street.
    const std::string typo = "avenue du general charles de gaule nord";
    EXPECT_EQ(run(*sheet, typo + " aville").streets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(run(*sheet, typo + " bville").streets, std::vector<std::uint32_t>{1});
    EXPECT_EQ(run(*sheet, typo + " bville").streets, std::vector<std::uint32_t>{1});
    // Other scans take the thread's remembered slots over; the answers stay.
    for (int i = 0; i < 20; ++i) run(*sheet, "avenue du generel charles de gaulle nord" + std::string(i, 'x') + " aville");
    EXPECT_EQ(run(*sheet, typo + " aville").streets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(run(*sheet, typo).streets, (std::vector<std::uint32_t>{0, 1}));
}

// A scan whose text begins with the text of a remembered whole scan (at the
// same or a larger distance) is answered by filtering that scan's keys:
// queries in a row answer as each would on a fresh thread.
TEST(SearchFallbackMemo, ScansFilteredFromABeginningAnswerAsFreshOnes) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("A1", "Aville", 1000, 45.0, 5.0), commune("B1", "Bville", 1000, 45.1, 5.1)};
    for (std::uint32_t c = 0; c < 2; ++c) {
        const BuildHouse house{1, "", desc.communes[c].lat, desc.communes[c].lon, ""};
        desc.streets.push_back(street("Rue des Petits Champs", c, {house}));
        desc.streets.push_back(street("Rue des Petits Champs Elysees", c, {house}));
        desc.streets.push_back(street("Rue des Petits Chemins", c, {house}));
    }
    const auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    EnvVar no_subset("ORBISTO_NO_SUBSET", "1");
    const std::vector<std::string> queries = {
        "rue des petits chemps", "rue des petits chemps aville", "rue des petits chemps bville",
        "rue des petits chemps elysees", "rue des petits chemps elysees aville", "rue des petits chemps elysee",
        "rue des petits chimps", "rue des petits chimps aville", "rue des petits chemps", "rue des petits chem aville",
        "rue des petits chemps bville 12", "ru des petits chemps elysees bville"};
    std::vector<std::vector<std::uint32_t>> fresh;
    for (const std::string& q : queries) {
        forget_thread_memos();
        fresh.push_back(run(*sheet, q).streets);
    }
    forget_thread_memos();
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(run(*sheet, queries[i]).streets, fresh[i]) << queries[i];
    EXPECT_FALSE(fresh[1].empty());
    EXPECT_FALSE(fresh[4].empty());
}

// The thread's street searches that found nothing, remembered across
// queries outside a memo scope: the same text on another sheet, with other
// options or with the word-subset search switched on again is searched
// afresh.
TEST_F(SearchFallback, RecentEmptySearchesAnswerAsFreshOnes) {
    SheetDescription other_desc;
    other_desc.meta = {{"country", "fr"}};
    other_desc.communes = {commune("MSK", "Moskva", 1000000, 55.7, 37.6)};
    other_desc.streets.push_back(
        street("Zeta Gorkogo", 0, {BuildHouse{1, "", other_desc.communes[0].lat, other_desc.communes[0].lon, ""}}));
    const auto other = load_desc(other_desc);
    ASSERT_TRUE(other);
    SearchOptions exact;
    exact.exact_only = true;
    const std::string q = "gorkogo moskva";  // found by the word-subset search only
    forget_thread_memos();
    for (int pass = 0; pass < 2; ++pass) {
        {
            SheetScope scope(*sheet_);
            EXPECT_TRUE(run(*sheet_, "zeta gorkogo moskva", 10, exact).streets.empty());
            EXPECT_TRUE(run(*sheet_, q, 10, exact).streets.empty());
            EXPECT_EQ(run(*sheet_, q).streets.size(), 8u);
            {
                EnvVar no_subset("ORBISTO_NO_SUBSET", "1");
                EXPECT_TRUE(run(*sheet_, q).streets.empty());
            }
            EXPECT_EQ(run(*sheet_, q).streets.size(), 8u);
        }
        SheetScope scope(*other);
        EXPECT_EQ(run(*other, "zeta gorkogo moskva", 10, exact).streets.size(), 1u);
    }
}
