/*
 * Turns OpenStreetMap data into calls of `collector->add`, one for each house address. `read_osm`
 * and `read_osm_bytes` wrap a path or a byte buffer in an `osmium::io::File`, and `read_osm_file`
 * reads it twice: relations alone first, then everything, because areas can be assembled only once
 * their member lists are known. `AddressHandler` gathers addresses, interpolation lines and
 * boundaries during the second pass. When reading is over, `expand_interpolation` adds the houses
 * between numbered nodes, boundaries fill in absent cities, and the collector receives the result.
 * Exceptions on the way become an `Error` with the input's name.
 */
#include "writer/osm.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// libosmium's headers trip GCC's string-overread analysis in code we do not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <osmium/area/assembler.hpp>
#include <osmium/area/multipolygon_manager.hpp>
#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/relations/relations_manager.hpp>
#include <osmium/tags/tags_filter.hpp>
#include <osmium/visitor.hpp>
#pragma GCC diagnostic pop

namespace orbisto {
namespace {

using LocationIndex = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
using LocationHandler = osmium::handler::NodeLocationsForWays<LocationIndex>;

// One house on its way to the collector. An empty string means that the source did not give the
// value; `origin` tells in words which object it came from.
struct OsmAddress {
    std::string street, number, postcode, city, origin;
    double lat = 0, lon = 0;
};

// An interpolation way kept for later, since its end nodes are looked up by id among the finished
// addresses. `nodes` keeps the order of the way, and a location in it may be invalid.
struct Interpolation {
    std::string kind, street, postcode, city, origin;
    std::vector<std::pair<osmium::object_id_type, osmium::Location>> nodes;
};

struct Boundary {
    std::string name;
    int level = 0;
    // The box starts inside out, so the first point sets both bounds of each axis.
    double min_lat = 90, min_lon = 180, max_lat = -90, max_lon = -180;
    std::vector<std::vector<std::pair<double, double>>> rings;  // (lat, lon); parity over all rings

    // Casts a ray towards greater longitude and flips `inside` at each edge it crosses. Inner
    // rings count like outer ones, so a point in a hole crosses twice and ends up outside. For a
    // square from 0 to 2 on both axes, the point (1, 1) crosses only the edge at longitude 2 and
    // is inside.
    bool contains(double lat, double lon) const {
        if (lat < min_lat || lat > max_lat || lon < min_lon || lon > max_lon) return false;
        bool inside = false;
        for (const auto& ring : rings) {
            // An empty ring makes `j` wrap round, but the loop body then never runs.
            for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
                const auto [ai, oi] = ring[i];
                const auto [aj, oj] = ring[j];
                // The first test holds only when the edge's ends lie on different sides of `lat`,
                // so `aj - ai` is not zero in the division. It also drops the zero-length edge of
                // a ring that repeats its first point.
                if ((lat < ai) != (lat < aj) && lon < oi + (oj - oi) * (lat - ai) / (aj - ai)) inside = !inside;
            }
        }
        return inside;
    }
};

// libosmium walks a tag list from NUL byte to NUL byte and stops when it
// lands exactly on the list's end. A key or value that holds a NUL byte
// (possible in PBF, whose strings carry their length) throws the walk off
// its pairs, and with an odd number of them it runs past the list (a read
// beyond the buffer in libosmium's own tag lookups and in ours). Every
// object of a buffer is checked before any handler sees it: a tag list must
// end with a NUL byte and hold an even number of them.
bool tags_well_formed(const osmium::TagList& tags) {
    // The strings follow the list's header directly, and `byte_size` counts that header too.
    const auto* begin = reinterpret_cast<const char*>(tags.data()) + sizeof(osmium::TagList);
    const auto* end = reinterpret_cast<const char*>(tags.data()) + tags.byte_size();
    // A list of nothing but its header has no tags and passes. This must come before the read of
    // `end[-1]`.
    if (end <= begin) return end == begin;
    return end[-1] == '\0' && std::count(begin, end, '\0') % 2 == 0;
}

// Throws at the first bad object, which ends the whole read; `read_osm_file` turns it into an
// `Error`.
void check_tags(const osmium::memory::Buffer& buffer) {
    for (const osmium::OSMObject& object : buffer.select<osmium::OSMObject>())
        if (!tags_well_formed(object.tags()))
            throw std::runtime_error(std::string(osmium::item_type_to_name(object.type())) + " " +
                                     std::to_string(object.id()) + " has a tag key or value with a NUL byte");
}

// An absent key and an empty value both give the empty string, so callers need only test
// `empty()`.
std::string tag(const osmium::TagList& tags, const char* key) {
    const char* v = tags.get_value_by_key(key);
    return v ? std::string(v) : std::string();
}

// Centroid of a ring of (lat, lon) points by the shoelace formula; the mean
// of the points when the ring has no area.
std::pair<double, double> ring_centroid(const std::vector<std::pair<double, double>>& ring) {
    // `a` sums to twice the signed area, hence the division by `3 * a` rather than six times the
    // area. The square (0,0), (0,2), (2,2), (2,0) gives a = 8 and cx = cy = 24, so the centroid is
    // (1, 1). The sign cancels out, so the direction of the ring does not matter. The ring must
    // hold at least one point, as the mean divides by its size.
    double a = 0, cx = 0, cy = 0, mx = 0, my = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto [y0, x0] = ring[i];
        const auto [y1, x1] = ring[(i + 1) % ring.size()];
        const double cross = x0 * y1 - x1 * y0;
        a += cross;
        cx += (x0 + x1) * cross;
        cy += (y0 + y1) * cross;
        mx += x0;
        my += y0;
    }
    if (std::fabs(a) < 1e-18) return {my / double(ring.size()), mx / double(ring.size())};
    return {cy / (3 * a), cx / (3 * a)};
}

