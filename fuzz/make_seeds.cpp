// Writes the seed corpora of the fuzz targets, all made by our own builder
// from the fixtures: orbisto-fuzz-seeds OUT_DIR writes OUT_DIR/<target>/seed-*.
// Seeds are small on purpose (a few KB each): libFuzzer mutates short inputs
// far faster, and the corpora live in the repository.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sheet/admin.h"
#include "sheet/sheet.h"
#include "writer/admin.h"
#include "writer/fst.h"
#include "writer/model.h"
#include "writer/profile.h"

// libosmium's headers trip GCC's string-overread analysis in code we do not use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include <osmium/builder/attr.hpp>
#include <osmium/io/any_output.hpp>
#include <osmium/memory/buffer.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace fs = std::filesystem;
using namespace orbisto;

namespace {

// Root of the output tree. main sets it from the single argument before the first writer runs, and
// put builds every path from it.
fs::path g_out;

// Writes one seed as g_out/target/seed-name, so target "sheet" with name "bare.sheet" becomes
// sheet/seed-bare.sheet. An existing seed of that name is replaced, while files under names that
// are no longer produced stay in place.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    // Binary mode keeps the bytes as they are, since many seeds hold NUL bytes or line ends that
    // must not change.
    std::ofstream(dir / ("seed-" + name), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

// Compresses the whole text in one deflate call, which works because the output buffer is sized
// for the worst case beforehand.
std::string gzip(std::string_view text) {
    // A gzip stream (header, deflate, trailer), as gzopen reads it.
    z_stream z{};
    // Window bits of 15 give the largest window, and the added 16 asks zlib for a gzip header and
    // trailer instead of its own.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings just given to deflateInit2, so it has to be asked for
    // after that call.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    // The cast only satisfies zlib's non-const pointer type; deflate reads the input and does not
    // write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes really produced. The count lives in the
    // stream state, so it is read while the stream is still open.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Unwraps a builder result or ends the program with status 1, naming the seed kind in the message.
// Seeds written before the failure remain on disk.
std::string must(Result<std::string> r, const char* what) {
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
        std::exit(1);
    }
    return std::move(*r);
}

// Takes each fixture sheet apart, so that the section targets start from the same bytes a whole
// sheet carries, then adds hand-made inputs for shapes chosen here.
void sheets_fst_profiles_models() {
    for (const std::string& cc : fuzz::fixture_countries()) {
        const std::string& image = fuzz::fixture_image(cc);
        put("sheet", cc + ".sheet", image);
        put("fst", cc + "-communes", fuzz::section_of(image, kSecCommuneNames));
        put("fst", cc + "-streets", fuzz::section_of(image, kSecStreetNames));
        put("fst", cc + "-words", fuzz::section_of(image, kSecWords));
        // The profile and the two models may be absent from a fixture. An empty section is
        // skipped, so a country yields between four and seven seeds.
        if (auto profile = fuzz::section_of(image, kSecProfile); !profile.empty()) put("profile", cc, profile);
        if (auto parser = fuzz::section_of(image, kSecParser); !parser.empty()) put("model", cc + "-parser", parser);
        if (auto rank = fuzz::section_of(image, kSecRank); !rank.empty()) put("model", cc + "-rank", rank);
    }
    // A sheet without the optional sections.
    SheetDescription bare = fuzz::fixture_description("it");
    // Only the profile and the metadata are emptied; the rest of the Italian description goes into
    // the sheet as it is.
    bare.profile.clear();
    bare.meta.clear();
    put("sheet", "bare.sheet", must(write_sheet(bare), "bare sheet"));

    // Maps of every format version, with nodes of one, a few, over 32 and
    // 256 transitions.
    std::vector<std::pair<std::string, std::uint64_t>> items;
    // Each key is one byte value followed by "k", so the root node branches 256 ways. Keys rise in
    // unsigned byte order, starting with a NUL byte, and values run from 0 to 255 * 7 = 1785.
    for (int b = 0; b < 256; ++b) items.emplace_back(std::string(1, char(b)) + "k", std::uint64_t(b) * 7);
    // Also in byte order, with keys that are prefixes of others ("berlin", "berliner") and one
    // value too large for 32 bits. The literals are split after \x1f because a hex escape swallows
    // every hex digit that follows it: "\x1f1" would be read as a single, too large escape.
    std::vector<std::pair<std::string, std::uint64_t>> words = {
        {"berlin", 1}, {"berliner", 2}, {"haupt", 3}, {"haupt\x1f" "1", 4}, {"hauptstrasse\x1f" "11000000", 5},
        {"hauptstrasse\x1f" "61234", 1ull << 40}, {"paris", 7}, {"paris 1er", 8}, {"zeil", 9}};
    // The same three key sets are built for each version, which gives nine seeds that differ only
    // in keys and format.
    for (std::uint64_t v : {1, 2, 3}) {
        FstBuildOptions options;
        options.version = v;
        put("fst", "all-bytes-v" + std::to_string(v), must(build_fst(items, options), "fst"));
        put("fst", "words-v" + std::to_string(v), must(build_fst(words, options), "fst"));
        put("fst", "empty-v" + std::to_string(v), must(build_fst({}, options), "fst"));
    }

    // Every profile kind once, settings for the regional forms included.
    std::vector<ProfileEntry> entries;
    // The upper bound is a plain number, so a new kind needs it raised by hand. Keys run from "k1"
    // to "k26" and all share the value "v".
    for (std::uint8_t kind = 1; kind <= 26; ++kind) entries.push_back({kind, "k" + std::to_string(kind), "v"});
    entries.push_back(profile_entry(ProfileKind::settings, "enabled", "1"));
    entries.push_back(profile_entry(ProfileKind::settings, "regions", "region"));
    entries.push_back(profile_entry(ProfileKind::settings, "forms", "comma hyphen"));
    entries.push_back(profile_entry(ProfileKind::settings, "postal_digits", "5"));
    entries.push_back(profile_entry(ProfileKind::settings, "postal_split", "2"));
    put("profile", "all-kinds", must(write_profile_section(entries), "profile"));

    // There is one weight per bucket and label, here 1 * 7 = 7. They are all equal, so it is the
    // biases that set the labels apart: 3 for label 6 against at most 1 for the others.
    ParserModelData parser;
    parser.buckets = 1;
    parser.biases = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 3.0f};  // label 6 reads as a street word
    parser.weights.assign(parser.biases.size(), 0.5f);
    put("model", "seven-labels", must(write_parser_model(parser), "parser"));
}

// Builds regions directly in the sidecar's own types, without the GeoJSON reader, and must fill in
// the bounding boxes itself.
void admin() {
    // Coordinates are degrees times 10^7, so 523000000 is 52.3 degrees and a side of 4000000 is
    // 0.4 degrees. The ring lists four corners and does not repeat the first one at the end.
    auto square = [](std::int32_t lat, std::int32_t lon, std::int32_t side) {
        return std::vector<AdminPoint>{{lat, lon}, {lat + side, lon}, {lat + side, lon + side}, {lat, lon + side}};
    };
    std::vector<AdminRegion> regions(4);
    regions[0].name = "Berlin";
    regions[0].rings = {square(523000000, 131000000, 4000000)};
    regions[1].name = "Ring";  // a square with a hole
    // The outer square spans 48.0 to 49.0 north and 2.0 to 3.0 east, the hole 48.2 to 48.4 and 2.2
    // to 2.4. Both run in the same direction, so winding does not tell the hole from the outline.
    regions[1].rings = {square(480000000, 20000000, 10000000), square(482000000, 22000000, 2000000)};
    regions[2].name = "Zwei Teile";
    // Two squares apart from each other, plus a ring of two points that encloses nothing. That
    // last ring still counts for the box, which therefore starts at 0, 0 and reaches 51.1 north
    // and 9.1 east.
    regions[2].rings = {square(500000000, 80000000, 1000000), square(510000000, 90000000, 1000000),
                        {{0, 0}, {1, 1}}};
    regions[3].name = "Île-de-France";
    // An irregular outline that bends inwards at its fifth point, so it is not convex.
    regions[3].rings = {{{488000000, 22000000}, {490000000, 25000000}, {487000000, 27000000}, {486000000, 24000000},
                         {487500000, 23500000}}};
    for (AdminRegion& r : regions) {
        // The box starts inside out, so the first point replaces all four limits.
        r.min_lat = r.min_lon = INT32_MAX;
        r.max_lat = r.max_lon = INT32_MIN;
        for (const auto& ring : r.rings)
            for (const AdminPoint& p : ring) {
                r.min_lat = std::min(r.min_lat, p.lat), r.max_lat = std::max(r.max_lat, p.lat);
                r.min_lon = std::min(r.min_lon, p.lon), r.max_lon = std::max(r.max_lon, p.lon);
            }
    }
    put("admin", "four-regions", must(write_admin_sidecar(regions), "sidecar"));
    // Offset 1 and count 1 select only the square with the hole.
    put("admin", "one-region", must(write_admin_sidecar(std::span(regions).subspan(1, 1)), "sidecar"));
}

// Names follow the position in the list: "00", "01" and so on. Inserting a query in the middle
// therefore renames the seeds after it.
void queries() {
    int n = 0;
    for (const std::string& q : fuzz::seed_queries()) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d", n++);
        put("query", name, q);
    }
}

