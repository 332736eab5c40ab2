// orbisto-geocode: geocodes a CSV file. Reads rows (RFC 4180, UTF-8, header
// row first) from a file or standard input, geocodes them in chunks on the
// batch worker pool and writes every row, in input order, with the result
// columns appended. Memory stays flat whatever the length of the input.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "query/pipeline/batch.h"
#include "query/pipeline/entry.h"
#include "reverse/reverse.h"
#include "sheet/pairing.h"
#include "sheet/sheet.h"
#include "text/utf8.h"

using namespace orbisto;

namespace {

// Exit codes (documented in the usage text and docs/guide.md).
enum Exit : int {
    kExitOk = 0,
    kExitInternal = 1,
    kExitUsage = 2,   // bad options, a missing or ambiguous column
    kExitInput = 3,   // input cannot be read: missing file, malformed CSV, not UTF-8
    kExitSheet = 4,   // the sheet or POI layer cannot be opened or is not valid
    kExitOutput = 5,  // output cannot be written
};

// The result columns, defaults and exit codes named in this text are kept by hand: a change in
// Options, in result_columns in main or in Exit needs the same change here.
const char* kUsage =
    "usage: orbisto-geocode SHEET [INPUT] [-o OUTPUT] [options]\n"
    "\n"
    "Geocodes a CSV file with a header row: every input row is written to the\n"
    "output, in order, followed by the result columns\n"
    "  lat, lon, precision, confidence, housenumber, street, postcode, commune, flags\n"
    "(and distance_m with --reverse); a row without an answer gets empty result\n"
    "fields. INPUT and OUTPUT default to standard input and output; '-' names them.\n"
    "\n"
    "query (forward geocoding):\n"
    "  -c, --column NAME      the column holding the address (default: the only column)\n"
    "  -t, --template TEXT    the address built from several columns, e.g.\n"
    "                         \"{street} {number}, {postcode} {city}\" ({{ and }} for braces)\n"
    "reverse geocoding:\n"
    "  -r, --reverse          nearest house to the point of each row\n"
    "  --lat NAME, --lon NAME the coordinate columns (default lat and lon)\n"
    "options:\n"
    "  -o, --output FILE      where to write (default standard output)\n"
    "  --poi FILE             a POI layer to attach to the sheet\n"
    "  -d, --delimiter C      field separator of input and output: one character or\n"
    "                         'tab' (default ',')\n"
    "  --prefix TEXT          put TEXT before every result column name (default: none,\n"
    "                         or result_ when the input has a column of one of those names)\n"
    "  --threads N            worker threads (default: ORBISTO_THREADS, else cores minus two)\n"
    "  -q, --quiet            no progress and no summary on standard error\n"
    "  -h, --help             this text\n"
    "\n"
    "exit codes: 0 done; 1 internal error; 2 bad options or a column that is not in\n"
    "the input; 3 the input cannot be read (missing file, malformed CSV, not UTF-8);\n"
    "4 the sheet cannot be opened or is not valid; 5 the output cannot be written.\n";

// std::exit does not unwind the caller, so no destructor of a local in main runs. Rows still held
// by CsvWriter bypass stdio and are lost here unless the caller has called its flush() first.
[[noreturn]] void die(int code, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "orbisto-geocode: %s\n", message.c_str());
    std::exit(code);
}

// ---- CSV input ---------------------------------------------------------------

// A streaming RFC 4180 reader: quoted fields may hold the delimiter, quotes
// (doubled) and line breaks; lines end in LF, CRLF or CR. Blank lines are
// skipped. A record longer than kMaxRecord is refused, so an unclosed quote
// cannot make the reader hold the rest of a huge file.
class CsvReader {
public:
    // Counted over the raw bytes of a record, with its quotes, delimiters and first line-end byte,
    // so a record of many short fields is bounded too. The error text in next() spells the size
    // out as 16 MiB and has to follow a change.
    static constexpr std::size_t kMaxRecord = 16u << 20;

    // The descriptor is borrowed: the reader never closes it.
    CsvReader(int fd, char delimiter) : fd_(fd), delim_(delimiter), buf_(1u << 20) {}

