// The whole street search on small fixture sheets: exact lookups with and
// without a commune, postcode filter, scores with and without a ranking
// model, the choice between interpretations, the k cut and the caller list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread_state.h"
#include "writer/model.h"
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

constexpr std::uint32_t kBourgs = 35;

// Paris, Lyon and Saint-Denis, St Denis en Val, Ville, and 35 communes
// "Bourg NN" (weight NN) that each have a "Grande Rue" whose only house is NN.
SheetDescription paris_desc() {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {
        commune("75056", "Paris", 2000000, 48.8566, 2.3522),     // 0
        commune("69123", "Lyon", 500000, 45.764, 4.8357),        // 1
        commune("93066", "Saint-Denis", 100000, 48.936, 2.357),  // 2
        commune("45270", "St Denis en Val", 7000, 47.88, 1.96),  // 3
        commune("V1", "Ville", 1000, 44.0, 1.0),                 // 4
    };
    for (std::uint32_t i = 1; i <= kBourgs; ++i) {
        const std::string nn = (i < 10 ? "0" : "") + std::to_string(i);
        desc.communes.push_back(commune("B" + nn, "Bourg " + nn, i, 46.0 + i * 0.01, 5.0));
    }
    const double r = 48.8606, l = 2.3376;
    desc.streets = {
        street("Rue de Rivoli", 0, {house(1, r, l), house(3, r + 0.0002, l), house(10, r + 0.001, l, "b")}, 75001),
        street("Rue de Rivoli", 1, {house(2, 45.767, 4.834), house(4, 45.768, 4.834)}, 69001),
        street("Rue Mouffetard", 0, {house(1, 48.842, 2.35)}, 75005),
        street("Grande Rue", 3, {house(1, 47.88, 1.96)}, 45560),
        street("Rueda", 1, {house(1, 45.77, 4.84)}, 69002),
        street("Rue X", 4, {house(12, 44.0, 1.0, "b")}, 75003),
        street("B Rue X", 4, {house(12, 44.001, 1.0)}, 75002),
    };
    for (std::uint32_t i = 1; i <= kBourgs; ++i)
        desc.streets.push_back(street("Grande Rue", 4 + i, {house(i, 46.0 + i * 0.01, 5.0)}));
    desc.streets.push_back(street("Rue Xaviere", 4, {house(12, 44.0, 1.0, "b")}, 75003));
    desc.streets.push_back(street("B Rue Xaviere", 4, {house(12, 44.001, 1.0)}, 75002));
    return desc;
}

constexpr std::uint32_t kRivoliParis = 0, kRivoliLyon = 1;

std::string bourg(std::size_t i) { return "Bourg " + std::string(i < 10 ? "0" : "") + std::to_string(i); }

std::vector<std::string> flag_list(const ResultRecord& r) { return {r.flags.begin(), r.flags.end()}; }

std::shared_ptr<const Sheet> paris_sheet(const std::optional<RankModel>& model = {}) {
    SheetDescription desc = paris_desc();
    if (model) desc.rank_section = *write_rank_model(*model);
    return load_desc(desc);
}

}  // namespace