void csv() {
    // The rows cover quoted fields, doubled quotes, a line break inside quotes, a missing city and
    // a longitude that is not a number.
    const std::string oa =
        "LON,LAT,NUMBER,STREET,UNIT,CITY,DISTRICT,REGION,POSTCODE,ID,HASH\n"
        "8.4301000,50.1232800,1,Hauptstraße,,Lindenfeld,,,61234,lf-0,\n"
        "8.4302026,50.1235200,2a,Hauptstraße,,Lindenfeld,,,61234,lf-1,\n"
        "8.4303051,50.1232800,3,\"Am Lindenhof\",,,Kreis,,61235,lf-2,\n"
        "8.4304077,50.1235200,4,\"Straße \"\"des\"\" 17. Juni\",,Lindenfeld,,,61234,lf-3,\n"
        "13.4,52.5,12,\"Unter den\nLinden\",,Berlin,,,10117,b-1,\n"
        "x,52.5,5,Zeil,,Frankfurt,,,60313,,\n"
        "7.01,51.45,,Rüttenscheider Str.,,Essen,,,45130,,\n";
    put("csv", "openaddresses", oa);
    put("csv", "openaddresses-gz", gzip(oa));
    // Starts with a UTF-8 byte order mark, has lower-case column names and ends its lines with CR
    // LF.
    put("csv", "bom-crlf", "\xEF\xBB\xBFlon,lat,number,street,city,postcode\r\n2.336,48.862,12,Rue de Rivoli,Paris,75001\r\n");
    // The French national address base: ';'-separated, its own column names.
    put("csv", "ban",
        "id;id_fantoir;numero;rep;nom_voie;code_postal;code_insee;nom_commune;code_insee_ancienne_commune;"
        "nom_ancienne_commune;x;y;lon;lat;type_position;alias;nom_ld;libelle_acheminement;nom_afnor;"
        "source_position;source_nom_voie;certification_commune;cad_parcelles\n"
        "75101_8635_00012;75101_8635;12;;Rue de Rivoli;75001;75101;Paris 1er Arrondissement;;;651234.5;6862345.6;"
        "2.3401;48.8601;entr\xC3\xA9" "e;;;PARIS;RUE DE RIVOLI;commune;commune;1;\n"
        "75101_8635_00014_bis;75101_8635;14;bis;Rue de Rivoli;75001;75101;Paris 1er Arrondissement;;;651240.1;"
        "6862350.2;2.3402;48.8602;entr\xC3\xA9" "e;;;PARIS;RUE DE RIVOLI;commune;commune;1;\n");
    // Latin-1 bytes: refused as UTF-8, read by the Latin-1 pass of the target.
    put("csv", "latin1", "lon,lat,number,street,city,postcode\n6.95,50.94,3,K\xF6nigsstra\xDF" "e,K\xF6ln,50667\n");
    // Places instead of addresses: no street or number column, latitude before longitude, and a
    // second row without city and postcode.
    put("csv", "places",
        "NAME,LAT,LON,CITY,POSTCODE\nBrandenburger Tor,52.5163,13.3777,Berlin,10117\nTour Eiffel,48.8584,2.2945,,\n");
}

