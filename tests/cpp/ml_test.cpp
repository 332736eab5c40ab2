// Learned models: section checks and their messages, the token features, the
// 32-bit BLAKE2b buckets, labelling against answers computed independently,
// the f32 ranking sum, and randomized corruption of model sections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "writer/model.h"
#include "sheet/features.h"
#include "sheet/model.h"

using namespace orbisto;

namespace {

// Tests compare this whole text for equality, so the wording, the UTF-8 bytes of the dash and the
// de.sheet prefix must all match. The prefix is the name the tests pass to the loaders.
const std::string kParserMsg = "de.sheet: SEC_PARSER is present but malformed \xE2\x80\x94 corrupt/tampered sheet";
const std::string kRankMsg = "de.sheet: SEC_RANK is present but malformed \xE2\x80\x94 corrupt/tampered sheet";

// Offsets such as 9 and 21 are not multiples of 4, so the float goes in by memcpy rather than
// through a float pointer. The caller must ensure that off + 4 does not exceed the size.
void put_f32_at(std::string& s, std::size_t off, float f) { std::memcpy(s.data() + off, &f, 4); }

// N = 5, B = 97; weights follow a fixed formula so that the expected labels
// could be computed by an independent script (Python's hashlib.blake2b).
ParserModelData handmade_model() {
    ParserModelData m;
    m.buckets = 97;
    m.biases = {0.25f, 0.0f, -0.25f, 0.5f, 0.0f};
    // One row of 97 weights per label, so label l, bucket b sits at l * 97 + b. The remainder is
    // cast to int before 9 is subtracted because unsigned arithmetic would wrap. For l = 1, b = 2:
    // 28 + 6 + 5 = 39, 39 % 19 = 1, (1 - 9) * 0.25 = -2.0. The values are multiples of 0.25 from
    // -2.25 to 2.25, exact in f32.
    for (unsigned l = 0; l < 5; ++l)
        for (unsigned b = 0; b < 97; ++b)
            m.weights.push_back(float(int((b * b * 7 + l * b * 3 + l * 5) % 19) - 9) * 0.25f);
    return m;
}

// With every weight equal, a label's score does not depend on which buckets the features hash to,
// so tests can predict it without computing hashes.
ParserModelData uniform_model(unsigned labels, std::uint32_t buckets, float bias, float weight) {
    ParserModelData m;
    m.buckets = buckets;
    m.biases.assign(labels, bias);
    m.weights.assign(std::size_t(labels) * buckets, weight);
    return m;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot appear in a function
// that returns a string. On failure the result is empty, which the loader reports as an absent
// model, so callers still have to check has_value().
std::string parser_bytes(const ParserModelData& m) {
    auto r = write_parser_model(m);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::string();
}

std::string rank_bytes() {
    RankModel m;
    m.bias = 0.5f;
    // Weights run from -4 to 5, all exact in f32 and all different, so the load test can compare
    // the first and last with plain equality.
    for (std::size_t i = 0; i < kRankFeatureCount; ++i) m.weights[i] = float(i) - 4.0f;
    return *write_rank_model(m);
}

// Loads from an exact-size heap copy so that any read past the end is caught
// by AddressSanitizer; `keep` owns the bytes the model's view points into.
Result<std::optional<ParserModel>> load_parser_exact(const std::string& bytes, std::unique_ptr<char[]>& keep) {
    keep.reset(new char[bytes.size() + 1]);
    std::memcpy(keep.get(), bytes.data(), bytes.size());
    return load_parser_model(Bytes(keep.get(), bytes.size()), "de.sheet");
}

// Takes a vector so that tests can pass a braced list. The span refers to that parameter, which
// lives until the call has returned its own vector of labels.
std::vector<std::uint8_t> labels_of(const ParserModel& m, std::vector<std::string_view> tokens) {
    return label_tokens(m, std::span<const std::string_view>(tokens));
}

}  // namespace

TEST(FeatureHash, MatchesIndependentBlake2bDigests) {
    // hashlib.blake2b(s, digest_size=4), digest bytes read little-endian.
    struct Case {
        std::string text;
        std::uint32_t hash;
    };
    // The literal is split after \x9F because a hex escape consumes every hex digit that follows,
    // and the letter e is one.
    const Case cases[] = {
        {"w=abc", 0x246bc2a4},
        {"", 0x25cf7112},
        {"pfx=hau", 0xe05b522a},
        {"w=stra\xC3\x9F" "e", 0xcc47d6f2},
        {std::string(200, 'x'), 0x14ded701},  // longer than one 128-byte block
    };
    for (const auto& c : cases) EXPECT_EQ(feature_hash(c.text), c.hash) << c.text.substr(0, 20);
    EXPECT_EQ(feature_bucket(5, 7), 5u);
    EXPECT_EQ(feature_bucket(0x246bc2a4, 97), 0x246bc2a4u % 97);
}

TEST(TokenFeatures, ContextPositionAndShapeFeatures) {
    struct Case {
        std::vector<std::string_view> tokens;
        std::size_t index;
        std::vector<std::string> expected;
    };
    // The order of the strings matters, since whole vectors are compared. The rows fix these
    // rules: ^ and $ stand in for a missing neighbour, sfx and pfx hold up to three characters,
    // dig is 1 for all digits, m for mixed and 0 for none, and len stops at 7 (nine letters give
    // len=7). A lone token gets pos=a, not z, and pdig=1 follows an all-digit token.
    const Case cases[] = {
        {{"berlin"}, 0, {"w=berlin", "p=^", "n=$", "sfx=lin", "pfx=ber", "dig=0", "len=6", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{"a", "b"}, 0, {"w=a", "p=^", "n=b", "sfx=a", "pfx=a", "dig=0", "len=1", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{"a", "b"}, 1, {"w=b", "p=a", "n=$", "sfx=b", "pfx=b", "dig=0", "len=1", "pos=z", "d5=0", "d4n2=0", "pdig=0"}},
        {{"1234", "ab"}, 0, {"w=1234", "p=^", "n=ab", "sfx=234", "pfx=123", "dig=1", "len=4", "pos=a", "d5=0", "d4n2=1", "pdig=0"}},
        {{"1234", "ab"}, 1, {"w=ab", "p=1234", "n=$", "sfx=ab", "pfx=ab", "dig=0", "len=2", "pos=z", "d5=0", "d4n2=0", "pdig=1"}},
        {{"x", "12a", "y"}, 1, {"w=12a", "p=x", "n=y", "sfx=12a", "pfx=12a", "dig=m", "len=3", "pos=m", "d5=0", "d4n2=0", "pdig=0"}},
        {{"abcdefghi"}, 0, {"w=abcdefghi", "p=^", "n=$", "sfx=ghi", "pfx=abc", "dig=0", "len=7", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{"10115", "berlin"}, 0, {"w=10115", "p=^", "n=berlin", "sfx=115", "pfx=101", "dig=1", "len=5", "pos=a", "d5=1", "d4n2=0", "pdig=0"}},
        // Characters, not bytes: ß, ä and Cyrillic letters are one each.
        {{"stra\xC3\x9F" "e"}, 0, {"w=stra\xC3\x9F" "e", "p=^", "n=$", "sfx=a\xC3\x9F" "e", "pfx=str", "dig=0", "len=6", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{"1234", "\xC3\xA4" "b"}, 0, {"w=1234", "p=^", "n=\xC3\xA4" "b", "sfx=234", "pfx=123", "dig=1", "len=4", "pos=a", "d5=0", "d4n2=1", "pdig=0"}},
        {{"1234", "\xD0\xB4\xD0\xB0"}, 0, {"w=1234", "p=^", "n=\xD0\xB4\xD0\xB0", "sfx=234", "pfx=123", "dig=1", "len=4", "pos=a", "d5=0", "d4n2=1", "pdig=0"}},
        // d4n2 needs exactly two letters after exactly four digits.
        {{"1234", "a1"}, 0, {"w=1234", "p=^", "n=a1", "sfx=234", "pfx=123", "dig=1", "len=4", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{"1234", "abc"}, 0, {"w=1234", "p=^", "n=abc", "sfx=234", "pfx=123", "dig=1", "len=4", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{"12345", "ab"}, 0, {"w=12345", "p=^", "n=ab", "sfx=345", "pfx=123", "dig=1", "len=5", "pos=a", "d5=1", "d4n2=0", "pdig=0"}},
        {{"1234"}, 0, {"w=1234", "p=^", "n=$", "sfx=234", "pfx=123", "dig=1", "len=4", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
        {{""}, 0, {"w=", "p=^", "n=$", "sfx=", "pfx=", "dig=0", "len=0", "pos=a", "d5=0", "d4n2=0", "pdig=0"}},
    };
    std::string scratch;
    for (const auto& c : cases) {
        const TokenFeatures f = token_features(c.tokens, c.index, scratch);
        // Copied into owning strings before the next iteration hands the same scratch buffer to
        // token_features again.
        std::vector<std::string> got(f.begin(), f.end());
        EXPECT_EQ(got, c.expected) << c.tokens[c.index];
    }
}

TEST(LabelTokens, HandmadeModelGivesIndependentlyComputedLabels) {
    // Kept in a named variable because the loaded model's weights point into it; the string must
    // outlive every use of the model.
    const std::string bytes = parser_bytes(handmade_model());
    auto model = load_parser_model(bytes, "de.sheet");
    ASSERT_TRUE(model.ok() && model->has_value());
    const ParserModel& m = **model;
    EXPECT_EQ(m.buckets, 97u);
    EXPECT_EQ(m.labels, 5);
    // The weights are read in place, not copied.
    EXPECT_EQ(m.weights.data(), bytes.data() + 9 + 4 * 5);
    // The size counts bytes, not floats: 5 * 97 * 4 = 1940. They start at offset 29, after a
    // 9-byte header (magic, B, one-byte N) and 20 bytes of biases, so the view cannot be assumed
    // to be aligned for float.
    EXPECT_EQ(m.weights.size(), 5u * 97 * 4);

    // These labels depend on the weight formula, the biases, the feature strings and the hash
    // together. Changing any of them means recomputing the expected values independently, not
    // copying the new output.
    EXPECT_EQ(labels_of(m, {"hauptstra\xC3\x9F" "e", "12a", "berlin"}), (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_EQ(labels_of(m, {"1234", "ab"}), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(labels_of(m, {"rue", "de", "la", "paix", "75002", "paris"}),
              (std::vector<std::uint8_t>{2, 2, 2, 3, 2, 3}));
    EXPECT_TRUE(labels_of(m, {}).empty());

    EXPECT_EQ(read_label(3), TokenLabel::house_suffix);
    EXPECT_EQ(read_label(4), TokenLabel::other);
    EXPECT_EQ(read_label(5), TokenLabel::street);  // labels past the known five read as street words

    // Owning strings go through a separate span type and must give the same labels as the
    // string_view call with the same tokens above.
    const std::vector<std::string> owned = {"1234", "ab"};
    EXPECT_EQ(label_tokens(m, std::span<const std::string>(owned)), (std::vector<std::uint8_t>{2, 2}));
}

TEST(LabelTokens, TiesGoToTheLowestLabel) {
    struct Case {
        const char* name;
        ParserModelData model;
        std::uint8_t expected;
    };
    // Zero weights leave the biases as the scores, so the result shows the tie rule alone: label 3
    // equals label 1 but must not replace it.
    ParserModelData tie_high = uniform_model(4, 3, 0.0f, 0.0f);
    tie_high.biases = {-1.0f, 2.0f, 1.0f, 2.0f};  // labels 1 and 3 tie above label 0
    // With two buckets, weights 0 and 1 are the whole row of label 0, so its sum is eleven
    // features times 1 whatever the hashes are. For the other labels 3e38 + 3e38 already exceeds
    // the f32 maximum of about 3.4e38.
    ParserModelData overflow = uniform_model(3, 2, 0.0f, 3e38f);
    overflow.weights[0] = overflow.weights[1] = 1.0f;  // label 0 sums to 11; labels 1 and 2 to +inf
    const Case cases[] = {
        {"all equal", uniform_model(5, 11, 0.5f, 1.0f), 0},
        {"tie above label 0", tie_high, 1},
        {"sums overflow to +inf", overflow, 1},
        {"every sum is -inf", uniform_model(3, 2, -3e38f, -3e38f), 0},
    };
    for (const auto& c : cases) {
        const std::string bytes = parser_bytes(c.model);
        auto m = load_parser_model(bytes, "de.sheet");
        ASSERT_TRUE(m.ok() && m->has_value()) << c.name;
        EXPECT_EQ(labels_of(**m, {"hauptstr", "5"}), (std::vector<std::uint8_t>{c.expected, c.expected})) << c.name;
    }
}

TEST(ParserModelLoad, EveryMalformationIsRefusedWithTheSectionMessage) {
    const std::string good = parser_bytes(uniform_model(3, 7, 0.5f, 0.25f));  // 9 + 12 + 84 bytes
    ASSERT_EQ(good.size(), 105u);
    // Each edit works on a fresh copy of the valid section, so every case differs from it by that
    // one edit only.
    auto with = [&](auto edit) {
        std::string s = good;
        edit(s);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Offsets for N = 3, B = 7: magic at 0, B at 4, N at 8, biases at 9, 13 and 17, weights from
    // 21 to 104 with the last at 101. Cutting at 21 therefore drops exactly the weights, and N =
    // 200 would need 800 bytes of biases alone.
    const Case cases[] = {
        {"exact size", good, true},
        {"one extra byte", good + '\0', false},
        {"one byte short", good.substr(0, good.size() - 1), false},
        {"weights missing", good.substr(0, 21), false},
        {"biases cut", good.substr(0, 13), false},
        {"header only", good.substr(0, 9), false},
        {"eight bytes", good.substr(0, 8), false},
        {"magic only", good.substr(0, 4), false},
        {"wrong magic", with([](std::string& s) { s[3] = 'X'; }), false},
        {"B = 0", with([](std::string& s) { std::memset(s.data() + 4, 0, 4); }), false},
        {"N = 0", with([](std::string& s) { s[8] = 0; }), false},
        {"N larger than the section", with([](std::string& s) { s[8] = char(200); }), false},
        {"NaN bias", with([&](std::string& s) { put_f32_at(s, 9, nan); }), false},
        {"infinite bias", with([&](std::string& s) { put_f32_at(s, 17, -inf); }), false},
        {"NaN first weight", with([&](std::string& s) { put_f32_at(s, 21, nan); }), false},
        {"infinite last weight", with([&](std::string& s) { put_f32_at(s, 101, inf); }), false},
        {"largest finite values load", with([](std::string& s) {
             // Only NaN and infinity are refused. The finite extremes load even though adding such
             // values can overflow while labelling.
             put_f32_at(s, 9, std::numeric_limits<float>::max());
             put_f32_at(s, 101, std::numeric_limits<float>::lowest());
         }), true},
    };
    for (const auto& c : cases) {
        // Declared before the result so that it is destroyed after it; the model's view points
        // into this buffer.
        std::unique_ptr<char[]> keep;
        auto r = load_parser_exact(c.bytes, keep);
        if (c.loads) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_TRUE(r->has_value()) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, kParserMsg) << c.name;
            EXPECT_NE(r.error().cause, nullptr) << c.name;  // the failed check, for diagnostics
        }
    }
    // Zero bytes mean the section is absent, which is success without a model. A section cut to
    // its magic is an error instead.
    auto empty = load_parser_model(Bytes(), "de.sheet");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
}

TEST(ParserModelLoad, HugeHeaderCountsDoNotWrapTheSizeCheck) {
    // B x N x 4 = 2^32 x ... would wrap to a small number in 32-bit arithmetic.
    std::string s = "OBML";
    // The explicit length is needed because the literal starts with a NUL byte and would otherwise
    // convert to an empty string.
    s += std::string("\x00\x00\x00\x40", 4);  // B = 2^30, so N x B x 4 = 2^32 for N = 1
    s += '\x01';
    s += std::string(4, '\0');  // bias 0
    // The section is now 9 + 4 = 13 bytes. If the weight size wrapped from 2^32 to 0, the expected
    // length would also be 13 and the check would pass with no weights behind it.
    std::unique_ptr<char[]> keep;
    auto r = load_parser_exact(s, keep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kParserMsg);
}

TEST(RankModelLoad, EveryMalformationIsRefusedWithTheSectionMessage) {
    const std::string good = rank_bytes();
    // 4 bytes of magic, 1 of count, 4 of bias and 10 * 4 of weights. The bias is thus at 5 and the
    // last weight at 45, the offsets edited below.
    ASSERT_EQ(good.size(), 49u);
    auto with = [&](auto edit) {
        std::string s = good;
        edit(s);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The count cases keep all 49 bytes, so they fail only if the count itself is checked and not
    // just the length.
    const Case cases[] = {
        {"49 bytes", good, true},
        {"48 bytes", good.substr(0, 48), false},
        {"50 bytes", good + '\0', false},
        {"one byte", good.substr(0, 1), false},
        {"wrong magic", with([](std::string& s) { s[0] = 'o'; }), false},
        {"count 9", with([](std::string& s) { s[4] = 9; }), false},
        {"count 11", with([](std::string& s) { s[4] = 11; }), false},
        {"NaN bias", with([&](std::string& s) { put_f32_at(s, 5, nan); }), false},
        {"infinite last weight", with([&](std::string& s) { put_f32_at(s, 45, -inf); }), false},
    };
    for (const auto& c : cases) {
        auto r = load_rank_model(c.bytes, "de.sheet");
        if (c.loads) {
            ASSERT_TRUE(r.ok()) << c.name;
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->bias, 0.5f);
            EXPECT_EQ((*r)->weights[0], -4.0f);
            EXPECT_EQ((*r)->weights[9], 5.0f);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, kRankMsg) << c.name;
        }
    }
    auto empty = load_rank_model(Bytes(), "de.sheet");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
}

TEST(RankScore, SumsInSinglePrecisionFromTheBiasInIndexOrder) {
    RankModel m;
    // Above 2^24 neighbouring f32 values are 2 apart, so 2^24 + 1 lies halfway and rounds to the
    // even neighbour, 2^24. That happens at each of the ten additions.
    m.bias = 16777216.0f;  // 2^24: adding 1 in f32 rounds back to 2^24
    m.weights.fill(1.0f);
    std::array<float, 10> ones;
    ones.fill(1.0f);
    // A double accumulator, or summing the weights before the bias, gives 2^24 + 10.
    EXPECT_EQ(rank_score(m, ones), 16777216.0f);

    RankModel r;
    r.bias = -1.5f;
    // Weights 1 to 10 are all different, so pairing them with the wrong inputs shows: the right
    // pairing gives 27.5, while a reversed one would give 24.5. All steps are exact, so equality
    // is fair here.
    for (std::size_t i = 0; i < 10; ++i) r.weights[i] = float(i + 1);
    const std::array<float, 10> x = {1, 0, 1, 0, 0, 1, 0, 0, 1, 1};  // w0 + w2 + w5 + w8 + w9
    EXPECT_EQ(rank_score(r, x), -1.5f + 1 + 3 + 6 + 9 + 10);
}

TEST(ModelWriter, RefusesModelsTheReaderWouldReject) {
    // The valid base is written successfully first, so each refusal below comes from the single
    // change made to its copy.
    ParserModelData m = uniform_model(2, 3, 0.0f, 0.0f);
    EXPECT_TRUE(write_parser_model(m).ok());
    ParserModelData zero_b = m;
    zero_b.buckets = 0;
    // Cleared so that the weight count still equals N * B = 0, leaving the zero bucket count as
    // the only reason to refuse.
    zero_b.weights.clear();
    ParserModelData short_w = m;
    short_w.weights.pop_back();
    ParserModelData nan_w = m;
    nan_w.weights[4] = std::numeric_limits<float>::quiet_NaN();
    // N is stored in one byte, so 256 labels would be written as 0.
    ParserModelData many = uniform_model(256, 1, 0.0f, 0.0f);
    for (const auto* bad : {&zero_b, &short_w, &nan_w, &many}) EXPECT_FALSE(write_parser_model(*bad).ok());

    RankModel r;
    r.weights[3] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(write_rank_model(r).ok());
}

// Random corruption of valid sections: loading either succeeds with a model
// consistent with the bytes, or fails with exactly the section message; a
// loaded parser labels tokens without reading outside the section.
TEST(ModelMutation, CorruptSectionsLoadConsistentlyOrFailWithTheMessage) {
    // A fixed seed replays the same mutations on each run, so a failing round can be reproduced.
    // Both section kinds draw from this one stream, so changing the draws for one also changes the
    // other.
    std::mt19937 rng(20240611);
    ParserModelData base = handmade_model();
    base.buckets = 7;
    base.biases.resize(3);
    // Keeps the first 21 values, which are now read as three rows of seven. The section becomes 9
    // + 12 + 84 = 105 bytes.
    base.weights.resize(3 * 7);
    const std::string parser = parser_bytes(base);
    const std::string rank = rank_bytes();
    const std::vector<std::string_view> tokens = {"1234", "ab", "hauptstr", "12a", "\xC3\xA4"};

    // Applies one to three edits in sequence. An earlier edit may have shortened or emptied the
    // string, so each case checks the size it needs before indexing or taking a remainder.
    auto mutate = [&](std::string s) {
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 6) {
                case 0:
                    if (!s.empty()) s[rng() % s.size()] ^= char(1u << (rng() % 8));
                    break;
                case 1:
                    if (!s.empty()) s[rng() % s.size()] = char(rng());
                    break;
                case 2:
                    // Truncates to any length from 0 to the current one; the + 1 also avoids a
                    // remainder by zero on an empty string.
                    s.resize(rng() % (s.size() + 1));
                    break;
                case 3:
                    s.append(rng() % 9, char(rng()));
                    break;
                case 4:  // rewrite the header so that B and N may agree with the length
                    if (s.size() >= 9) {
                        // B is 1 to 9 and N is 1 to 4. For an untouched length of 105, N * (B + 1)
                        // must be 24, so only N = 3, B = 7 and N = 4, B = 5 fit; the second loads
                        // the same bytes under a different shape.
                        const std::uint32_t b = 1 + rng() % 9;
                        std::memcpy(s.data() + 4, &b, 4);
                        s[8] = char(1 + rng() % 4);
                    }
                    break;
                default:  // a float turned into NaN or infinity
                    // At least 13 bytes keep the divisor at 1 or more, and the write stays inside
                    // the string: offsets 5 to 41 for 49 bytes, 5 to 97 for 105. Offset 5 is the
                    // bias of a rank section, but in a parser section it overwrites part of B and
                    // N.
                    if (s.size() >= 13) put_f32_at(s, 5 + 4 * (rng() % ((s.size() - 9) / 4)),
                                                   rng() % 2 ? std::numeric_limits<float>::quiet_NaN()
                                                             : std::numeric_limits<float>::infinity());
                    break;
            }
        }
        return s;
    };

    int parser_loaded = 0, rank_loaded = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string p = mutate(parser);
        std::unique_ptr<char[]> keep;
        auto r = load_parser_exact(p, keep);
        if (!r.ok()) {
            EXPECT_EQ(r.error().message, kParserMsg);
        } else if (r->has_value()) {
            const ParserModel& m = **r;
            ++parser_loaded;
            // The size_t casts keep the product from being computed in 32 bits. Together with the
            // next check this shows that the weights end exactly where the section ends.
            ASSERT_EQ(p.size(), 9 + 4 * std::size_t(m.labels) + 4 * std::size_t(m.labels) * m.buckets);
            ASSERT_EQ(m.weights.data() + m.weights.size(), keep.get() + p.size());
            for (std::uint8_t label : label_tokens(m, std::span<const std::string_view>(tokens)))
                EXPECT_LT(label, m.labels);
        } else {
            // Success without a model is allowed only when truncation left nothing.
            EXPECT_TRUE(p.empty());
        }

        const std::string k = mutate(rank);
        auto q = load_rank_model(k, "de.sheet");
        if (!q.ok()) {
            EXPECT_EQ(q.error().message, kRankMsg);
        } else if (q->has_value()) {
            ++rank_loaded;
            EXPECT_EQ(k.size(), 49u);
            EXPECT_TRUE(std::isfinite((*q)->bias));
        }
    }
    // The mutations must exercise both outcomes, or the test proves little.
    EXPECT_GT(parser_loaded, 50);
    // Rank sections have a fixed length and count, so those that still load come from edits that
    // leave both intact and keep the floats finite, such as a flipped bit in a weight.
    EXPECT_GT(rank_loaded, 50);
}
