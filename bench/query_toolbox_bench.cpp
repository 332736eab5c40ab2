// Street keys per call on real street names, the known-street test, and the
// one-time build of the street index of a whole sheet. All read the Paris
// addresses of the shared data and skip when the file is absent.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "writer/inputs.h"
#include "writer/description.h"
#include "query/pipeline/sheet_scope.h"
#include "sheet/profile.h"
#include "sheet/street_keys.h"
#include "sheet/sheet.h"

namespace {

namespace fs = std::filesystem;

// The Paris streets collected by the builder, and the sheet file built from them.
struct ParisData {
    std::vector<std::string> names;  // one display name per street
    fs::path sheet_path;             // empty when the sheet could not be made
    ~ParisData() {
        if (!sheet_path.empty()) fs::remove(sheet_path);
    }
};

const ParisData& paris() {
    static const ParisData data = [] {
        ParisData d;
        const fs::path csv = fs::path(ORBISTO_SHARED_DATA) / "addresses" / "fr-paris.csv.gz";
        if (!fs::exists(csv)) return d;
        orbisto::AddressCollector collector;
        if (!orbisto::read_openaddresses(csv, &collector).ok()) return d;
        orbisto::SheetDescription desc;
        collector.finish(&desc);
        desc.meta = {{"country", "fr"}};
        for (const auto& s : desc.streets) d.names.push_back(s.name);
        auto bytes = orbisto::write_sheet(desc);
        if (!bytes.ok()) return d;
        const fs::path path = fs::temp_directory_path() / ("orbisto-bench-paris-" + std::to_string(::getpid()) + ".sheet");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return d;
        const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
        std::fclose(f);
        if (ok) d.sheet_path = path;
        return d;
    }();
    return data;
}

std::shared_ptr<const orbisto::Sheet> load_paris() {
    auto sheet = orbisto::load_sheet(paris().sheet_path);
    return sheet.ok() ? *sheet : nullptr;
}

void BM_StreetKey(benchmark::State& state) {
    const auto& names = paris().names;
    if (names.empty()) return state.SkipWithError("fr-paris.csv.gz is not available");
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orbisto::street_key(names[i]));
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["names"] = static_cast<double>(names.size());
}
BENCHMARK(BM_StreetKey);

void BM_IsKnownStreet(benchmark::State& state) {
    const auto& names = paris().names;
    const auto sheet = paris().sheet_path.empty() ? nullptr : load_paris();
    if (!sheet) return state.SkipWithError("fr-paris.csv.gz is not available");
    const orbisto::SheetScope scope(*sheet);
    orbisto::street_index(*sheet);  // built outside the timed loop
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orbisto::is_known_street(*sheet, names[i]));
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsKnownStreet);

// A fresh sheet per iteration (loaded untimed), so every iteration builds.
void BM_BuildStreetIndex(benchmark::State& state) {
    if (paris().sheet_path.empty()) return state.SkipWithError("fr-paris.csv.gz is not available");
    std::uint64_t streets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto sheet = load_paris();
        if (!sheet) return state.SkipWithError("the Paris sheet did not load");
        streets = sheet->street_count();
        state.ResumeTiming();
        benchmark::DoNotOptimize(orbisto::street_index(*sheet).size());
        state.PauseTiming();
        sheet.reset();
        state.ResumeTiming();
    }
    state.counters["streets"] = static_cast<double>(streets);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(streets));
}
BENCHMARK(BM_BuildStreetIndex)->Unit(benchmark::kMillisecond);

}  // namespace