void json() {
    // Mixes the spellings of a value: communes referred to by code and by number, house numbers
    // and postcodes as text and as numbers. The parser model's sizes agree, 4 buckets * 2 biases =
    // 8 weights.
    put("json", "description", R"({
  "format_version": 7, "country": "fr", "layer": "addresses", "meta": {"source": "test"},
  "communes": [{"code": "75101", "name": "Paris 1er Arrondissement", "weight": 1000, "lat": 48.86, "lon": 2.34},
               {"code": "92012", "name": "Boulogne", "lat": 48.83, "lon": 2.24}],
  "streets": [{"name": "Rue de Rivoli", "commune": "75101", "postcode": "75001", "lat": 48.86, "lon": 2.34,
               "houses": [{"number": "12b", "lat": 48.8601, "lon": 2.3401, "postcode": "75001"},
                          {"number": 14, "suffix": "", "lat": 48.8602, "lon": 2.3402}]},
              {"name": "Rue de Paris", "commune": 1, "postcode": 92100,
               "houses": [{"number": "1", "lat": 48.831, "lon": 2.241, "postcode": "92100"},
                          {"number": "3", "lat": 48.832, "lon": 2.242, "postcode": "92101"}]}],
  "profile": {"street_type_words": ["rue"], "settings": {"postal_digits": "5"}, "street_abbreviations": [["r", "rue"]]},
  "rank_model": {"bias": 0.1, "weights": [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]},
  "parser_model": {"buckets": 4, "biases": [0, 0], "weights": [0, 0, 0, 0, 0, 0, 0, 0]}
})");
    // Differs in shape as well as version: metadata as a list of pairs and the postcode under
    // postcode_number.
    put("json", "german-v6", R"({"format_version": 6, "country": "de", "meta": [["layer", "addresses"]],
  "communes": [{"code": "1", "name": "Berlin", "weight": 5, "lat": 52.5, "lon": 13.4}],
  "streets": [{"name": "Hauptstraße", "commune": "1", "postcode_number": 10115,
               "houses": [{"number": 5, "lat": 52.5, "lon": 13.4}, {"number": "5a", "lat": 52.5001, "lon": 13.4}]}]})");
    // A profile on its own, with word pairs written both as a list of pairs and as an object.
    put("json", "profile", R"({"street_abbreviations": [["str", "straat"]], "settings": {"enabled": "1", "regions": "x"},
  "label_words": ["chez"], "region_mention_table": {"a": "b"}})");
}

