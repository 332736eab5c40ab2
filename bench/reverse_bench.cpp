// Reverse-geocoding latency on the Paris sheet: k = 3 at random points
// within 0.01 degree of central Paris (where the 3×3 block of grid cells
// around a point holds about 1,000 streets), through the house index and
// through the grid search alone; and the time to build the house index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "paris_sheet.h"
#include "reverse/house_index.h"
#include "reverse/reverse.h"

namespace {

using namespace orbisto;
using Clock = std::chrono::steady_clock;

struct Setup {
    std::shared_ptr<const Sheet> sheet;
    std::vector<std::pair<double, double>> points;
    std::string error;
};

const Setup& setup() {
    static const Setup s = [] {
        Setup s;
        s.sheet = bench::paris_sheet(&s.error);
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> d(-0.01, 0.01);
        for (int i = 0; i < 20000; ++i) s.points.emplace_back(48.8566 + d(rng), 2.3522 + d(rng));
        return s;
    }();
    return s;
}

template <class Fn>
void run(benchmark::State& state, Fn&& reverse) {
    const Setup& s = setup();
    if (!s.sheet) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    reverse(*s.sheet, s.points[0]);  // the house index is built here, outside the timing
    std::vector<double> us;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        reverse(*s.sheet, s.points[i++ % s.points.size()]);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double v : us) total += v;
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["per_second"] = double(us.size()) / (total / 1e6);
}

void BM_Reverse(benchmark::State& state) {
    run(state, [](const Sheet& sheet, std::pair<double, double> p) {
        benchmark::DoNotOptimize(reverse_entry(sheet, p.first, p.second, 3));
    });
}
BENCHMARK(BM_Reverse)->Iterations(50000)->UseRealTime();

void BM_ReverseGridSearch(benchmark::State& state) {
    run(state, [](const Sheet& sheet, std::pair<double, double> p) {
        benchmark::DoNotOptimize(reverse_by_grid_search(sheet, p.first, p.second, 3));
    });
}
BENCHMARK(BM_ReverseGridSearch)->Iterations(10000)->UseRealTime();

// A fresh copy of the sheet per iteration, so that the index is built anew.
void BM_HouseIndexBuild(benchmark::State& state) {
    std::string error;
    const auto path = bench::write_paris_sheet(&error);
    if (path.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::size_t houses = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto sheet = load_sheet(path);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        houses = house_index(**sheet).size();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::filesystem::remove(path);
    state.counters["houses"] = double(houses);
    state.counters["ms_per_million"] = seconds * 1e3 / double(state.iterations()) / (double(houses) / 1e6);
}
BENCHMARK(BM_HouseIndexBuild)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
