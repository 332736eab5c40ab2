// The builder's in-memory description of a sheet: communes, streets and their
// houses, the profile, metadata and model sections. Inputs (OpenAddresses
// CSV, JSON fixtures) fill a SheetDescription; `write_sheet` turns it into bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "writer/profile.h"

namespace orbisto {

struct BuildHouse {
    std::uint32_t number = 0;
    std::string suffix;    // shown right after the number ("12" + "b")
    std::int32_t lat = 0;  // 1e-7 degree
    std::int32_t lon = 0;
    std::string postcode;  // empty: none
};

struct BuildStreet {
    std::string name;
    std::uint32_t commune = 0;  // index into SheetDescription::communes
    // Street postcode as given; when both are unset it is derived from the
    // houses (one postcode for all of them, or the most common one).
    std::uint32_t postcode_number = 0;
    std::string postcode_text;
    std::optional<std::pair<std::int32_t, std::int32_t>> point;  // derived from the houses when unset
    std::vector<BuildHouse> houses;
};

struct BuildCommune {
    std::string code;  // at most 8 bytes, unique
    std::string name;
    std::uint32_t weight = 0;
    std::int32_t lat = 0;
    std::int32_t lon = 0;
};

struct SheetDescription {
    std::uint8_t format_version = 7;
    std::vector<BuildCommune> communes;
    std::vector<BuildStreet> streets;
    std::vector<ProfileEntry> profile;
    std::vector<std::pair<std::string, std::string>> meta;
    std::string parser_section;  // raw SEC_PARSER payload; empty: none
    std::string rank_section;    // raw SEC_RANK payload; empty: none
};

struct SheetSummary {
    std::uint64_t communes = 0;
    std::uint64_t streets = 0;
    std::uint64_t houses = 0;
    std::uint64_t words = 0;
    std::uint64_t grid_cells = 0;
    std::uint64_t bytes = 0;
};

// The key a street is stored under in the street map (before the commune code).
std::string street_map_key(std::string_view name);

// Words of a street name that the word index holds, before the phonetic keys.
std::vector<std::string> street_index_words(std::string_view name);

// Serializes a sheet description into a complete sheet file image.
Result<std::string> write_sheet(const SheetDescription& desc, SheetSummary* summary = nullptr);

// Splits "12b" into 12 and "b"; nullopt when the text does not start with a
// digit or the number does not fit in 32 bits.
std::optional<std::pair<std::uint32_t, std::string>> split_house_number(std::string_view text);

}  // namespace orbisto