void geojson() {
    // Each feature names itself through a different property or none, and the geometries go from
    // one polygon to a line without area. Positions are longitude first, and each polygon ring
    // repeats its first point.
    put("geojson", "collection", R"({"type": "FeatureCollection", "features": [
 {"type": "Feature", "properties": {"name": "Square"},
  "geometry": {"type": "Polygon", "coordinates": [[[13.1, 52.3], [13.5, 52.3], [13.5, 52.7], [13.1, 52.7], [13.1, 52.3]]]}},
 {"type": "Feature", "properties": {"NAME_1": "Land", "NAME_2": "Kreis"},
  "geometry": {"type": "MultiPolygon", "coordinates": [[[[2, 48], [3, 48], [3, 49], [2, 48]]],
     [[[4, 48], [5, 48], [5, 49], [4, 49], [4, 48]], [[4.2, 48.2], [4.4, 48.2], [4.4, 48.4], [4.2, 48.2]]]]}},
 {"type": "Feature", "properties": {"GEN": "Teile"},
  "geometry": {"type": "GeometryCollection", "geometries": [
     {"type": "Polygon", "coordinates": [[[8, 50], [8.1, 50], [8.1, 50.1], [8, 50]]]},
     {"type": "Point", "coordinates": [8, 50]}]}},
 {"type": "Feature", "properties": {}, "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}}]})");
    // A single feature that is not wrapped in a collection.
    put("geojson", "feature", R"({"type": "Feature", "properties": {"nom": "Île"},
 "geometry": {"type": "Polygon", "coordinates": [[[2.2, 48.8], [2.5, 48.8], [2.4, 48.9], [2.2, 48.8]]]}})");
}

