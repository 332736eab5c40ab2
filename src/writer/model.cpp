/*
 * Checks learned model numbers and packs them into byte strings for storage. Each writer validates
 * everything before it builds output, so a refused model yields an Error and no partial bytes.
 */
#include "writer/model.h"

#include <cmath>
#include <cstring>

#include "base/bytes.h"

namespace orbisto {
namespace {

void put_f32(std::string& out, float f) {
    // Copies the float's bits into an integer; memcpy is the well-defined way to do so.
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(out, u);
}

bool finite(const std::vector<float>& v) {
    for (float f : v)
        if (!std::isfinite(f)) return false;
    return true;
}

}  // namespace

Result<std::string> write_parser_model(const ParserModelData& m) {
    if (m.buckets == 0) return Error("parser model: bucket count is 0");
    if (m.biases.empty() || m.biases.size() > 255)
        return Error("parser model: label count " + std::to_string(m.biases.size()) + " is outside 1..255");
    // Multiplied in 64 bits because labels times buckets can pass 32 bits. With 3 labels and 4
    // buckets, 12 weights are required.
    const std::uint64_t cells = std::uint64_t(m.biases.size()) * m.buckets;
    if (m.weights.size() != cells)
        return Error("parser model: " + std::to_string(m.weights.size()) + " weights, expected " +
                     std::to_string(cells));
    if (!finite(m.biases) || !finite(m.weights)) return Error("parser model: a bias or weight is not finite");

    std::string out;
    out.reserve(9 + 4 * (m.biases.size() + m.weights.size()));
    out.append(kParserMagic);
    put_u32(out, m.buckets);
    // The label count takes a single byte, which is why more than 255 labels are refused above.
    out.push_back(static_cast<char>(m.biases.size()));
    for (float b : m.biases) put_f32(out, b);
    for (float w : m.weights) put_f32(out, w);
    return out;
}

Result<std::string> write_rank_model(const RankModel& m) {
    if (!std::isfinite(m.bias)) return Error("ranking model: the bias is not finite");
    for (float w : m.weights)
        if (!std::isfinite(w)) return Error("ranking model: a weight is not finite");

    std::string out;
    out.reserve(kRankSectionSize);
    out.append(kRankMagic);
    out.push_back(static_cast<char>(kRankFeatureCount));
    put_f32(out, m.bias);
    for (float w : m.weights) put_f32(out, w);
    return out;
}

}  // namespace orbisto
