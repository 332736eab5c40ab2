// region_at per point against the German state and district boundaries,
// turned into sidecars by the admin writer and read back by the loader.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "writer/admin.h"
#include "sheet/admin.h"

namespace fs = std::filesystem;
using namespace orbisto;

namespace {

struct Fixture {
    std::vector<AdminRegion> regions;
    std::string error;
};

// Builds "<name>_admin.bin" from the GeoJSON file and loads it the way a
// sheet load does.
Fixture load(const char* file, const char* name_property) {
    Fixture f;
    const fs::path src = fs::path(ORBISTO_SHARED_DATA) / "raw/de-boundaries" / file;
    if (!fs::exists(src)) {
        f.error = "missing " + src.string();
        return f;
    }
    const fs::path dir = fs::temp_directory_path() / ("orbisto-admin-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Status built = build_admin_sidecar(src, dir / "bench_admin.bin", name_property);
    if (!built) {
        f.error = built.error().message;
    } else {
        f.regions = load_admin_regions(dir / "bench.sheet");
    }
    fs::remove_all(dir);
    return f;
}

// Uniform points over Germany's bounding box, fixed seed.
std::vector<std::pair<double, double>> points() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> lat(47.27, 55.06), lon(5.87, 15.04);
    std::vector<std::pair<double, double>> pts(4096);
    for (auto& p : pts) p = {lat(rng), lon(rng)};
    return pts;
}

void run(benchmark::State& state, const Fixture& f) {
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const auto pts = points();
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const auto& p = pts[i++ & 4095];
        auto r = region_at(f.regions, p.first, p.second);
        found += r.has_value();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["regions"] = double(f.regions.size());
    state.counters["hit_rate"] = state.iterations() ? double(found) / double(state.iterations()) : 0.0;
}

void BM_RegionAt_States(benchmark::State& state) {
    static const Fixture f = load("bundeslaender_2_hoch.geo.json", "name");
    run(state, f);
}
BENCHMARK(BM_RegionAt_States);

void BM_RegionAt_Districts(benchmark::State& state) {
    static const Fixture f = load("kreise_3_mittel.geo.json", "NAME_3");
    run(state, f);
}
BENCHMARK(BM_RegionAt_Districts);

}  // namespace
