// The builder's CSV reader from bytes (OpenAddresses columns, named places
// or the French address base, plain or gzip): the bytes go to a file of this
// process, since the reader takes a path. The file is read as Latin-1 too.
// What the UTF-8 reading accepts is written as a sheet, and a sheet our
// writer produced must load with our loader; a refusal aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures.h"
#include "sheet/sheet.h"
#include "writer/inputs.h"

namespace {

std::filesystem::path input_path() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("orbisto-fuzz-csv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "input.csv";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    const std::filesystem::path path = input_path();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        std::abort();
    }
    {
        AddressCollector latin1;
        InputOptions options;
        options.encoding = TextEncoding::latin1;
        if (read_openaddresses(path, &latin1, {}, options).ok()) {
            SheetDescription desc;
            latin1.finish(&desc);
        }
    }
    AddressCollector collector;
    if (!read_openaddresses(path, &collector).ok()) return 0;
    SheetDescription desc;
    collector.finish(&desc);
    desc.meta = {{"country", "de"}, {"layer", "addresses"}};
    auto image = write_sheet(desc);
    if (!image.ok()) return 0;
    auto sheet = load_sheet_bytes(*image, "csv.sheet");
    if (!sheet.ok()) {
        std::fprintf(stderr, "written sheet refused: %s\n", sheet.error().message.c_str());
        std::abort();
    }
    fuzz::exercise_sheet(**sheet);
    return 0;
}
