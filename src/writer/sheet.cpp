// Serializes a SheetDescription into the sections of an address sheet and
// assembles them into the container.
#include <string>

#include "sheet/sheet.h"
#include "sheet/street_keys.h"
#include "sheet/verify.h"
#include "text/words.h"
#include "writer/container.h"
#include "writer/description.h"
#include "writer/sections.h"

namespace orbisto {

// The result depends on the profile that is current at the call.
std::string street_map_key(std::string_view name) { return street_key(name); }

std::vector<std::string> street_index_words(std::string_view name) { return subset_words(name); }

// Splits leading digits from the rest: "12b" gives 12 and "b", "12" gives 12 and an empty suffix,
// and "b12" gives nothing. Leading zeros are lost, so "007" becomes 7.
std::optional<std::pair<std::uint32_t, std::string>> split_house_number(std::string_view text) {
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + std::uint64_t(text[i] - '0');
        // Checking after each digit keeps `n` within 32 bits before the next multiplication, so
        // the 64-bit value cannot overflow however long the text is.
        if (n > 0xFFFFFFFFu) return std::nullopt;
        ++i;
    }
    if (i == 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(n), std::string(text.substr(i)));
}

// Runs the section writers in the order their shared state needs, then packs the results. The
// first failure is returned and `summary` stays untouched.
Result<std::string> write_sheet(const SheetDescription& desc, SheetSummary* summary) {
    if (desc.format_version != 6 && desc.format_version != 7)
        return Error("format version must be 6 or 7, not " + std::to_string(desc.format_version));
    if (desc.communes.empty()) return Error("a sheet needs at least one commune");
    if (desc.streets.empty()) return Error("a sheet needs at least one street");
    if (desc.communes.size() > 0xFFFFFFFFull || desc.streets.size() > 0xFFFFFFFFull)
        return Error("too many communes or streets for 32-bit indexes");

    // Street keys and words depend on the country profile: make the sheet's
    // own profile current while they are computed, as queries will.
    auto profile_bytes = write_profile_section(desc.profile);
    if (!profile_bytes.ok()) return profile_bytes.take_error();
    // Built from the serialized bytes rather than from `desc.profile`, so the keys rest on what
    // the sheet really carries.
    const CountryProfile sheet_profile = build_profile(*profile_bytes);
    ProfileScope profile_scope(sheet_profile);

    // Passed to both the commune and the street writer, so its bytes can be taken only after both
    // have run.
    NamesBlob names;
    auto communes = write_communes(desc.communes, names);
    if (!communes.ok()) return communes.take_error();
    // Filled by `write_streets`; `write_suffixes` must therefore come later.
    SuffixIds suffix_ids;
    auto streets = write_streets(desc, names, suffix_ids);
    if (!streets.ok()) return streets.take_error();
    auto street_map = write_street_map(streets->keys, desc);
    if (!street_map.ok()) return street_map.take_error();
    auto words = write_words(streets->word_streets);
    if (!words.ok()) return words.take_error();
    std::string grid = write_grid(streets->grid);
    auto meta = write_meta(desc.meta);
    if (!meta.ok()) return meta.take_error();

    const std::uint64_t grid_cells = streets->grid.size();
    // The moves empty the strings inside `communes`, `streets` and `words`; after this only their
    // plain counters are used.
    std::vector<ContainerSection> sections = {
        {kSecCommuneNames, std::move(communes->name_map)},
        {kSecCommunesMeta, std::move(communes->meta)},
        {kSecCommuneLists, std::move(communes->lists)},
        {kSecStreetNames, std::move(*street_map)},
        {kSecStreetsMeta, std::move(streets->meta)},
        {kSecHouses, std::move(streets->houses)},
        {kSecNames, std::move(names.bytes)},
        {kSecSuffixes, write_suffixes(suffix_ids)},
        {kSecGrid, std::move(grid)},
        {kSecParser, desc.parser_section},
        {kSecRank, desc.rank_section},
        {kSecWords, std::move(words->word_map)},
        {kSecWordPostings, std::move(words->postings)},
        {kSecCommuneCoords, std::move(communes->coords)},
        {kSecProfile, std::move(*profile_bytes)},
        {kSecMeta, std::move(*meta)},
    };
    // The checksum table covers every other section (the full check reads it).
    std::vector<std::pair<unsigned, std::string_view>> covered;
    // These views point into the payloads in `sections`. The checksums are computed before the
    // insertion below, which can move those strings and leave the views dangling.
    for (const ContainerSection& s : sections) covered.emplace_back(s.id, s.payload);
    std::string checksums = write_checksum_section(covered);
    // Goes in just before the last section, so the meta section stays at the end.
    sections.insert(sections.end() - 1, ContainerSection{kSecChecksums, std::move(checksums)});
    std::string bytes = write_container(sections, desc.format_version);
    if (summary) {
        summary->communes = desc.communes.size();
        summary->streets = desc.streets.size();
        summary->houses = streets->house_total;
        summary->words = words->word_count;
        summary->grid_cells = grid_cells;
        summary->bytes = bytes.size();
    }
    return bytes;
}

}  // namespace orbisto
