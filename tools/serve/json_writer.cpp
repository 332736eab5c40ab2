/*
 * Appends single JSON values to a string the caller is building; commas, colons and brackets stay
 * the caller's work. Text is made valid UTF-8 before it is escaped, and numbers are formatted in a
 * stack buffer without regard to the locale.
 */
#include "serve/json_writer.h"

#include <charconv>
#include <cmath>

#include "text/utf8.h"

namespace orbisto::serve {

namespace {

void append_escaped(std::string* out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because UTF-8 bytes from 0x80 up could be negative as char and would then pass
        // for control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the untouched run in one go. For a"b this appends a, the escape follows, and the
        // append after the loop adds b.
        out->append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            case '\b': out->append("\\b"); break;
            case '\f': out->append("\\f"); break;
            default:
                out->append("\\u00");
                out->push_back(kHex[c >> 4]);
                out->push_back(kHex[c & 15]);
        }
    }
    out->append(s.data() + plain, s.size() - plain);
    out->push_back('"');
}

}  // namespace

void append_json_string(std::string* out, std::string_view s) {
    // Valid text is escaped in place, without building a repaired copy.
    if (is_valid_utf8(s))
        append_escaped(out, s);
    else
        append_escaped(out, to_valid_utf8(s));
}

void append_json_number(std::string* out, double v) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

void append_json_number(std::string* out, float v) {
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

void append_json_number(std::string* out, unsigned long long v) {
    char buf[24];
    // 24 bytes hold the 20 digits of the largest 64-bit value. to_chars writes no terminator, so
    // r.ptr marks the end.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

}  // namespace orbisto::serve
