// The word tables' quick refusal never refuses a word they hold: words of
// every length (past the lengths that share a bit too), the empty word, a
// word beginning with byte 0, words beginning with a multi-byte character,
// keys put in by every way a map takes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheet/word_tables.h"

namespace orbisto {
namespace {

TEST(TextSet, HoldsWhatWasInsertedAndNothingElse) {
    const std::vector<std::string> held = {"",        "a",         "ab",  "rue",  std::string("\0x", 2),
                                           "улица",   "straße",    "bd",  "abcdefghijklmno",
                                           "abcdefghijklmnopqrstuvwxyz", "région"};
    const std::vector<std::string> absent = {"b",  "ac",  "rud",     "ru",          std::string("\0", 1),
                                             "ули", "улицы", "straßx", "abcdefghijklmnp", "abcdefghijklmnopqrstuvwxy",
                                             "xyz", " "};
    TextSet set;
    for (const std::string& w : held) EXPECT_TRUE(set.insert(w)) << w;
    EXPECT_FALSE(set.insert("rue"));  // already held
    EXPECT_EQ(set.size(), held.size());
    for (const std::string& w : held) {
        EXPECT_TRUE(set.may_hold(w)) << w;
        EXPECT_TRUE(set.contains(w)) << w;
        EXPECT_TRUE(set.contains(hashed(w))) << w;
    }
    for (const std::string& w : absent) {
        EXPECT_FALSE(set.contains(w)) << w;
        EXPECT_FALSE(set.contains(hashed(w))) << w;
    }
    // Nothing of a first byte no word begins with, and nothing at all in an
    // empty set, is even looked up.
    EXPECT_FALSE(set.may_hold("xyz"));
    EXPECT_FALSE(TextSet{}.may_hold(""));
    EXPECT_FALSE(TextSet{}.contains(""));

    TextSet same = {"abcdefghijklmnopqrstuvwxyz", "rue", "a"};
    TextSet other = {"a", "rue"};
    other.insert("abcdefghijklmnopqrstuvwxyz");
    EXPECT_TRUE(same == other);
    other.insert("b");
    EXPECT_FALSE(same == other);
}

TEST(TextMap, FindsEveryKeyPutInAndNothingElse) {
    TextMap map = {{"den haag", "s gravenhage"}, {"rue", "first"}, {"rue", "second"}};
    EXPECT_EQ(map.at("rue"), "first");  // a repeated key of the list: the first, as a map keeps it
    map["abcdefghijklmnopqrstuvwxyz"] = "long";
    map.insert_or_assign("", "empty");
    EXPECT_TRUE(map.emplace("улица", "ul"));
    EXPECT_FALSE(map.emplace("rue", "third"));
    map.insert_or_assign("rue", "fourth");
    EXPECT_EQ(map.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> held = {{"den haag", "s gravenhage"},
                                                                   {"rue", "fourth"},
                                                                   {"abcdefghijklmnopqrstuvwxyz", "long"},
                                                                   {"", "empty"},
                                                                   {"улица", "ul"}};
    for (const auto& [key, value] : held) {
        ASSERT_NE(map.find(key), map.end()) << key;
        EXPECT_EQ(map.find(hashed(key))->second, value) << key;
        EXPECT_TRUE(map.contains(key)) << key;
    }
    for (const char* key : {"den haa", "ru", "rud", "abcdefghijklmnopqrstuvwxy", "улиц", "x"})
        EXPECT_FALSE(map.contains(key)) << key;
    EXPECT_FALSE(map.may_hold("x"));
    EXPECT_TRUE(map == (TextMap{{"den haag", "s gravenhage"}, {"rue", "fourth"}, {"abcdefghijklmnopqrstuvwxyz", "long"},
                                {"", "empty"}, {"улица", "ul"}}));
}

}  // namespace
}  // namespace orbisto
