// Builder inputs: OpenAddresses CSV files (plain or gzip) and JSON sheet
// descriptions for fixtures, both turned into a SheetDescription.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "writer/csv.h"
#include "writer/description.h"

namespace orbisto {

// Why rows were refused, with a count and the first offending line.
struct RejectReport {
    struct Reason {
        std::uint64_t count = 0;
        std::string sample;
    };
    std::map<std::string, Reason> reasons;
    std::uint64_t total() const;
    void add(const std::string& reason, std::string_view line);
};

// Collects addresses into communes and streets. A street is one name (by its
// street-map key) in one commune; houses repeated with the same number and
// suffix keep their first position.
struct AddressCollector {
    std::vector<BuildCommune> communes;
    std::vector<BuildStreet> streets;
    std::unordered_map<std::string, std::uint32_t> commune_index;  // commune name -> index
    std::unordered_map<std::string, std::uint32_t> street_index;   // key 0x1F commune -> index
    struct Spelling {
        std::uint32_t street = 0;
        std::uint64_t count = 0;
    };
    std::unordered_map<std::string, Spelling> spellings;  // spelling 0x1F commune -> street, uses
    std::string spelling_key;                              // scratch
    std::vector<double> commune_lat_sum, commune_lon_sum;
    std::uint64_t rows = 0;
    std::uint64_t duplicates = 0;
    RejectReport rejects;

    // Adds one address; false (with the reason recorded) when it is refused.
    bool add(std::string_view street, std::string_view number, std::string_view city, std::string_view postcode,
             double lat, double lon, std::string_view line);
    // Counts one refused row with its reason.
    void reject(const std::string& reason, std::string_view line);
    // Adds one named place of a POI layer: a street-like record named after
    // the place with one house at its point.
    bool add_place(std::string_view name, std::string_view city, std::string_view postcode, double lat, double lon,
                   std::string_view line);
    // Moves the collected communes and streets into `desc` (commune codes,
    // weights and points, street display names).
    void finish(SheetDescription* desc);
};

struct InputOptions {
    TextEncoding encoding = TextEncoding::utf8;
};

// Reads one delimited file, plain or gzip, its layout told by its header:
// an OpenAddresses CSV (LON, LAT, NUMBER, STREET, CITY, DISTRICT, REGION,
// POSTCODE), a CSV of named places (NAME, LAT, LON, optional CITY and
// POSTCODE) for a POI layer, or the French national address base (';',
// numero, rep, nom_voie, code_postal, nom_commune, lon, lat). Bad rows are
// refused and counted in the collector. `progress` is called now and then
// with the number of rows read so far.
Status read_openaddresses(const std::filesystem::path& path, AddressCollector* collector,
                          const std::function<void(std::uint64_t)>& progress = {}, const InputOptions& options = {});

// Reads a JSON sheet description (see docs/sheet-format.md, "Builder input").
Result<SheetDescription> read_sheet_json(std::string_view json);

// Reads a profile file: a JSON object from kind names to entries.
Result<std::vector<ProfileEntry>> read_profile_json(std::string_view json);

}  // namespace orbisto
