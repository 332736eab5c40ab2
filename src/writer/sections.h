// One writer per section group of an address sheet; `write_sheet` runs them
// in order and assembles the container. Record layouts come from
// sheet/records.h, shared with the reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "writer/description.h"
#include "writer/names.h"

namespace orbisto {

// communes_meta, commune_coords, commune_lists and the commune-name map.
struct CommuneSections {
    std::string meta, coords, lists, name_map;
};
Result<CommuneSections> write_communes(const std::vector<BuildCommune>& communes, NamesBlob& names);

// House-number suffix texts by id, in first-seen order (id 0 is the empty text).
struct SuffixIds {
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::uint32_t> ids{{"", 0}};
    std::uint32_t id(const std::string& text);
};
std::string write_suffixes(const SuffixIds& suffixes);

// One street-map key: name form, 0x1F, commune code.
struct StreetKey {
    std::string key;
    std::uint32_t street;
    bool primary;  // the street-key form (an extra plain form otherwise)
};

// streets_meta and houses, plus what the indexes are built from: the street
// keys, the words of each street and the grid cells it touches.
struct StreetSections {
    std::string meta, houses;
    std::vector<StreetKey> keys;
    std::map<std::string, std::vector<std::uint32_t>> word_streets;  // streets ascending, may repeat
    std::map<std::uint32_t, std::vector<std::uint32_t>> grid;         // cell -> streets, may repeat
    std::uint64_t house_total = 0;
};
Result<StreetSections> write_streets(const SheetDescription& desc, NamesBlob& names, SuffixIds& suffixes);

// The street-name map; sorts `keys`. Fails when two streets of one commune share a key.
Result<std::string> write_street_map(std::vector<StreetKey>& keys, const SheetDescription& desc);

// The words map and word_postings. Lists longer than a posting list may hold
// are left out (too common to be evidence).
struct WordSections {
    std::string word_map, postings;
    std::uint64_t word_count = 0;
};
Result<WordSections> write_words(std::map<std::string, std::vector<std::uint32_t>>& word_streets);

std::string write_grid(std::map<std::uint32_t, std::vector<std::uint32_t>>& grid);

// The meta section; empty when there are no entries.
Result<std::string> write_meta(const std::vector<std::pair<std::string, std::string>>& meta);

}  // namespace orbisto