    // Reads one record into fields[0, *count). True when a record was read;
    // false at the end of the input or on an error (then `error()` is set).
    bool next(std::vector<std::string>& fields, std::size_t* count) {
        // n is the index of the field being filled, so a finished record has n + 1 fields.
        std::size_t n = 0;
        std::size_t bytes = 0;
        // Takes the string for field n from the caller's vector and adds one only when the vector
        // is too short, so rows read again and again into the same vector reuse their memory. The
        // vector never shrinks: entries from *count on are leftovers of a longer record. Growth
        // can move the strings, which is why f is set again after each call.
        auto field = [&]() -> std::string& {
            if (n == fields.size()) fields.emplace_back();
            std::string& f = fields[n];
            f.clear();
            return f;
        };
        for (;;) {  // once per record; repeats over blank lines
            // Noted before the first byte is read, so a record whose quoted fields span several
            // lines is reported by the line it starts on.
            record_line_ = line_;
            int c = get();
            if (c == kEnd) return false;
            if (c == '\n' || c == '\r') {
                end_of_line(c);
                continue;  // a blank line
            }
            std::string* f = &field();
            enum { kStart, kPlain, kQuoted, kQuote } state = kStart;
            // The first pass handles the byte that the blank-line test above has already read;
            // get() runs only from the second pass on.
            for (;; c = get()) {
                if (c != kEnd && ++bytes > kMaxRecord) {
                    error_ = "line " + std::to_string(record_line_) + ": a record longer than 16 MiB (an unclosed quote?)";
                    return false;
                }
                switch (state) {
                    case kStart:
                    case kPlain:
                        // A quote opens a quoted field only as its first byte. Later in a plain
                        // field it is ordinary text: a"b is read as those three characters.
                        if (c == '"' && state == kStart) {
                            state = kQuoted;
                        } else if (c == delim_) {
                            ++n;
                            f = &field();
                            state = kStart;
                        } else if (c == '\n' || c == '\r' || c == kEnd) {
                            // The end of the input also ends a record, so a last line without a
                            // line break still counts. With "a," at the very end, the comma has
                            // raised n to 1 and two fields are returned, the second one empty.
                            if (c != kEnd) end_of_line(c);
                            *count = n + 1;
                            return true;
                        } else {
                            f->push_back(static_cast<char>(c));
                            state = kPlain;
                        }
                        break;
                    case kQuoted:
                        if (c == '"') {
                            // This quote may close the field or be the first half of a doubled
                            // one; the next byte decides in kQuote.
                            state = kQuote;
                        } else if (c == kEnd) {
                            error_ = "line " + std::to_string(record_line_) + ": a quoted field is not closed";
                            return false;
                        } else {
                            // A CRLF inside quotes counts as one line through its LF, and both
                            // bytes stay in the field.
                            if (c == '\n') ++line_;
                            f->push_back(static_cast<char>(c));
                        }
                        break;
                    case kQuote:
                        if (c == '"') {
                            // The second half of a doubled quote stands for one quote: "a""b" is
                            // read as a"b, and the field stays open.
                            f->push_back('"');
                            state = kQuoted;
                        } else if (c == delim_) {
                            ++n;
                            f = &field();
                            state = kStart;
                        } else if (c == '\n' || c == '\r' || c == kEnd) {
                            if (c != kEnd) end_of_line(c);
                            *count = n + 1;
                            return true;
                        } else {
                            // Names the current line, not the one where the record starts, because
                            // the stray text can be many lines further down.
                            error_ = "line " + std::to_string(line_) + ": text after the closing quote of a field";
                            return false;
                        }
                        break;
                }
            }
        }
    }

    // After next() has returned false, an empty string here means a normal end of the input.
    // Callers have to check it to tell the two cases apart.
    const std::string& error() const { return error_; }
    std::uint64_t record_line() const { return record_line_; }

