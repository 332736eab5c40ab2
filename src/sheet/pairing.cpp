/*
 * Checks through metadata that a sheet file is used in its proper role and that two files belong
 * together. A missing key is never a reason to refuse; only a value that is present and wrong is.
 */
#include "sheet/pairing.h"

#include <cstdio>
#include <string>

#include "sheet/sheet.h"

namespace orbisto {

Result<std::shared_ptr<const Sheet>> open_address_sheet(const std::filesystem::path& path) {
    auto sheet = load_sheet(path);
    // A load failure is passed on as it is, so metadata is read only from a sheet that loaded.
    if (!sheet.ok()) return sheet;
    if (auto layer = meta_value(**sheet, "layer"); layer && *layer != "addresses")
        return Error(path.string() + " has layer " + std::string(*layer) +
                     ", not an address sheet — load an `addresses` layer as the main index (a POI layer goes via "
                     "--poi / orbisto_load_poi)");
    return sheet;
}

Status check_layer_pair(const Sheet& sheet, const Sheet& poi) {
    const auto s = meta_value(sheet, "country");
    const auto p = meta_value(poi, "country");
    if (s && p) {
        if (*s != *p)
            return Error("POI layer is for country " + std::string(*p) + " but the address sheet is for " +
                         std::string(*s) + " — wrong file pair");
    } else {
        // A missing country only warns. The layer checks below still run and can refuse the pair.
        std::fputs("warning: sheet without country identity (pre-v6 or no --meta) — pair not verified\n", stderr);
    }
    if (auto layer = meta_value(sheet, "layer"); layer && *layer != "addresses")
        return Error("expected an address sheet, got layer " + std::string(*layer));
    if (auto layer = meta_value(poi, "layer"); layer && *layer != "poi")
        return Error("expected a POI layer as --poi, got layer " + std::string(*layer));
    return ok_status();
}

}  // namespace orbisto