TEST(SearchStreets, ExactLookups) {
    auto sheet = paris_sheet();
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    using Flags = std::vector<std::string>;
    struct Case {
        std::string query;
        std::size_t count;
        std::string street, commune, precision;
        std::optional<std::string> housenumber;
        std::string postcode;
        Flags flags;
        float score, confidence;
    };
    const std::vector<Case> cases = {
        // Lyon's street is in another postcode district.
        {"rue de rivoli 75001 paris", 1, "Rue de Rivoli", "Paris", "street", {}, "75001",
         {"street_exact", "commune_exact", "pc_exact"}, 8, 0.63f},
        {"10b rue de rivoli 75001 paris", 1, "Rue de Rivoli", "Paris", "house", "10b", "75001",
         {"street_exact", "commune_exact", "house_rep", "pc_exact"}, 11, 0.95f},
        {"10 rue de rivoli 75001 paris", 1, "Rue de Rivoli", "Paris", "house", "10b", "75001",
         {"street_exact", "commune_exact", "pc_exact"}, 10, 0.85f},
        {"Rue de Rivoli, 75001 PARIS", 1, "Rue de Rivoli", "Paris", "street", {}, "75001",
         {"street_exact", "commune_exact", "pc_exact"}, 8, 0.63f},
        // Without a commune: the name in every commune, the anchor (Paris) first.
        // (equal scores 390 km apart: the first is ambiguous)
        {"rue de rivoli", 2, "Rue de Rivoli", "Paris", "street", {}, "75001", {"street_exact", "ambiguous_far"}, 3,
         0.11f},
        {"rue de rivoli 69001", 1, "Rue de Rivoli", "Lyon", "street", {}, "69001", {"street_exact", "pc_exact"}, 5,
         0.14f},
        {"rue de rivoli 69300", 1, "Rue de Rivoli", "Lyon", "street", {}, "69001", {"street_exact", "pc_dept"}, 3,
         0.07f},
        // The street type is supplied in front of a bare name.
        {"mouffetard paris", 1, "Rue Mouffetard", "Paris", "street", {}, "75005", {"street_exact", "commune_exact"}, 6,
         0.57f},
        // ‹st denis› names no commune but begins ‹st denis en val›.
        {"grande rue st denis", 1, "Grande Rue", "St Denis en Val", "street", {}, "45560",
         {"street_exact", "commune_prefix"}, 5, 0.30f},
        // Equal best scores: the earlier interpretation (suffix ‹b› absorbed) wins.
        {"12 b rue x ville", 1, "Rue X", "Ville", "house", "12b", "75003",
         {"street_exact", "commune_exact", "house_rep"}, 9, 0.94f},
        // A strictly better later interpretation replaces it.
        {"12 b rue x 75002 ville", 1, "B Rue X", "Ville", "house", "12", "75002",
         {"street_exact", "commune_exact", "house_rep", "pc_exact"}, 11, 0.95f},
        // The same when the commune is only a prefix: the later interpretation's
        // postcode still lifts it above the earlier one.
        {"12 b rue x 75002 vil", 1, "B Rue X", "Ville", "house", "12", "75002",
         {"street_exact", "commune_prefix", "house_rep", "pc_exact"}, 10, 0.87f},
        // And when the street is misspelt.
        {"12 b rue xavierre 75002 vil", 1, "B Rue Xaviere", "Ville", "house", "12", "75002",
         {"street_fuzzy", "commune_prefix", "house_rep", "pc_exact"}, 9, 0.63f},
    };
    // (pc_exact comes with pc_dept, which lowers the confidence.)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto rs = search_streets(*sheet, c.query, 10);
        ASSERT_EQ(rs.size(), c.count);
        const ResultRecord& r = rs[0].record;
        EXPECT_EQ(r.street, c.street);
        EXPECT_EQ(r.commune, c.commune);
        EXPECT_STREQ(r.precision, c.precision.c_str());
        EXPECT_EQ(r.housenumber, c.housenumber);
        EXPECT_EQ(r.postcode, c.postcode);
        EXPECT_EQ(flag_list(r), c.flags);
        EXPECT_EQ(r.score, c.score);
        EXPECT_FLOAT_EQ(r.confidence, c.confidence);
    }
    // The commune matches but its street lies in another district: filtered out.
    EXPECT_TRUE(search_streets(*sheet, "rue de rivoli 69001 paris", 10).empty());
    for (const char* q : {"", "   ", "rue de nulle part paris", "75001", "12"}) EXPECT_TRUE(search_streets(*sheet, q, 10).empty()) << q;
}

// A name lookup takes over the last walk where the two names begin alike,
// and fails at once on a beginning the last walk found no key for: the
// answers are those of walks from the root, whatever the order of the names
// and whichever sheet the last one was on.
TEST(SearchStreets, NameLookupsAgreeWithWalksFromTheRoot) {
    auto paris = paris_sheet();
    SheetDescription other_desc = paris_desc();
    other_desc.streets.resize(3);
    other_desc.streets[2].name = "Rue de Riv";
    auto other = load_desc(other_desc);
    ASSERT_TRUE(paris && other);
    const std::vector<std::string> names = {
        "rue de rivoli", "rue de rivolix", "rue de riv", "rue de rivoli", "rue mouffetard", "rue q", "rue qz",
        "rue q",         "rue",            "rue x",      "rue xaviere",   "rue xav",        "rueda", "rued",
        "",              "b rue x",        "zzz",        "zzzz",          "zz",             "z",     "rue de riv"};
    for (const Sheet* sheet : {paris.get(), other.get(), paris.get()}) {
        SheetScope scope(*sheet);
        for (const std::string& name : names) {
            const bool from_root = sheet->street_names.has_prefix(name + "\x1f");
            EXPECT_EQ(street_name_filed(*sheet, name), from_root) << name;
            const std::vector<std::string_view> codes = commune_codes(*sheet, {0, 1, 4});
            std::size_t keys = 0;
            for (std::string_view code : codes)
                keys += sheet->street_names.get(name + "\x1f" + std::string(code)).has_value();
            std::vector<std::uint32_t> found;
            streets_in_communes(*sheet, name, codes, &found);
            EXPECT_EQ(found.size(), keys) << name;
        }
    }
}

