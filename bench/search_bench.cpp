// Forward-search latency on the Paris sheet, built in-process from the shared
// OpenAddresses extract (the benchmarks skip when it is absent): exact house
// queries "{number} {street}, {postcode} Paris" drawn from the extract,
// the same with one random edit in the street name, and the slowest of the
// hostile queries used by the robustness tests. Each benchmark times single
// queries on one thread and reports the median, the 99th percentile and the
// queries per second as counters.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/hostile_queries.h"
#include "paris_sheet.h"
#include "writer/inputs.h"
#include "writer/description.h"
#include "fst/levenshtein.h"
#include "query/pipeline/entry.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "query/search/communes.h"
#include "query/search/fuzzy.h"
#include "query/search/search.h"
#include "query/search/streets.h"
#include "query/search/tokens.h"
#include "sheet/sheet.h"

namespace {

using namespace orbisto;
using Clock = std::chrono::steady_clock;

// The queries come from the same extract that the sheet is built from.
const std::filesystem::path& kCsv = bench::kParisCsv;

// Fields may be quoted, with a doubled quote standing for one quote character, and commas inside
// quotes do not separate. Line ends are dropped because gzgets leaves them in the buffer.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
            else quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else if (c != '\n' && c != '\r') {
            out.back() += c;
        }
    }
    return out;
}

// exact[i] and typo[i] come from the same row and differ at most in the street name. Without a
// sheet the lists stay empty and error tells why, so users check sheet first.
struct Corpus {
    std::shared_ptr<const Sheet> sheet;
    std::vector<std::string> exact, typo, hostile;
    std::string error;
};

// One random edit (deletion, substitution, insertion or swap) of a letter.
std::string one_typo(const std::string& street, std::mt19937& rng) {
    // Positions of the ASCII letters; digits, spaces and the bytes of accented characters are not
    // picked for an edit.
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < street.size(); ++i)
        if ((street[i] >= 'a' && street[i] <= 'z') || (street[i] >= 'A' && street[i] <= 'Z')) letters.push_back(i);
    // Names with fewer than four letters come back unchanged, so the typo list can hold some exact
    // queries.
    if (letters.size() < 4) return street;
    // Tries again while the edit has no effect, as when a letter is replaced by itself, two equal
    // letters are swapped, or the swap is refused. A deletion or an insertion changes the length,
    // so the loop ends as soon as one is drawn.
    for (;;) {
        std::string s = street;
        const std::size_t at = letters[std::uniform_int_distribution<std::size_t>(0, letters.size() - 1)(rng)];
        const char letter = char('a' + std::uniform_int_distribution<int>(0, 25)(rng));
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0: s.erase(at, 1); break;
            case 1: s[at] = letter; break;
            case 2: s.insert(at, 1, letter); break;
            default:
                // Does not swap past the end of the name or across a space, which would move a
                // letter out of its word.
                if (at + 1 < s.size() && s[at + 1] != ' ') std::swap(s[at], s[at + 1]);
                break;
        }
        if (s != street) return s;
    }
}

Corpus make_corpus() {
    Corpus c;
    c.sheet = bench::paris_sheet(&c.error);
    if (!c.sheet) return c;

    // Rows of the extract: NUMBER, STREET, POSTCODE.
    std::vector<std::array<std::string, 3>> rows;
    gzFile gz = gzopen(kCsv.c_str(), "rb");
    char buf[4096];
    bool header = true;
    // A call returns at most 4095 bytes, stopping after a newline. If the file did not open, the
    // loop is skipped.
    while (gz && gzgets(gz, buf, sizeof buf)) {
        if (header) {
            header = false;
            continue;
        }
        const auto f = csv_fields(buf);
        // The size is tested before columns 2, 3 and 8 are read. Rows without a number, street or
        // postcode cannot form a full query and are left out.
        if (f.size() >= 9 && !f[2].empty() && !f[3].empty() && !f[8].empty()) rows.push_back({f[2], f[3], f[8]});
    }
    if (gz) gzclose(gz);
    std::mt19937 rng(42);
    // Shuffling before the cut spreads the sample over the whole extract instead of taking its
    // first 2000 rows.
    std::shuffle(rows.begin(), rows.end(), rng);
    // The minimum keeps resize from adding empty rows when there are fewer than 2000.
    rows.resize(std::min<std::size_t>(rows.size(), 2000));
    for (const auto& [number, street, postcode] : rows) {
        c.exact.push_back(number + " " + street + ", " + postcode + " Paris");
        // one_typo draws from the generator that shuffled the rows, so a change in the number of
        // draws alters the typos that follow.
        c.typo.push_back(number + " " + one_typo(street, rng) + ", " + postcode + " Paris");
    }
    c.hostile = test::fixed_hostile_queries();
    test::HostileQueries gen;
    // Adds 400 generated queries to the fixed ones, so the list is never empty once there is a
    // sheet.
    for (int i = 0; i < 400; ++i) c.hostile.push_back(gen.next());
    return c;
}

