// orbisto-serve: an HTTP geocoding service on one sheet, speaking the API of
// the Photon geocoder (GET /api, GET /reverse, GET /status) plus POST /batch,
// so that Photon's clients and map plugins work against it unchanged.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "query/pipeline/batch.h"
#include "reverse/house_index.h"
#include "reverse/reverse.h"
#include "serve/api.h"
#include "serve/server.h"
#include "sheet/pairing.h"
#include "sheet/sheet.h"
#include "sheet/street_keys.h"

using namespace orbisto;

namespace {

// The numbers match orbisto-geocode up to 4, with 3 left out because there is no input file here;
// 5 has a meaning of its own.
enum Exit : int {
    kExitOk = 0,
    kExitInternal = 1,
    kExitUsage = 2,
    kExitSheet = 4,   // the sheet or POI layer cannot be opened or is not valid
    kExitListen = 5,  // the address cannot be listened on
};

// Most defaults quoted here come from serve::ServerOptions and serve::Limits, so this text has to
// follow them. The thread count is the one that main sets.
const char* kUsage =
    "usage: orbisto-serve SHEET [--poi POI] [--host 127.0.0.1] [--port 2322] [--threads N] [options]\n"
    "\n"
    "Serves geocoding over HTTP with the API of the Photon geocoder:\n"
    "  GET  /api?q=ADDRESS&limit=N          forward geocoding (GeoJSON FeatureCollection)\n"
    "  GET  /reverse?lat=LAT&lon=LON&limit=N nearest house addresses\n"
    "  POST /batch?limit=N                  body: a JSON list of addresses; answers a\n"
    "                                       list of FeatureCollections, in order\n"
    "  GET  /status                         health, the sheet's country, counts and metadata\n"
    "\n"
    "options:\n"
    "  --poi FILE             a POI layer to attach to the sheet\n"
    "  --host HOST            address to listen on (default 127.0.0.1: this machine only)\n"
    "  --port N               port (default 2322, Photon's; 0 picks a free one)\n"
    "  --threads N            threads answering requests, and workers of the batch pool\n"
    "                         (default: the number of processors)\n"
    "  --access-log           one line per request on standard error\n"
    "  --cors ORIGIN          allow browser pages of ORIGIN ('*' for any) to call the API\n"
    "  --timeout S            seconds to receive a request, to send an answer and to run a\n"
    "                         batch (default 10)\n"
    "  --max-batch N          queries in one batch (default 1000)\n"
    "  --max-body BYTES       size of a request body (default 1048576)\n"
    "  --max-connections N    open connections at once (default 512)\n"
    "  -h, --help             this text\n"
    "\n"
    "SIGTERM or SIGINT stops it: no new connections, requests in flight are answered\n"
    "(for up to 10 s), then it exits with 0. A second signal stops it at once.\n"
    "exit codes: 0 stopped; 1 internal error; 2 bad options; 4 the sheet cannot be\n"
    "opened or is not valid; 5 the address cannot be listened on.\n";

// Exits without unwinding main, so whatever has to be released in order, such as the pool, must be
// released before the call.
[[noreturn]] void die(int code, const std::string& message) {
    std::fprintf(stderr, "orbisto-serve: %s\n", message.c_str());
    std::exit(code);
}

// Both bounds are allowed values. from_chars accepts no sign or blanks here, and the whole text
// has to be used up: for --port, "70000" is above the upper bound and "80a" stops at the a, so
// both end the program.
std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t min,
                           std::uint64_t max) {
    std::uint64_t n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < min || n > max)
        die(kExitUsage, option + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                            ", got '" + text + "'");
    return n;
}

}  // namespace

