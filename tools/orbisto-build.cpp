// orbisto-build: builds a sheet from address files (OpenAddresses CSV, the
// French address base, OpenStreetMap PBF/XML; several, of mixed formats) or
// from one JSON sheet description; checks what it wrote with the full sheet
// check before putting it in place. `--check SHEET` runs that check alone.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "country/registry.h"
#include "sheet/admin.h"
#include "sheet/profile.h"
#include "sheet/sheet.h"
#include "sheet/verify.h"
#include "writer/admin.h"
#include "writer/description.h"
#include "writer/detect.h"
#include "writer/inputs.h"
#include "writer/osm.h"
#include "writer/output.h"

#ifndef ORBISTO_VERSION
// Fallback for builds that do not define the macro themselves; this text is what --version prints.
#define ORBISTO_VERSION "0.1.0"
#endif

namespace fs = std::filesystem;
using namespace orbisto;

namespace {

// Goes to stdout for --help with exit status 0, and to stderr after the message of a usage error
// with exit status 2. The option names and allowed values are repeated by hand in the argument
// loop of main, so a change there needs the same change here.
const char* kUsage =
    "usage: orbisto-build INPUT... -o OUT.sheet --country CC [options]\n"
    "       orbisto-build --check SHEET\n"
    "\n"
    "INPUT is an address file, plain or gzip, its format told by its content:\n"
    "an OpenAddresses CSV (columns LON, LAT, NUMBER, STREET, CITY, POSTCODE, ...),\n"
    "the French address base CSV (numero, rep, nom_voie, code_postal, nom_commune,\n"
    "lon, lat; ';'-separated), OpenStreetMap data (.osm.pbf, .osm, .osm.gz,\n"
    ".osm.bz2), a CSV of named places (NAME, LAT, LON) for --layer poi, or one JSON\n"
    "sheet description (the only input then; --country optional). '-' reads CSV\n"
    "from standard input.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE          the sheet to write\n"
    "  --country CC               two-letter ISO country code (any case; stored lower case)\n"
    "  --profile FILE             country profile to use instead of the shipped one\n"
    "  --no-profile               no country profile (built-in defaults only)\n"
    "  --encoding utf-8|latin-1   encoding of CSV inputs (default utf-8)\n"
    "  --format-version 6|7       sheet format version (default 7)\n"
    "  --layer addresses|poi      kind of file (default addresses)\n"
    "  --admin FILE.geojson       build the admin-regions sidecar next to the sheet\n"
    "  --admin-name PROPERTY      GeoJSON property holding region names\n"
    "  --meta KEY=VALUE           extra metadata entry (repeatable)\n"
    "  --check SHEET              check every section of SHEET and its sidecar; exit 0 when sound\n"
    "  -q, --quiet                no progress display and no summary\n"
    "  --version                  the builder's version\n"
    "  -h, --help                 this text\n";

// ISO 3166-1 alpha-2 codes in use.
constexpr std::string_view kIsoCountries =
    "ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br bs bt bv bw by bz "
    "ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ec ee eg eh er es et fi fj fk fm fo "
    "fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il im in io iq ir is it je "
    "jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo "
    "mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn pr ps pt pw "
    "py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st sv sx sy sz tc td tf tg th tj tk tl tm "
    "tn to tr tt tv tw tz ua ug um us uy uz va vc ve vg vi vn vu wf ws ye yt za zm zw";

// Scans a list of two-letter codes parted by single spaces, so entries start at offsets 0, 3, 6
// and so on. In "ad ae af" (8 bytes) the last start is 6, and 6 + 2 <= 8 still admits it though no
// space follows. Stepping by 3 keeps a match from straddling two entries: "da" is not found in "ad
// ae". A code that is not two bytes long matches nothing.
bool listed(std::string_view list, std::string_view code) {
    for (std::size_t i = 0; i + 2 <= list.size(); i += 3)
        if (list.substr(i, 2) == code) return true;
    return false;
}

// Prints the message and hands back exit status 1, so that main can write `return fail(...)`.
// Status 1 stands for input, build or output that failed; usage_error gives 2 for a wrong command
// line.
int fail(const std::string& message) {
    std::fprintf(stderr, "orbisto-build: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "orbisto-build: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Joins an error with its chain of causes, outermost first, as "outer: inner: innermost". The walk
// ends at the first null cause, so an error without one gives just its own message.
std::string full_message(const Error& e) {
    std::string m = e.message;
    for (auto c = e.cause; c; c = c->cause) m += ": " + c->message;
    return m;
}

// Reads in binary mode so that the bytes arrive unchanged. False means the file could not be
// opened, and *out is then left as it was. An empty file counts as read: copying its empty buffer
// sets the fail bit on ss, not on in, and *out becomes the empty string.
bool read_file(const fs::path& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

// Picks the unit by the unrounded size, then rounds to one decimal: 1023 gives "1023 bytes", 1536
// gives "1.5 KiB", and 1048575, one byte short of a MiB, gives "1024.0 KiB". The longest text a
// 64-bit size can produce fits well within the 32-byte buffer.
std::string human_size(std::uint64_t bytes) {
    char buf[32];
    if (bytes >= (1u << 20))
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    return buf;
}

// Shipped profiles: next to an installed builder (<prefix>/bin ->
// <prefix>/share/orbisto/profiles), else the source tree it was built from.
fs::path shipped_profiles_dir() {
    std::error_code ec;
    // The link names the running binary itself, so the lookup does not depend on the working
    // directory or on argv[0]. For /usr/local/bin/orbisto-build, two parent_path steps give
    // /usr/local, and the directory tried is /usr/local/share/orbisto/profiles. The error_code
    // overloads turn a missing link or directory into a fall-through instead of an exception.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path().parent_path() / "share" / "orbisto" / "profiles";
        if (fs::is_directory(installed, ec)) return installed;
    }
#ifdef ORBISTO_SOURCE_PROFILES
    if (fs::is_directory(ORBISTO_SOURCE_PROFILES, ec)) return ORBISTO_SOURCE_PROFILES;
#endif
    // An empty path means no directory was found; main then goes on without a shipped profile.
    return {};
}

// Returns the exit status of --check: 0 when sound, 1 when damaged. The verdict "sound" goes to
// stdout, while problems, notes and the "damaged" line go to stderr, so a script can read the two
// apart. Notes do not affect the status and are shown just for a sound sheet.
int run_check(const std::string& path) {
    const VerifyReport report = verify_sheet(path);
    for (const auto& p : report.problems) std::fprintf(stderr, "%s: %s\n", path.c_str(), p.c_str());
    if (!report.sound()) {
        std::fprintf(stderr, "%s: damaged (%zu problem%s)\n", path.c_str(), report.problems.size(),
                     report.problems.size() == 1 ? "" : "s");
        return 1;
    }
    for (const auto& n : report.notes) std::fprintf(stderr, "%s: note: %s\n", path.c_str(), n.c_str());
    std::fprintf(stdout, "%s: sound\n", path.c_str());
    return 0;
}

// Cleans up, then restores the default action and raises the same signal again, so that the
// process ends by that signal and its parent sees an interrupted run, not an ordinary exit.
// Without the reset to SIG_DFL the raise would lead back into this handler.
void on_signal(int sig) {
    remove_pending_output();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// True when `a` and `b` name the same existing file (by device and inode).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Comparing device and inode also catches symbolic links, hard links and different spellings
    // such as "a.csv" and "./a.csv". If either stat fails the answer is false, which is the usual
    // case for an output that does not exist yet.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

// Runs in stages that each return early on failure: parse the arguments, settle formats, country
// and output, load the profile, read the inputs into one description, turn it into sheet bytes,
// and write these out. The cheap refusals come first, so a wrong option or a clash of file names
// is reported before a long read begins. Exit status is 0 for success, 1 for a failed run and 2
// for wrong usage.
int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string output, country, layer = "addresses", profile_path, admin_path, admin_name, check_path;
    int format_version = 7;
    bool quiet = false, no_profile = false;
    InputOptions input_options;
    std::vector<std::pair<std::string, std::string>> extra_meta;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop does not
        // see it again as an input. It returns false, leaving *out alone, when the option is the
        // last argument. The next argument is taken even if it begins with '-'.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("orbisto-build %s\n", ORBISTO_VERSION);
            return 0;
        } else if (a == "-o" || a == "--output") {
            if (!value(&output)) return usage_error("-o needs a file name");
        } else if (a == "--country") {
            if (!value(&country)) return usage_error("--country needs a code");
        } else if (a == "--format-version") {
            // The text is compared with "6" and "7" before std::stoi runs, so the conversion
            // cannot throw.
            if (!value(&v) || (v != "6" && v != "7")) return usage_error("--format-version takes 6 or 7");
            format_version = std::stoi(v);
        } else if (a == "--layer") {
            if (!value(&layer) || (layer != "addresses" && layer != "poi"))
                return usage_error("--layer takes addresses or poi");
        } else if (a == "--profile") {
            if (!value(&profile_path)) return usage_error("--profile needs a file");
        } else if (a == "--no-profile") {
            no_profile = true;
        } else if (a == "--encoding") {
            // A missing value and an unknown encoding name both end as nullopt and share one error
            // message.
            auto enc = value(&v) ? text_encoding_from_name(v) : std::nullopt;
            if (!enc) return usage_error("--encoding takes utf-8 or latin-1");
            input_options.encoding = *enc;
        } else if (a == "--admin") {
            if (!value(&admin_path)) return usage_error("--admin needs a GeoJSON file");
        } else if (a == "--admin-name") {
            if (!value(&admin_name)) return usage_error("--admin-name needs a property name");
        } else if (a == "--meta") {
            // Splits at the first '=', so the value may hold more of them: "note=a=b" gives key
            // "note" and value "a=b". An empty value is accepted.
            if (!value(&v) || v.find('=') == std::string::npos) return usage_error("--meta takes KEY=VALUE");
            extra_meta.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        } else if (a == "--check") {
            if (!value(&check_path)) return usage_error("--check needs a sheet");
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" has size 1 and so misses this branch; it is kept as an input and stands
            // for standard input. A file whose name begins with '-' has to be given with a path,
            // such as ./-x.csv.
            return usage_error("unknown option " + a);
        } else {
            inputs.push_back(a);
        }
    }
    // Handled before the build arguments are required, since a check needs neither an input nor
    // -o.
    if (!check_path.empty()) {
        if (!inputs.empty() || !output.empty()) return usage_error("--check takes one sheet and nothing to build");
        return run_check(check_path);
    }
    if (inputs.empty() || output.empty()) return usage_error("an input and -o are required");
    if (!profile_path.empty() && no_profile) return usage_error("--profile and --no-profile exclude each other");

    // Inputs: formats by content; a JSON description stands alone.
    std::vector<InputFormat> formats;
    // Fills formats in step with inputs: formats[i] belongs to inputs[i], and the reading loop
    // further down relies on that. Each input gets exactly one entry or the run ends here.
    for (const std::string& in : inputs) {
        if (in == "-") {  // standard input: CSV (it cannot be looked at twice)
            formats.push_back(InputFormat::delimited);
            continue;
        }
        auto f = detect_input_format(in);
        if (!f.ok()) return fail(f.error().message);
        formats.push_back(*f);
    }
    // True just for a single input that is JSON. With two inputs of which one is JSON it is false,
    // and the loop below then refuses the run.
    const bool from_json = formats.size() == 1 && formats[0] == InputFormat::json;
    for (InputFormat f : formats)
        if (f == InputFormat::json && !from_json) return fail("a JSON sheet description must be the only input");

    if (!country.empty()) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char above 127 can be. The lower-case form is what the code list
        // holds, what names the shipped profile file and what goes into the metadata: "DE" becomes
        // "de".
        for (char& c : country) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (country.size() != 2 || !listed(kIsoCountries, country))
            return usage_error("--country takes a two-letter ISO 3166 code (de, fr, ...), not '" + country + "'");
    } else if (!from_json) {
        return usage_error("--country is required (a two-letter ISO 3166 code such as de or fr)");
    }

