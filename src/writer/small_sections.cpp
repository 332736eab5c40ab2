// The suffix table and the metadata section.
#include "sheet/records.h"
#include "writer/sections.h"

namespace orbisto {

// Interns suffix texts as ids and serialises two small sections. write_streets asks for an id per
// house while it fills the houses section, so the suffix table is complete only afterwards and
// write_suffixes has to run later. Ids start at 1, and id n is entry n - 1 of the written table.
std::uint32_t SuffixIds::id(const std::string& text) {
    const std::string t(cut_utf8(text, 255));
    auto [it, fresh] = ids.emplace(t, static_cast<std::uint32_t>(texts.size() + 1));
    if (fresh) texts.push_back(t);
    return it->second;
}

std::string write_suffixes(const SuffixIds& suffixes) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(suffixes.texts.size()));
    for (const auto& t : suffixes.texts) encode_short_text(out, t);
    return out;
}

Result<std::string> write_meta(const std::vector<std::pair<std::string, std::string>>& meta) {
    std::string out;
    // No entries give an empty section, without even a zero count.
    if (meta.empty()) return out;
    if (meta.size() > 1024) return Error("at most 1024 metadata entries");
    put_u32(out, static_cast<std::uint32_t>(meta.size()));
    for (const auto& [k, v] : meta) {
        // The key length is stored in 16 bits, so 65,535 bytes is the longest key.
        if (k.size() > 0xFFFF) return Error("metadata key too long");
        put_u16(out, static_cast<std::uint16_t>(k.size()));
        out += k;
        put_u32(out, static_cast<std::uint32_t>(v.size()));
        out += v;
    }
    return out;
}

}  // namespace orbisto