    // Drops a UTF-8 byte order mark at the very start.
    void skip_bom() {
        // Has to run before the first next(). Otherwise the mark would become part of the first
        // column's name, and looking up that column by name would fail.
        if (fill() && len_ - pos_ >= 3 && std::memcmp(buf_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    }

private:
    // Lies outside 0 to 255, the range get() returns for bytes, so no byte of the input can be
    // taken for the end.
    static constexpr int kEnd = -1;

    // Makes sure at least one unread byte is in the buffer; false means there will be no more. It
    // reads only when the buffer is used up, so it never overwrites unread bytes. Once eof_ is
    // set, by the end or by an error, read() is not called again.
    bool fill() {
        if (pos_ < len_) return true;
        if (eof_) return false;
        for (;;) {
            const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
            // A signal arrived before any byte was read; that is no error, so the read is
            // repeated.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error_ = std::string("cannot read the input: ") + std::strerror(errno);
                // A failed read is passed on as the end of the input, and error_ is what tells it
                // from a real end.
                eof_ = true;
                return false;
            }
            pos_ = 0;
            len_ = static_cast<std::size_t>(got);
            if (got == 0) eof_ = true;
            return got > 0;
        }
    }
    int get() {
        if (pos_ == len_ && !fill()) return kEnd;
        // Without the cast, bytes from 0x80 up would turn negative where char is signed, and 0xFF
        // would equal kEnd.
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    void end_of_line(int c) {
        ++line_;
        // Takes CRLF as one line end. When CR is the last byte in the buffer, fill() fetches more
        // before the test, so a pair split across two reads is not counted as two lines.
        if (c == '\r' && (pos_ < len_ || fill()) && buf_[pos_] == '\n') ++pos_;
    }

    int fd_;
    char delim_;
    std::vector<char> buf_;
    // The unread bytes are those from pos_ up to, but not including, len_.
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    std::uint64_t line_ = 1, record_line_ = 1;
    std::string error_;
};

// ---- CSV output --------------------------------------------------------------

class CsvWriter {
public:
    // The extra 4096 bytes leave room for the row that crosses the flush mark, as the size is
    // tested only at the end of a row. A longer row just makes the string grow.
    CsvWriter(int fd, char delimiter) : fd_(fd), delim_(delimiter) { buf_.reserve(kFlushAt + 4096); }

    // Quotes a value only when it holds the delimiter, a quote or a line break, and doubles the
    // quotes inside: 12 "B" becomes "12 ""B""". An empty value writes nothing but its delimiter.
    // The caller passes first for the first field of a row, which gets no delimiter in front.
    void field(std::string_view s, bool first) {
        if (!first) buf_.push_back(delim_);
        bool quote = false;
        for (char c : s)
            if (c == delim_ || c == '"' || c == '\n' || c == '\r') {
                quote = true;
                break;
            }
        if (!quote) {
            buf_.append(s);
            return;
        }
        buf_.push_back('"');
        for (char c : s) {
            if (c == '"') buf_.push_back('"');
            buf_.push_back(c);
        }
        buf_.push_back('"');
    }
    // Rows end in LF whatever line ends the input used.
    void end_row() {
        buf_.push_back('\n');
        if (buf_.size() >= kFlushAt) flush();
    }
    // Writes out the whole buffer. No destructor does this, so rows added since the last flush
    // reach the output only if the caller flushes before the program ends.
    void flush() {
        std::size_t done = 0;
        while (done < buf_.size()) {
            const ssize_t put = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) die(kExitOutput, std::string("cannot write the output: ") + std::strerror(errno));
            // write() may take only part of the data, for example on a pipe, so the loop goes on
            // from the first byte not yet taken.
            done += static_cast<std::size_t>(put);
        }
        buf_.clear();
    }

private:
    static constexpr std::size_t kFlushAt = 1u << 20;
    int fd_;
    char delim_;
    std::string buf_;
};

// ---- the query of a row --------------------------------------------------------

// A template: literal text and column references, in order.
struct TemplatePart {
    // Used only when column is SIZE_MAX; it is empty in a part that refers to a column.
    std::string literal;
    std::size_t column = SIZE_MAX;  // SIZE_MAX: a literal
};

// Names are compared byte for byte, so case and spaces count. It either returns an index below
// count or ends the program, so callers need no check. A name that occurs twice is refused only
// when it is the one asked for; other duplicates in the header do no harm. The what text serves
// only the messages.
std::size_t find_column(const std::vector<std::string>& header, std::size_t count, const std::string& name,
                        const char* what) {
    std::size_t found = SIZE_MAX;
    for (std::size_t i = 0; i < count; ++i)
        if (header[i] == name) {
            if (found != SIZE_MAX) die(kExitUsage, "column '" + name + "' (" + what + ") appears twice in the header");
            found = i;
        }
    if (found == SIZE_MAX) {
        std::string names;
        for (std::size_t i = 0; i < count; ++i) names += (i ? ", " : "") + header[i];
        die(kExitUsage, "column '" + name + "' (" + what + ") is not in the input; its columns are: " + names);
    }
    return found;
}

// Splits the text into parts and resolves each name to its column once, so that filling a row
// needs no lookup. "{street} {number}" gives three parts: the column street, a literal space and
// the column number.
std::vector<TemplatePart> parse_template(const std::string& text, const std::vector<std::string>& header,
                                         std::size_t count) {
    std::vector<TemplatePart> parts;
    std::string literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Doubled braces are tested first; otherwise the first brace of {{ would open a column
        // reference. "{{a}}" gives the literal {a}.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            literal.push_back(c);
            ++i;
        } else if (c == '{') {
            // The name runs to the next closing brace and is used exactly as written, spaces
            // included.
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string::npos) die(kExitUsage, "--template: '{' without a closing '}'");
            if (!literal.empty()) parts.push_back({std::move(literal), SIZE_MAX});
            // A moved-from string has no guaranteed content, so it is cleared before it collects
            // the next literal.
            literal.clear();
            parts.push_back({"", find_column(header, count, text.substr(i + 1, close - i - 1), "from --template")});
            // The loop's own increment then steps past the closing brace.
            i = close;
        } else if (c == '}') {
            die(kExitUsage, "--template: '}' without an opening '{' (write }} for a brace)");
        } else {
            literal.push_back(c);
        }
    }
    if (!literal.empty()) parts.push_back({std::move(literal), SIZE_MAX});
    return parts;
}

