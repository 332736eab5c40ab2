/*
 * Checks a sheet file from the outside in and collects what it finds as lines of text in one
 * `VerifyReport`. The container and its section checksums come first, then the three maps are
 * opened on their own, and only then is the whole sheet loaded; a failure to open the file, a map
 * or the sheet ends the run, because the later checks read through the loaded `Sheet`. After that
 * each check appends to the same report and does not stop the others. Within a check, a defect
 * that makes the following bytes impossible to locate ends that check, while a merely bad value is
 * noted and the scan goes on.
 */
#include "sheet/verify.h"

#include <algorithm>
#include <functional>

#include <zlib.h>

#include "fst/node.h"
#include "sheet/sheet.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

// `crc32_z` takes a `size_t` length where `crc32` takes a `uInt`, so a section of any size is
// summed in one call. 0 is zlib's starting value for a CRC.
std::uint32_t crc_of(Bytes b) {
    return static_cast<std::uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

// Follows the chain of causes from the outermost error inwards: ‹cannot load› caused by ‹bad
// header› becomes ‹cannot load: bad header›.
std::string full_message(const Error& e) {
    std::string m = e.message;
    for (auto c = e.cause; c; c = c->cause) m += ": " + c->message;
    return m;
}

// Walks every path of a map, checking each node, the ascending order of
// transition inputs and the key count; calls `visit` for every key.
void walk_fst(const FstMap& map, std::string_view name, VerifyReport& report,
              const std::function<void(std::string_view, std::uint64_t)>& visit) {
    const std::string where = std::string(name) + " map";
    // The checksum is optional. Where present, the last four bytes of the map are left out of the
    // sum. A mismatch does not end the walk, which may still show where the damage lies.
    if (map.checksum) {
        const Bytes body = map.data.substr(0, map.data.size() - 4);
        if (crc_of(body) != *map.checksum) report.problems.push_back(where + ": checksum mismatch");
    }
    // One level of the depth-first walk: `next` is the transition to take next and `out` the sum
    // of the outputs on the way to this node. `last_input` starts at -1 so that input byte 0
    // passes as a first transition.
    struct Frame {
        fst_node::Node node;
        std::uint32_t next = 0;
        std::uint64_t out = 0;
        int last_input = -1;
    };
    std::vector<Frame> stack;
    // Holds the input bytes along the current path, one for each frame above the root. It must
    // grow and shrink together with `stack`.
    std::string key;
    fst_node::Node root;
    if (!fst_node::decode(map.data, map.version, map.root, root)) {
        report.problems.push_back(where + ": root node is corrupt");
        return;
    }
    std::uint64_t keys = 0, steps = 0;
    // Nodes can be shared, so a sound map may have more paths than nodes, but a damaged target can
    // also form a cycle. The limit guarantees an end: 1000 bytes and 10 keys allow max(64000,
    // 5120) + 1024 = 65024 steps.
    const std::uint64_t step_limit = std::max<std::uint64_t>(map.data.size() * 64, map.key_count * 512) + 1024;
    stack.push_back({root, 0, 0, -1});
    // A final root means that the empty string is a key; the loop below counts only keys of at
    // least one byte.
    if (root.is_final) ++keys, visit(key, root.final_output);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.node.ntrans) {
            stack.pop_back();
            // The root frame added no byte, so when it is popped `key` is already empty and must
            // not be shortened.
            if (!key.empty()) key.pop_back();
            continue;
        }
        if (++steps > step_limit) {
            report.problems.push_back(where + ": more paths than its size allows — corrupt");
            return;
        }
        fst_node::Trans t;
        if (!fst_node::trans_at(map.data, f.node, f.next++, t)) {
            report.problems.push_back(where + ": a transition points outside the map (near key '" + key + "')");
            return;
        }
        // Strictly ascending inputs rule out duplicates as well, so no two paths spell the same
        // key. Comparing as `int` keeps the initial -1 below every byte.
        if (int(t.input) <= f.last_input) {
            report.problems.push_back(where + ": transitions out of order (near key '" + key + "')");
            return;
        }
        f.last_input = t.input;
        fst_node::Node child;
        if (!fst_node::decode(map.data, map.version, t.target, child)) {
            report.problems.push_back(where + ": a node is corrupt (near key '" + key + "')");
            return;
        }
        // Computed before the push below, which may reallocate `stack` and leave `f` dangling. `f`
        // must not be used after that push.
        const std::uint64_t out = f.out + t.output;
        key.push_back(static_cast<char>(t.input));
        // The value of a key is the sum of the outputs on its path plus the final output of its
        // last node. That final output is not passed down to longer keys: with 5 on the path and a
        // final output of 2, the key has value 7 while its extensions start from 5.
        if (child.is_final) ++keys, visit(key, out + child.final_output);
        stack.push_back({child, 0, out, -1});
    }
    // Reached only after a complete walk; the early returns above would make the count
    // meaningless.
    if (keys != map.key_count)
        report.problems.push_back(where + ": holds " + std::to_string(keys) + " keys but its footer says " +
                                  std::to_string(map.key_count));
}

