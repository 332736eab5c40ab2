/*
 * Classifies an input by its leading bytes in two stages: a raw read settles bzip2 and PBF, then a
 * zlib read looks at the text beneath optional gzip. Whatever is neither XML nor JSON, even an
 * empty file, falls through to delimited, so a successful result does not mean the content will
 * parse.
 */
#include "writer/detect.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <zlib.h>

namespace orbisto {

Result<InputFormat> detect_input_format(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Error("cannot open " + path.string() + ": " + std::strerror(errno));
    char raw[64] = {};
    const std::size_t raw_n = std::fread(raw, 1, sizeof raw, f);
    std::fclose(f);
    if (raw_n >= 3 && std::memcmp(raw, "BZh", 3) == 0) return InputFormat::osm_xml_bz2;
    // PBF: a 4-byte big-endian header length, then a BlobHeader whose first
    // field is the type text "OSMHeader".
    if (raw_n >= 16 && std::string_view(raw, raw_n).find("OSMHeader") != std::string_view::npos &&
        static_cast<unsigned char>(raw[0]) == 0 && static_cast<unsigned char>(raw[1]) == 0)
        return InputFormat::osm_pbf;

    // gzopen also passes uncompressed files through unchanged, so one path serves plain and gzip
    // text; gzdirect then tells which it was.
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return Error("cannot open " + path.string());
    char head[4096];
    const int n = gzread(gz, head, sizeof head);
    const bool compressed = gzdirect(gz) == 0;
    gzclose(gz);
    if (n < 0) return Error(path.string() + ": unreadable");
    std::string_view text(head, static_cast<std::size_t>(n));
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.starts_with("<")) {
        // The tag has to appear within the first 4096 decompressed bytes.
        if (text.find("<osm") == std::string_view::npos)
            return Error(path.string() + ": XML that is not OpenStreetMap data");
        return compressed ? InputFormat::osm_xml_gz : InputFormat::osm_xml;
    }
    if (text.starts_with("{")) return InputFormat::json;
    return InputFormat::delimited;
}

}  // namespace orbisto