class AddressHandler : public osmium::handler::Handler {
public:
    std::vector<OsmAddress> addresses;
    // Holds indexes rather than pointers because `addresses` grows and moves its elements. Only
    // nodes that `add` accepted are listed.
    std::unordered_map<osmium::object_id_type, std::size_t> node_address;  // node id -> addresses index
    std::vector<Interpolation> interpolations;
    std::vector<Boundary> boundaries;
    OsmReadStats stats;
    int locality_level = 8;

    void node(const osmium::Node& n) {
        // `lat()` and `lon()` throw on an invalid location, which would end the whole read.
        if (!n.location().valid()) return;
        if (add(n.tags(), n.location().lat(), n.location().lon(), "node " + std::to_string(n.id()))) {
            // The index is that of the element `add` has just appended, so nothing may be pushed
            // in between. If a node id occurs twice, the first address stays.
            node_address.emplace(n.id(), addresses.size() - 1);
            ++stats.from_nodes;
        }
    }

    void way(const osmium::Way& w) {
        const auto& tags = w.tags();
        // An interpolation way is never read as a house itself, even if it has a house number. Its
        // nodes are stored with whatever location they have; `expand_interpolation` checks them.
        if (const char* kind = tags.get_value_by_key("addr:interpolation")) {
            Interpolation ip{kind, tag(tags, "addr:street"), tag(tags, "addr:postcode"), tag(tags, "addr:city"),
                             "way " + std::to_string(w.id()), {}};
            for (const auto& nr : w.nodes()) ip.nodes.emplace_back(nr.ref(), nr.location());
            interpolations.push_back(std::move(ip));
            return;
        }
        if (!tags.has_key("addr:housenumber")) return;
        std::vector<std::pair<double, double>> ring;
        // Nodes without a location are left out, so a building cut by the edge of an extract is
        // placed by the nodes that remain.
        for (const auto& nr : w.nodes())
            if (nr.location().valid()) ring.emplace_back(nr.location().lat(), nr.location().lon());
        if (ring.empty()) return;
        // A closed way names its first node again at the end. Dropping it keeps that point from
        // counting twice in the mean that `ring_centroid` falls back to.
        if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
        const auto [lat, lon] = ring_centroid(ring);
        if (add(tags, lat, lon, "way " + std::to_string(w.id()))) ++stats.from_ways;
    }

