// Small fixture sheets for the street-search tests: described as a SheetDescription,
// written by our builder, optionally patched byte by byte, and loaded from a
// temporary file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "writer/description.h"
#include "sheet/container.h"
#include "sheet/sheet.h"

namespace orbisto::test {

inline std::int32_t e7(double deg) { return static_cast<std::int32_t>(std::lround(deg * 1e7)); }

// Degrees of latitude for a distance along a meridian (Earth radius 6371 km).
inline double deg_north(double metres) { return metres / 111194.93; }

inline BuildHouse house(std::uint32_t number, double lat, double lon, std::string suffix = "",
                        std::string postcode = "") {
    return BuildHouse{number, std::move(suffix), e7(lat), e7(lon), std::move(postcode)};
}

inline BuildStreet street(std::string name, std::uint32_t commune, std::vector<BuildHouse> houses,
                          std::uint32_t postcode_number = 0) {
    BuildStreet s;
    s.name = std::move(name);
    s.commune = commune;
    s.postcode_number = postcode_number;
    s.houses = std::move(houses);
    return s;
}

inline BuildCommune commune(std::string code, std::string name, std::uint32_t weight, double lat, double lon) {
    return BuildCommune{std::move(code), std::move(name), weight, e7(lat), e7(lon)};
}

// Byte position of a section's payload inside a written sheet.
inline std::size_t section_offset(const std::string& bytes, unsigned id) {
    auto header = validate_container(bytes);
    EXPECT_TRUE(header.ok());
    return header.ok() ? header->sections[id].offset : 0;
}

inline void put_u32_at(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Shortens a section of a written sheet by rewriting its TOC length, so
// that its last records fall outside it.
inline void shrink_section(std::string& bytes, unsigned id, std::uint64_t by) {
    const unsigned entries = static_cast<std::uint8_t>(bytes[5]);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t at = 6 + 17 * i;
        if (static_cast<std::uint8_t>(bytes[at]) != id) continue;
        std::uint64_t len = 0;
        for (int b = 0; b < 8; ++b) len |= std::uint64_t(static_cast<std::uint8_t>(bytes[at + 9 + b])) << (8 * b);
        len -= by;
        for (int b = 0; b < 8; ++b) bytes[at + 9 + b] = static_cast<char>((len >> (8 * b)) & 0xFF);
    }
}

// Writes the sheet description, applies `patch` to the bytes, and loads the result. The
// file is removed once mapped.
inline std::shared_ptr<const Sheet> load_desc(const SheetDescription& desc,
                                              const std::function<void(std::string&)>& patch = {}) {
    auto bytes = write_sheet(desc);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    if (!bytes.ok()) return nullptr;
    if (patch) patch(*bytes);
    static int counter = 0;
    const auto dir = std::filesystem::temp_directory_path() / "orbisto-search-test";
    std::filesystem::create_directories(dir);
    const auto path = dir / ("s" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sheet");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes->data(), std::streamsize(bytes->size()));
    auto sheet = load_sheet(path);
    std::filesystem::remove(path);
    EXPECT_TRUE(sheet.ok()) << (sheet.ok() ? "" : sheet.error().message);
    return sheet.ok() ? *sheet : nullptr;
}

// Sets an environment variable for the scope and removes it afterwards.
struct EnvVar {
    std::string name;
    EnvVar(std::string n, const char* value) : name(std::move(n)) { ::setenv(name.c_str(), value, 1); }
    ~EnvVar() { ::unsetenv(name.c_str()); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
};

}  // namespace orbisto::test
