/*
 * Checks how profile entries become a binary section and how that section turns back into a
 * CountryProfile. section_of writes the bytes and build_exact parses them; results are compared
 * with default_profile(), because a section extends the built-in tables and a malformed one must
 * leave exactly those. Further tests cover the lookups, which read either a profile passed in or
 * the thread's current one. ProfileScope sets that current profile for its lifetime, so the order
 * in which scopes open and close decides what a lookup sees.
 */
#include "text/normalize.h"
#include "sheet/profile.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "writer/profile.h"

namespace orbisto {
namespace {

using K = ProfileKind;

// A scope makes the passed object itself current, not a copy, as the address checks in the
// ProfileScope tests show. The profile must therefore outlive the scope.
static_assert(!std::is_constructible_v<ProfileScope, CountryProfile&&>, "a temporary profile would dangle");

// If writing fails, the test is marked as failed but continues with an empty string, which
// build_exact then treats as an absent section.
std::string section_of(const std::vector<ProfileEntry>& entries) {
    Result<std::string> r = write_profile_section(entries);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::string();
}

// Parses from a heap buffer of exactly the section's size, so that any read
// past the end is caught by AddressSanitizer.
CountryProfile build_exact(std::string_view bytes) {
    // An absent section is passed as an empty argument, without a zero-length allocation.
    if (bytes.empty()) return build_profile({});
    // The buffer is freed on return, so the profile has to own its texts; a view into the section
    // would dangle in the callers.
    std::unique_ptr<char[]> buf(new char[bytes.size()]);
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    return build_profile(std::string_view(buf.get(), bytes.size()));
}

// Shifting puts the low byte first whatever the host's byte order: 3 becomes 03 00 00 00.
std::string u32le(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// True when `p` holds every built-in entry: sets and map keys are supersets,
// lists begin with the built-in lists.
bool extends_default(const CountryProfile& p) {
    const CountryProfile& d = default_profile();
    auto set_ok = [](const TextSet& got, const TextSet& base) {
        for (const std::string& w : base)
            if (!got.contains(w)) return false;
        return true;
    };
    // Only keys are compared, because an entry in a section may replace the value of a built-in
    // key.
    auto map_ok = [](const TextMap& got, const TextMap& base) {
        for (const auto& [k, v] : base)
            if (!got.contains(k)) return false;
        return true;
    };
    // The size test must come first: std::equal reads as many elements from got as base has.
    auto list_ok = [](const auto& got, const auto& base) {
        return got.size() >= base.size() && std::equal(base.begin(), base.end(), got.begin());
    };
    // The tables are named by hand, so one added to CountryProfile is covered only after it is
    // added here as well.
    return map_ok(p.locality_aliases, d.locality_aliases) && list_ok(p.locality_abbreviations, d.locality_abbreviations) &&
           list_ok(p.street_abbreviations, d.street_abbreviations) && list_ok(p.anchor_cities, d.anchor_cities) &&
           list_ok(p.cyrillic_street_types, d.cyrillic_street_types) && set_ok(p.complex_words, d.complex_words) &&
           set_ok(p.locality_prefix_words, d.locality_prefix_words) &&
           set_ok(p.locality_type_words, d.locality_type_words) && set_ok(p.region_words, d.region_words) &&
           set_ok(p.country_names, d.country_names) && set_ok(p.trailing_noise_words, d.trailing_noise_words) &&
           set_ok(p.settlement_type_words, d.settlement_type_words) &&
           set_ok(p.garden_community_words, d.garden_community_words) &&
           set_ok(p.arrondissement_cities, d.arrondissement_cities) && set_ok(p.quarter_words, d.quarter_words) &&
           list_ok(p.prefix_street_types, d.prefix_street_types) && set_ok(p.street_type_words, d.street_type_words) &&
           list_ok(p.de_city_aliases, d.de_city_aliases) && list_ok(p.de_abbreviations, d.de_abbreviations) &&
           list_ok(p.de_street_types, d.de_street_types) && set_ok(p.de_country_words, d.de_country_words) &&
           set_ok(p.de_admin_tail_words, d.de_admin_tail_words) && map_ok(p.settings, d.settings) &&
           list_ok(p.street_type_synonyms, d.street_type_synonyms) && set_ok(p.label_words, d.label_words) &&
           map_ok(p.region_mention_table, d.region_mention_table);
}

// The last nine tables are empty by default, so they hold nothing but what a section supplies.
// Changing a built-in table means changing its count here.
TEST(DefaultProfile, TableSizes) {
    const CountryProfile& p = default_profile();
    const struct {
        const char* name;
        std::size_t size, expected;
    } cases[] = {
        {"locality_aliases", p.locality_aliases.size(), 3},
        {"locality_abbreviations", p.locality_abbreviations.size(), 19},
        {"street_abbreviations", p.street_abbreviations.size(), 6},
        {"anchor_cities", p.anchor_cities.size(), 9},
        {"cyrillic_street_types", p.cyrillic_street_types.size(), 12},
        {"complex_words", p.complex_words.size(), 11},
        {"locality_prefix_words", p.locality_prefix_words.size(), 6},
        {"locality_type_words", p.locality_type_words.size(), 3},
        {"region_words", p.region_words.size(), 14},
        {"country_names", p.country_names.size(), 22},
        {"trailing_noise_words", p.trailing_noise_words.size(), 25},
        {"settlement_type_words", p.settlement_type_words.size(), 15},
        {"garden_community_words", p.garden_community_words.size(), 18},
        {"arrondissement_cities", p.arrondissement_cities.size(), 3},
        {"quarter_words", p.quarter_words.size(), 11},
        {"prefix_street_types", p.prefix_street_types.size(), 19},
        {"street_type_words", p.street_type_words.size(), 24},
        {"de_city_aliases", p.de_city_aliases.size(), 0},
        {"de_abbreviations", p.de_abbreviations.size(), 0},
        {"de_street_types", p.de_street_types.size(), 0},
        {"de_country_words", p.de_country_words.size(), 0},
        {"de_admin_tail_words", p.de_admin_tail_words.size(), 0},
        {"settings", p.settings.size(), 0},
        {"street_type_synonyms", p.street_type_synonyms.size(), 0},
        {"label_words", p.label_words.size(), 0},
        {"region_mention_table", p.region_mention_table.size(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
}

TEST(DefaultProfile, ListOrderAndSpotEntries) {
    const CountryProfile& p = default_profile();
    // The keys hold spaces where users write dots or hyphens, since normalize turns both into
    // spaces: "p.zza" reaches the lookup as "p zza".
    const TextPairList street_abbr = {{"p zza", "piazza"}, {"c so", "corso"},    {"v le", "viale"},
                                      {"пр кт", "проспект"}, {"б р", "бульвар"}, {"пр т", "проспект"}};
    EXPECT_EQ(p.street_abbreviations, street_abbr);
    // The whole list is compared, so both the order and the entries are fixed. A section's own
    // entries go after these.
    const TextList anchors = {"москва",  "paris",   "roma",         "amsterdam",      "beograd",
                              "toshkent", "ташкент", "s gravenhage", "санкт петербург"};
    EXPECT_EQ(p.anchor_cities, anchors);
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(p.locality_abbreviations.front(), Pair("спб", "санкт петербург"));
    // Fixed positions catch a reordering in the middle of the list that the checks of its first
    // and last entries would miss.
    EXPECT_EQ(p.locality_abbreviations[7], Pair("amsterdam zo", "amsterdam"));
    EXPECT_EQ(p.locality_abbreviations.back(), Pair("padua", "padova"));
    EXPECT_EQ(p.cyrillic_street_types.front(), "улица");
    // Words are kept in comparison form (‹й› normalizes to ‹и›), so that they
    // match normalized query text.
    EXPECT_EQ(p.cyrillic_street_types.back(), normalize("микрорайон"));
    EXPECT_TRUE(p.region_words.contains(normalize("район")));
    // normalize also lowercases, so the stored word is "краи".
    EXPECT_TRUE(p.region_words.contains(normalize("Край")));
    EXPECT_EQ(p.prefix_street_types.front(), "rue");
    EXPECT_EQ(p.prefix_street_types[12], "via");
    EXPECT_EQ(p.prefix_street_types.back(), "strada");
    EXPECT_TRUE(p.region_words.contains("р н"));
    EXPECT_TRUE(p.garden_community_words.contains("некоммерческое"));
    EXPECT_TRUE(p.trailing_noise_words.contains("европа"));
    EXPECT_FALSE(p.country_names.contains("europe"));
}

TEST(DefaultProfile, OneSharedObjectAcrossThreads) {
    const CountryProfile* seen[4] = {};
    std::vector<std::thread> threads;
    // s is a reference to an array element, so capturing it by reference reaches that element even
    // after the loop has moved on. Each thread writes its own slot.
    for (auto& s : seen) threads.emplace_back([&s] { s = &default_profile(); });
    // Joining orders the writes before the reads below, so the array needs no lock.
    for (auto& t : threads) t.join();
    for (const CountryProfile* s : seen) EXPECT_EQ(s, &default_profile());
}

TEST(Lookups, OnDefaultProfile) {
    // A designator is a street type word or a complex word, so "massiv" and "жк" count only as
    // designators. Matching is by exact bytes, which means callers have to pass normalized text.
    const struct {
        const char* word;
        bool street_type, designator;
    } cases[] = {
        {"straat", true, true},       // street_type_words set
        {"улица", true, true},        // cyrillic list
        {"strada", true, true},       // prefix list
        {"piazzale", true, true},     // set, not the prefix list
        {"massiv", false, true},      // complex word only
        {"жк", false, true},          //
        {"квартал", true, true},      // cyrillic list and complex word
        {"город", false, false},      // locality word, not a street designator
        {"Rue", false, false},        // byte comparison, no case folding
        {"rue ", false, false},       // whole text only
        {"ru", false, false},         //
        {"", false, false},           //
        {"p zza", false, false},      // abbreviation, not a type word
        {"str", false, false},        // German forms come only from a sheet profile
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_street_type_word(c.word), c.street_type) << c.word;
        EXPECT_EQ(is_street_designator(c.word), c.designator) << c.word;
    }
    EXPECT_EQ(locality_alias("den haag"), std::optional<std::string_view>("s gravenhage"));
    EXPECT_EQ(locality_alias("reggio emilia"), std::optional<std::string_view>("reggio nell emilia"));
    EXPECT_EQ(locality_alias("s gravenhage"), std::nullopt);  // keys only, not values
    // Two spaces do not match the key's single one; the lookup does no normalizing of its own.
    EXPECT_EQ(locality_alias("den  haag"), std::nullopt);
    EXPECT_EQ(profile_setting("postal_digits"), std::nullopt);
}

TEST(BuildProfile, SectionEntriesAreSortedAndAppliedOverDefaults) {
    // Deliberately unsorted; kinds 0, 27 and 255 must be skipped.
    const std::vector<ProfileEntry> entries = {
        profile_entry(K::settings, "postal_digits", "6"),
        {0, "ghost", "x"},
        profile_entry(K::street_abbreviations, "zz b", "zz bis"),
        profile_entry(K::settings, "postal_digits", "5"),
        profile_entry(K::locality_aliases, "den haag", "x"),
        {27, "ghost", "y"},
        profile_entry(K::street_abbreviations, "aa", "x"),
        profile_entry(K::locality_abbreviations, "\xC3\xA9", "e acute"),  // é sorts after ASCII
        profile_entry(K::locality_abbreviations, "za", "2"),
        profile_entry(K::locality_abbreviations, "z", "1"),
        profile_entry(K::prefix_street_types, "rue"),       // lists keep duplicates
        profile_entry(K::street_type_words, "straat"),      // sets do not
        profile_entry(K::street_type_words, "strasse", "value ignored"),
        profile_entry(K::anchor_cities, "berlin", "value ignored"),
        profile_entry(K::de_street_types, "straße"),
        profile_entry(K::de_street_types, "str"),
        profile_entry(K::de_city_aliases, "ffm", "frankfurt am main"),
        profile_entry(K::de_abbreviations, "a d", "an der"),
        profile_entry(K::de_country_words, "deutschland"),
        profile_entry(K::de_admin_tail_words, "landkreis"),
        profile_entry(K::street_type_synonyms, "ul", "ulitsa"),
        profile_entry(K::label_words, "hotel"),
        profile_entry(K::region_mention_table, "city:x", "1"),
        {255, "ghost", "z"},
    };
    const CountryProfile got = build_exact(section_of(entries));

    // The expected profile starts from the defaults, and each section entry is then applied by
    // hand in sorted order.
    CountryProfile want = default_profile();
    // This key is built in already, so the section replaces its value and the map does not grow.
    want.locality_aliases["den haag"] = "x";
    // The order is by bytes: "z" is a prefix of "za", and é starts with C3, which is greater than
    // any ASCII byte.
    want.locality_abbreviations.insert(want.locality_abbreviations.end(),
                                       {{"z", "1"}, {"za", "2"}, {"\xC3\xA9", "e acute"}});
    want.street_abbreviations.insert(want.street_abbreviations.end(), {{"aa", "x"}, {"zz b", "zz bis"}});
    want.anchor_cities.push_back("berlin");
    want.prefix_street_types.push_back("rue");
    // "straat" is built in, so only "strasse" enlarges the set. Its value text is dropped, since a
    // set keeps keys alone.
    want.street_type_words.insert("strasse");
    want.de_city_aliases = {{"ffm", "frankfurt am main"}};
    want.de_abbreviations = {{"a d", "an der"}};
    // "str" sorts before "straße" because it is a prefix of it, although it was given second.
    want.de_street_types = {"str", "straße"};
    want.de_country_words = {"deutschland"};
    want.de_admin_tail_words = {"landkreis"};
    want.settings = {{"postal_digits", "6"}};  // the greater value is applied last
    want.street_type_synonyms = {{"ul", "ulitsa"}};
    want.label_words = {"hotel"};
    want.region_mention_table = {{"city:x", "1"}};
    EXPECT_TRUE(got == want);

    // Index 6 is the first place after the six built-in abbreviations.
    EXPECT_EQ(got.street_abbreviations[6].first, "aa");
    EXPECT_EQ(got.settings.at("postal_digits"), "6");
    EXPECT_EQ(got.locality_aliases.at("den haag"), "x");
    // The overload with a profile argument reads that profile, so no scope is needed here.
    EXPECT_TRUE(is_street_type_word(got, "strasse"));
    EXPECT_FALSE(is_street_type_word(got, "str"));  // German forms are a list of their own
}

TEST(BuildProfile, MalformedSectionsGiveTheDefault) {
    // The layout is a four-byte count, then per entry a one-byte kind, a two-byte key length, the
    // key, a two-byte value length and the value. With "hotel" and no value that makes 14 bytes,
    // and the cuts below are offsets into it.
    const std::string one = section_of({profile_entry(K::label_words, "hotel")});
    const std::string two = section_of({profile_entry(K::label_words, "a"), profile_entry(K::label_words, "b")});
    // Literals containing NUL bytes need an explicit length, or the string would end at the first
    // one.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"absent", ""},
        {"one byte", std::string("\x01", 1)},
        {"three bytes", std::string("\x01\x00\x00", 3)},
        {"count only", u32le(1)},
        {"count 0", u32le(0)},
        {"count 0 followed by an entry", u32le(0) + one.substr(4)},
        {"count 3, two entries", u32le(3) + two.substr(4)},
        {"huge count, one entry", u32le(0xFFFFFFFFu) + one.substr(4)},
        {"header cut", one.substr(0, 6)},
        {"key cut", one.substr(0, 9)},
        {"value length cut", one.substr(0, one.size() - 1)},
        {"value cut", section_of({profile_entry(K::settings, "k", "vvv")}).substr(0, 4 + 1 + 2 + 1 + 2 + 2)},
        {"key length past end", u32le(1) + std::string("\x19\xFF\xFF" "abc\x00\x00", 8)},
    };
    // Nothing is applied in part: with a count of 3 and two complete entries, even those two are
    // left out. A declared key length of 65535 with five bytes remaining is rejected the same way.
    for (const auto& c : cases) EXPECT_TRUE(build_exact(c.bytes) == default_profile()) << c.name;
}

TEST(BuildProfile, BytesAfterTheCountedEntriesAreIgnored) {
    // Two bytes that would not form a whole entry follow the counted one. They do no harm because
    // reading stops at the count.
    const std::string bytes = section_of({profile_entry(K::label_words, "hotel")}) + "\x19\x05";
    const CountryProfile p = build_exact(bytes);
    EXPECT_TRUE(p.label_words.contains("hotel"));
    EXPECT_EQ(p.label_words.size(), 1u);
}

TEST(BuildProfile, EveryProperPrefixOfAValidSectionIsIgnored) {
    // Even the entry with empty key and value takes five bytes, one for the kind and two for each
    // length, so a cut within it is noticed as well.
    const std::string full = section_of({
        profile_entry(K::settings, "postal_digits", "5"),
        profile_entry(K::street_type_words, "calle"),
        profile_entry(K::locality_abbreviations, "", ""),  // empty texts are entries too
        profile_entry(K::region_mention_table, "state:bavaria", "by"),
    });
    // The full section has to change something; otherwise the comparisons below would hold without
    // showing that prefixes are rejected.
    EXPECT_FALSE(build_exact(full) == default_profile());
    // Starts with the empty prefix and stops one byte short of the whole section.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_TRUE(build_exact(std::string_view(full).substr(0, n)) == default_profile()) << "prefix " << n;
}

TEST(BuildProfile, InvalidUtf8IsReplacedPerMaximalSubpart) {
    // A std::string rather than a literal, so that + joins the pieces in the table.
    const std::string fffd = "\xEF\xBF\xBD";
    // E2 82 is a valid beginning and gives one replacement for both bytes. In ED A0 80 the second
    // byte can't follow the first, so each of the three is replaced separately.
    const struct {
        std::string raw, want;
    } cases[] = {
        {"plain", "plain"},
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82", fffd},                           // truncated sequence: one replacement
        {"\xE2\x82z", fffd + "z"},
        {"\xC0\xAF", fffd + fffd},                    // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},         // UTF-16 surrogate
        {"\xF0\x80\x80", fffd + fffd + fffd},         // F0 needs 90..BF next
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // U+1F600 stays
        {std::string("\x00", 1), std::string("\x00", 1)},
    };
    for (const auto& c : cases) {
        // The same text serves as a key and as a value, so both paths through the decoder are
        // checked.
        const CountryProfile p =
            build_exact(section_of({profile_entry(K::label_words, c.raw), profile_entry(K::settings, "k", c.raw)}));
        EXPECT_TRUE(p.label_words.contains(c.want)) << c.raw;
        EXPECT_EQ(profile_setting(p, "k"), std::optional<std::string_view>(c.want)) << c.raw;
    }
}

TEST(ProfileWriter, LengthLimitsAndKindNames) {
    // 65535 is the greatest length that fits the two-byte length field.
    const std::string longest(65535, 'a');
    const CountryProfile p = build_exact(section_of({profile_entry(K::settings, longest, longest)}));
    EXPECT_EQ(profile_setting(p, longest), std::optional<std::string_view>(longest));

    // Entries are counted from 0, so the message must name entry 1, the second one, whose value is
    // one byte over the limit.
    const std::vector<ProfileEntry> too_long = {profile_entry(K::label_words, "ok"),
                                                profile_entry(K::settings, "k", std::string(65536, 'v'))};
    const Result<std::string> bad = write_profile_section(too_long);
    // ASSERT stops the test here, since error() is read next and needs a failed result.
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("entry 1"), std::string::npos);

    const Result<std::string> none = write_profile_section({});
    ASSERT_TRUE(none.ok());
    // No entries give an empty string, not a section with count 0.
    EXPECT_EQ(none.value(), "");

    // Each kind must survive the way to its name and back, which also means that no two kinds
    // share a name.
    for (int k = 1; k <= 26; ++k) {
        const auto kind = static_cast<ProfileKind>(k);
        EXPECT_EQ(profile_kind_from_name(profile_kind_name(kind)), kind) << k;
    }
    EXPECT_EQ(profile_kind_name(K::street_type_synonyms), "street_type_synonyms");
    // Unknown kinds are named "", but the empty name does not lead back to a kind.
    EXPECT_EQ(profile_kind_from_name(""), std::nullopt);
    EXPECT_EQ(profile_kind_from_name("street_types"), std::nullopt);
    EXPECT_EQ(profile_kind_name(static_cast<ProfileKind>(0)), "");
    EXPECT_EQ(profile_kind_name(static_cast<ProfileKind>(27)), "");
}

TEST(ProfileScope, RestoresOnNestingAndExceptions) {
    // Full copies of the default with one label each. The checks below compare addresses, so equal
    // contents would not be enough to pass.
    CountryProfile a = default_profile();
    a.label_words.insert("a");
    CountryProfile b = default_profile();
    b.label_words.insert("b");

    EXPECT_EQ(&current_profile(), &default_profile());
    {
        ProfileScope outer(a);
        EXPECT_EQ(&current_profile(), &a);
        {
            ProfileScope inner(b);
            EXPECT_EQ(&current_profile(), &b);
            EXPECT_TRUE(current_profile().label_words.contains("b"));
        }
        // Closing the inner scope returns to the outer profile, not to the default.
        EXPECT_EQ(&current_profile(), &a);
        try {
            ProfileScope failing(b);
            // Unwinding destroys the scope before the handler is entered, so a query that throws
            // leaves the caller's profile in place.
            throw std::runtime_error("query failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(&current_profile(), &a);
    }
    EXPECT_EQ(&current_profile(), &default_profile());

    // The free lookups read the current profile.
    CountryProfile custom = default_profile();
    custom.street_type_words.insert("calle");
    custom.locality_aliases["den haag"] = "x";
    custom.settings["enabled"] = "1";
    // Building a profile does not make it current; that takes a scope.
    EXPECT_FALSE(is_street_type_word("calle"));
    {
        ProfileScope scope(custom);
        EXPECT_TRUE(is_street_type_word("calle"));
        EXPECT_TRUE(is_street_designator("calle"));
        EXPECT_EQ(locality_alias("den haag"), std::optional<std::string_view>("x"));
        EXPECT_EQ(profile_setting("enabled"), std::optional<std::string_view>("1"));
    }
    EXPECT_FALSE(is_street_type_word("calle"));
}

TEST(ProfileScope, ThreadsHaveIndependentCurrentProfiles) {
    constexpr int kThreads = 4;
    std::vector<CountryProfile> profiles(kThreads, default_profile());
    // The profiles are completed before any thread starts and are only read afterwards, so they
    // need no lock.
    for (int i = 0; i < kThreads; ++i) profiles[i].label_words.insert("t" + std::to_string(i));

    CountryProfile mine = default_profile();
    // The main thread has a profile of its own while the workers start, which shows whether they
    // would inherit it.
    ProfileScope main_scope(mine);

    std::barrier sync(kThreads);
    // int rather than bool: vector<bool> packs several flags into one byte, and threads writing
    // different flags would then race.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is copied because the loop changes it while the threads run. The rest is captured by
        // reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] {
            bool good = &current_profile() == &default_profile();  // nothing inherited
            {
                ProfileScope scope(profiles[i]);
                sync.arrive_and_wait();  // every thread has set its own profile now
                good = good && &current_profile() == &profiles[i];
                // The second wait keeps each scope open until all threads have done their check;
                // without it, one could close while another is still looking.
                sync.arrive_and_wait();
            }
            good = good && &current_profile() == &default_profile();
            ok[i] = good ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 1) << "thread " << i;
    // The workers' scopes opened and closed without changing the main thread's current profile.
    EXPECT_EQ(&current_profile(), &mine);
}

TEST(BuildProfile, RandomMutationsNeverCrashOrLoseBuiltins) {
    const std::string base = section_of({
        profile_entry(K::locality_aliases, "den haag", "s gravenhage 2"),
        profile_entry(K::street_abbreviations, "str", "strasse"),
        profile_entry(K::anchor_cities, "berlin"),
        profile_entry(K::region_words, "bundesland"),
        profile_entry(K::settings, "postal_digits", "5"),
        profile_entry(K::settings, "regions", "bavaria hesse"),
        profile_entry(K::street_type_synonyms, "ул", "улица"),
        profile_entry(K::label_words, "hotel"),
        profile_entry(K::region_mention_table, "city:münchen", "bayern"),
        profile_entry(K::de_street_types, "straße"),
    });
    std::mt19937 rng(20240611);
    // Returns 0 to n - 1. n must not be 0, as n - 1 would wrap around; hence the empty check in
    // the loop below and the size() + 1 where the end is a valid position.
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int accepted = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s = base;
        const int mutations = 1 + static_cast<int>(pick(3));
        // A mutation can leave the string empty, after which no position remains to pick.
        for (int m = 0; m < mutations && !s.empty(); ++m) {
            switch (pick(6)) {
            case 0: s[pick(s.size())] = static_cast<char>(pick(256)); break;
            // Cuts the section at any point, from nothing left to no change at all.
            case 1: s.resize(pick(s.size() + 1)); break;
            case 2: {  // a large or odd length field anywhere
                const std::size_t at = pick(s.size());
                const std::uint16_t v = static_cast<std::uint16_t>(pick(65536));
                // Low byte first, as in the section's length fields. At the last position only
                // that byte is written.
                s[at] = static_cast<char>(v & 0xFF);
                if (at + 1 < s.size()) s[at + 1] = static_cast<char>(v >> 8);
                break;
            }
            case 3: s.insert(pick(s.size() + 1), std::string(1 + pick(4), static_cast<char>(pick(256)))); break;
            // erase stops at the end of the string, so the count may reach past it.
            case 4: s.erase(pick(s.size()), 1 + pick(4)); break;
            default:
                // Overwrites the entry count, which will mostly ask for far more entries than
                // follow.
                if (s.size() >= 4) s.replace(0, 4, u32le(static_cast<std::uint32_t>(rng())));
                break;
            }
        }
        const CountryProfile p = build_exact(s);
        // Whether the mutant is accepted or rejected, the built-in entries must still be there.
        ASSERT_TRUE(extends_default(p)) << "iteration " << iter;
        // Counts mutants that still parse and change something, so the test can't pass by
        // rejecting all of them.
        if (!(p == default_profile())) ++accepted;
    }
    // Some mutants (for example a changed byte inside a text) stay valid.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace orbisto
