// The word set's quick refusal never refuses a word it holds: words of every
// length (past the lengths that share a bit too), the empty word, a word
// beginning with byte 0, words beginning with a multi-byte character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheet/text_set.h"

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

}  // namespace
}  // namespace orbisto
