// The street-name map, the words map with its posting lists, and the grid.
#include <algorithm>

#include "sheet/records.h"
#include "writer/fst.h"
#include "writer/sections.h"

namespace orbisto {

Result<std::string> write_street_map(std::vector<StreetKey>& keys, const SheetDescription& desc) {
    // Key order; on equal keys the street's own key before another's extra key.
    std::sort(keys.begin(), keys.end(), [](const StreetKey& a, const StreetKey& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.primary != b.primary) return a.primary;
        return a.street < b.street;
    });
    FstBuilder fst;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Primaries sort first within a key, so a primary that follows an equal key follows
        // another primary: the same street is a harmless repeat, a different one is an error.
        // Extra keys yield silently: with primary street 4 and extra street 7, 4 is stored; with
        // extras 3 and 7, 3 is.
        if (i > 0 && keys[i].key == keys[i - 1].key) {
            if (!keys[i].primary || keys[i].street == keys[i - 1].street) continue;
            const auto a = keys[i - 1].street, b = keys[i].street;
            return Error("streets " + std::to_string(a) + " and " + std::to_string(b) + " ('" +
                         desc.streets[b].name + "') have the same key in the same commune");
        }
        if (Status st = fst.insert(keys[i].key, keys[i].street); !st.ok()) return st.take_error();
    }
    return fst.finish();
}

Result<WordSections> write_words(std::map<std::string, std::vector<std::uint32_t>>& word_streets) {
    WordSections out;
    FstBuilder fst;
    for (auto& [word, list] : word_streets) {
        list.erase(std::unique(list.begin(), list.end()), list.end());  // streets come in ascending order
        if (list.size() > kMaxPostings) continue;  // too common to be evidence; the search skips such lists
        // The map value is the byte position where this word's list begins, so it must be taken
        // before encoding appends to postings. The std::map iterates in the strictly ascending
        // order that insert demands.
        const std::uint64_t offset = out.postings.size();
        encode_posting_list(out.postings, list.data(), list.size());
        if (Status st = fst.insert(word, offset); !st.ok()) return st.take_error();
        ++out.word_count;
    }
    auto map = fst.finish();
    if (!map.ok()) return map.take_error();
    out.word_map = std::move(*map);
    return out;
}

std::string write_grid(std::map<std::uint32_t, std::vector<std::uint32_t>>& grid) {
    std::string out, tail;
    put_u32(out, static_cast<std::uint32_t>(grid.size()));
    for (auto& [cell, list] : grid) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        // Records go straight to out while street numbers collect in tail, which is appended after
        // the last record. A record's start counts 4-byte entries from the beginning of tail, not
        // bytes: lists of 3 and 2 streets start at 0 and 3.
        encode_grid_record(out, {cell, static_cast<std::uint32_t>(tail.size() / 4), static_cast<std::uint32_t>(list.size())});
        for (std::uint32_t s : list) put_u32(tail, s);
    }
    out += tail;
    return out;
}

}  // namespace orbisto
