// orbisto-serve's readers and writers of text: query strings, numbers,
// JSON strings and numbers, and Photon's type of an answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "serve/geojson.h"
#include "serve/json_writer.h"
#include "serve/params.h"

using namespace orbisto;
using namespace orbisto::serve;

// Rows with a null out must be refused as a whole, not partly decoded. "%%41" fails because the
// second percent sign is not a hex digit, and "%+1" fails because a sign is not one either, so a
// general number parser that takes signs would be too lenient here.
TEST(ServeParams, PercentDecoding) {
    const struct {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"a+b", "a b"},   {"%41%62", "Ab"}, {"100%25", "100%"}, {"%c3%A9", "\xc3\xa9"}, {"", ""},
        {"%", nullptr},   {"%4", nullptr},  {"a%", nullptr},    {"%zz", nullptr},      {"%4g", nullptr},
        {"%%41", nullptr}, {"%+1", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = percent_decode(c.in);
        if (!c.out)
            EXPECT_FALSE(got) << c.in;
        else
            EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
    }
    // Checked apart from the table because a decoded NUL would end a C string. The explicit length
    // 2 keeps the NUL and the x in the expected value.
    EXPECT_EQ(percent_decode("%00x").value(), std::string("\0x", 2));
}

TEST(ServeParams, QueryStrings) {
    Params p;
    std::string error;
    // The empty piece between the two ampersands adds nothing, while "flag" gets an empty value
    // and "=v" an empty name. That leaves q, limit, flag, the empty name and the second q, five
    // entries in all.
    ASSERT_TRUE(parse_query_string("q=a+b&&limit=3&flag&=v&q=second", &p, &error));
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(*find_param(p, "q"), "a b");  // the first one counts
    EXPECT_EQ(*find_param(p, "limit"), "3");
    EXPECT_EQ(*find_param(p, "flag"), "");
    EXPECT_EQ(*find_param(p, ""), "v");
    EXPECT_EQ(find_param(p, "missing"), nullptr);
    // The escape itself is well formed here, but the byte it yields is not UTF-8. In the next
    // string the escape is cut short, so the two errors must name different causes, and a good
    // first pair does not save the rest.
    EXPECT_FALSE(parse_query_string("q=%ff", &p, &error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos);
    EXPECT_FALSE(parse_query_string("q=ok&x=%e", &p, &error));
    EXPECT_NE(error.find("percent"), std::string::npos);

    std::string_view path, query;
    // The fragment is dropped from the query, and the question mark belongs to neither part.
    split_target("/api?q=x#frag", &path, &query);
    EXPECT_EQ(path, "/api");
    EXPECT_EQ(query, "q=x");
    split_target("/status", &path, &query);
    EXPECT_EQ(path, "/status");
    EXPECT_EQ(query, "");
}

TEST(ServeParams, Numbers) {
    EXPECT_EQ(parse_count("5"), 5u);
    EXPECT_EQ(parse_count("+5"), 5u);
    EXPECT_EQ(parse_count("007"), 7u);
    EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
    // One above the largest 64-bit value, so counts saturate instead of wrapping to 0 or being
    // refused. The 300 digits check that saturation holds however long the number is.
    EXPECT_EQ(parse_count("18446744073709551616"), UINT64_MAX);
    EXPECT_EQ(parse_count(std::string(300, '9')), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "1.0", " 1", "1 ", "0x10", "1e3", "++1"}) EXPECT_FALSE(parse_count(bad)) << bad;

    EXPECT_EQ(parse_real("48.85"), 48.85);
    EXPECT_EQ(parse_real("+7"), 7.0);
    EXPECT_EQ(parse_real("-1e2"), -100.0);
    // Non-finite values written as words are accepted, so a caller that needs a finite number has
    // to check for itself. "1e999" below is different: a number too large for a double is refused,
    // not turned into infinity.
    EXPECT_TRUE(std::isnan(parse_real("nan").value()));
    EXPECT_EQ(parse_real("-inf"), -std::numeric_limits<double>::infinity());
    for (const char* bad : {"", "+", "++7", "+-7", "1e999", "1,5", " 1", "0x10", "abc", "1.2.3"})
        EXPECT_FALSE(parse_real(bad)) << bad;
}

TEST(ServeJson, StringsReadBackAsWritten) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    // Adds the NUL that the loop left out, then characters of two, three and four bytes in UTF-8.
    all += std::string("\0", 1) + "\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80";
    std::string out;
    append_json_string(&out, all);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), all);
    EXPECT_EQ(out.find('\n'), std::string::npos);

    // Bytes that are not UTF-8 become U+FFFD; the output is valid JSON.
    out.clear();
    // The literal is split because a hex escape takes every hex digit after it, and b is one. The
    // last byte starts a two-byte character that never ends, so it is replaced as well.
    append_json_string(&out, "a\xff" "b\xc3");
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(ServeJson, Numbers) {
    // The generic parameter keeps the type of the argument. A float must be written with its own
    // shortest digits: 0.95f widened to double would print as 0.949999988079071.
    auto text = [](auto v) {
        std::string s;
        append_json_number(&s, v);
        return s;
    };
    EXPECT_EQ(text(0.95f), "0.95");
    EXPECT_EQ(text(0.3f), "0.3");
    EXPECT_EQ(text(48.85003), "48.85003");
    EXPECT_EQ(text(-0.5), "-0.5");
    // JSON has no NaN or infinity, so null takes their place.
    EXPECT_EQ(text(std::nan("")), "null");
    EXPECT_EQ(text(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(text(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(nlohmann::json::parse(text(1e-7)).get<double>(), 1e-7);
}

TEST(ServeGeojson, PhotonTypes) {
    const struct {
        const char* precision;
        bool poi;
        const char* type;
    } cases[] = {
        {"house", false, "house"}, {"interp", false, "house"}, {"near", false, "house"},
        {"approximate", false, "house"}, {"street", false, "street"}, {"city", false, "city"},
        {"street", true, "house"}, {"", false, "other"},
    };
    for (const auto& c : cases) {
        ResultRecord r;
        r.precision = c.precision;
        // The poi_layer flag outweighs the precision: "street" with it gives "house". It is placed
        // second to show that the whole flag list is searched.
        if (c.poi) r.flags = {"street_exact", "poi_layer"};
        EXPECT_STREQ(feature_type(r), c.type) << c.precision;
    }

    ResultRecord r;
    r.lat = 48.85;
    r.lon = 2.35;
    r.precision = "street";
    r.street = "Rue \"X\"";
    r.commune = "Ville";
    r.confidence = 0.5f;
    std::string out;
    append_feature_collection(&out, std::span<const ResultRecord>(&r, 1), "FR");
    const auto doc = nlohmann::json::parse(out);
    const auto& f = doc["features"][0];
    // GeoJSON puts longitude before latitude, the reverse of the order in which the record was
    // filled.
    EXPECT_EQ(f["geometry"]["coordinates"], nlohmann::json({2.35, 48.85}));
    EXPECT_EQ(f["properties"]["name"], "Rue \"X\"");
    EXPECT_FALSE(f["properties"].contains("street"));
    EXPECT_FALSE(f["properties"].contains("postcode"));  // empty texts are left out
    // Unlike empty texts, an empty flag list is still written, as an empty array.
    EXPECT_EQ(f["properties"]["flags"], nlohmann::json::array());
}
