/*
 * Reads delimited text one row at a time: LineReader hands out lines of plain or gzip input,
 * RowSplitter turns a line into unquoted UTF-8 fields, and parse_coordinate reads a number from a
 * text. LineReader keeps its unread bytes at [pos_, end_) of one fixed buffer, and a returned line
 * is a view into it that lasts until the following next(). open() must succeed before next() or
 * finish(). next() returns false both at the end and after a read error, so finish() is needed to
 * tell them apart.
 */
#include "writer/csv.h"

#include <charconv>
#include <cstring>

#include <unistd.h>

#include "sheet/records.h"
#include "text/utf8.h"

namespace orbisto {

std::optional<TextEncoding> text_encoding_from_name(std::string_view name) {
    std::string n;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "utf-8" || n == "utf8") return TextEncoding::utf8;
    if (n == "latin-1" || n == "latin1" || n == "iso-8859-1" || n == "iso8859-1") return TextEncoding::latin1;
    return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

LineReader::~LineReader() {
    if (f_) gzclose(f_);
}

Status LineReader::open(const std::string& path) {
    path_ = path;
    // "-" is standard input; plain text and gzip are both read as they come.
    f_ = path == "-" ? gzdopen(::dup(STDIN_FILENO), "rb") : gzopen(path.c_str(), "rb");
    if (!f_) return Error("cannot open " + path);
    // zlib accepts a new buffer size only before the first read.
    gzbuffer(f_, 1 << 17);
    // Well above kMaxRowBytes, so next() recognizes an overlong line before the buffer is full.
    buf_size_ = std::size_t{1} << 20;
    buf_ = std::make_unique_for_overwrite<char[]>(buf_size_);
    return ok_status();
}

// Returns true only if bytes were added. Moving the tail changes pos_ and invalidates earlier
// views into the buffer.
bool LineReader::fill() {
    if (eof_) return false;
    if (pos_ > 0) {  // keep the unread tail at the front
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == buf_size_) return false;
    const int n = gzread(f_, buf_.get() + end_, static_cast<unsigned>(buf_size_ - end_));
    // Covers the end of input and a read error alike; eof_ then stops further reads.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
}

bool LineReader::next(std::string_view* line, bool* too_long) {
    *too_long = false;
    std::size_t scanned = pos_;
    for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(buf_.get() + scanned, '\n', end_ - scanned));
        if (nl) {
            const std::size_t len = static_cast<std::size_t>(nl - (buf_.get() + pos_));
            std::string_view l(buf_.get() + pos_, len);
            pos_ += len + 1;
            ++line_no_;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (l.size() > kMaxRowBytes) *too_long = true, l = {};
            *line = l;
            return true;
        }
        // No line break has been found in the unread bytes and they already exceed the limit.
        if (end_ - pos_ > kMaxRowBytes) {
            // Too long: drop everything up to the next line break.
            *too_long = true;
            ++line_no_;
            for (;;) {
                // Discards the whole buffer, so each fill() reads a fresh block and the skipped
                // line never accumulates.
                pos_ = end_ = 0;
                if (!fill()) break;
                const char* e = static_cast<const char*>(std::memchr(buf_.get(), '\n', end_));
                if (e) {
                    pos_ = static_cast<std::size_t>(e - buf_.get()) + 1;
                    break;
                }
            }
            *line = {};
            return true;
        }
        scanned = end_;
        // fill() may move the unread bytes, so the searched part is remembered as a length and
        // added to the new pos_. Only new bytes are searched next.
        const std::size_t before = end_ - pos_;
        if (!fill()) {
            if (end_ > pos_) {  // last line without a line break
                std::string_view l(buf_.get() + pos_, end_ - pos_);
                pos_ = end_;
                ++line_no_;
                if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                *line = l;
                return true;
            }
            return false;
        }
        scanned = pos_ + before;
    }
}

Status LineReader::finish() {
    int err = 0;
    const char* msg = gzerror(f_, &err);
    if (err != Z_OK && err != Z_STREAM_END) return Error(path_ + ": read error: " + msg);
    return ok_status();
}

// Returns nullopt on success. After a refusal fields() is empty, because it is cleared first and
// filled only at the end.
std::optional<std::string> RowSplitter::split(std::string_view line) {
    fields_.clear();
    spans_.clear();
    if (std::memchr(line.data(), '\0', line.size())) return "NUL byte in the row";
    if (encoding_ == TextEncoding::latin1) {
        text_.clear();
        for (char ch : line) {
            const auto b = static_cast<unsigned char>(ch);
            if (b < 0x80) {
                text_.push_back(ch);
            } else {
                // Latin-1 values equal their code points, so two bytes are enough: E9 becomes C3
                // A9.
                text_.push_back(static_cast<char>(0xC0 | (b >> 6)));
                text_.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            }
        }
        line = text_;
    } else if (!is_valid_utf8(line)) {
        return "not valid UTF-8 (give --encoding latin-1 for a Latin-1 file)";
    }
    scratch_.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        const std::size_t start = scratch_.size();
        // A quote opens quoting only as the first character of a field; elsewhere in an unquoted
        // field it is ordinary data.
        if (i < n && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = line[i++];
                if (c != '"') {
                    scratch_.push_back(c);
                } else if (i < n && line[i] == '"') {
                    // A doubled quote stands for one: "a ""b""" yields a "b".
                    scratch_.push_back('"');
                    ++i;
                } else {
                    closed = true;
                    break;
                }
            }
            if (!closed) return "unbalanced quote";
            while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i < n && line[i] != delim_) return "text after a closing quote";
        } else {
            const char* d = static_cast<const char*>(std::memchr(line.data() + i, delim_, n - i));
            const std::size_t stop = d ? static_cast<std::size_t>(d - line.data()) : n;
            scratch_.append(line.data() + i, stop - i);
            i = stop;
        }
        // Offsets are stored because scratch_ may reallocate while it grows; views are made once
        // it is complete.
        spans_.emplace_back(start, scratch_.size() - start);
        // A trailing delimiter passes this test and gives one more, empty field: "a," has two
        // fields. An empty line has one.
        if (i >= n) break;
        ++i;  // the delimiter
    }
    for (const auto& [start, len] : spans_) fields_.emplace_back(scratch_.data() + start, len);
    return std::nullopt;
}

std::optional<double> parse_coordinate(std::string_view text) {
    text = trim_blanks(text);
    // std::from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (char c : text)  // plain decimal notation only: no hex, inf or nan
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E')) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed, so "1-2" is refused instead of being read as 1.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace orbisto
