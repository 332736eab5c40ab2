// The learned-model sections from bytes: an input that starts with "OBRK"
// is a SEC_RANK payload, any other a SEC_PARSER payload. The payload is
// parsed, used on a few token lists, and swapped into the fixture that
// carries both models, which is then loaded and queried.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "sheet/model.h"
#include "sheet/sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const bool rank = payload.starts_with(kRankMagic);
    if (rank) {
        auto model = load_rank_model(payload, "model.sheet");
        if (model.ok() && *model) {
            std::array<float, kRankFeatureCount> features{};
            for (std::size_t i = 0; i < features.size(); ++i) features[i] = float(i % 2);
            (void)rank_score(**model, features);
        }
    } else {
        auto model = load_parser_model(payload, "model.sheet");
        if (model.ok() && *model) {
            const std::vector<std::string_view> tokens = {"hauptstrasse", "12a", "10115", "berlin", "1234", "ab"};
            for (std::size_t n = 1; n <= tokens.size(); ++n)
                (void)label_tokens(**model, std::span<const std::string_view>(tokens.data(), n));
        }
    }
    auto sheet = load_sheet_bytes(
        fuzz::with_section(fuzz::fixture_image("nl"), rank ? kSecRank : kSecParser, payload), "model.sheet");
    if (sheet.ok()) fuzz::exercise_sheet(**sheet);
    return 0;
}
