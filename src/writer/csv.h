// Line and field reading for delimited text inputs (OpenAddresses CSV, the
// French address base). Rows are checked before any field is used: a row
// that is too long, holds a NUL byte, is not valid UTF-8 (unless read as
// Latin-1), has broken quoting or the wrong number of columns is refused
// with its reason; nothing is guessed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "base/error.h"

namespace orbisto {

inline constexpr std::size_t kMaxRowBytes = 65536;   // longer rows are refused unread
inline constexpr std::size_t kMaxFieldBytes = 255;   // longest name, number or postcode kept

enum class TextEncoding { utf8, latin1 };

std::optional<TextEncoding> text_encoding_from_name(std::string_view name);

// Lines of a plain or gzip-compressed file, without their line ending
// ("\n" or "\r\n"). A line longer than kMaxRowBytes is returned empty with
// `too_long` set; its bytes are skipped without being kept.
class LineReader {
public:
    ~LineReader();
    Status open(const std::string& path);
    bool next(std::string_view* line, bool* too_long);
    std::uint64_t line_number() const { return line_no_; }
    Status finish();  // the read error, if reading stopped on one

private:
    bool fill();
    gzFile f_ = nullptr;
    std::string path_;
    // Left uninitialised: only the part a read fills is ever touched, so a
    // small file costs no more than its own bytes.
    std::unique_ptr<char[]> buf_;
    std::size_t buf_size_ = 0;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::string long_line_;
    std::uint64_t line_no_ = 0;
};

// Splits rows into fields with RFC 4180 quoting inside one line (addresses
// never hold line breaks, so an open quote at the end of a line is an
// unbalanced quote, not a continuation). Field views stay valid until the
// next call.
class RowSplitter {
public:
    RowSplitter(char delimiter, TextEncoding encoding) : delim_(delimiter), encoding_(encoding) {}
    // The fields of `line`, or the reason the row is refused.
    std::optional<std::string> split(std::string_view line);
    const std::vector<std::string_view>& fields() const { return fields_; }

private:
    char delim_;
    TextEncoding encoding_;
    std::string text_;     // the row in UTF-8 (Latin-1 input converted)
    std::string scratch_;  // unquoted field contents
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::vector<std::string_view> fields_;
};

// A decimal coordinate as written ("48.85", "-2.3", "1e-3"); nullopt for
// anything else (empty, "N/A", "2.35x", "0x10", "inf", "nan").
std::optional<double> parse_coordinate(std::string_view text);

std::string_view trim_blanks(std::string_view s);

}  // namespace orbisto