// Options are read in full before the sheet is opened, so a mistake in them is reported without
// waiting for a load. The sheet, the layer, the pool and the indexes are then ready before
// serve_http starts, and this call returns only when serving is over.
int main(int argc, char** argv) {
    std::string sheet_path, poi_path;
    serve::ServerOptions options;
    serve::Limits limits;
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency() returns 0 when the number is not known, and at least one thread is
    // needed.
    options.threads = processors ? processors : 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(kExitUsage, a + " needs a value (see --help)");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "--poi") {
            poi_path = value();
        } else if (a == "--host") {
            options.host = value();
        } else if (a == "--port") {
            // The range ends at 65535, so the cast cannot cut off digits.
            options.port = static_cast<std::uint16_t>(whole_number(a, value(), 0, 65535));
        } else if (a == "--threads") {
            options.threads = whole_number(a, value(), 1, 256);
        } else if (a == "--access-log") {
            options.access_log = true;
        } else if (a == "--cors") {
            options.cors_origin = value();
            // Refuses spaces, control characters and DEL. CORS sends the origin in a response
            // header, where a line break would end the header early. The cast keeps bytes from
            // 0x80 up from counting as negative, and so as below 0x21, where char is signed.
            for (char c : options.cors_origin)
                if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
                    die(kExitUsage, "--cors needs an origin such as https://maps.example.org or '*'");
        } else if (a == "--timeout") {
            limits.timeout = std::chrono::seconds(whole_number(a, value(), 1, 3600));
        } else if (a == "--max-batch") {
            limits.max_batch = whole_number(a, value(), 1, 100000);
            // Raises the limit on results so that a full batch has room for at least one per
            // query. It is never lowered: a small --max-batch leaves it as it was.
            limits.max_batch_results = std::max<std::size_t>(limits.max_batch_results, limits.max_batch);
        } else if (a == "--max-body") {
            limits.max_body = whole_number(a, value(), 1024, std::uint64_t{1} << 30);
        } else if (a == "--max-connections") {
            options.max_connections = whole_number(a, value(), 1, 100000);
        } else if (a.size() > 1 && a[0] == '-') {
            die(kExitUsage, "unknown option " + a + " (see --help)");
        } else if (sheet_path.empty()) {
            // A lone "-" is not treated as an option and is taken as a file name here.
            sheet_path = a;
        } else {
            die(kExitUsage, "one sheet only (a POI layer goes with --poi; see --help)");
        }
    }
    if (sheet_path.empty()) die(kExitUsage, "no sheet given (see --help)");

    serve::Service service;
    service.limits = limits;
    auto sheet = open_address_sheet(sheet_path);
    if (!sheet.ok()) die(kExitSheet, sheet.error().message);
    service.sheet = std::move(sheet.value());
    if (!poi_path.empty()) {
        auto poi = load_sheet(poi_path);
        if (!poi.ok()) die(kExitSheet, poi.error().message);
        service.poi = std::move(poi.value());
        // Runs once both are loaded, so a layer that does not go with the sheet stops the program
        // before it listens.
        auto paired = check_layer_pair(*service.sheet, *service.poi);
        if (!paired.ok()) die(kExitSheet, paired.error().message);
    }

    std::string error;
    // The pool gets as many workers as there are threads answering requests, since --threads sets
    // both.
    service.pool = new_batch_pool(options.threads, &error);
    if (!service.pool) die(kExitInternal, error);
    serve::describe_service(&service, options.threads);
    // What queries build on first use is built now, so that the first
    // requests are answered as quickly as the rest.
    street_index(*service.sheet);
    // The returned indexes are not used here; the calls matter for what they build.
    title_free_street_index(*service.sheet);
    street_boxes(*service.sheet);
    house_index(*service.sheet);
    if (service.poi) {
        // The layer gets only the two street indexes; the street boxes and the house index are
        // asked for on the main sheet alone.
        street_index(*service.poi);
        title_free_street_index(*service.poi);
    }

    // By default, writing to a connection that the client has closed would kill the whole process.
    // With the signal ignored, the write fails with an error instead. It has to be set before
    // serving starts.
    std::signal(SIGPIPE, SIG_IGN);
    int code = kExitOk;
    try {
        // A non-zero return is reported as a failure to listen, with the text left in error;
        // anything thrown becomes an internal error.
        if (serve::serve_http(service, options, &error) != 0) code = kExitListen;
    } catch (const std::exception& e) {
        error = std::string("internal error: ") + e.what();
        code = kExitInternal;
    }
    // Reached after a normal stop, a listen failure and a caught exception alike. It comes after
    // serve_http has returned and before die(), which would leave the pool unfreed.
    free_batch_pool(service.pool);
    if (code != kExitOk) die(code, error);
    return kExitOk;
}
