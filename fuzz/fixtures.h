// Small fixture sheets for the fuzz targets and their seed corpora, written
// by our own builder, and the few helpers every target shares: loading an
// image from memory, swapping one section of an image, and running a handful
// of forward and reverse queries on a loaded sheet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/sheet.h"
#include "writer/description.h"

namespace orbisto::fuzz {

// The scope of one input, made first in every target. On leaving it:
// aborts (a crash libFuzzer keeps as an artifact) when the calling thread
// spent more than `seconds` of CPU time in it, the hang criterion of the
// targets, measured in CPU time so that a campaign starved by other work on
// the machine does not report false hangs (libFuzzer's own -timeout counts
// wall time); and lets go of the thread's query memos, so that an input
// frees what it allocated (libFuzzer runs a whole-heap leak check after any
// input that did not, which cost more than the input itself).
class InputScope {
public:
    explicit InputScope(double seconds = 1.0);
    ~InputScope();
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;

private:
    double limit_;
    double start_;
};

// One fixture per country family the query code treats differently: "de"
// (the German attempt, house-postcode dictionaries), "fr" (arrondissements),
// "es" (the Spanish attempt), "it" (the Italian rules), "ru" (Cyrillic
// names, regional forms and street titles) and "nl" (a version-6 sheet with
// both learned models).
const std::vector<std::string>& fixture_countries();
SheetDescription fixture_description(std::string_view country);

// The written image of a fixture and the fixture loaded from it; both built
// once per process. An unknown country aborts.
const std::string& fixture_image(std::string_view country);
const Sheet& fixture_sheet(std::string_view country);

// `image` with the payload of section `id` replaced by `payload`, appended
// after the last byte; the TOC entry is rewritten, or added when the image
// has none for that id (and room for one). An image that is not a container
// comes back unchanged.
std::string with_section(std::string_view image, unsigned id, std::string_view payload);

// The payload of section `id` of a container image; empty when absent.
std::string_view section_of(std::string_view image, unsigned id);

// A few forward queries made of the sheet's own street, house, postcode and
// commune texts (exact and misspelt) plus fixed ones, a reverse query at one
// of its houses, and the POI pairing check of the sheet against itself.
// Results are not checked: the sanitizers are the judges.
void exercise_sheet(const Sheet& sheet);

// Forward queries of the seed corpus of the query target: the fixtures'
// addresses written the way people write them, and hostile forms.
std::vector<std::string> seed_queries();

}  // namespace orbisto::fuzz
