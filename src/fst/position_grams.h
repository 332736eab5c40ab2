// Where byte sequences can stand in the keys of a map: for every key and
// every character position p in it, one bit marks the four bytes that begin
// at that character (positions from 63 on share one mark). A sequence with a
// four-byte piece whose mark is missing at the piece's position stands at
// that position in no key; marks are hashed into a bit set and shared, so a
// present mark proves nothing, and the filter is only ever used to rule
// positions out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orbisto {

struct FstMap;

struct FstPositionGrams {
    std::vector<std::uint64_t> bits;  // empty: nothing known, every piece may stand anywhere
    unsigned shift = 64;              // 64 - log2 of the number of bits

    static constexpr std::size_t kLastPosition = 63;

    // Whether the four bytes `piece` may begin at character `position` of
    // some key.
    bool may_hold(std::size_t position, std::uint32_t piece) const {
        if (bits.empty()) return true;
        const std::uint64_t at = slot(position, piece);
        return bits[at / 64] >> (at % 64) & 1;
    }
    std::uint64_t slot(std::size_t position, std::uint32_t piece) const {
        const std::uint64_t p = position < kLastPosition ? position : kLastPosition;
        return ((p << 32 | piece) * 0x9E3779B97F4A7C15ull) >> shift;
    }
};

// The marks of every key of `map`, or an empty filter when the map holds more
// than `key_limit` keys or its stream ends short (a corrupt map: keys past
// that point would go unmarked).
FstPositionGrams position_grams(const FstMap& map, std::uint64_t key_limit);

// For each character c of `text` up to character `end` (past the last one:
// the whole text), and for `end` itself: bit shift + slack of (*out)[c] is
// set when the marks let the text's characters from c up to `end` stand at
// character c + shift of some key, for shifts from -slack to slack (slack at
// most 2). Every bit is set where those characters hold no whole four-byte
// piece, where nothing is known, and for a text that is not well-formed
// UTF-8.
void run_placements(const FstPositionGrams& grams, std::string_view text, std::size_t end, std::uint32_t slack,
                    std::vector<std::uint8_t>* out);

// The largest character index h >= 1 of `text` such that no key holds the
// text's characters from h on at a character position within `slack` of h,
// as far as the marks show; 0 when there is none, when nothing is known, or
// when the text is not well-formed UTF-8. (The tail must hold at least four
// bytes to be tested.)
std::size_t unplaceable_tail(const FstPositionGrams& grams, std::string_view text, std::uint32_t slack);

// The same for the text's characters from h up to character `end` (before
// it): the largest h in [1, end) such that no key holds them at a character
// position within `slack` of h, as far as the marks show; 0 when there is
// none. unplaceable_tail is the case of `end` past the last character.
std::size_t unplaceable_run(const FstPositionGrams& grams, std::string_view text, std::size_t end,
                            std::uint32_t slack);

}  // namespace orbisto
