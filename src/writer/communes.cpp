// communes_meta, commune_coords, commune_lists and the commune-name map.
#include <algorithm>

#include "sheet/records.h"
#include "text/normalize.h"
#include "writer/fst.h"
#include "writer/sections.h"

namespace orbisto {

Result<CommuneSections> write_communes(const std::vector<BuildCommune>& communes, NamesBlob& names) {
    CommuneSections out;
    // The sorted map merges equal names and hands each key to the FST builder once, in byte order.
    std::map<std::string, std::vector<std::uint32_t>> keys;  // normalized name -> communes
    std::unordered_map<std::string, std::uint32_t> codes;
    for (std::uint32_t c = 0; c < communes.size(); ++c) {
        const BuildCommune& bc = communes[c];
        if (bc.code.size() > 8 || bc.code.find('\0') != std::string::npos || bc.code.find('\x1f') != std::string::npos)
            return Error("commune code '" + bc.code + "' must be at most 8 bytes without NUL or 0x1F");
        if (!codes.emplace(bc.code, c).second) return Error("commune code '" + bc.code + "' is used twice");
        if (bc.name.size() > kMaxNameBytes) return Error("commune '" + bc.code + "' has a name longer than 255 bytes");
        auto name_off = names.add(bc.name);
        if (!name_off.ok()) return name_off.take_error();
        encode_commune_record(out.meta, bc.code, *name_off, bc.weight);
        put_i32(out.coords, bc.lat);
        put_i32(out.coords, bc.lon);
        // Names that normalize alike share one list, which holds commune indexes in ascending
        // order. The same index gives a commune's position in meta and coords.
        keys[normalize(bc.name)].push_back(c);
    }
    // Map values: start (in u32 elements) << 16 | count of the name's slice.
    FstBuilder fst;
    for (auto& [key, list] : keys) {
        // Each list element takes four bytes, so the byte size divided by 4 is the element index.
        // With 12 bytes already written and two communes, start is 3 and the map value is (3 <<
        // 16) | 2 = 196610.
        const std::uint64_t start = out.lists.size() / 4;
        // The count has only the low 16 bits of the value; a larger one would spill into start.
        // Entries past 65535 are left out.
        const std::size_t count = std::min<std::size_t>(list.size(), 0xFFFF);
        for (std::size_t i = 0; i < count; ++i) put_u32(out.lists, list[i]);
        if (Status st = fst.insert(key, (start << 16) | count); !st.ok()) return st.take_error();
    }
    auto map = fst.finish();
    if (!map.ok()) return map.take_error();
    out.name_map = std::move(*map);
    return out;
}

}  // namespace orbisto
