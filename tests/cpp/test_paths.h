// A scratch directory per test process: ctest runs tests in parallel, and a
// sheet rewritten under another process's mapping would fault there. The
// directories go when the process ends (a mapping of a removed file stays
// valid until it is unmapped).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <unistd.h>

namespace test_paths_detail {

struct Made {
    std::set<std::filesystem::path> dirs;
    ~Made() {
        for (const auto& dir : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

inline Made& made() {
    static Made m;
    return m;
}

}  // namespace test_paths_detail

inline std::filesystem::path test_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("orbisto-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test_paths_detail::made().dirs.insert(dir);
    return dir;
}
