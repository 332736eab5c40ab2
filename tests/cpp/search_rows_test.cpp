// The band-by-band Levenshtein automaton that the fuzzy street search scans
// with instead of building automata: it must accept exactly the keys the
// built automaton accepts in prefix mode, in the same order.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "writer/fst.h"
#include "writer/inputs.h"
#include "fst/fst.h"
#include "fst/levenshtein.h"
#include "fst/position_grams.h"
#include "query/search/row_automaton.h"
#include "text/utf8.h"
#include "search_fixture.h"

using namespace orbisto;
using namespace orbisto::test;

namespace {

using Keys = std::vector<std::pair<std::string, std::uint64_t>>;

template <class A>
Keys scan(const FstMap& map, const A& automaton) {
    Keys out;
    auto stream = map.search(automaton);
    while (auto item = stream.next()) out.emplace_back(std::string(item->key), item->value);
    return out;
}

// The walk the fuzzy search makes: recursive, passing over the nodes whose
// names are too short for the text.
Keys reach_walk(const FstMap& map, const std::string& q, std::uint32_t d, const FstStopReach& reach,
                std::size_t tight = 0, std::size_t tighter = 0) {
    Keys out;
    const RowAutomaton rows(q, d, tight, tighter);
    map.for_each_match(
        rows, [&](const FstItem& item) { return out.emplace_back(std::string(item.key), item.value), true; },
        RowReachSkip(rows, q, reach));
    return out;
}

// Compares both automata over `map` for every text and distance 1 and 2,
// and the walk with the reach of the names; returns the number of scans
// that accepted some key.
int expect_same(const FstMap& map, const std::vector<std::string>& texts) {
    int nonempty = 0;
    const FstStopReach reach = map.stop_reach(0x1F);
    for (const std::string& q : texts) {
        for (std::uint32_t d : {1u, 2u}) {
            auto dfa = LevenshteinDfa::build(q, d);
            if (!dfa.ok()) continue;  // too large to compare against
            SCOPED_TRACE("'" + q + "' d=" + std::to_string(d));
            const Keys built = scan(map, LevenshteinPrefix(*dfa));
            const Keys rows = scan(map, RowAutomaton(q, d));
            EXPECT_EQ(rows, built);
            EXPECT_EQ(reach_walk(map, q, d, reach), rows);
            nonempty += !built.empty();
        }
    }
    return nonempty;
}

// Whether `key` holds the characters of `text` from character h up to
// character `end` (before it; npos: to the end) at a character position
// within d of h.
bool holds_run_near(std::string_view key, const std::string& text, std::size_t h, std::size_t end, std::uint32_t d) {
    std::size_t at = 0, to = 0;
    for (std::size_t c = 0; to < text.size() && c < end; ++c) {
        if (c == h) at = to;
        next_code_point(text, to);
    }
    if (end == std::string::npos || to >= text.size()) to = text.size();
    const std::string_view tail = std::string_view(text).substr(at, to - at);
    std::size_t position = 0;
    for (std::size_t i = 0; i < key.size(); ++position) {
        if (position + d >= h && position <= h + d && key.substr(i).starts_with(tail)) return true;
        next_code_point(key, i);
    }
    return false;
}

bool holds_tail_near(std::string_view key, const std::string& text, std::size_t h, std::uint32_t d) {
    return holds_run_near(key, text, h, std::string::npos, d);
}

// Whether `narrow` holds keys of `wide` only, in the same order, and every
// key of `wide` it leaves out passes `left_out`.
template <class LeftOut>
void expect_narrower(const Keys& wide, const Keys& narrow, LeftOut&& left_out) {
    std::size_t i = 0;
    for (const auto& key : wide) {
        if (i < narrow.size() && narrow[i] == key) {
            ++i;
            continue;
        }
        EXPECT_TRUE(left_out(key.first)) << key.first;
    }
    EXPECT_EQ(i, narrow.size()) << "keys given that the wider automaton does not give, or out of order";
}

std::size_t chars_of(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
    return n;
}

// With tight columns h the automaton leaves out only keys that hold the
// text's end from h on unedited near h, and the keys it gives come in the
// same order; tighter columns h2 < h (distance 2) leave out of those only
// keys that hold the characters from h2 to h unedited within 1 of h2.
// Where the map's marks show no key holds them there (the columns the fuzzy
// search picks), it gives the same keys as without, also through the walk
// with the reach of the names. Returns the number of texts for which a tail
// was found unplaceable; `*narrower` counts the scans with tight columns
// that left keys out.
int expect_tight_same(const FstMap& map, const std::vector<std::string>& texts, int* narrower, int* picked_tighter) {
    int picked = 0;
    const FstStopReach reach = map.stop_reach(0x1F);
    const FstPositionGrams grams = position_grams(map, 1u << 20);
    for (const std::string& q : texts) {
        for (std::uint32_t d : {1u, 2u}) {
            const Keys full = scan(map, RowAutomaton(q, d));
            const std::size_t n = chars_of(q);
            for (std::size_t h = 1; h < n; ++h) {
                SCOPED_TRACE("'" + q + "' d=" + std::to_string(d) + " h=" + std::to_string(h));
                const Keys tight = scan(map, RowAutomaton(q, d, h));
                expect_narrower(full, tight, [&](std::string_view key) { return holds_tail_near(key, q, h, d); });
                *narrower += tight.size() < full.size();
                if (d == 2 && h >= 2) {
                    const std::size_t h2 = h / 2;
                    SCOPED_TRACE("h2=" + std::to_string(h2));
                    expect_narrower(tight, scan(map, RowAutomaton(q, d, h, h2)),
                                    [&](std::string_view key) { return holds_run_near(key, q, h2, h, 1); });
                }
            }
            if (const std::size_t h = unplaceable_tail(grams, q, d); h > 0) {
                SCOPED_TRACE("'" + q + "' d=" + std::to_string(d) + " picked h=" + std::to_string(h));
                EXPECT_EQ(scan(map, RowAutomaton(q, d, h)), full);
                EXPECT_EQ(reach_walk(map, q, d, reach, h), full);
                ++picked;
                if (const std::size_t h2 = d == 2 ? unplaceable_run(grams, q, h, 1) : 0; h2 > 0) {
                    SCOPED_TRACE("picked h2=" + std::to_string(h2));
                    EXPECT_EQ(scan(map, RowAutomaton(q, d, h, h2)), full);
                    EXPECT_EQ(reach_walk(map, q, d, reach, h, h2), full);
                    ++*picked_tighter;
                }
            }
        }
    }
    return picked;
}

std::string edited(std::string s, std::mt19937& rng) {
    if (s.empty()) return s;
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
    const char letter = char('a' + std::uniform_int_distribution<int>(0, 25)(rng));
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0: s.erase(at, 1); break;
        case 1: s[at] = letter; break;
        case 2: s.insert(at, 1, letter); break;
        default: s += " " + std::string(1, letter); break;
    }
    return s;
}

