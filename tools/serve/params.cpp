/*
 * Turns the text of a request target into values the endpoints can use. The target is cut into
 * views of its path and query, and the query is split at '&' and '=' before anything is decoded,
 * so an escaped separator stays part of its key or value. The decoded pairs own their text and are
 * searched by key; the number readers then take one value and refuse it unless the whole text is a
 * number.
 */
#include "serve/params.h"

#include <charconv>
#include <system_error>

#include "text/utf8.h"

namespace orbisto::serve {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: for "%4", i + 2 equals the size 2, so it is
            // refused before s[i + 2] is read.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void split_target(std::string_view target, std::string_view* path, std::string_view* query) {
    const std::size_t hash = target.find('#');
    // The fragment goes first, so a '?' inside it starts no query: "/api#a?b" gives the path
    // "/api" and an empty query.
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) {
        *path = target;
        *query = {};
    } else {
        *path = target.substr(0, q);
        *query = target.substr(q + 1);
    }
}

bool parse_query_string(std::string_view query, Params* out, std::string* error) {
    out->clear();
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first '=' separates: "a=b=c" is the key "a" with the value "b=c".
        const std::size_t eq = piece.find('=');
        const std::string_view raw_key = piece.substr(0, eq);
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        auto key = percent_decode(raw_key);
        auto value = percent_decode(raw_value);
        if (!key || !value) {
            *error = "malformed percent escape in the query string ('%' must be followed by two hex digits)";
            return false;
        }
        if (!is_valid_utf8(*key) || !is_valid_utf8(*value)) {
            *error = "the query string is not valid UTF-8 once decoded";
            return false;
        }
        out->push_back({std::move(*key), std::move(*value)});
    }
    return true;
}

const std::string* find_param(const Params& params, std::string_view key) {
    for (const Param& p : params)
        if (p.key == key) return &p.value;
    return nullptr;
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool saturated = false;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests whether v * 10 + d would pass UINT64_MAX without computing it, since unsigned
        // arithmetic wraps silently. The loop goes on after saturating, so a later non-digit still
        // gives nothing.
        if (!saturated && v > (UINT64_MAX - d) / 10) saturated = true;
        if (!saturated) v = v * 10 + d;
    }
    return saturated ? UINT64_MAX : v;
}

std::optional<double> parse_real(std::string_view s) {
    // from_chars takes no leading '+', but people and programs write one.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Without this, "+-5" would lose its '+' and be read as -5.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use: "52.5km" parses as 52.5 with ptr at
    // the 'k', and is refused here.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace orbisto::serve
