// orbisto-build: builds a sheet from OpenAddresses CSV files (plain or gzip)
// or from one JSON sheet description, then loads the result with the
// geocoder's own loader before putting it in place.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "writer/admin.h"
#include "writer/inputs.h"
#include "writer/description.h"
#include "sheet/profile.h"
#include "sheet/admin.h"
#include "sheet/sheet.h"

namespace fs = std::filesystem;
using namespace orbisto;

namespace {

const char* kUsage =
    "usage: orbisto-build INPUT... -o OUT.sheet --country CC [options]\n"
    "\n"
    "INPUT is an OpenAddresses CSV file (.csv or .csv.gz, columns LON, LAT, NUMBER,\n"
    "STREET, CITY, POSTCODE, ...) or one JSON sheet description (.json).\n"
    "\n"
    "options:\n"
    "  -o, --output FILE          the sheet to write\n"
    "  --country CC               country code stored in the sheet (lowercase, e.g. de)\n"
    "  --format-version 6|7       sheet format version (default 7)\n"
    "  --layer addresses|poi      kind of file (default addresses)\n"
    "  --profile FILE             country profile entries (JSON object of kind names)\n"
    "  --admin FILE.geojson       build the admin-regions sidecar next to the sheet\n"
    "  --admin-name PROPERTY      GeoJSON property holding region names\n"
    "  --meta KEY=VALUE           extra metadata entry (repeatable)\n"
    "  -q, --quiet                no progress display and no summary\n"
    "  -h, --help                 this text\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "orbisto-build: %s\n", message.c_str());
    return 1;
}

bool read_file(const fs::path& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string output, country, layer = "addresses", profile_path, admin_path, admin_name;
    int format_version = 7;
    bool quiet = false;
    std::vector<std::pair<std::string, std::string>> extra_meta;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-o" || a == "--output") {
            if (!value(&output)) return fail("-o needs a file name");
        } else if (a == "--country") {
            if (!value(&country)) return fail("--country needs a code");
        } else if (a == "--format-version") {
            if (!value(&v) || (v != "6" && v != "7")) return fail("--format-version takes 6 or 7");
            format_version = std::stoi(v);
        } else if (a == "--layer") {
            if (!value(&layer) || (layer != "addresses" && layer != "poi"))
                return fail("--layer takes addresses or poi");
        } else if (a == "--profile") {
            if (!value(&profile_path)) return fail("--profile needs a file");
        } else if (a == "--admin") {
            if (!value(&admin_path)) return fail("--admin needs a GeoJSON file");
        } else if (a == "--admin-name") {
            if (!value(&admin_name)) return fail("--admin-name needs a property name");
        } else if (a == "--meta") {
            if (!value(&v) || v.find('=') == std::string::npos) return fail("--meta takes KEY=VALUE");
            extra_meta.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option " + a + "\n" + kUsage);
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty() || output.empty()) return fail(std::string("an input and -o are required\n") + kUsage);
    const bool show_progress = !quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();

    // The profile shapes street keys, so it is current from the first row on.
    std::vector<ProfileEntry> profile_entries;
    if (!profile_path.empty()) {
        std::string text;
        if (!read_file(profile_path, &text)) return fail("cannot read " + profile_path);
        auto entries = read_profile_json(text);
        if (!entries.ok()) return fail(profile_path + ": " + entries.error().message);
        profile_entries = std::move(*entries);
    }
    auto profile_section = write_profile_section(profile_entries);
    if (!profile_section.ok()) return fail(profile_section.error().message);
    const CountryProfile build_time_profile = build_profile(*profile_section);
    ProfileScope profile_scope(build_time_profile);

    SheetDescription desc;
    AddressCollector collector;
    bool from_json = false;
    for (const std::string& in : inputs) {
        if (in.ends_with(".json")) {
            if (inputs.size() != 1) return fail("a JSON sheet description must be the only input");
            std::string text;
            if (!read_file(in, &text)) return fail("cannot read " + in);
            auto parsed = read_sheet_json(text);
            if (!parsed.ok()) return fail(in + ": " + parsed.error().message);
            desc = std::move(*parsed);
            from_json = true;
        } else {
            Status st = read_openaddresses(in, &collector, [&](std::uint64_t n) {
                if (show_progress) std::fprintf(stderr, "\r%s: %llu rows", in.c_str(), static_cast<unsigned long long>(n));
            });
            if (show_progress) std::fputc('\r', stderr);
            if (!st.ok()) return fail(st.error().message);
        }
    }
    if (!from_json) collector.finish(&desc);
    if (from_json) {
        if (format_version != 7) desc.format_version = static_cast<std::uint8_t>(format_version);
    } else {
        desc.format_version = static_cast<std::uint8_t>(format_version);
    }

    auto set_meta = [&](const std::string& key, const std::string& value) {
        for (auto& kv : desc.meta)
            if (kv.first == key) return void(kv.second = value);
        desc.meta.emplace_back(key, value);
    };
    if (!country.empty()) set_meta("country", country);
    if (!from_json || layer != "addresses") set_meta("layer", layer);
    for (const auto& [k, v] : extra_meta) set_meta(k, v);
    desc.profile.insert(desc.profile.end(), profile_entries.begin(), profile_entries.end());
    if (desc.streets.empty()) return fail("no usable addresses in the input");

    SheetSummary summary;
    auto bytes = write_sheet(desc, &summary);
    if (!bytes.ok()) return fail(bytes.error().message);

    // Write next to the target, check with the geocoder's own loader, then
    // move into place: a sheet the loader would refuse is never left behind.
    const fs::path out_path(output);
    const fs::path tmp_path = out_path.string() + ".tmp";
    {
        std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        if (!out) return fail("cannot write " + tmp_path.string());
    }
    auto loaded = load_sheet(tmp_path);
    if (!loaded.ok()) {
        std::error_code ec;
        fs::remove(tmp_path, ec);
        return fail("internal error: the written sheet does not load: " + loaded.error().message);
    }
    std::error_code ec;
    fs::rename(tmp_path, out_path, ec);
    if (ec) return fail("cannot move " + tmp_path.string() + " to " + output + ": " + ec.message());

    if (!admin_path.empty()) {
        const fs::path sidecar = out_path.parent_path() / admin_sidecar_name(out_path);
        Status st = build_admin_sidecar(admin_path, sidecar, admin_name);
        if (!st.ok()) return fail(admin_path + ": " + st.error().message);
        if (!quiet) std::fprintf(stderr, "admin regions written to %s\n", sidecar.string().c_str());
    }

    if (!quiet) {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!from_json) {
            std::fprintf(stderr, "addresses read: %llu, rejected: %llu, repeated units merged: %llu\n",
                         static_cast<unsigned long long>(collector.rows),
                         static_cast<unsigned long long>(collector.rejects.total()),
                         static_cast<unsigned long long>(collector.duplicates));
            for (const auto& [reason, r] : collector.rejects.reasons)
                std::fprintf(stderr, "  rejected %llu: %s (first: %s)\n", static_cast<unsigned long long>(r.count),
                             reason.c_str(), r.sample.c_str());
        }
        std::fprintf(stderr, "%s: %llu communes, %llu streets, %llu houses, %llu words, %s, %.2f s\n",
                     output.c_str(), static_cast<unsigned long long>(summary.communes),
                     static_cast<unsigned long long>(summary.streets), static_cast<unsigned long long>(summary.houses),
                     static_cast<unsigned long long>(summary.words), human_size(summary.bytes).c_str(), secs);
    }
    return 0;
}