    // Receives the areas that the multipolygon manager assembles during pass 2, with rings already
    // joined and tags taken from the way or relation.
    void area(const osmium::Area& a) {
        const auto& tags = a.tags();
        const bool boundary = tags.has_tag("boundary", "administrative");
        // Without this, a closed building way would be added twice, once by `way` and once here.
        if (a.from_way() && !boundary) return;  // buildings drawn as ways are read as ways
        std::vector<std::vector<std::pair<double, double>>> rings;
        for (const auto& outer : a.outer_rings()) {
            rings.emplace_back();
            for (const auto& nr : outer) rings.back().emplace_back(nr.location().lat(), nr.location().lon());
            // Outer and inner rings go into one flat list, which is enough for the parity test in
            // `Boundary::contains`.
            for (const auto& inner : a.inner_rings(outer)) {
                rings.emplace_back();
                for (const auto& nr : inner) rings.back().emplace_back(nr.location().lat(), nr.location().lon());
            }
        }
        if (rings.empty()) return;
        if (boundary) {
            const char* name = tags.get_value_by_key("name");
            const char* level = tags.get_value_by_key("admin_level");
            if (!name || !level) return;
            Boundary b{name, std::atoi(level), 90, 180, -90, -180, std::move(rings)};
            // `atoi` gives 0 for text that does not start with a number, so such levels are
            // dropped here. With a `locality_level` of 8, level 6 is kept and level 10 is not.
            if (b.level <= 0 || b.level > locality_level) return;
            for (const auto& r : b.rings)
                for (const auto& [lat, lon] : r) {
                    b.min_lat = std::min(b.min_lat, lat), b.max_lat = std::max(b.max_lat, lat);
                    b.min_lon = std::min(b.min_lon, lon), b.max_lon = std::max(b.max_lon, lon);
                }
            boundaries.push_back(std::move(b));
            ++stats.boundaries;
        }
        if (!a.from_way() && tags.has_key("addr:housenumber")) {
            // The centroid of the largest outer ring.
            std::size_t best = 0, best_size = 0;
            for (std::size_t i = 0; i < rings.size(); ++i)
                if (rings[i].size() > best_size) best = i, best_size = rings[i].size();
            auto ring = rings[best];
            if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
            const auto [lat, lon] = ring_centroid(ring);
            // An area has an id of its own, derived from its source; `orig_id` gives back the
            // relation's id for the message.
            if (add(tags, lat, lon, "relation " + std::to_string(a.orig_id()))) ++stats.from_relations;
        }
    }

private:
    // Appends one address and returns true, or returns false and leaves `addresses` alone when
    // there is no house number or neither a street nor a place. The callers count and index on the
    // strength of that result.
    bool add(const osmium::TagList& tags, double lat, double lon, std::string origin) {
        const char* number = tags.get_value_by_key("addr:housenumber");
        if (!number) return false;
        std::string street = tag(tags, "addr:street");
        if (street.empty()) street = tag(tags, "addr:place");
        if (street.empty()) return false;
        // Must run before `street` is moved below. The result reads like "node 5 (Main Street
        // 12)".
        origin += " (";
        origin += street;
        origin += ' ';
        origin += number;
        origin += ')';
        addresses.push_back({std::move(street), number, tag(tags, "addr:postcode"), tag(tags, "addr:city"),
                             std::move(origin), lat, lon});
        return true;
    }
};

// Leading decimal digits of a house number, if that is all it is.
std::optional<std::uint32_t> plain_number(const std::string& text) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the loop cannot overflow. "12"
    // gives 12, while "12a" and the empty text give nothing.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint32_t(c - '0');
    }
    return v;
}