TEST(SearchStreets, KCutAndOrder) {
    auto sheet = paris_sheet();
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    auto all = search_streets(*sheet, "grande rue", 100);
    ASSERT_EQ(all.size(), kBourgs + 1);
    // Same score and similarity: nearest to the anchor (Paris) first.
    EXPECT_EQ(all[0].record.commune, "St Denis en Val");
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].record.commune, bourg(kBourgs + 1 - i));
    // Two top results of equal score far apart.
    EXPECT_EQ(flag_list(all[0].record), (std::vector<std::string>{"street_exact", "ambiguous_far"}));
    EXPECT_EQ(all[0].record.confidence, 0.11f);  // already below the 0.2 cap
    for (std::uint64_t k : {1, 5, 30}) {
        auto rs = search_streets(*sheet, "grande rue", k);
        ASSERT_EQ(rs.size(), k);
        for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(rs[i].record.commune, all[i].record.commune);
    }
    // A found house outranks every other street of the name; "near" houses
    // follow by number distance. The pre-sort keeps 3 x max(10, k) streets,
    // by commune weight: with k = 3 Bourg 06 and below are not among them.
    struct Case {
        std::uint64_t k;
        std::vector<std::pair<std::string, std::uint32_t>> expected;  // commune, house distance
    };
    for (const Case& c : std::vector<Case>{{3, {{bourg(7), 0}, {bourg(8), 1}, {bourg(9), 2}}},
                                           {100, {{bourg(7), 0}, {bourg(8), 1}, {bourg(6), 1}}}}) {
        auto rs = search_streets(*sheet, "7 grande rue", c.k);
        ASSERT_GE(rs.size(), 3u);
        EXPECT_STREQ(rs[0].record.precision, "house");
        EXPECT_EQ(rs[0].record.score, 6);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rs[i].record.commune, c.expected[i].first) << c.k << " " << i;
            EXPECT_EQ(rs[i].house_distance, c.expected[i].second) << c.k << " " << i;
        }
    }
}

TEST(SearchStreets, CallerStreetList) {
    auto sheet = paris_sheet();
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    // Measured from Lyon, Lyon's street comes first and nothing is promoted.
    const CallerStreets lyon{{kRivoliLyon}, 45.764, 4.8357};
    SearchOptions options;
    options.caller = &lyon;
    auto rs = search_streets(*sheet, "rue de rivoli", 10, options);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].street, kRivoliLyon);
    EXPECT_EQ(rs[1].street, kRivoliParis);
    // A listed street of another district is left out.
    rs = search_streets(*sheet, "rue de rivoli 75001", 10, options);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].street, kRivoliParis);
}

TEST(SearchStreets, RankingModel) {
    RankModel boost;  // only street_exact counts
    boost.bias = 0.5f;
    boost.weights[0] = 2.0f;
    auto sheet = paris_sheet(boost);
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    auto rs = search_streets(*sheet, "10b rue de rivoli 75001 paris", 10);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].record.score, 3.5f);  // the model ignores x7; +1 for the found house
    EXPECT_EQ(rs[0].features, (std::array<float, 10>{1, 0, 1, 0, 1, 1, 0, 1, 1, 1}));
    rs = search_streets(*sheet, "rue de rivoli 75001 paris", 10);
    EXPECT_EQ(rs[0].record.score, 2.5f);
    rs = search_streets(*sheet, "7 grande rue", 3);
    EXPECT_EQ(rs[0].record.commune, bourg(7));
    EXPECT_EQ(rs[0].record.score, 3.5f);
    EXPECT_EQ(rs[1].record.score, 2.5f);

    RankModel negative;
    negative.bias = -5.0f;
    sheet = paris_sheet(negative);
    ASSERT_TRUE(sheet);
    SheetScope scope2(*sheet);
    rs = search_streets(*sheet, "10b rue de rivoli 75001 paris", 10);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].record.score, -4.0f);
    EXPECT_EQ(rs[0].record.confidence, 0.4f);  // 0.97 by the flags
}

TEST(SearchStreets, IndexesPastTheirSectionAreAbsent) {
    // The last street and the last commune are cut off their sections while
    // the street map and the commune map still name them.
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("75056", "Paris", 2000000, 48.8566, 2.3522), commune("GH", "Ghost", 5, 48.0, 2.0)};
    desc.streets = {street("Rue A", 0, {house(1, 48.85, 2.35)}), street("Xy", 0, {house(1, 48.85, 2.35)})};
    auto sheet = load_desc(desc, [](std::string& bytes) {
        shrink_section(bytes, kSecStreetsMeta, kStreetRecordSize);
        shrink_section(bytes, kSecCommunesMeta, kCommuneRecordSize);
        shrink_section(bytes, kSecCommuneCoords, 8);
    });
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->street_count(), 1u);
    ASSERT_EQ(sheet->commune_count(), 1u);
    SheetScope scope(*sheet);
    EXPECT_TRUE(communes_by_name(*sheet, "ghost").empty());
    EXPECT_TRUE(communes_by_prefix(*sheet, "ghost").empty());
    EXPECT_FALSE(resolve_city(*sheet, "ghost"));
    for (const char* q : {"xy", "xy paris", "1 xy paris", "xyz paris", "rue a ghost"})
        EXPECT_TRUE(search_streets(*sheet, q, 10).empty()) << q;
    EXPECT_EQ(search_streets(*sheet, "rue a paris", 10).size(), 1u);
}

