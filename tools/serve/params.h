// The parameters of a request: the query string of the target decoded into
// (key, value) pairs, and the strict readers of counts and coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::serve {

struct Param {
    std::string key;
    std::string value;
};
using Params = std::vector<Param>;

// application/x-www-form-urlencoded decoding: '+' is a space and %XY the byte
// XY. Nothing when an escape is malformed ('%' not followed by two hex
// digits).
std::optional<std::string> percent_decode(std::string_view s);

// Splits a request target into its path and its query string (without the
// '?'); a fragment is dropped.
void split_target(std::string_view target, std::string_view* path, std::string_view* query);

// Decodes a query string ("a=1&b=x+y") into pairs, in order; pieces without
// '=' have an empty value, empty pieces are skipped. False with `*error` set
// when an escape is malformed or a decoded key or value is not UTF-8.
bool parse_query_string(std::string_view query, Params* out, std::string* error);

// The value of the first parameter named `key`, or null.
const std::string* find_param(const Params& params, std::string_view key);

// A whole number written with decimal digits only (an optional leading
// '+'); values beyond 2^64 - 1 saturate. Nothing for anything else
// (a sign '-', spaces, a fraction, an empty text).
std::optional<std::uint64_t> parse_count(std::string_view s);

// A decimal number as C would read it ("52.5", "-1e3", "+7", "nan", "inf"),
// the whole text and nothing else; nothing for an empty or malformed text
// or one beyond the range of a double.
std::optional<double> parse_real(std::string_view s);

}  // namespace orbisto::serve