const Corpus& corpus() {
    static const Corpus c = make_corpus();
    return c;
}

// Selects which function run_query times.
enum class Entry { geocode_query, search_streets };

// Runs one query the way the entry does; returns whether the first answer is
// a house (or an interpolated position).
bool run_query(const Sheet& sheet, Entry entry, const std::string& q) {
    if (entry == Entry::geocode_query) {
        auto rs = geocode_query(sheet, nullptr, q, 10);
        benchmark::DoNotOptimize(rs.data());
        // The string_view makes this a comparison of contents. An empty answer list counts as no
        // hit and is tested before the first element is read.
        return !rs.empty() && (std::string_view(rs[0].precision) == "house" || std::string_view(rs[0].precision) == "interp");
    }
    // Lives until the function returns, so it covers the search and the reading of its result.
    SheetScope scope(sheet);
    clear_automaton_cache();  // as each reading of the driver starts
    auto rs = search_streets(sheet, q, 10);
    benchmark::DoNotOptimize(rs.data());
    return !rs.empty() &&
           (std::string_view(rs[0].record.precision) == "house" || std::string_view(rs[0].record.precision) == "interp");
}

// Takes the times by value because it sorts them. With 4000 samples the median is at index 2000
// and the 99th percentile at index 3960. The rate uses the summed query times alone: 20,000
// queries in 4,000,000 microseconds give 5000 per second.
void report(benchmark::State& state, std::vector<double> us, std::size_t hits) {
    if (us.empty()) return;
    double total = 0;
    for (double v : us) total += v;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
    state.counters["qps"] = double(us.size()) / (total / 1e6);
    state.counters["house_at_1"] = double(hits) / double(us.size());
}

void BM_Queries(benchmark::State& state, bool typo, Entry entry) {
    // The first call builds the sheet and the queries, before any timing starts.
    const Corpus& c = corpus();
    if (!c.sheet) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    const std::vector<std::string>& qs = typo ? c.typo : c.exact;
    std::vector<double> us;
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        // Goes round the list, so with 2000 queries 20,000 iterations run each one ten times and
        // 4000 iterations run each one twice.
        const std::string& q = qs[i++ % qs.size()];
        const auto t0 = Clock::now();
        hits += run_query(*c.sheet, entry, q);
        // The clock is read before the vector grows, so storing a sample does not count towards
        // it.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, std::move(us), hits);
}
// The iteration counts are fixed, so the percentiles rest on a known number of samples.
BENCHMARK_CAPTURE(BM_Queries, exact_geocode, false, Entry::geocode_query)->Iterations(20000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queries, exact_search_streets, false, Entry::search_streets)->Iterations(20000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queries, typo_geocode, true, Entry::geocode_query)->Iterations(4000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queries, typo_search_streets, true, Entry::search_streets)->Iterations(4000)->UseRealTime();

// Every hostile query once per iteration; the slowest one is the figure.
void BM_HostileWorst(benchmark::State& state) {
    const Corpus& c = corpus();
    if (!c.sheet) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::vector<double> us;
    std::size_t slowest = 0;
    double worst = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < c.hostile.size(); ++i) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(geocode_query(*c.sheet, nullptr, c.hostile[i], 10));
            const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            us.push_back(t);
            // Remembers the position of the slowest query over all iterations; on a tie the
            // earlier one stays.
            if (t > worst) worst = t, slowest = i;
        }
    }
    report(state, us, 0);
    // Hits are not counted here, so the 0 passed to report() would show up as a hit rate; the
    // counter is removed.
    state.counters.erase("house_at_1");
    // Gives the length of the slowest query rather than its text, since counters hold numbers.
    state.counters["slowest_query_bytes"] = double(c.hostile[slowest].size());
}
BENCHMARK(BM_HostileWorst)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
