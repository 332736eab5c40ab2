// A list of texts kept end to end in one string. Cleared and filled again, it
// keeps its room, so that a list a thread keeps allocates nothing once it has
// grown: the street texts of an exact search are made this way for every new
// street text of a query.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

struct FlatTexts {
    std::string bytes;               // the texts, end to end, then the text being made
    std::vector<std::size_t> ends;   // where each text ends in `bytes`

    std::size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(from, ends[i] - from);
    }
    bool contains(std::string_view text) const {
        for (std::size_t i = 0; i < ends.size(); ++i)
            if ((*this)[i] == text) return true;
        return false;
    }
    // The texts as strings of their own.
    std::vector<std::string> strings() const {
        std::vector<std::string> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
        return out;
    }
    void clear() {
        bytes.clear();
        ends.clear();
    }
    // Appends the text, held or not. It must not be a view into `bytes`.
    void push_back(std::string_view text) {
        drop_made();
        bytes.append(text);
        ends.push_back(bytes.size());
    }
    // Appends the text unless the list holds it already; whether it did. It
    // must not be a view into `bytes`.
    bool add(std::string_view text) {
        if (contains(text)) return false;
        push_back(text);
        return true;
    }

    // A text made in place: whatever was appended to `bytes` after the last
    // text. end_made() adds it, held or not; keep_made() adds it unless the
    // list holds it already (and says whether it did); drop_made() throws it
    // away.
    std::string_view made() const { return std::string_view(bytes).substr(last_end()); }
    void end_made() { ends.push_back(bytes.size()); }
    bool keep_made() {
        if (contains(made())) {
            drop_made();
            return false;
        }
        ends.push_back(bytes.size());
        return true;
    }
    void drop_made() { bytes.resize(last_end()); }

private:
    std::size_t last_end() const { return ends.empty() ? 0 : ends.back(); }
};

}  // namespace orbisto
