// One forward query against fixed sheets: the German fixture, the fixtures
// named in ORBISTO_FUZZ_FIXTURES (countries separated by ',', for example
// "de,fr,es,ru"), or the sheets named in ORBISTO_FUZZ_SHEETS (paths separated
// by ':'), for example real sheets built from the shared address data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "query/pipeline/entry.h"
#include "sheet/sheet.h"

namespace {

// Keeps sheets loaded from paths alive, since g_sheets holds only plain pointers.
std::vector<std::shared_ptr<const orbisto::Sheet>> g_owned;
std::vector<const orbisto::Sheet*> g_sheets;

}  // namespace

// Fills g_sheets once, before the first input, so that no input pays for loading. Paths win over
// fixture names, and a sheet that fails to load stops the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace orbisto;
    if (const char* list = std::getenv("ORBISTO_FUZZ_SHEETS"); list != nullptr && *list != '\0') {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            // Without a further colon the count is npos and the rest is taken whole: "a:b" gives
            // "a", then "b".
            const std::string path(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
            if (path.empty()) continue;
            auto sheet = load_sheet(path);
            if (!sheet.ok()) {
                std::fprintf(stderr, "query fuzz: %s\n", sheet.error().message.c_str());
                std::exit(2);
            }
            g_owned.push_back(*sheet);
            // The pointer survives growth of g_owned, which moves the shared pointers but not the
            // sheets.
            g_sheets.push_back(g_owned.back().get());
        }
    }
    // Also reached when the path list held nothing but colons.
    if (g_sheets.empty()) {
        const char* fixtures = std::getenv("ORBISTO_FUZZ_FIXTURES");
        std::string_view rest = fixtures != nullptr && *fixtures != '\0' ? fixtures : "de";
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            g_sheets.push_back(&fuzz::fixture_sheet(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    const std::string_view q(reinterpret_cast<const char*>(data), size);
    // Results are dropped: the target looks for crashes and sanitizer reports, not for right
    // answers.
    for (const orbisto::Sheet* sheet : g_sheets) (void)orbisto::geocode_query(*sheet, nullptr, q, 10);
    return 0;
}