// Fills a template; whitespace runs become one space, and separators left
// empty by blank columns (", ,", a leading or trailing comma) are dropped.
void fill_template(const std::vector<TemplatePart>& parts, const std::vector<std::string>& row, std::size_t count,
                   std::string* out) {
    // Parts are joined first and tidied afterwards, so the rules below also apply to spaces and
    // commas that come from the columns themselves.
    std::string raw;
    for (const TemplatePart& p : parts) {
        if (p.column == SIZE_MAX)
            raw += p.literal;
        else if (p.column < count)
            raw += row[p.column];
    }
    out->clear();
    // A pending space, written only when an ordinary character follows. Thus a run of blanks
    // leaves one space, trailing blanks leave none, and out->back() is still the comma when
    // another comma comes after ", ".
    bool space = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !out->empty();
            continue;
        }
        if (c == ',') {
            // a comma right after another comma (or at the start) separates nothing
            if (out->empty() || out->back() == ',') {
                space = false;
                continue;
            }
            // A space that was pending before the comma is dropped and one after it is made
            // pending. With number and postcode blank, "Main St ,  Paris" becomes "Main St,
            // Paris", and "a,b" becomes "a, b".
            out->push_back(',');
            space = true;
            continue;
        }
        if (space) out->push_back(' ');
        space = false;
        out->push_back(c);
    }
    while (!out->empty() && (out->back() == ',' || out->back() == ' ')) out->pop_back();
}

// Reads a decimal number with a point, whatever the locale, and allows blanks around it. It does
// not check that the value lies within the range of a latitude or longitude.
bool parse_coordinate(const std::string& s, double* out) {
    const char* b = s.data();
    const char* e = b + s.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (b < e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, *out);
    // The whole text has to be used up, so "48.85N" and "48,85" are refused. from_chars also
    // accepts "inf" and "nan", which the last test turns away.
    return r.ec == std::errc() && r.ptr == e && std::isfinite(*out);
}

// Appends rather than replaces, so callers clear the string first. to_chars writes a point in
// every locale: 48.85 with 7 decimals gives 48.8500000.
void append_fixed(std::string* out, double v, int decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out->append(buf, r.ptr);
}

// ---- options ---------------------------------------------------------------------

struct Options {
    std::string sheet, poi, input = "-", output = "-";
    // An empty column or templ means not given, and parse_options lets at most one of the two be
    // set. When both are empty and reverse is off, main accepts only an input with a single
    // column.
    std::string column, templ, lat = "lat", lon = "lon", prefix;
    // prefix_given tells --prefix "" from no prefix at all: an explicit empty prefix switches off
    // the automatic result_.
    bool reverse = false, quiet = false, prefix_given = false;
    char delimiter = ',';
    std::size_t threads = 0;  // 0: the process pool
};

