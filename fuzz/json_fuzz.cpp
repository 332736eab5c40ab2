// The builder's JSON readers from bytes: the sheet description and the
// profile file. A description the reader accepts is written as a sheet, and
// a sheet our writer produced must load with our loader; a refusal aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fixtures.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"
#include "writer/inputs.h"
#include "writer/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto entries = read_profile_json(text); entries.ok())
        if (auto section = write_profile_section(*entries); section.ok()) (void)build_profile(*section);

    auto desc = read_sheet_json(text);
    if (!desc.ok()) return 0;
    auto image = write_sheet(*desc);
    if (!image.ok()) return 0;
    auto sheet = load_sheet_bytes(*image, "json.sheet");
    if (!sheet.ok()) {
        std::fprintf(stderr, "written sheet refused: %s\n", sheet.error().message.c_str());
        std::abort();
    }
    fuzz::exercise_sheet(**sheet);
    return 0;
}
