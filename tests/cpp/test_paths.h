// A scratch directory per test process: ctest runs tests in parallel, and a
// sheet rewritten under another process's mapping would fault there.
#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

inline std::filesystem::path test_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("orbisto-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}
