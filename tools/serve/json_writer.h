// Appending JSON text to a string: escaped strings, numbers that read back
// as the same value, and the punctuation between members.
#pragma once

#include <string>
#include <string_view>

namespace orbisto::serve {

// `s` as a JSON string literal: quotes, backslashes and control characters
// escaped; bytes that are not well-formed UTF-8 become U+FFFD.
void append_json_string(std::string* out, std::string_view s);

// The shortest decimal text that reads back as the same double; null for a
// value that is not finite.
void append_json_number(std::string* out, double v);

// The shortest decimal text that reads back as the same 32-bit float, so a
// confidence of 0.95f is written 0.95 (not 0.949999988079071).
void append_json_number(std::string* out, float v);

void append_json_number(std::string* out, unsigned long long v);

}  // namespace orbisto::serve
