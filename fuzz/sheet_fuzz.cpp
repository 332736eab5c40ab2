// A whole sheet image from bytes: the container, every section the loader
// validates, the profile and model sections, and (when the image loads) a
// few forward queries, a reverse query and the pairing check on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixtures.h"
#include "sheet/sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::CpuBudget budget;
    using namespace orbisto;
    auto sheet = load_sheet_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.sheet");
    if (sheet.ok()) fuzz::exercise_sheet(**sheet);
    return 0;
}
