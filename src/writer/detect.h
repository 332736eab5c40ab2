// Tells an input file's format from its first bytes (the name's extension is
// only a hint people get wrong: ".csv" files that are gzip, ".pbf" named
// ".osm", a French address base export named ".txt").
#pragma once

#include <filesystem>

#include "base/error.h"

namespace orbisto {

enum class InputFormat {
    delimited,  // CSV-like text (OpenAddresses, named places, the French address base), plain or gzip
    json,       // a JSON sheet description
    osm_pbf,    // OpenStreetMap PBF
    osm_xml,    // OpenStreetMap XML, plain
    osm_xml_gz, // OpenStreetMap XML, gzip
    osm_xml_bz2 // OpenStreetMap XML, bzip2
};

Result<InputFormat> detect_input_format(const std::filesystem::path& path);

}  // namespace orbisto