// A small town in OpenStreetMap data: addresses on nodes (with addr:city,
// without it inside an administrative boundary, on addr:place), a building
// way, a building multipolygon, an odd interpolation line and the boundary
// relation, written by libosmium as XML (plain, gzip, bzip2) and PBF (with
// and without zlib blobs).
void osm() {
    using namespace osmium::builder::attr;
    // Objects are added as nodes, ways, then relations, with rising ids within each type, the
    // usual order of OpenStreetMap files.
    osmium::memory::Buffer buffer{4096, osmium::memory::Buffer::auto_grow::yes};
    // Takes latitude first like the rest of this file and swaps, because osmium::Location expects
    // longitude first.
    const auto loc = [](double lat, double lon) { return _location(osmium::Location{lon, lat}); };
    const char* street = "Hauptstraße";
    osmium::builder::add_node(buffer, _id(1), _version(1), loc(50.1230, 8.4300), _tag("addr:street", street),
                              _tag("addr:housenumber", "1"), _tag("addr:postcode", "61234"),
                              _tag("addr:city", "Lindenfeld"));
    osmium::builder::add_node(buffer, _id(2), _version(1), loc(50.1232, 8.4302), _tag("addr:place", "Lindenhof"),
                              _tag("addr:housenumber", "2a"));
    osmium::builder::add_node(buffer, _id(3), _version(1), loc(50.1234, 8.4308), _tag("addr:street", street),
                              _tag("addr:housenumber", "9"), _tag("addr:postcode", "61234"));
    // For i = 0 to 3 the latitude steps are 0, 0, 1, 1 and the longitude steps 0, 1, 1, 0, so the
    // corners go round the square without crossing.
    for (int i = 0; i < 4; ++i)  // the building's corners
        osmium::builder::add_node(buffer, _id(10 + i), _version(1),
                                  loc(50.1240 + 0.0002 * (i / 2), 8.4300 + 0.0002 * ((i + 1) / 2 % 2)));
    for (int i = 0; i < 4; ++i)  // the multipolygon's corners
        osmium::builder::add_node(buffer, _id(20 + i), _version(1),
                                  loc(50.1250 + 0.0002 * (i / 2), 8.4300 + 0.0002 * ((i + 1) / 2 % 2)));
    // Spans 50.10 to 50.15 north and 8.40 to 8.45 east, which encloses all the other nodes.
    for (int i = 0; i < 4; ++i)  // the boundary's corners
        osmium::builder::add_node(buffer, _id(30 + i), _version(1),
                                  loc(50.10 + 0.05 * (i / 2), 8.40 + 0.05 * ((i + 1) / 2 % 2)));
    // Joins house 1 to house 9, so the odd numbers between them are 3, 5 and 7.
    osmium::builder::add_way(buffer, _id(100), _version(1), _nodes({1, 3}), _tag("addr:interpolation", "odd"),
                             _tag("addr:street", street));
    osmium::builder::add_way(buffer, _id(101), _version(1), _nodes({10, 11, 12, 13, 10}), _tag("building", "yes"),
                             _tag("addr:street", street), _tag("addr:housenumber", "4"));
    // This way and the next carry no tags; the relations below give them their meaning.
    osmium::builder::add_way(buffer, _id(102), _version(1), _nodes({20, 21, 22, 23, 20}));
    osmium::builder::add_way(buffer, _id(103), _version(1), _nodes({30, 31, 32, 33, 30}));
    osmium::builder::add_relation(buffer, _id(200), _version(1), _member(osmium::item_type::way, 102, "outer"),
                                  _tag("type", "multipolygon"), _tag("building", "yes"),
                                  _tag("addr:street", "Kirchweg"), _tag("addr:housenumber", "6"));
    osmium::builder::add_relation(buffer, _id(201), _version(1), _member(osmium::item_type::way, 103, "outer"),
                                  _tag("type", "boundary"), _tag("boundary", "administrative"),
                                  _tag("admin_level", "8"), _tag("name", "Lindenfeld"));

    // The process id keeps runs at the same time out of each other's files.
    const fs::path tmp = fs::temp_directory_path() / ("orbisto-fuzz-seeds-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    // Seed name, then libosmium format string. The format is spelled out because the file names
    // have no extension to derive it from.
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"xml", "osm"}, {"xml-gz", "osm.gz"}, {"xml-bz2", "osm.bz2"},
        {"pbf", "pbf,pbf_compression=none"}, {"pbf-zlib", "pbf"}};
    for (const auto& [name, format] : formats) {
        const fs::path path = tmp / name;
        {
            osmium::io::Header header;
            header.set("generator", "orbisto-fuzz-seeds");
            osmium::io::Writer writer{osmium::io::File{path.string(), format}, header, osmium::io::overwrite::allow};
            // The writer takes over the buffer it is given, so it gets a view of the committed
            // bytes and the original stays usable for the next format.
            writer(osmium::memory::Buffer{buffer.data(), buffer.committed()});
            // Closing flushes the file before it is read back, and reports write errors that the
            // destructor would swallow.
            writer.close();
        }
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        put("osm", name, bytes);
    }
    fs::remove_all(tmp);
}

}  // namespace

// Exits with 2 on wrong usage; a seed that cannot be built ends the run with 1 through must.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orbisto-fuzz-seeds OUT_DIR\n");
        return 2;
    }
    g_out = argv[1];
    sheets_fst_profiles_models();
    admin();
    queries();
    csv();
    json();
    geojson();
    osm();
    return 0;
}
