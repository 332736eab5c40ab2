// OpenStreetMap input (PBF, XML, XML gzip/bzip2): house addresses from
// nodes, building ways and multipolygons, and address interpolation lines,
// each with its locality from addr:city or else from the administrative
// boundary around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "writer/detect.h"
#include "writer/inputs.h"

namespace orbisto {

struct OsmReadStats {
    std::uint64_t from_nodes = 0;
    std::uint64_t from_ways = 0;
    std::uint64_t from_relations = 0;
    std::uint64_t interpolated = 0;
    std::uint64_t locality_from_boundary = 0;
    std::uint64_t boundaries = 0;
};

struct OsmOptions {
    // Deepest admin_level that still names a town (8: a municipality in most
    // countries); the deepest enclosing boundary at or above it names a
    // locality that addr:city leaves open.
    int locality_level = 8;
    // Called with (pass 1 or 2, bytes read, file size) while reading.
    std::function<void(int, std::uint64_t, std::uint64_t)> progress;
};

Status read_osm(const std::filesystem::path& path, InputFormat format, AddressCollector* collector,
                const OsmOptions& options = {}, OsmReadStats* stats = nullptr);

// The same from a file's bytes held in memory (`format` as detected from
// them); `name` stands for the file in messages.
Status read_osm_bytes(std::string_view bytes, InputFormat format, const std::string& name,
                      AddressCollector* collector, const OsmOptions& options = {}, OsmReadStats* stats = nullptr);

}  // namespace orbisto