// Options and file names may come in any order, and a repeated option replaces its earlier value.
// Rules about combinations are therefore checked after the loop, when everything has been seen.
Options parse_options(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    // lat and lon have defaults, so their text cannot show whether the options were used.
    bool lat_given = false, lon_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop does not read it as an option. The value is taken
        // as it is, even with a leading dash, which lets "-o -" name standard output.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(kExitUsage, a + " needs a value (see --help)");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        } else if (a == "-o" || a == "--output") {
            o.output = value();
        } else if (a == "-c" || a == "--column") {
            o.column = value();
        } else if (a == "-t" || a == "--template") {
            o.templ = value();
        } else if (a == "-r" || a == "--reverse") {
            o.reverse = true;
        } else if (a == "--lat") {
            o.lat = value();
            lat_given = true;
        } else if (a == "--lon") {
            o.lon = value();
            lon_given = true;
        } else if (a == "--poi") {
            o.poi = value();
        } else if (a == "--prefix") {
            o.prefix = value();
            o.prefix_given = true;
        } else if (a == "-d" || a == "--delimiter") {
            const std::string d = value();
            if (d == "tab" || d == "\\t")
                o.delimiter = '\t';
            else if (d.size() == 1 && d[0] != '"' && d[0] != '\n' && d[0] != '\r')
                o.delimiter = d[0];
            else
                die(kExitUsage, "--delimiter must be one character (not a quote or line break) or 'tab'");
        } else if (a == "--threads") {
            const std::string t = value();
            std::size_t n = 0;
            // from_chars takes no sign or blanks for an unsigned number, and the pointer test
            // refuses trailing text such as "4x".
            const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
            if (r.ec != std::errc() || r.ptr != t.data() + t.size() || n == 0)
                die(kExitUsage, "--threads needs a positive whole number");
            // A count above the limit is lowered without a message.
            o.threads = std::min(n, kMaxBatchWorkers);
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            die(kExitUsage, "unknown option " + a + " (see --help)");
        } else {
            // A lone "-" also lands here, because the option test asks for more than one
            // character; in second place it names standard input.
            positional.push_back(a);
        }
    }
    if (positional.empty()) die(kExitUsage, "no sheet given (see --help)");
    if (positional.size() > 2) die(kExitUsage, "too many arguments: one sheet and at most one input (see --help)");
    o.sheet = positional[0];
    if (positional.size() == 2) o.input = positional[1];
    if (o.reverse && (!o.column.empty() || !o.templ.empty()))
        die(kExitUsage, "--reverse reads --lat and --lon; --column and --template are for addresses");
    if (!o.reverse && (lat_given || lon_given)) die(kExitUsage, "--lat and --lon need --reverse");
    if (!o.column.empty() && !o.templ.empty()) die(kExitUsage, "give --column or --template, not both");
    return o;
}

int open_input(const std::string& path) {
    if (path == "-") return STDIN_FILENO;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(kExitInput, "cannot open the input " + path + ": " + std::strerror(errno));
    struct stat st;
    // Opening a directory for reading succeeds and only read() would fail, so it is caught here
    // with a clearer message.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) die(kExitInput, "the input " + path + " is a directory");
    return fd;
}

// Needs the input already open. Opening with O_TRUNC would empty the file about to be read, so the
// two are compared first, by device and inode, which also catches links and standard input
// redirected from the same file. If the output does not exist yet, stat() fails and there is
// nothing to compare.
int open_output(const std::string& path, int input_fd) {
    if (path == "-") return STDOUT_FILENO;
    struct stat in_st, out_st;
    if (::fstat(input_fd, &in_st) == 0 && S_ISREG(in_st.st_mode) && ::stat(path.c_str(), &out_st) == 0 &&
        in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
        die(kExitUsage, "the output " + path + " is the input file; write to another file");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) die(kExitOutput, "cannot create the output " + path + ": " + std::strerror(errno));
    return fd;
}

