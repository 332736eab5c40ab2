#include "fst/position_grams.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fst/fst.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

std::uint32_t piece_at(std::string_view s, std::size_t at) {
    std::uint32_t piece;
    std::memcpy(&piece, s.data() + at, 4);
    return piece;
}

}  // namespace

FstPositionGrams position_grams(const FstMap& map, std::uint64_t key_limit) {
    FstPositionGrams grams;
    if (map.data.empty()) return grams;
    // About twenty-five marks a key, 64 bits a key: two or three bits a mark.
    // The recorded key count only sizes the set (a wrong one costs sharing,
    // never a wrong answer).
    const std::uint64_t wanted = std::clamp<std::uint64_t>(std::min(map.key_count, key_limit), 1, 1ull << 24) * 64;
    const unsigned log2 = std::clamp<unsigned>(std::bit_width(wanted - 1), 12, 27);
    std::vector<std::uint64_t> bits(std::size_t(1) << (log2 - 6), 0);
    grams.shift = 64 - log2;
    auto stream = map.range(std::nullopt, std::nullopt);
    std::uint64_t keys = 0;
    while (auto item = stream.next()) {
        if (++keys > key_limit) return {};
        const std::string_view key = item->key;
        std::size_t position = 0;
        for (std::size_t i = 0; i + 4 <= key.size(); ++position) {
            const std::uint64_t at = grams.slot(position, piece_at(key, i));
            bits[at / 64] |= std::uint64_t(1) << (at % 64);
            next_code_point(key, i);
        }
    }
    if (stream.cut_short()) return {};
    grams.bits = std::move(bits);
    return grams;
}

void run_placements(const FstPositionGrams& grams, std::string_view text, std::size_t end, std::uint32_t slack,
                    std::vector<std::uint8_t>* out) {
    thread_local std::vector<std::size_t> starts;  // reused: the byte offset of each character
    starts.clear();
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        next_code_point(text, i);
    }
    const std::size_t chars = std::min(end, starts.size());
    const std::size_t end_byte = end < starts.size() ? starts[end] : text.size();
    const int width = 2 * static_cast<int>(std::min<std::uint32_t>(slack, 2)) + 1;
    const auto all = static_cast<std::uint8_t>((1u << width) - 1);
    out->assign(chars + 1, all);
    if (grams.bits.empty() || !is_valid_utf8(text)) return;
    // The piece at character c of the text stands at key position c + shift
    // when the run stands shifted so, whichever character the run begins
    // at: walking c down from the end, a shift stays possible while every
    // piece of the run may stand there. Once no shift is left, none is for
    // any earlier character either.
    std::uint8_t placed = all;
    for (std::size_t c = chars; c-- > 0;) {
        if (starts[c] + 4 <= end_byte) {  // a whole piece from here on
            const std::uint32_t piece = piece_at(text, starts[c]);
            for (int o = 0; o < width; ++o) {
                const std::int64_t at = std::int64_t(c) + o - std::int64_t(width / 2);
                if (at < 0 || !grams.may_hold(static_cast<std::size_t>(at), piece))
                    placed &= static_cast<std::uint8_t>(~(1u << o));
            }
        }
        if (placed == 0) {
            std::fill(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(c) + 1, std::uint8_t(0));
            return;
        }
        (*out)[c] = placed;
    }
}

std::size_t unplaceable_tail(const FstPositionGrams& grams, std::string_view text, std::uint32_t slack) {
    return unplaceable_run(grams, text, text.size() + 1, slack);
}

std::size_t unplaceable_run(const FstPositionGrams& grams, std::string_view text, std::size_t end,
                            std::uint32_t slack) {
    if (grams.bits.empty() || slack == 0 || slack > 2) return 0;
    thread_local std::vector<std::uint8_t> placements;  // reused
    run_placements(grams, text, end, slack, &placements);
    for (std::size_t h = placements.size() - 1; h-- > 1;)
        if (placements[h] == 0) return h;
    return 0;
}

}  // namespace orbisto
