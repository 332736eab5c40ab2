// Roles of sheet files: the address sheet given as the main index and the
// optional POI layer, checked through their "country" and "layer" metadata.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace orbisto {

struct Sheet;

// Loads the main index and refuses a file whose "layer" is not "addresses".
Result<std::shared_ptr<const Sheet>> open_address_sheet(const std::filesystem::path& path);

// Checks that the POI layer belongs with the address sheet. Prints a warning
// when either file lacks a country and the pair cannot be verified.
Status check_layer_pair(const Sheet& sheet, const Sheet& poi);

}  // namespace orbisto