// Progress on standard error: a line redrawn every second on a terminal,
// one line every ten seconds otherwise.
class Progress {
public:
    explicit Progress(bool quiet) : quiet_(quiet), tty_(::isatty(STDERR_FILENO) == 1) {}
    // Called once per chunk, so the interval is a minimum: a slow chunk makes the gap longer.
    void update(std::uint64_t rows) {
        if (quiet_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(tty_ ? 1 : 10)) return;
        last_ = now;
        std::fprintf(stderr, tty_ ? "\r%s" : "%s\n", line(rows).c_str());
        drawn_ = tty_;
    }
    // Prints whatever the interval, so even a short run gets its summary. If a redrawn line is on
    // the terminal, it is ended first and stays visible.
    void finish(std::uint64_t rows, std::uint64_t answered) {
        if (quiet_) return;
        if (drawn_) std::fputc('\n', stderr);
        std::fprintf(stderr, "%s, %llu with an answer\n", line(rows).c_str(), static_cast<unsigned long long>(answered));
    }

private:
    std::string line(std::uint64_t rows) const {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        char buf[160];
        std::snprintf(buf, sizeof buf, "orbisto-geocode: %llu rows in %.1f s (%.0f rows/s)",
                      static_cast<unsigned long long>(rows), secs, secs > 0 ? rows / secs : 0.0);
        return buf;
    }
    bool quiet_, tty_, drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // Has to stay declared after start_, since members are initialised in that order. Starting
    // from start_ keeps update() silent until the first interval has passed.
    std::chrono::steady_clock::time_point last_ = start_;
};

}  // namespace