std::string street_label(std::uint64_t s) { return "street record " + std::to_string(s); }

// Decodes each house list to its end, since the lists have a variable length and a wrong count or
// a stray byte shows only there. Street and commune problems share one limit of 20 lines.
void check_streets(const Sheet& sheet, VerifyReport& report) {
    std::size_t reported = 0;
    // Counts every problem but stores only the first 20, so that a badly damaged sheet does not
    // flood the report. With 25 problems the closing line says 5 more.
    auto problem = [&](std::string text) {
        if (reported++ < 20) report.problems.push_back(std::move(text));
    };
    for (std::uint64_t s = 0; s < sheet.street_count(); ++s) {
        const StreetRecord r = street_record(sheet, s);
        if (street_name(sheet, r).empty()) problem(street_label(s) + ": name is empty or not UTF-8");
        HouseCursor cursor = house_entries(sheet, s);
        std::uint64_t n = 0;
        HouseEntry h;
        while (cursor.next(&h)) ++n;
        // A list must decode without error and give as many houses as its record states. Only then
        // does the end position mean anything, hence the `else` on the next test.
        if (cursor.broken || n != r.house_count)
            problem(street_label(s) + ": " + std::to_string(n) + " of " + std::to_string(r.house_count) +
                    " houses decode");
        else if (cursor.pos != cursor.data.size())
            problem(street_label(s) + ": house data does not end where the next street's begins");
    }
    // An empty name counts as a problem only at a non-zero offset; at offset 0 it is accepted.
    for (std::uint64_t c = 0; c < sheet.commune_count(); ++c)
        if (name_at(sheet, commune_record(sheet, c).name_offset).empty() &&
            commune_record(sheet, c).name_offset != 0)
            problem("commune record " + std::to_string(c) + ": name is not UTF-8 or runs past names");
    if (reported > 20) report.problems.push_back("... and " + std::to_string(reported - 20) + " more record problems");
}