// The houses an interpolation line stands for, between each pair of its
// numbered nodes, placed along the line in proportion to their numbers.
void expand_interpolation(const Interpolation& ip, const AddressHandler& h, std::vector<OsmAddress>* out) {
    std::uint32_t step = 0;
    if (ip.kind == "odd" || ip.kind == "even") step = 2;
    else if (ip.kind == "all") step = 1;
    else if (auto n = plain_number(ip.kind); n && *n > 0) step = *n;
    if (step == 0) return;  // alphabetic and unknown kinds
    // `along[i]` is the distance from the line's start to node i.
    std::vector<double> along(ip.nodes.size(), 0.0);
    for (std::size_t i = 1; i < ip.nodes.size(); ++i) {
        const auto& a = ip.nodes[i - 1].second;
        const auto& b = ip.nodes[i].second;
        // One missing location makes all later distances unknown, so the whole line is given up.
        if (!a.valid() || !b.valid()) return;
        // A degree of longitude shrinks with the cosine of the latitude. The result is in degrees
        // of latitude, which is fine because only ratios of distances are used.
        const double dy = b.lat() - a.lat(), dx = (b.lon() - a.lon()) * std::cos(a.lat() * M_PI / 180);
        along[i] = along[i - 1] + std::sqrt(dx * dx + dy * dy);
    }
    std::optional<std::size_t> prev;
    for (std::size_t i = 0; i < ip.nodes.size(); ++i) {
        auto it = h.node_address.find(ip.nodes[i].first);
        // A node without an address only shapes the line; `prev` stays at the last addressed node.
        if (it == h.node_address.end()) continue;
        const std::size_t cur = i;
        if (prev) {
            const OsmAddress& from = h.addresses[h.node_address.at(ip.nodes[*prev].first)];
            const OsmAddress& to = h.addresses[it->second];
            const auto a = plain_number(from.number), b = plain_number(to.number);
            const std::uint32_t lo = a && b ? std::min(*a, *b) : 0, hi = a && b ? std::max(*a, *b) : 0;
            // There must be a number strictly between the ends, the gap must be a whole number of
            // steps, and at most 1000 steps long, so that a mistyped number cannot flood the
            // output. From 1 to 8 with step 2 the gap of 7 fails. Ends that are not plain numbers
            // fail as well.
            if (a && b && hi - lo > step && (hi - lo) / step <= 1000 && (hi - lo) % step == 0) {
                const double span = along[cur] - along[*prev];
                for (std::uint32_t k = lo + step; k < hi; k += step) {
                    // `k` always rises, but `t` is measured from the `from` end. On a line running
                    // from 10 down to 2, number 4 gets t = 6/8 = 0.75.
                    const double t = double(*a < *b ? k - *a : *a - k) / double(hi - lo);
                    const double pos = along[*prev] + t * span;
                    // Finds the segment that contains `pos`. The bound `seg < cur` keeps rounding
                    // at the far end from running past the current node.
                    std::size_t seg = *prev + 1;
                    while (seg < cur && along[seg] < pos) ++seg;
                    const auto& p = ip.nodes[seg - 1].second;
                    const auto& q = ip.nodes[seg].second;
                    const double len = along[seg] - along[seg - 1];
                    // Two nodes at the same place make a segment of length zero, which must not be
                    // divided by.
                    const double f = len > 0 ? (pos - along[seg - 1]) / len : 0;
                    OsmAddress addr;
                    // The line's own street comes first, whereas the city is taken from the `from`
                    // house first.
                    addr.street = !ip.street.empty() ? ip.street : from.street;
                    addr.number = std::to_string(k);
                    // Ends with different postcodes leave open where the change lies, so the
                    // line's own postcode is used, which may be empty.
                    addr.postcode = from.postcode == to.postcode ? from.postcode : ip.postcode;
                    if (addr.postcode.empty()) addr.postcode = ip.postcode;
                    addr.city = !from.city.empty() ? from.city : ip.city;
                    addr.origin = ip.origin + " (interpolated)";
                    addr.lat = p.lat() + f * (q.lat() - p.lat());
                    addr.lon = p.lon() + f * (q.lon() - p.lon());
                    out->push_back(std::move(addr));
                }
            }
        }
        // Moves on even when nothing was filled in, so a number such as "5a" between 2 and 8
        // splits the line and neither half is expanded.
        prev = cur;
    }
}

// Naming the format explicitly keeps libosmium from deducing it from the file name.
std::string osm_format(InputFormat format) {
    switch (format) {
    case InputFormat::osm_pbf: return "pbf";
    case InputFormat::osm_xml_gz: return "osm.gz";
    case InputFormat::osm_xml_bz2: return "osm.bz2";
    default: return "osm";
    }
}