// The Paris sheet built from the shared data (null when it is absent, or a
// failure when it cannot be read) and the street names of its street map.
std::shared_ptr<const Sheet> paris_street_map(std::vector<std::string>* names) {
    const std::filesystem::path csv = std::filesystem::path(ORBISTO_SHARED_DATA) / "addresses" / "fr-paris.csv.gz";
    if (!std::filesystem::exists(csv)) return nullptr;
    AddressCollector collector;
    if (!read_openaddresses(csv, &collector).ok()) {
        ADD_FAILURE() << "cannot read " << csv;
        return nullptr;
    }
    SheetDescription desc;
    collector.finish(&desc);
    auto sheet = load_desc(desc);
    if (!sheet) {
        ADD_FAILURE() << "cannot load the sheet of " << csv;
        return nullptr;
    }
    auto stream = sheet->street_names.range(std::nullopt, std::nullopt);
    while (auto item = stream.next()) names->emplace_back(item->key.substr(0, item->key.find('\x1f')));
    return sheet;
}

}  // namespace

TEST(SearchRows, SameKeysAsTheBuiltAutomaton) {
    // Keys with multi-byte characters, ill-formed bytes (overlong, surrogate,
    // beyond U+10FFFF, stray continuation) and composite keys.
    const std::vector<std::string> raw = {
        "rue de rivoli\x1f" "75056", "rue de rivoli\x1f" "69123", "rue de rivolo\x1f" "1", "rue\x1f" "x",
        "rueda\x1f" "75056", "rued", "ruedx", "r\xc3\xa9" "e", "ru\xc3\xa9" "da\x1f" "1", "ru\xe2\x82\xac" "da",
        "ru\xf0\x9f\x98\x80" "da", "ru\xc0\xaf" "da", "ru\xed\xa0\x80" "da", "ru\xf4\x90\x80\x80" "da", "ru\x80" "da",
        "ru\xff" "da", "\xd1\x82\xd0\xb2\xd0\xb5\xd1\x80\xd1\x81\xd0\xba\xd0\xb0\xd1\x8f", "a", "ab", "abc",
        "avenue du general lemonnier\x1f" "75101", "avenue du general\x1f" "2", "x", std::string(300, 'z'),
        "hauptstra\xc3\x9f" "e\x1f" "11000", "hauptstrasse\x1f" "11000", "m\xc3\xbc" "hlenweg",
        "\xd1\x83\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0 \xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xbd\xd0\xb0\x1f" "77",
    };
    std::set<std::string> sorted(raw.begin(), raw.end());
    FstBuilder builder;
    std::uint64_t v = 0;
    for (const auto& k : sorted) ASSERT_TRUE(builder.insert(k, v++).ok());
    auto bytes = builder.finish();
    ASSERT_TRUE(bytes.ok());
    auto map = FstMap::open(*bytes);
    ASSERT_TRUE(map.ok());
    int narrower = 0, tighter = 0;
    EXPECT_GT(expect_tight_same(*map, {"rue de rivolli", "rue de rivoxx", "ruedx", "avenue du generel lemonnier",
                                       "avenue du general lemonxxx", "hauptstrasse", "hauptstrassx", "haupt\xc3\x9f" "trasse",
                                       "m\xc3\xb6hlenwex", "\xd1\x82\xd0\xb2\xd0\xb5\xd1\x80\xd1\x81\xd0\xba\xd1\x8f",
                                       std::string(64, 'z') + "y"},
                                &narrower, &tighter),
              5);
    EXPECT_GT(narrower, 10);
    EXPECT_GT(expect_same(*map, {"rue de rivoli", "rue de rivolli", "ruedx", "rueda", "rued", "ruda", "rue", "ru", "r", "ab",
                       "avenue du generel lemonnier", "avenue du general", "zzzzz", std::string(298, 'z'), "tverskaya",
                                  // Around the 64-character words of the character positions.
                                  std::string(63, 'z'), std::string(64, 'z'), std::string(65, 'z'),
                                  std::string(62, 'z') + "zy", std::string(64, 'z') + "y",
                                  // Texts beyond ASCII: characters are compared whole, an ill-formed
                                  // sequence reads as U+FFFD.
                                  "hauptstrase", "hauptstra\xc3\x9f" "e", "haupt\xc3\x9f" "trasse", "muhlenweg",
                                  "m\xc3\xb6hlenweg", "\xd1\x82\xd0\xb2\xd0\xb5\xd1\x80\xd1\x81\xd0\xba\xd0\xb0\xd1\x8f",
                                  "\xd1\x82\xd0\xb2\xd0\xb5\xd1\x80\xd1\x81\xd0\xba\xd1\x8f",
                                  "\xd1\x83\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0 \xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xbd",
                                  "ru\xc3" "da", "ru\xef\xbf\xbd" "da", "r\xc3\xa9" "a", "ru\xf0\x9f\x98\x81" "da"}),
              31);
}

