// Whether a street holds a house number under a postcode, as the German
// rules ask it again and again for the same streets while one query is
// searched; answers are remembered while a `HousePostcodeMemoScope` lives.
#pragma once

#include <cstdint>
#include <span>

namespace orbisto {

struct Sheet;

// True when the street has a house with that number (any suffix) registered
// under that postcode: the house's own postcode on a street with a
// house-postcode dictionary, else the street's postcode.
bool house_under_postcode(const Sheet& sheet, std::uint32_t street, std::uint32_t number, std::uint32_t postcode);

// The number and every further number under the postcode on that street.
bool houses_under_postcode(const Sheet& sheet, std::uint32_t street, std::uint32_t number,
                           std::span<const std::uint32_t> further, std::uint32_t postcode);

// Remembers the answers of `house_under_postcode` on the calling thread for
// one sheet while the scope lives (nested scopes share the outer memo).
class HousePostcodeMemoScope {
public:
    explicit HousePostcodeMemoScope(const Sheet& sheet);
    ~HousePostcodeMemoScope();
    HousePostcodeMemoScope(const HousePostcodeMemoScope&) = delete;
    HousePostcodeMemoScope& operator=(const HousePostcodeMemoScope&) = delete;

private:
    void* previous_;
    bool owner_;
};

}  // namespace orbisto