void check_grid(const SheetFile& file, const Sheet& sheet, VerifyReport& report) {
    const Bytes grid = file.section(kSecGrid);
    // The section starts with a u32 cell count, followed by 12 bytes for each cell: 3 cells need 4
    // + 36 = 40 bytes. The 64-bit product keeps a huge count from wrapping round to a small size.
    if (grid.size() < 4 || 4 + 12 * std::uint64_t(load_u32(grid.data())) > grid.size()) {
        report.problems.push_back("grid: cell count does not fit the section");
        return;
    }
    if (sheet.grid_tail.size() % 4 != 0) report.problems.push_back("grid: street list is not whole u32 values");
    const std::uint64_t cells = sheet.grid_cells.size() / kGridRecordSize, tail = sheet.grid_tail.size() / 4;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < cells; ++i) {
        const GridRecord r = decode_grid_record(sheet.grid_cells.data() + i * kGridRecordSize);
        // The keys must rise strictly, so a repeated cell is reported too. The first cell is
        // exempt because `previous` is then only a placeholder and key 0 is valid.
        if (i > 0 && r.cell <= previous) return report.problems.push_back("grid: cells out of order at cell " + std::to_string(i));
        previous = r.cell;
        if (r.cell >= kGridRows * kGridCols) return report.problems.push_back("grid: cell key out of range at cell " + std::to_string(i));
        // Testing `start` first keeps `tail - r.start` from wrapping. With a tail of 10 values,
        // start 8 and count 3 fail, as only 2 values remain.
        if (r.start > tail || r.count > tail - r.start)
            return report.problems.push_back("grid: cell " + std::to_string(i) + " lists streets past the section");
        for (std::uint64_t k = 0; k < r.count; ++k)
            if (load_u32(sheet.grid_tail.data() + 4 * (r.start + k)) >= sheet.street_count())
                return report.problems.push_back("grid: cell " + std::to_string(i) + " names an unknown street");
    }
}

// Layout: a u32 count, then for each entry a length byte and that many bytes of text. An entry
// that is not UTF-8 does not stop the scan, because its length still leads to the next one.
void check_suffixes(Bytes section, VerifyReport& report) {
    if (section.size() < 4) return report.problems.push_back("suffixes: section shorter than its count");
    const std::uint64_t count = load_u32(section.data());
    std::size_t pos = 4;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The first test protects the read of the length byte in the second. A length of 5 at
        // position 4 needs a section of at least 10 bytes. Messages number the entries from 1.
        if (pos >= section.size() || pos + 1 + std::uint8_t(section[pos]) > section.size())
            return report.problems.push_back("suffixes: entry " + std::to_string(i + 1) + " runs past the section");
        if (!is_valid_utf8(section.substr(pos + 1, std::uint8_t(section[pos]))))
            report.problems.push_back("suffixes: entry " + std::to_string(i + 1) + " is not UTF-8");
        pos += 1 + std::uint8_t(section[pos]);
    }
    if (pos != section.size()) report.problems.push_back("suffixes: bytes after the last entry");
}

// An entry is one byte that is not examined here, a u16 key length, the key, a u16 value length
// and the value. An empty section is accepted.
void check_profile(Bytes section, VerifyReport& report) {
    if (section.empty()) return;
    if (section.size() < 4) return report.problems.push_back("profile: section shorter than its count");
    const std::uint64_t count = load_u32(section.data());
    std::size_t pos = 4;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (section.size() - pos < 3) return report.problems.push_back("profile: entry " + std::to_string(i) + " is truncated");
        const std::size_t k = load_u16(section.data() + pos + 1);
        // The `+ 2` covers the value length that is read next. Each test subtracts only what
        // earlier tests have shown to be there, so the unsigned differences cannot wrap.
        if (section.size() - pos - 3 < k + 2) return report.problems.push_back("profile: entry " + std::to_string(i) + " is truncated");
        const std::size_t v = load_u16(section.data() + pos + 3 + k);
        if (section.size() - pos - 5 - k < v) return report.problems.push_back("profile: entry " + std::to_string(i) + " is truncated");
        if (!is_valid_utf8(section.substr(pos + 3, k)) || !is_valid_utf8(section.substr(pos + 5 + k, v)))
            report.problems.push_back("profile: entry " + std::to_string(i) + " is not UTF-8");
        // A key of 4 bytes and a value of 10 advance by 5 + 4 + 10 = 19. `pos` stays within the
        // section, which the subtractions at the top of the loop rely on.
        pos += 5 + k + v;
    }
    if (pos != section.size()) report.problems.push_back("profile: bytes after the last entry");
}

