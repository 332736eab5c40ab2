// Queries from many threads at once: the batch pool and plain threads sharing
// one sheet give the answers one thread gives (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include "test_paths.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "writer/description.h"
#include "query/pipeline/batch.h"
#include "query/pipeline/entry.h"
#include "reverse/reverse.h"
#include "sheet/sheet.h"

using namespace orbisto;

namespace {

std::int32_t e7(double deg) { return static_cast<std::int32_t>(deg * 1e7); }

std::shared_ptr<const Sheet> town() {
    SheetDescription desc;
    desc.meta = {{"country", "fr"}};
    desc.communes = {{"1", "Ville", 100, e7(48.85), e7(2.35)}, {"2", "Bourg", 10, e7(48.9), e7(2.4)}};
    const char* names[] = {"Rue de la Paix", "Avenue Victor Hugo", "Place du Marché", "Chemin des Vignes"};
    for (int i = 0; i < 4; ++i) {
        BuildStreet s;
        s.name = names[i];
        s.commune = static_cast<std::uint32_t>(i % 2);
        for (std::uint32_t n = 1; n <= 30; ++n)
            s.houses.push_back({n, n % 7 == 0 ? "b" : "", e7(48.85 + i * 0.01 + n * 1e-5), e7(2.35 + i * 0.01), ""});
        desc.streets.push_back(s);
    }
    auto bytes = write_sheet(desc);
    auto dir = test_dir("concurrency");
    static int copies = 0;  // a new file per call: never rewrite a mapped one
    const auto path = dir / ("town-" + std::to_string(copies++) + ".sheet");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes->data(), std::streamsize(bytes->size()));
    return *load_sheet(path);
}

std::vector<std::string> queries() {
    std::vector<std::string> qs;
    for (int n = 1; n <= 40; ++n) {
        qs.push_back(std::to_string(n) + " rue de la paix ville");
        qs.push_back("avenue victr hugo " + std::to_string(n) + " bourg");
        qs.push_back("chemin des vignes " + std::to_string(n % 12));
        qs.push_back("ville");
    }
    return qs;
}

std::vector<std::string> digest(const std::vector<ResultRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
        out.push_back(r.street + "|" + r.housenumber.value_or("") + "|" + r.precision + "|" + std::to_string(r.confidence));
    return out;
}

}  // namespace

TEST(Concurrency, BatchPoolMatchesOneThread) {
    auto sheet = town();
    const auto qs = queries();
    std::string error;
    auto pool = batch_pool(&error);
    ASSERT_TRUE(pool) << error;
    std::vector<std::vector<ResultRecord>> out;
    run_batch_chunk(*pool, *sheet, nullptr, qs, 0, qs.size(), 3, &out);
    ASSERT_EQ(out.size(), qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i)
        EXPECT_EQ(digest(out[i]), digest(geocode_query(*sheet, nullptr, qs[i], 3))) << qs[i];
}

// geocode_many's overlap: a chunk started on the pool runs while the caller
// reads the previous chunk's records and geocodes on its own thread; the
// next chunk is started only once that one is waited for.
TEST(Concurrency, StartedChunksRunWhileTheCallerWorks) {
    auto sheet = town();
    std::vector<std::string> qs;
    for (int round = 0; round < 6; ++round)
        for (const std::string& q : queries()) qs.push_back(q);
    std::string error;
    auto pool = batch_pool(&error);
    ASSERT_TRUE(pool) << error;
    const std::size_t chunk = qs.size() / 3 + 1;
    std::vector<std::vector<ResultRecord>> running, previous;
    std::vector<std::vector<std::string>> got;
    for (std::size_t start = 0; start < qs.size(); start += chunk) {
        const std::size_t end = std::min(qs.size(), start + chunk);
        BatchChunk* job = start_batch_chunk(*pool, *sheet, nullptr, qs, start, end, 3, &running);
        for (const auto& records : previous) got.push_back(digest(records));
        (void)geocode_query(*sheet, nullptr, qs[start], 3);  // the caller's own work meanwhile
        finish_batch_chunk(*pool, job);
        previous.swap(running);
    }
    for (const auto& records : previous) got.push_back(digest(records));
    ASSERT_EQ(got.size(), qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(got[i], digest(geocode_query(*sheet, nullptr, qs[i], 3))) << qs[i];
}

TEST(Concurrency, ThreadsShareOneSheet) {
    auto sheet = town();
    const auto qs = queries();
    // Expected answers come from a second copy, so that the threads below
    // are the first to ask the shared sheet (its street boxes, and the marks
    // and reach of its street map that misspelt queries use, are built
    // lazily by whichever thread comes first).
    const auto other = town();
    std::vector<std::vector<std::string>> expected;
    for (const auto& q : qs) expected.push_back(digest(geocode_query(*other, nullptr, q, 3)));
    const auto rev = digest(*reverse_entry(*other, 48.86, 2.36, 5));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < qs.size(); i += 2) {
                if (digest(geocode_query(*sheet, nullptr, qs[i], 3)) != expected[i]) ++mismatches;
                if (digest(*reverse_entry(*sheet, 48.86, 2.36, 5)) != rev) ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