// The steps a walk takes from one state by the bytes of a node's
// transitions are the automaton's own steps, byte for byte: states reached
// by random bytes from texts short and long, ASCII and not, at every
// distance and with tight and tighter columns.
TEST(SearchRows, StepperStepsAsAccept) {
    std::mt19937 rng(5);
    const std::string texts[] = {"rue de rivoli", "hauptstra\xc3\x9f" "e", std::string(63, 'z') + "ab", "a", "",
                                 std::string(70, 'q') + "rst", "m\xc3\xbc" "hlenweg 12"};
    const std::string bytes = "abcdeqrstz \x1f" "0123\xc3\x9f\xbc\xff\x80\xe2\x82\xac";
    int compared = 0;
    for (const std::string& q : texts)
        for (std::uint32_t d = 0; d <= 2; ++d)
            for (const auto& [tight, tighter] : {std::pair<std::size_t, std::size_t>{0, 0}, {3, 0}, {5, 2}}) {
                const RowAutomaton rows(q, d, tight, tighter);
                for (int walk = 0; walk < 20; ++walk) {
                    RowAutomaton::State s = rows.start();
                    for (int step = 0; step < 24 && rows.can_match(s); ++step) {
                        const auto stepper = rows.stepper(s);
                        for (int b = 0; b < 256; ++b) {
                            const RowAutomaton::State want = rows.accept(s, static_cast<std::uint8_t>(b));
                            const RowAutomaton::State got = stepper(static_cast<std::uint8_t>(b));
                            ASSERT_TRUE(got.at == want.at && got.word == want.word)
                                << "'" << q << "' d=" << d << " tight=" << tight << " byte " << b;
                            ++compared;
                        }
                        s = rows.accept(s, static_cast<std::uint8_t>(bytes[rng() % bytes.size()]));
                    }
                }
            }
    EXPECT_GT(compared, 100000);
}

