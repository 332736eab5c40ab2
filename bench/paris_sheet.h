// The Paris sheet of the benchmarks, built in-process from the shared
// OpenAddresses extract (absent data: null, with the reason in `error`).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sheet/sheet.h"
#include "writer/description.h"
#include "writer/inputs.h"

namespace orbisto::bench {

inline const std::filesystem::path kParisCsv =
    std::filesystem::path(ORBISTO_SHARED_DATA) / "addresses" / "fr-paris.csv.gz";

// Writes the sheet to a file of its own (removed at exit by the caller's
// choice) and returns its path; empty on failure.
inline std::filesystem::path write_paris_sheet(std::string* error) {
    if (!std::filesystem::exists(kParisCsv)) {
        *error = "no " + kParisCsv.string();
        return {};
    }
    AddressCollector collector;
    if (!read_openaddresses(kParisCsv, &collector).ok()) {
        *error = "cannot read " + kParisCsv.string();
        return {};
    }
    SheetDescription desc;
    collector.finish(&desc);
    desc.meta = {{"country", "fr"}};
    auto bytes = write_sheet(desc);
    if (!bytes.ok()) {
        *error = bytes.error().message;
        return {};
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("orbisto-bench-" + std::to_string(::getpid()) + "-paris.sheet");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes->data(), std::streamsize(bytes->size()));
    return path;
}

inline std::shared_ptr<const Sheet> paris_sheet(std::string* error) {
    const auto path = write_paris_sheet(error);
    if (path.empty()) return nullptr;
    auto sheet = load_sheet(path);
    std::filesystem::remove(path);
    if (!sheet.ok()) {
        *error = sheet.error().message;
        return nullptr;
    }
    return *sheet;
}

}  // namespace orbisto::bench
