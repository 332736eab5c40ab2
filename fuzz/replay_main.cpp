// A main for the fuzz targets without libFuzzer: runs each input file (or
// every file under each directory) given on the command line once and
// reports the slowest. With --slow-ms=N it lists every input slower than N
// milliseconds and exits 1 when there is one; --repeat=N runs each input N
// times and keeps its fastest run (timings on a busy machine). Builds with any compiler, so
// the committed corpora run as plain regression tests and the cost of inputs
// can be measured in an optimised build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    double slow_ms = -1;
    int repeat = 1;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.starts_with("--slow-ms=")) {
            slow_ms = std::atof(argv[i] + 10);
        } else if (arg.starts_with("--repeat=")) {
            repeat = std::max(1, std::atoi(argv[i] + 9));
        } else if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::recursive_directory_iterator(argv[i]))
                if (e.is_regular_file()) inputs.push_back(e.path());
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    double slowest = 0;
    fs::path slowest_input;
    int slow = 0;
    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A copy of exactly the input's size, so that reads past it are caught.
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        double ms = 0;
        for (int r = 0; r < repeat; ++r) {
            const auto start = std::chrono::steady_clock::now();
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
            const double run =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ms = r == 0 ? run : std::min(ms, run);
        }
        if (ms > slowest) {
            slowest = ms;
            slowest_input = path;
        }
        if (slow_ms >= 0 && ms > slow_ms) {
            ++slow;
            std::printf("slow: %.1f ms %s\n", ms, path.c_str());
        }
    }
    std::printf("replayed %zu inputs, slowest %.2f ms (%s)\n", inputs.size(), slowest, slowest_input.c_str());
    return slow > 0 ? 1 : 0;
}