// The scope of a commune text is the communes it names, else those whose
// names begin with it, whatever the thread's memo already holds of the text:
// nothing, its name lookup, its prefix lookup or both.
TEST(SearchStreets, NamedOrBegunCommunesAsTheTwoLookups) {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("75056", "Paris", 2000000, 48.8566, 2.3522), commune("P1", "Paris 1er", 100, 48.86, 2.34),
                     commune("LM", "Le Mans", 1000, 48.0, 0.2), commune("BG", "Bourg", 500, 46.2, 5.2),
                     commune("BB", "Bourg Blanc", 50, 48.5, -4.5), commune("LI", "L'Isle-Adam", 300, 49.1, 2.2),
                     commune("SG", "'s-Gravenhage", 400, 52.1, 4.3)};
    desc.streets = {street("Rue A", 0, {house(1, 48.85, 2.35)})};
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    // Besides names and prefixes: article forms, the elided article
    // (‹lisle adam›), a locality alias (‹den haag›), a quarter word taken
    // out (‹paris kvartal›) and texts no commune name begins.
    const std::vector<std::string> texts = {"paris", "pari",     "mans",     "bourg",         "bourg b", "bou",
                                            "ghost", "",         "le",       "lisle adam",    "lisle",   "l isle",
                                            "lxyz",  "den haag", "den haa", "paris kvartal", "xy paris"};
    for (int warm = 0; warm < 4; ++warm)
        for (const std::string& t : texts) {
            SCOPED_TRACE(t + " after " + std::to_string(warm));
            forget_thread_memos();
            if (warm & 1) communes_by_name(*sheet, t);
            if (warm & 2) communes_by_prefix(*sheet, t);
            const auto by_name = communes_by_name(*sheet, t);
            const auto by_prefix = communes_by_prefix(*sheet, t);
            forget_thread_memos();
            if (warm & 1) communes_by_name(*sheet, t);
            if (warm & 2) communes_by_prefix(*sheet, t);
            for (int again = 0; again < 2; ++again) {
                const NamedCommunes got = communes_named_or_begun(*sheet, t);
                EXPECT_EQ(got.communes, by_name.empty() ? by_prefix : by_name);
                EXPECT_EQ(got.exact, !by_name.empty());
            }
        }
    forget_thread_memos();
    EXPECT_TRUE(communes_named_or_begun(*sheet, "bou").communes.size() == 2u);
    EXPECT_TRUE(communes_named_or_begun(*sheet, "mans").exact);  // the article form names Le Mans
}

TEST(SearchStreets, ReferenceCommuneFromTheQueryTail) {
    // ‹bourg› scopes five communes by prefix; as a city it resolves (by the
    // prefix ‹bourg ›) to the heaviest of them, which becomes the reference:
    // its street comes first, not the one nearest to the anchor (Paris).
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {commune("75056", "Paris", 2000000, 48.8566, 2.3522)};
    const std::uint32_t weights[] = {3000, 2500, 9000, 2000, 100};
    for (std::uint32_t i = 0; i < 5; ++i)
        desc.communes.push_back(commune("B" + std::to_string(i), "Bourg 0" + std::to_string(i + 1), weights[i],
                                        47.0 - i * 0.5, 3.0));
    desc.streets = {street("Rue A", 0, {house(1, 48.85, 2.35)})};
    for (std::uint32_t i = 0; i < 5; ++i)
        desc.streets.push_back(street("Grande Rue", 1 + i, {house(1, 47.0 - i * 0.5, 3.0)}));
    auto sheet = load_desc(desc);
    ASSERT_TRUE(sheet);
    SheetScope scope(*sheet);
    auto rs = search_streets(*sheet, "grande rue bourg", 10);
    ASSERT_EQ(rs.size(), 5u);
    std::vector<std::string> order;
    for (const auto& r : rs) order.push_back(r.record.commune);
    EXPECT_EQ(order, (std::vector<std::string>{"Bourg 03", "Bourg 02", "Bourg 04", "Bourg 01", "Bourg 05"}));
    EXPECT_STREQ(rs[0].record.flags[1], "commune_prefix");
    // Without the tail the anchor decides.
    rs = search_streets(*sheet, "grande rue", 10);
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(rs[0].record.commune, "Bourg 01");
}
