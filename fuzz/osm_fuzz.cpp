// The builder's OpenStreetMap reader from bytes (PBF, XML, XML gzip or
// bzip2, told apart by their first bytes the way the builder tells files
// apart), read from memory through libosmium: both passes, multipolygons and
// boundaries, interpolation lines, localities. What it accepts is written as
// a sheet, and a sheet our writer produced must load with our loader; a
// refusal aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fixtures.h"
#include "sheet/sheet.h"
#include "writer/inputs.h"
#include "writer/osm.h"

namespace {

orbisto::InputFormat format_of(std::string_view bytes) {
    using orbisto::InputFormat;
    if (bytes.starts_with("BZh")) return InputFormat::osm_xml_bz2;
    if (bytes.starts_with("\x1f\x8b")) return InputFormat::osm_xml_gz;
    if (bytes.size() >= 16 && bytes[0] == '\0' && bytes[1] == '\0' &&
        bytes.substr(0, 64).find("OSMHeader") != std::string_view::npos)
        return InputFormat::osm_pbf;
    return InputFormat::osm_xml;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    AddressCollector collector;
    OsmReadStats stats;
    if (!read_osm_bytes(bytes, format_of(bytes), "input.osm", &collector, {}, &stats).ok()) return 0;
    SheetDescription desc;
    collector.finish(&desc);
    desc.meta = {{"country", "de"}, {"layer", "addresses"}};
    auto image = write_sheet(desc);
    if (!image.ok()) return 0;
    auto sheet = load_sheet_bytes(*image, "osm.sheet");
    if (!sheet.ok()) {
        std::fprintf(stderr, "written sheet refused: %s\n", sheet.error().message.c_str());
        std::abort();
    }
    fuzz::exercise_sheet(**sheet);
    return 0;
}