// The sheet and layer are opened before the output, so a wrong sheet path leaves an existing
// output file untouched. Then come the header, the choice of columns and the result names, and
// last the loop that reads, geocodes and writes chunks.
int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);

    auto sheet = open_address_sheet(opt.sheet);
    if (!sheet.ok()) die(kExitSheet, sheet.error().message);
    std::shared_ptr<const Sheet> poi;
    if (!opt.poi.empty()) {
        auto p = load_sheet(opt.poi);
        if (!p.ok()) die(kExitSheet, p.error().message);
        poi = std::move(p.value());
        auto paired = check_layer_pair(**sheet, *poi);
        if (!paired.ok()) die(kExitSheet, paired.error().message);
    }

    const int in_fd = open_input(opt.input);
    const int out_fd = open_output(opt.output, in_fd);
    CsvReader reader(in_fd, opt.delimiter);
    CsvWriter writer(out_fd, opt.delimiter);

    reader.skip_bom();
    std::vector<std::string> header;
    std::size_t columns = 0;
    if (!reader.next(header, &columns)) {
        if (!reader.error().empty()) die(kExitInput, reader.error());
        die(kExitInput, "the input is empty: a header row is needed");
    }
    // Checked before the names are used in messages or copied to the output.
    for (std::size_t i = 0; i < columns; ++i)
        if (!is_valid_utf8(header[i]))
            die(kExitInput, "line 1: the header is not valid UTF-8 (convert the file first, e.g. iconv -f latin1 -t utf-8)");

    // What each row asks.
    std::size_t query_column = SIZE_MAX, lat_column = SIZE_MAX, lon_column = SIZE_MAX;
    std::vector<TemplatePart> templ;
    if (opt.reverse) {
        lat_column = find_column(header, columns, opt.lat, "--lat");
        lon_column = find_column(header, columns, opt.lon, "--lon");
    } else if (!opt.templ.empty()) {
        templ = parse_template(opt.templ, header, columns);
    } else if (!opt.column.empty()) {
        query_column = find_column(header, columns, opt.column, "--column");
    } else if (columns == 1) {
        query_column = 0;
    } else {
        std::string names;
        for (std::size_t i = 0; i < columns; ++i) names += (i ? ", " : "") + header[i];
        die(kExitUsage, "the input has several columns (" + names +
                            "): name the address column with --column or build it with --template");
    }

    std::vector<std::string> result_columns = {"lat",    "lon",    "precision", "confidence", "housenumber",
                                               "street", "postcode", "commune", "flags"};
    if (opt.reverse) result_columns.push_back("distance_m");
    // Result columns keep their plain names unless one is already an input
    // column (street, lat, ... often are): then all of them get "result_"
    // in front, or the prefix given with --prefix.
    auto clash = [&](const std::string& prefix) -> const std::string* {
        for (const std::string& name : result_columns)
            for (std::size_t i = 0; i < columns; ++i)
                if (header[i] == prefix + name) return &header[i];
        // A non-null answer points into header, which stays unchanged until main ends.
        return nullptr;
    };
    std::string prefix = opt.prefix;
    // With the columns id and street, the plain name street clashes, so the new names are
    // result_lat, result_lon and so on for all of them, not just for street.
    if (!opt.prefix_given && clash(prefix)) prefix = "result_";
    // Covers a prefix given by the user as well as result_ itself, for example when the input
    // holds both street and result_street.
    if (const std::string* taken = clash(prefix))
        die(kExitUsage, "the input already has a column '" + *taken +
                            "'; name the result columns apart with --prefix");
    // Done only after the clash tests, which put the prefix in front themselves.
    for (std::string& name : result_columns) name = prefix + name;
    for (std::size_t i = 0; i < columns; ++i) writer.field(header[i], i == 0);
    for (const std::string& name : result_columns) writer.field(name, false);
    writer.end_row();

    std::string pool_error;
    // With --threads the program gets a pool of its own and frees it at the end; otherwise it
    // borrows the process pool and leaves it alone.
    BatchPool* pool = opt.threads ? new_batch_pool(opt.threads, &pool_error) : batch_pool(&pool_error);
    if (!pool) die(kExitInternal, pool_error);

    // Rows are read, geocoded and written a chunk at a time. While the pool
    // geocodes one chunk, this thread reads the next; a third thread only
    // hands the chunk to the pool and waits for it.
    constexpr std::size_t kChunkRows = 4096;
    // The vectors run in parallel: index i means the same row in each. They are sized once and
    // never resized, so each worker can fill its own slot of results without a lock.
    struct Chunk {
        std::vector<std::vector<std::string>> rows{kChunkRows};
        std::vector<std::string> queries{kChunkRows};
        std::vector<std::pair<double, double>> points{kChunkRows};
        // Needs parentheses: with braces, kChunkRows would be taken as the value of a single
        // element.
        std::vector<char> coordinates_ok = std::vector<char>(kChunkRows);
        std::vector<std::optional<ResultRecord>> results{kChunkRows};
        // Only slots below n belong to this chunk; the ones above may hold data from an earlier
        // use.
        std::size_t n = 0;
        std::string error;  // why reading stopped early (after row n)
    };
    // Fewer than kChunkRows rows means that reading is over: at the end of the input if error is
    // empty, otherwise at the fault it describes.
    auto read_chunk = [&](Chunk& chunk) {
        chunk.n = 0;
        chunk.error.clear();
        std::size_t count = 0;
        while (chunk.n < kChunkRows) {
            std::vector<std::string>& row = chunk.rows[chunk.n];
            if (!reader.next(row, &count)) {
                chunk.error = reader.error();
                return;
            }
            // A longer row would push the result columns out of line with the header, so it stops
            // the run.
            if (count > columns) {
                chunk.error = "line " + std::to_string(reader.record_line()) + ": " + std::to_string(count) +
                              " fields, but the header has " + std::to_string(columns);
                return;
            }
            for (std::size_t i = 0; i < count; ++i)
                if (!is_valid_utf8(row[i])) {
                    chunk.error = "line " + std::to_string(reader.record_line()) +
                                  ": not valid UTF-8 (convert the file first, e.g. iconv -f latin1 -t utf-8)";
                    return;
                }
            // Missing trailing fields read as empty.
            for (std::size_t i = count; i < columns; ++i) {
                // The row may still hold strings from an earlier record. With three columns and
                // the line "a,b", count is 2 and row[2] is created or emptied, so no old value
                // shows up.
                if (row.size() <= i) row.emplace_back();
                row[i].clear();
            }
            const std::size_t k = chunk.n;
            if (opt.reverse) {
                // If the latitude fails, the longitude is not parsed; the flag is then false and
                // geocode_chunk does not look at the point.
                chunk.coordinates_ok[k] = parse_coordinate(row[lat_column], &chunk.points[k].first) &&
                                          parse_coordinate(row[lon_column], &chunk.points[k].second);
            } else if (!templ.empty()) {
                // Text that is not empty always parses into at least one part, so an empty templ
                // safely means that no template was given.
                fill_template(templ, row, columns, &chunk.queries[k]);
            } else {
                chunk.queries[k] = row[query_column];
            }
            // The row counts only now, after every check, so a faulty row is left out while those
            // before it are kept.
            ++chunk.n;
        }
    };
    auto geocode_chunk = [&](Chunk& chunk) {
        auto one = [&](std::size_t i) {
            std::optional<ResultRecord>& out = chunk.results[i];
            // Slots are reused, so without this a row with no answer would show the one from an
            // earlier chunk.
            out.reset();
            if (opt.reverse) {
                if (!chunk.coordinates_ok[i]) return;
                auto r = reverse_entry(**sheet, chunk.points[i].first, chunk.points[i].second, 1);
                // A failed lookup leaves the result empty, like a point with no house: the row
                // gets blank fields and the run goes on.
                if (r.ok() && !r.value().empty()) out = std::move(r.value().front());
            } else {
                auto r = geocode_query(**sheet, poi.get(), chunk.queries[i], 1);
                if (!r.empty()) out = std::move(r.front());
            }
        };
        run_on_pool(*pool, chunk.n, one);
    };
    std::uint64_t answered = 0;
    std::string cell;
    // Runs on the main thread once the chunk is fully geocoded, so answered and cell need no lock.
    // The order of the field() calls has to match result_columns, with distance_m last.
    auto write_chunk = [&](const Chunk& chunk) {
        for (std::size_t i = 0; i < chunk.n; ++i) {
            for (std::size_t c = 0; c < columns; ++c) writer.field(chunk.rows[i][c], c == 0);
            if (!chunk.results[i]) {
                // Keeps the number of fields equal in every row.
                for (std::size_t c = 0; c < result_columns.size(); ++c) writer.field("", false);
                writer.end_row();
                continue;
            }
            const ResultRecord& r = *chunk.results[i];
            ++answered;
            cell.clear();
            // Seven decimals of a degree are about one centimetre on the ground in latitude.
            append_fixed(&cell, r.lat, 7);
            writer.field(cell, false);
            cell.clear();
            append_fixed(&cell, r.lon, 7);
            writer.field(cell, false);
            writer.field(r.precision, false);
            cell.clear();
            append_fixed(&cell, r.confidence, 2);
            writer.field(cell, false);
            writer.field(r.housenumber ? *r.housenumber : std::string_view(), false);
            writer.field(r.street, false);
            writer.field(r.postcode, false);
            writer.field(r.commune, false);
            cell.clear();
            for (const char* f : r.flags) {
                // Flags share one field, joined by a bar: two flags x and y are written as x|y.
                if (!cell.empty()) cell.push_back('|');
                cell += f;
            }
            writer.field(cell, false);
            if (opt.reverse) {
                cell.clear();
                append_fixed(&cell, r.distance_m.value_or(0), 1);
                writer.field(cell, false);
            }
            writer.end_row();
        }
    };

    Progress progress(opt.quiet);
    std::uint64_t total = 0;
    // Two chunks are enough, one being geocoded while the other is filled, which holds at most
    // 8192 rows in memory.
    Chunk chunks[2];
    Chunk* current = &chunks[0];
    Chunk* next = &chunks[1];
    read_chunk(*current);
    for (;;) {
        std::string failure;
        std::thread runner;
        // Only a chunk read without an error is followed by another read. After an error the
        // reader must not go on, so the remaining rows are geocoded on this thread instead.
        if (current->n > 0 && current->error.empty()) {
            runner = std::thread([&] {
                try {
                    geocode_chunk(*current);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            });
            // The reader works on next and the runner on current, so they share no rows.
            read_chunk(*next);
            // Has to come before the swap and before failure is read, because the runner uses both
            // current and failure by reference.
            runner.join();
        } else if (current->n > 0) {
            try {  // the last rows before a reading error
                geocode_chunk(*current);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        // The failed chunk is not written, but the chunks before it are, so the output ends on a
        // complete row.
        if (!failure.empty()) {
            writer.flush();
            die(kExitInternal, "internal error: " + failure);
        }
        write_chunk(*current);
        total += current->n;
        progress.update(total);
        // The rows before the fault have been written by now and are flushed before exiting, so
        // the output is complete up to the faulty line.
        if (!current->error.empty()) {
            writer.flush();
            die(kExitInput, current->error);
        }
        // 5000 rows make a chunk of 4096 and one of 904, which ends the loop. With exactly 4096
        // rows, one more round runs with an empty chunk, starts no thread and stops here.
        if (current->n < kChunkRows) break;  // the end of the input
        std::swap(current, next);
    }
    writer.flush();
    // close() can report a write error that write() did not, for instance on a network file
    // system, so success is claimed only after it. Standard output is left open.
    if (out_fd != STDOUT_FILENO && ::close(out_fd) != 0)
        die(kExitOutput, std::string("cannot write the output: ") + std::strerror(errno));
    progress.finish(total, answered);
    if (opt.threads) free_batch_pool(pool);
    return kExitOk;
}