TEST(SearchRows, SameKeysOnTheParisStreetMap) {
    std::vector<std::string> names;
    const auto sheet = paris_street_map(&names);
    if (!sheet) GTEST_SKIP() << "no Paris data";
    // Street names of the sheet, edited once or twice, and whole keys.
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        const std::string& name = names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)];
        std::string t = i % 3 == 0 ? edited(edited(name, rng), rng) : edited(name, rng);
        if (i % 5 == 0) t += " paris";
        if (i % 7 == 0) t += " 75011";  // digits, which commune codes hold too
        if (t.size() >= 5) texts.push_back(t);
    }
    EXPECT_GT(expect_same(sheet->street_names, texts), 40);
    int narrower = 0, tighter = 0;
    EXPECT_GT(expect_tight_same(sheet->street_names, texts, &narrower, &tighter), 40);
    EXPECT_GT(narrower, 100);
    EXPECT_GT(tighter, 10);
}

TEST(PositionGrams, MarkEveryPieceOfEveryKeyAndRuleOutOnlyTailsThatStandNowhere) {
    const std::vector<std::string> keys = {"bergstr\x1f" "9", "hauptstra\xc3\x9f" "e\x1f" "11000",
                                           "rosenthaler stra\xc3\x9f" "e\x1f" "11000", "weg"};
    FstBuilder builder;
    for (const auto& k : keys) ASSERT_TRUE(builder.insert(k, 0).ok());
    auto bytes = builder.finish();
    ASSERT_TRUE(bytes.ok());
    auto map = FstMap::open(*bytes);
    ASSERT_TRUE(map.ok());
    const FstPositionGrams grams = position_grams(*map, 4);
    ASSERT_FALSE(grams.bits.empty());
    for (const std::string& key : keys) {
        std::size_t position = 0;
        for (std::size_t i = 0; i + 4 <= key.size(); ++position) {
            std::uint32_t piece;
            std::memcpy(&piece, key.data() + i, 4);
            EXPECT_TRUE(grams.may_hold(position, piece)) << key << " at " << position;
            next_code_point(key, i);
        }
    }
    EXPECT_TRUE(position_grams(*map, 3).bits.empty()) << "more keys than the limit: nothing known";
    EXPECT_EQ(unplaceable_tail(position_grams(*map, 3), "rosenthaler strasse", 2), 0u);

    struct Case {
        std::string text;
        std::uint32_t slack;
        bool placeable;  // every tail stands in some key within the slack of its place
    } cases[] = {
        {"rosenthaler stra\xc3\x9f" "e", 2, true},   // the whole text begins a key
        {"xrosenthaler stra\xc3\x9f" "e", 1, true},  // every tail stands one place early
        {"xxxrosenthaler stra\xc3\x9f" "e", 2, false},
        {"rosenthaler strasse", 2, false},
        {"rosenthaler strasse", 0, true},              // no edits to place: nothing to rule out
        {"ros\xff" "enthaler strasse", 2, true},     // ill-formed: never ruled out
        {"abc", 2, true},                              // no tail of four bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t h = unplaceable_tail(grams, c.text, c.slack);
        if (c.placeable) {
            EXPECT_EQ(h, 0u);
            continue;
        }
        ASSERT_GT(h, 0u);
        for (const std::string& key : keys) EXPECT_FALSE(holds_tail_near(key, c.text, h, c.slack)) << key;
    }
    // A run before a given character: ‹rosenthaler› stands where it is,
    // ‹xxrosenthaler›'s ends stand two places early.
    EXPECT_EQ(unplaceable_run(grams, "rosenthaler strasse", 11, 1), 0u);
    const std::string shifted = "xxrosenthaler strasse";
    const std::size_t h = unplaceable_run(grams, shifted, 13, 1);
    ASSERT_GT(h, 0u);
    EXPECT_LT(h, 13u);
    for (const std::string& key : keys) EXPECT_FALSE(holds_run_near(key, shifted, h, 13, 1)) << key;

    // The placements of every character against their definition, piece by
    // piece: texts that begin, end or break off a key at random places.
    std::mt19937 rng(11);
    const std::string pieces[] = {"rosenthaler", " stra\xc3\x9f" "e", "x", "haupt", "strasse", "berg", "str", " "};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int n = rng() % 5 + 1; n-- > 0;) text += pieces[rng() % std::size(pieces)];
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < text.size(); next_code_point(text, i)) starts.push_back(i);
        const std::uint32_t slack = rng() % 3;
        const std::size_t end = rng() % 2 ? starts.size() + 1 : rng() % (starts.size() + 1);
        std::vector<std::uint8_t> got;
        run_placements(grams, text, end, slack, &got);
        const std::size_t chars = std::min(end, starts.size());
        const std::size_t end_byte = end < starts.size() ? starts[end] : text.size();
        ASSERT_EQ(got.size(), chars + 1) << text;
        for (std::size_t c = 0; c <= chars; ++c) {
            std::uint8_t want = 0;
            for (int o = 0; o <= 2 * int(slack); ++o) {
                bool stands = true;
                for (std::size_t k = c; k < chars && stands; ++k) {
                    if (starts[k] + 4 > end_byte) continue;
                    std::uint32_t piece;
                    std::memcpy(&piece, text.data() + starts[k], 4);
                    const std::int64_t at = std::int64_t(k) + o - int(slack);
                    stands = at >= 0 && grams.may_hold(static_cast<std::size_t>(at), piece);
                }
                want |= static_cast<std::uint8_t>(stands) << o;
            }
            EXPECT_EQ(int(got[c]), int(want)) << text << " at " << c << " up to " << end << ", slack " << slack;
        }
    }
}

