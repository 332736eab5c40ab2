// The HTTP side of orbisto-serve: listening, reading requests with limits
// and timeouts, answering through the endpoints of api.h, and stopping
// gracefully on SIGTERM or SIGINT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serve/api.h"

namespace orbisto::serve {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 2322;   // 0: any free port (the one chosen is announced)
    std::size_t threads = 1;     // threads answering requests
    bool access_log = false;     // one line per request on standard error
    std::string cors_origin;     // Access-Control-Allow-Origin value; empty: none
    std::size_t max_connections = 512;
    int grace_seconds = 10;      // how long requests in flight may take after a stop signal
};

// Listens and serves until SIGTERM or SIGINT (a second signal stops at
// once). Returns 0 after a clean stop; on a failure to listen, writes the
// reason to `*error` and returns nonzero.
int serve_http(const Service& service, const ServerOptions& options, std::string* error);

}  // namespace orbisto::serve