    // The output must be a file that is none of the inputs.
    std::error_code ec;
    // The error_code overload makes an output that does not exist yet, or a path that cannot be
    // examined, count as "not a directory" instead of throwing.
    if (fs::is_directory(output, ec)) return fail("cannot write " + output + ": it is a directory");
    for (const std::string& in : inputs)
        if (in != "-" && same_file(in, output)) return fail("-o " + output + " is the input " + in + "; refusing to overwrite it");
    for (const std::string* other : {&profile_path, &admin_path})
        if (!other->empty() && same_file(*other, output))
            return fail("-o " + output + " is the input " + *other + "; refusing to overwrite it");

    // The progress line rewrites itself with carriage returns, which would clutter a log file, so
    // it is shown just when stderr is a terminal.
    const bool show_progress = !quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    // Installed before any output is written, so that an interrupt during the write runs on_signal
    // and its cleanup.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);

    // The profile: --profile, else the one shipped for the country, unless
    // --no-profile (or a JSON description, which carries its own). It shapes
    // street keys, so it is current from the first row on.
    std::vector<ProfileEntry> profile_entries;
    std::string profile_used;
    if (!no_profile && profile_path.empty() && !from_json && !country.empty()) {
        // For country "de" the file looked for is de.json. If it does not exist, profile_path
        // stays empty and the build goes on without profile entries. An explicit --profile is not
        // looked up this way, so a file that cannot be read is an error below.
        const fs::path dir = shipped_profiles_dir();
        if (!dir.empty() && fs::exists(dir / (country + ".json"), ec)) profile_path = (dir / (country + ".json")).string();
    }
    if (!no_profile && !profile_path.empty()) {
        std::string text;
        if (!read_file(profile_path, &text)) return fail("cannot read " + profile_path);
        auto entries = read_profile_json(text);
        if (!entries.ok()) return fail(profile_path + ": " + entries.error().message);
        profile_entries = std::move(*entries);
        profile_used = profile_path;
    }
    // A country is read with rules of its own when the geocoder has a rules
    // table for it or its profile gives it words of its own.
    const bool has_rules = !country_rules(country).country.empty() || !profile_entries.empty();
    if (!country.empty() && !from_json && !has_rules && !quiet)
        std::fprintf(stderr, "orbisto-build: note: no address rules of its own for country '%s'; generic rules apply\n",
                     country.c_str());
    // The entries are first encoded as a profile section and the profile is then built from those
    // bytes, so entries that cannot be encoded stop the run before any input is read. With no
    // entries the same path is taken with an empty list.
    auto profile_section = write_profile_section(profile_entries);
    if (!profile_section.ok()) return fail(profile_section.error().message);
    const CountryProfile build_time_profile = build_profile(*profile_section);
    // Lives to the end of main, so it spans the reading, the writing and the check of the sheet.
    // The profile is declared before it and is therefore destroyed after it; keep that order.
    ProfileScope profile_scope(build_time_profile);

