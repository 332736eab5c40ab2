/*
 * Finds out whether a house number is registered under a postcode by walking the street's entries,
 * and remembers the answers per thread. A scope puts a memo behind a thread-local pointer, which
 * the question functions read and fill; without a memo for the same sheet, the entries are walked
 * each time. Scopes must end on the thread that opened them, in reverse order, because the
 * destructor frees whichever memo is current.
 */
#include "country/de/houses.h"

#include <unordered_map>

#include "query/search/house.h"
#include "sheet/sheet.h"

namespace orbisto {
namespace {

struct Question {
    std::uint32_t street, number, postcode;
    bool operator==(const Question&) const = default;
};
struct QuestionHash {
    std::size_t operator()(const Question& q) const noexcept {
        // Street and number fill the two halves of the 64 bits without overlap. Equality compares
        // all three fields, so a collision costs only time.
        const std::uint64_t a = (std::uint64_t(q.street) << 32) | q.number;
        return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ q.postcode);
    }
};
struct Memo {
    const Sheet* sheet = nullptr;
    std::unordered_map<Question, bool, QuestionHash> answers;
};
thread_local Memo* current_memo = nullptr;

// Once the memo is full, new answers are still worked out but no longer stored, which bounds its
// memory.
constexpr std::size_t kMaxAnswers = 1 << 16;

bool lookup(const Sheet& sheet, std::uint32_t street, std::uint32_t number, std::uint32_t postcode) {
    const StreetRecord sr = street_record(sheet, street);
    const bool dictionary = sheet.format_version >= 7 && sr.postcode_offset == kHouseDictionaryMarker;
    std::optional<std::uint64_t> street_postcode;
    if (!dictionary) {
        // A postcode_number of 0 means unset, and the text at the offset is the fallback. A street
        // with neither gives false.
        if (sr.postcode_number != 0)
            street_postcode = sr.postcode_number;
        else if (sr.postcode_offset != 0)
            street_postcode = parse_decimal_postcode(name_at(sheet, sr.postcode_offset));
        if (!street_postcode || *street_postcode != postcode) return false;
    }
    HouseCursor cursor = house_entries(sheet, street);
    HouseEntry h;
    while (cursor.next(&h)) {
        if (h.number != number) {
            if (h.number > number) break;  // numbers never decrease along a street
            continue;
        }
        if (!dictionary) return true;
        // A number can occur in several entries with different postcodes, so a mismatch moves on
        // to the next entry.
        auto v = parse_decimal_postcode(h.postcode ? name_at(sheet, h.postcode) : std::string_view{});
        if (v && *v == postcode) return true;
    }
    return false;
}

}  // namespace

bool house_under_postcode(const Sheet& sheet, std::uint32_t street, std::uint32_t number, std::uint32_t postcode) {
    Memo* memo = current_memo && current_memo->sheet == &sheet ? current_memo : nullptr;
    if (!memo) return lookup(sheet, street, number, postcode);
    const Question key{street, number, postcode};
    if (auto it = memo->answers.find(key); it != memo->answers.end()) return it->second;
    const bool answer = lookup(sheet, street, number, postcode);
    if (memo->answers.size() < kMaxAnswers) memo->answers.emplace(key, answer);
    return answer;
}

bool houses_under_postcode(const Sheet& sheet, std::uint32_t street, std::uint32_t number,
                           std::span<const std::uint32_t> further, std::uint32_t postcode) {
    if (!house_under_postcode(sheet, street, number, postcode)) return false;
    for (std::uint32_t n : further)
        if (!house_under_postcode(sheet, street, n, postcode)) return false;
    return true;
}

HousePostcodeMemoScope::HousePostcodeMemoScope(const Sheet& sheet) : previous_(current_memo), owner_(false) {
    // For the same sheet the outer memo is shared and owner_ stays false, so the inner destructor
    // leaves it alone. Another sheet gets its own memo until this scope ends.
    if (current_memo && current_memo->sheet == &sheet) return;
    current_memo = new Memo{&sheet, {}};
    owner_ = true;
}

HousePostcodeMemoScope::~HousePostcodeMemoScope() {
    if (!owner_) return;
    delete current_memo;
    current_memo = static_cast<Memo*>(previous_);
}

}  // namespace orbisto