void check_admin(const std::filesystem::path& path, VerifyReport& report) {
    const std::filesystem::path sidecar = path.parent_path() / admin_sidecar_name(path);
    std::error_code ec;
    // The sidecar is optional, so its absence is a note and leaves the report sound. With `ec` the
    // call does not throw; an error while looking also ends in this note.
    if (!std::filesystem::exists(sidecar, ec)) return report.notes.push_back("no admin sidecar");
    std::FILE* f = std::fopen(sidecar.c_str(), "rb");
    if (!f) return report.problems.push_back(sidecar.string() + ": cannot be read");
    std::string bytes;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    if (bytes.size() < 9 || bytes.compare(0, 4, "WOFA") != 0)
        return report.problems.push_back(sidecar.string() + ": not a WOFA admin sidecar");
    const std::uint64_t count = load_u32(bytes.data() + 4);
    std::size_t pos = 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto truncated = [&] { report.problems.push_back(sidecar.string() + ": region " + std::to_string(i) + " is truncated"); };
        if (pos >= bytes.size()) return truncated();
        const std::size_t name_len = std::uint8_t(bytes[pos]);
        // The fixed part of a region is 19 bytes: the name length, 16 bytes that are not examined
        // here and the u16 ring count. The name comes on top, between the length and the 16 bytes.
        if (bytes.size() - pos < name_len + 19) return truncated();
        if (!is_valid_utf8(std::string_view(bytes).substr(pos + 1, name_len)))
            report.problems.push_back(sidecar.string() + ": region " + std::to_string(i) + " name is not UTF-8");
        const std::size_t rings = load_u16(bytes.data() + pos + 1 + name_len + 16);
        pos += name_len + 19;
        for (std::size_t r = 0; r < rings; ++r) {
            if (bytes.size() - pos < 2) return truncated();
            const std::size_t points = load_u16(bytes.data() + pos);
            // A ring is a u16 point count and 8 bytes for each point, so 5 points take 42 bytes.
            // The coordinates themselves are not checked, only that they are all there.
            if (bytes.size() - pos - 2 < points * 8) return truncated();
            pos += 2 + points * 8;
        }
    }
    if (pos != bytes.size()) report.problems.push_back(sidecar.string() + ": bytes after the last region");
}

}  // namespace

std::string_view section_name(unsigned id) {
    // Indexed by section id, so the order must follow the ids; entry 0 is blank because 0 is not a
    // valid id. The views point to string literals and stay valid for good.
    static constexpr std::string_view names[] = {
        "", "commune_names", "communes_meta", "commune_lists", "street_names", "streets_meta",
        "houses", "names", "suffixes", "grid", "SEC_PARSER", "SEC_RANK", "words", "word_postings",
        "commune_coords", "profile", "checksums", "meta"};
    return id < std::size(names) ? names[id] : std::string_view{};
}

std::string write_checksum_section(const std::vector<std::pair<unsigned, std::string_view>>& sections) {
    std::string out = "OBCK";
    // The count and each id take a single byte, so at most 255 sections can be listed. The result
    // is 5 bytes plus 5 for each section, a size that `verify_sheet` requires exactly.
    out.push_back(static_cast<char>(sections.size()));
    for (const auto& [id, payload] : sections) {
        out.push_back(static_cast<char>(id));
        put_u32(out, crc_of(payload));
    }
    return out;
}