    SheetDescription desc;
    // Shared by the CSV and OpenStreetMap readers across the whole loop, so several files add up
    // to one sheet. It is turned into desc once, after the last input.
    AddressCollector collector;
    std::vector<std::string> osm_notes;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        if (formats[i] == InputFormat::json) {
            std::string text;
            if (!read_file(in, &text)) return fail("cannot read " + in);
            auto parsed = read_sheet_json(text);
            if (!parsed.ok()) return fail(in + ": " + parsed.error().message);
            // Replaces desc as a whole, which loses nothing because a JSON description is the sole
            // input.
            desc = std::move(*parsed);
        } else if (formats[i] == InputFormat::delimited) {
            Status st = read_openaddresses(
                in, &collector,
                [&](std::uint64_t n) {
                    if (show_progress)
                        std::fprintf(stderr, "\r%s: %llu rows", in.c_str(), static_cast<unsigned long long>(n));
                },
                input_options);
            // Returns to the start of the line and erases it. This comes before the status is
            // looked at, so an error message does not land on the remains of the progress text.
            if (show_progress) std::fputs("\r\033[K", stderr);
            if (!st.ok()) return fail(st.error().message);
        } else {
            OsmOptions options;
            options.progress = [&](int pass, std::uint64_t done, std::uint64_t size) {
                // A size of 0 shows as 0% instead of dividing by zero; 50 of 200 shows as 25%.
                if (show_progress)
                    std::fprintf(stderr, "\r%s: pass %d of 2, %3.0f%%", in.c_str(), pass,
                                 size ? 100.0 * double(done) / double(size) : 0.0);
            };
            OsmReadStats stats;
            Status st = read_osm(in, formats[i], &collector, options, &stats);
            if (show_progress) std::fputs("\r\033[K", stderr);
            if (!st.ok()) return fail(st.error().message);
            char line[512];
            // A very long path cuts the note short at 511 characters, since snprintf stays within
            // the buffer and ends it with a zero byte.
            std::snprintf(line, sizeof line,
                          "%s: %llu addresses from nodes, %llu from ways, %llu from relations, %llu interpolated; "
                          "%llu localities from %llu boundaries",
                          in.c_str(), (unsigned long long)stats.from_nodes, (unsigned long long)stats.from_ways,
                          (unsigned long long)stats.from_relations, (unsigned long long)stats.interpolated,
                          (unsigned long long)stats.locality_from_boundary, (unsigned long long)stats.boundaries);
            // Kept until the inputs have been read and printed together with the summary of rows,
            // so the notes do not mix with later progress lines.
            osm_notes.push_back(line);
        }
    }
    if (!from_json) {
        collector.finish(&desc);
        desc.format_version = static_cast<std::uint8_t>(format_version);
    } else if (format_version != 7) {
        // A JSON description keeps the format version it states unless 6 was asked for; 7 is also
        // the value when the option is absent, so it changes nothing here.
        desc.format_version = static_cast<std::uint8_t>(format_version);
    }

    // Overwrites the value of an existing key in its place, or appends a new pair, so setting a
    // key twice does not add a second entry. The calls below depend on their order: --meta entries
    // come last and win, so `--country de --meta country=fr` stores fr, and of two --meta entries
    // with one key the later stays.
    auto set_meta = [&](const std::string& key, const std::string& value) {
        for (auto& kv : desc.meta)
            if (kv.first == key) return void(kv.second = value);
        desc.meta.emplace_back(key, value);
    };
    if (!country.empty()) set_meta("country", country);
    // A JSON description keeps its own layer entry, or its lack of one, unless poi was asked for;
    // "addresses" is the default and is not forced on it.
    if (!from_json || layer != "addresses") set_meta("layer", layer);
    for (const auto& [k, v] : extra_meta) set_meta(k, v);
    // Appended after whatever entries desc already holds. With a JSON input and --profile, the
    // description's own entries therefore come first.
    desc.profile.insert(desc.profile.end(), profile_entries.begin(), profile_entries.end());
    // Skipped for JSON, which does not pass through the collector and so has no counts to show.
    if (!quiet && !from_json) {
        for (const auto& n : osm_notes) std::fprintf(stderr, "%s\n", n.c_str());
        std::fprintf(stderr, "addresses read: %llu, rejected: %llu, repeated units merged: %llu\n",
                     static_cast<unsigned long long>(collector.rows),
                     static_cast<unsigned long long>(collector.rejects.total()),
                     static_cast<unsigned long long>(collector.duplicates));
        for (const auto& [reason, r] : collector.rejects.reasons)
            std::fprintf(stderr, "  rejected %llu: %s (first: %s)\n", static_cast<unsigned long long>(r.count),
                         reason.c_str(), r.sample.c_str());
    }
    // Comes after the report of rejected rows, so a user whose rows were all refused sees the
    // reasons before this message.
    if (desc.streets.empty()) return fail("no usable addresses in the input");

    SheetSummary summary;
    // Produces the complete sheet in memory and fills summary, which the closing report reads
    // after desc has been cleared.
    auto bytes = write_sheet(desc, &summary);
    if (!bytes.ok()) return fail(bytes.error().message);
    desc = SheetDescription{};  // the description is no longer needed

    std::string sidecar_bytes;
    // The sidecar is built in memory before the sheet is written, so unreadable GeoJSON or regions
    // that cannot be encoded end the run while an existing sheet at the target is still untouched.
    if (!admin_path.empty()) {
        std::string text;
        if (!read_file(admin_path, &text)) return fail("cannot read " + admin_path);
        auto regions = admin_regions_from_geojson(text, admin_name);
        if (!regions.ok()) return fail(admin_path + ": " + regions.error().message);
        auto sb = write_admin_sidecar(*regions);
        if (!sb.ok()) return fail(admin_path + ": " + sb.error().message);
        sidecar_bytes = std::move(*sb);
    }

    // Written next to the target under a fresh name, checked in full, then
    // renamed into place: a sheet that fails the check is never left behind.
    const fs::path out_path(output);
    // The callback gets the path of the temporary file, not of the target, so the check reads back
    // the bytes that were written to disk. An error returned from it becomes the result of the
    // whole call; the first problem found is quoted in the message.
    Status written = write_file_in_place(out_path, *bytes, [&](const fs::path& tmp) -> Status {
        const VerifyReport report = verify_sheet(tmp);
        if (!report.sound())
            return Error("internal error: the written sheet fails its check: " + report.problems.front());
        return ok_status();
    });
    // Errors from writing are printed with their causes, unlike the reading errors above, which
    // show just the outermost message.
    if (!written.ok()) return fail(full_message(written.error()));
    if (!sidecar_bytes.empty()) {
        // Put in the directory of the sheet under a name derived from it. For an output without a
        // directory, such as "x.sheet", parent_path is empty and the result is the bare name in
        // the working directory. The sheet is already in place at this point, so a failure here
        // gives status 1 but leaves the new sheet there.
        const fs::path sidecar = out_path.parent_path() / admin_sidecar_name(out_path);
        Status st = write_file_in_place(sidecar, sidecar_bytes);
        if (!st.ok()) return fail(full_message(st.error()));
        if (!quiet) std::fprintf(stderr, "admin regions written to %s\n", sidecar.string().c_str());
    }

    if (!quiet) {
        // Measured with the steady clock, so a change of the system time does not distort it. The
        // span starts after the arguments and formats were checked and includes the reading,
        // writing and verification.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!profile_used.empty()) std::fprintf(stderr, "profile: %s\n", profile_used.c_str());
        std::fprintf(stderr, "%s: %llu communes, %llu streets, %llu houses, %llu words, %s, %.2f s\n",
                     output.c_str(), static_cast<unsigned long long>(summary.communes),
                     static_cast<unsigned long long>(summary.streets), static_cast<unsigned long long>(summary.houses),
                     static_cast<unsigned long long>(summary.words), human_size(summary.bytes).c_str(), secs);
    }
    return 0;
}