// Both passes over `file`, a file on disk or bytes in memory; `name` names
// it in the message of a failure.
Status read_osm_file(const osmium::io::File& file, const std::string& name, AddressCollector* collector,
                     const OsmOptions& options, OsmReadStats* stats) {
    // The collector is filled only after both passes, so a failure while reading leaves it without
    // any address from this input.
    try {
        // The default is false: only objects matching one of the two rules below are assembled
        // into areas.
        osmium::TagsFilter filter{false};
        filter.add_rule(true, osmium::TagMatcher{"boundary", "administrative"});
        filter.add_rule(true, osmium::TagMatcher{"addr:housenumber"});
        osmium::area::Assembler::config_type config;
        osmium::area::MultipolygonManager<osmium::area::Assembler> mp_manager{config, filter};

        // Pass 1: the relations that make multipolygons and boundaries.
        {
            osmium::io::Reader reader{file, osmium::osm_entity_bits::relation};
            while (osmium::memory::Buffer buffer = reader.read()) {
                check_tags(buffer);
                osmium::apply(buffer, mp_manager);
                if (options.progress) options.progress(1, reader.offset(), reader.file_size());
            }
            // Closing explicitly lets a late read error surface as an exception; the destructor
            // would swallow it.
            reader.close();
            // Puts the member lists in order for searching. It must follow the last relation of
            // pass 1 and precede pass 2.
            mp_manager.prepare_for_lookup();
        }

        // Pass 2: everything, with node locations for ways and areas.
        AddressHandler handler;
        handler.locality_level = options.locality_level;
        LocationIndex index;
        LocationHandler locations{index};
        locations.ignore_errors();  // extracts miss nodes at their edges
        {
            osmium::io::Reader reader{file};
            while (osmium::memory::Buffer buffer = reader.read()) {
                check_tags(buffer);
                // Each object goes through the handlers in this order, so a way has its node
                // locations before `handler` and the manager see it. That relies on nodes coming
                // before ways in the input. Finished areas come back through the callback to the
                // same `handler`.
                osmium::apply(buffer, locations, handler, mp_manager.handler([&](osmium::memory::Buffer&& areas) {
                    osmium::apply(areas, handler);
                }));
                if (options.progress) options.progress(2, reader.offset(), reader.file_size());
            }
            reader.close();
        }

        std::vector<OsmAddress> interpolated;
        for (const Interpolation& ip : handler.interpolations) expand_interpolation(ip, handler, &interpolated);
        // An interpolated house yields to a mapped house of the same number.
        std::unordered_set<std::string> mapped;
        // The separator keeps street "A1" with number "2" apart from street "A" with number "12".
        for (const OsmAddress& a : handler.addresses) mapped.insert(a.street + '\x1f' + a.number);
        // Each accepted key joins the set, so a house produced by two interpolation lines is added
        // once, from the first.
        for (OsmAddress& a : interpolated)
            if (mapped.insert(a.street + '\x1f' + a.number).second) {
                handler.addresses.push_back(std::move(a));
                ++handler.stats.interpolated;
            }

        // Localities: addr:city, else the deepest enclosing boundary.
        std::sort(handler.boundaries.begin(), handler.boundaries.end(),
                  [](const Boundary& a, const Boundary& b) { return a.level > b.level; });
        // Boundaries are now sorted from the highest level down, so the first that contains the
        // point is the deepest. A level 8 town is tried before a level 6 district.
        for (OsmAddress& a : handler.addresses) {
            if (a.city.empty()) {
                for (const Boundary& b : handler.boundaries)
                    if (b.contains(a.lat, a.lon)) {
                        a.city = b.name;
                        ++handler.stats.locality_from_boundary;
                        break;
                    }
            }
            collector->add(a.street, a.number, a.city, a.postcode, a.lat, a.lon, a.origin);
        }
        if (stats) *stats = handler.stats;
        return ok_status();
    } catch (const std::exception& e) {
        return Error(name + ": cannot read OpenStreetMap data: " + e.what());
    }
}

}  // namespace

Status read_osm(const std::filesystem::path& path, InputFormat format, AddressCollector* collector,
                const OsmOptions& options, OsmReadStats* stats) {
    // Building the `File` parses the format and can throw, so it has its own `try` ahead of the
    // one in `read_osm_file`.
    osmium::io::File file;
    try {
        file = osmium::io::File(path.string(), osm_format(format));
    } catch (const std::exception& e) {
        return Error(path.string() + ": cannot read OpenStreetMap data: " + e.what());
    }
    return read_osm_file(file, path.string(), collector, options, stats);
}

// The `File` refers to `bytes` without copying them, and both passes read from there, so the
// buffer must stay alive and unchanged until this returns.
Status read_osm_bytes(std::string_view bytes, InputFormat format, const std::string& name,
                      AddressCollector* collector, const OsmOptions& options, OsmReadStats* stats) {
    osmium::io::File file;
    try {
        // Never a null pointer: a File without a buffer reads the file it names (here: standard input).
        file = osmium::io::File(bytes.empty() ? "" : bytes.data(), bytes.size(), osm_format(format));
    } catch (const std::exception& e) {
        return Error(name + ": cannot read OpenStreetMap data: " + e.what());
    }
    return read_osm_file(file, name, collector, options, stats);
}

}  // namespace orbisto