VerifyReport verify_sheet(const std::filesystem::path& path) {
    VerifyReport report;
    auto file = open_sheet_file(path);
    if (!file.ok()) {
        report.problems.push_back(full_message(file.error()));
        return report;
    }

    // Section checksums first: they name the damaged section even when the
    // damage makes the sheet unloadable.
    const Bytes sums = file->section(kSecChecksums);
    // Without the section the other checks still run. The size test comes last, as it needs the
    // count byte at offset 4; 3 entries must give exactly 20 bytes.
    if (sums.empty()) {
        report.notes.push_back("no section checksums (built by an older builder)");
    } else if (sums.size() < 5 || sums.compare(0, 4, "OBCK") != 0 || sums.size() != 5 + 5 * std::size_t{std::uint8_t(sums[4])}) {
        report.problems.push_back("checksums: section is malformed");
    } else {
        for (std::size_t i = 0; i < std::uint8_t(sums[4]); ++i) {
            const unsigned id = std::uint8_t(sums[5 + 5 * i]);
            // The checksum section cannot list itself, since storing its own CRC would change the
            // bytes being summed. A bad id skips just this entry, as the entries have a fixed
            // size.
            if (id == 0 || id > kMaxSections || id == kSecChecksums) {
                report.problems.push_back("checksums: names an unknown section " + std::to_string(id));
                continue;
            }
            if (crc_of(file->section(id)) != load_u32(sums.data() + 6 + 5 * i))
                report.problems.push_back("section " + std::to_string(id) + " (" + std::string(section_name(id)) +
                                          "): checksum mismatch — the section is damaged");
        }
    }

    // The maps first, so that a map that does not open is named by its
    // section (the loader's own message is only "FST error").
    bool maps_open = true;
    // All three are tried before giving up, so one run names each map that does not open.
    for (unsigned id : {kSecCommuneNames, kSecStreetNames, kSecWords}) {
        auto map = FstMap::open(file->section(id));
        if (!map.ok()) {
            report.problems.push_back("section " + std::to_string(id) + " (" + std::string(section_name(id)) +
                                      "): " + full_message(map.error()));
            maps_open = false;
        }
    }
    if (!maps_open) return report;

    auto loaded = load_sheet(path);
    if (!loaded.ok()) {
        report.problems.push_back(full_message(loaded.error()));
        return report;
    }
    // Borrowed from `loaded`, which must outlive the checks below and the lambdas that capture
    // `sheet`.
    const Sheet& sheet = **loaded;
    ProfileScope scope(*sheet.profile);

    walk_fst(sheet.commune_names, "commune_names", report, [&](std::string_view key, std::uint64_t v) {
        // The value packs a run in `commune_lists`: the low 16 bits are its length and the rest
        // its start, both in u32 units. 0x50003 means 3 entries from entry 5.
        const std::uint64_t start = v >> 16, count = v & 0xFFFF, lists = sheet.commune_lists.size() / 4;
        if (count == 0 || start > lists || count > lists - start) {
            report.problems.push_back("commune_names: '" + std::string(key) + "' points outside commune_lists");
            return;
        }
        for (std::uint64_t i = 0; i < count; ++i)
            if (load_u32(sheet.commune_lists.data() + 4 * (start + i)) >= sheet.commune_count())
                return report.problems.push_back("commune_lists: '" + std::string(key) + "' lists an unknown commune");
    });
    std::size_t bad_keys = 0;
    walk_fst(sheet.street_names, "street_names", report, [&](std::string_view key, std::uint64_t v) {
        // A key is a street name, the byte 0x1F and a commune code. The last 0x1F is the one that
        // counts, and the code after it must equal that of the commune the street record refers
        // to.
        const auto sep = key.rfind('\x1f');
        const StreetRecord r = street_record(sheet, v & 0xFFFFFFFFu);
        if ((v & 0xFFFFFFFFu) >= sheet.street_count() || sep == std::string_view::npos ||
            key.substr(sep + 1) != commune_record(sheet, r.commune).code) {
            // Only the first five bad keys get a line; one is enough to make the report unsound.
            if (bad_keys++ < 5)
                report.problems.push_back("street_names: key '" + std::string(key.substr(0, sep)) +
                                          "' names a street of another commune or none");
        }
    });
    // The visitor does nothing: this call is made for the checks `walk_fst` does itself.
    walk_fst(sheet.words, "words", report, [](std::string_view, std::uint64_t) {});
    check_streets(sheet, report);
    check_grid(*file, sheet, report);
    check_suffixes(file->section(kSecSuffixes), report);
    check_profile(file->section(kSecProfile), report);
    // The sheet has loaded by now, so malformed metadata does not make loading fail; it shows only
    // as a section with bytes but no parsed `meta`.
    if (!file->section(kSecMeta).empty() && !sheet.meta) report.problems.push_back("meta: section is malformed");
    check_admin(path, report);
    return report;
}

}  // namespace orbisto
