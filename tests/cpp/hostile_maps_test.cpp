// Sheets whose FST maps are valid but hold astronomically many keys: a map
// of a few hundred bytes whose nodes all lead to the same next node holds
// 2^depth keys. Loading and querying such a sheet must end (a regression
// shows as a test that never finishes).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "query/pipeline/entry.h"
#include "search_fixture.h"
#include "sheet/container.h"
#include "sheet/sheet.h"
#include "writer/description.h"

namespace orbisto {
namespace {

using namespace orbisto::test;

void put_le(std::string& out, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A version-3 map whose keys are every string c0 c1 ... cn-1 with ci taken
// from levels[i]; all values 0. One node per level, each with one
// transition per byte of its level, all leading to the next level's node;
// the last level leads to the empty final node (address 0).
std::string product_map(const std::vector<std::string>& levels) {
    std::string out;
    put_le(out, 3, 8);
    put_le(out, 0, 8);
    std::uint64_t child = 0;  // state byte address of the node below
    for (std::size_t l = levels.size(); l-- > 0;) {
        const std::string& inputs = levels[l];  // ascending
        const std::uint64_t n = inputs.size();
        const std::uint64_t start = out.size();
        const std::uint64_t delta = child == 0 ? 0 : start - child;
        // From the lowest byte up: targets of transitions n-1..0, inputs of
        // transitions n-1..0, pack sizes (1-byte targets, no outputs), state.
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<char>(delta));
        for (std::uint64_t i = n; i-- > 0;) out.push_back(inputs[i]);
        out.push_back(static_cast<char>(0x10));
        out.push_back(static_cast<char>(n));
        child = out.size() - 1;
    }
    put_le(out, 0, 8);      // key count (not read)
    put_le(out, child, 8);  // root
    put_le(out, 0, 4);      // checksum (not verified)
    return out;
}

std::vector<std::string> levels(const std::string& prefix, std::size_t depth) {
    std::vector<std::string> out;
    for (char c : prefix) out.push_back(std::string(1, c));
    for (std::size_t i = 0; i < depth; ++i) out.push_back("ab");
    return out;
}

// `image` with section `id` replaced by `payload`, appended at the end.
std::string with_section(std::string image, unsigned id, const std::string& payload) {
    const unsigned count = static_cast<std::uint8_t>(image[5]);
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t at = 6 + 17 * i;
        if (static_cast<std::uint8_t>(image[at]) != id) continue;
        std::string entry;
        put_le(entry, image.size(), 8);
        put_le(entry, payload.size(), 8);
        image.replace(at + 1, 16, entry);
    }
    return image + payload;
}

SheetDescription paris() {
    SheetDescription d;
    d.communes = {commune("75101", "Paris 1er Arrondissement", 1000, 48.86, 2.34),
                  commune("75111", "Paris 11e Arrondissement", 2000, 48.859, 2.38)};
    d.streets = {street("Rue de Rivoli", 0, {house(12, 48.8601, 2.3401), house(14, 48.8602, 2.3402)}),
                 street("Boulevard Voltaire", 1, {house(3, 48.859, 2.38)})};
    d.meta = {{"country", "fr"}};
    return d;
}

TEST(HostileMaps, ProductMapHoldsEveryCombination) {
    const std::string bytes = product_map(levels("x", 3));
    auto map = FstMap::open(bytes);
    ASSERT_TRUE(map.ok());
    std::vector<std::string> keys;
    auto stream = map->range(std::nullopt, std::nullopt);
    while (auto item = stream.next()) keys.emplace_back(item->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"xaaa", "xaab", "xaba", "xabb", "xbaa", "xbab", "xbba", "xbbb"}));
    EXPECT_EQ(map->get("xbab"), 0u);
}

TEST(HostileMaps, WordsMapWithMoreKeysThanStreetsCanHoldIsRefused) {
    auto image = write_sheet(paris());
    ASSERT_TRUE(image.ok());
    auto sheet = load_sheet_bytes(with_section(*image, kSecWords, product_map(levels("", 48))), "words.sheet");
    ASSERT_FALSE(sheet.ok());
    EXPECT_NE(sheet.error().message.find("words.sheet: words FST has more keys"), std::string::npos)
        << sheet.error().message;
}

TEST(HostileMaps, CommuneMapWithEndlessPrefixStaysQuick) {
    auto image = write_sheet(paris());
    ASSERT_TRUE(image.ok());
    // Keys "paris " + 48 letters: the anchor-city scan at load and the
    // commune prefix scans of queries all walk into them; none names a
    // commune (every value is an empty slice).
    auto sheet =
        load_sheet_bytes(with_section(*image, kSecCommuneNames, product_map(levels("paris ", 48))), "communes.sheet");
    ASSERT_TRUE(sheet.ok()) << sheet.error().message;
    for (const char* q : {"Rue de Rivoli 12, Paris", "Rue de Rivoli 12 pari", "paris a"})
        (void)geocode_query(**sheet, nullptr, q, 5);
}

TEST(HostileMaps, StreetMapWithEndlessKeysStaysQuick) {
    auto image = write_sheet(paris());
    ASSERT_TRUE(image.ok());
    // Keys "rue de rivoli" + 48 letters: the fuzzy scans accept the whole
    // subtree once the prefix matches, but no key has a commune code.
    auto sheet = load_sheet_bytes(with_section(*image, kSecStreetNames, product_map(levels("rue de rivoli", 48))),
                                  "streets.sheet");
    ASSERT_TRUE(sheet.ok()) << sheet.error().message;
    for (const char* q : {"Rue de Rivoli 12, Paris", "Rue de Rivli 12 Paris", "Rue de Rivoli"})
        (void)geocode_query(**sheet, nullptr, q, 5);
}

}  // namespace
}  // namespace orbisto