// The fuzzy search answers a scan from a remembered whole scan of a
// beginning of its text (at the same or a larger distance) by filtering
// that scan's keys: a key within the distance of the text begins with a
// prefix within that distance of every beginning of the text, so the keys
// of the scan are among those of the beginning's scan.
TEST(SearchRows, ScanOfATextHoldsOnlyKeysOfItsBeginningsScans) {
    std::vector<std::string> names;
    const auto sheet = paris_street_map(&names);
    if (!sheet) GTEST_SKIP() << "no Paris data";
    std::mt19937 rng(3);
    int checked = 0, nonempty = 0;
    for (int i = 0; i < 40; ++i) {
        std::string text = edited(names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)], rng);
        if (i % 2 == 0) text += " paris";
        if (i % 7 == 0) text += " \xc3\xa9t\xc3\xa9";  // beginnings cut inside a character are never used
        for (std::size_t cut = 5; cut <= text.size(); cut += 1 + rng() % 4) {
            const std::string beginning = text.substr(0, cut);
            if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
            for (std::uint32_t d : {1u, 2u})
                for (std::uint32_t wider : {d, 2u}) {
                    const Keys whole = scan(sheet->street_names, RowAutomaton(beginning, wider));
                    const Keys part = scan(sheet->street_names, RowAutomaton(text, d));
                    const std::set<std::pair<std::string, std::uint64_t>> of_whole(whole.begin(), whole.end());
                    for (const auto& key : part) ASSERT_TRUE(of_whole.contains(key)) << text << " / " << beginning;
                    ++checked;
                    nonempty += !part.empty();
                }
        }
    }
    EXPECT_GT(checked, 200);
    EXPECT_GT(nonempty, 50);
}
