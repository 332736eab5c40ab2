// The endpoints of orbisto-serve, apart from HTTP itself: a request's path,
// parameters and body in, a status code and a JSON body out.
//
//   GET  /api?q=...&limit=...             forward geocoding (Photon's /api)
//   GET  /reverse?lat=...&lon=...&limit=  nearest houses (Photon's /reverse)
//   POST /batch[?limit=...]               a JSON list of queries, answered with
//                                         one FeatureCollection per query
//   GET  /status                          health and what the sheet holds
//
// Errors are {"message": "..."} with a 4xx or 5xx status, as Photon writes
// them. Nothing here reads or writes a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/params.h"

namespace orbisto {
struct Sheet;
struct BatchPool;
}  // namespace orbisto

namespace orbisto::serve {

struct Limits {
    std::uint64_t max_limit = 100;          // results per query; larger limits are cut to this
    std::size_t max_batch = 1000;           // queries in one batch
    std::size_t max_batch_results = 10000;  // queries x limit in one batch
    std::size_t max_body = 1u << 20;        // bytes of a request body
    std::size_t max_header = 16u << 10;     // bytes of the request line and headers
    std::chrono::seconds timeout{10};       // to receive a request, to send an answer, to run a batch
};

// What every request reads; immutable while the server runs.
struct Service {
    std::shared_ptr<const Sheet> sheet;
    std::shared_ptr<const Sheet> poi;  // may be null
    BatchPool* pool = nullptr;         // runs batches
    Limits limits;
    std::string countrycode;  // the sheet's country in upper case, empty when unknown
    std::string status_body;  // the /status document, made once
};

// Fills `countrycode` and `status_body` from the sheets.
void describe_service(Service* service, std::size_t threads);

struct Reply {
    unsigned status = 200;
    std::string body;  // JSON
};

Reply error_reply(unsigned status, std::string_view message);

enum class Endpoint { kForward, kReverse, kBatch, kStatus, kUnknown };

// The endpoint of a path; a trailing slash is ignored ("/api/" is "/api").
Endpoint endpoint_of(std::string_view path);

Reply forward(const Service& service, const Params& params);
Reply reverse(const Service& service, const Params& params);
Reply status(const Service& service);

struct BatchJob {
    std::vector<std::string> queries;
    std::uint64_t limit = 1;
};

// Reads the body of POST /batch (a JSON list of query texts) and its limit;
// an error reply when either is refused.
std::optional<Reply> read_batch(const Service& service, const Params& params, std::string_view body, BatchJob* job);

// Geocodes the batch on the pool, a slice at a time; a 503 reply when the
// deadline passes before the last slice.
Reply run_batch(const Service& service, const BatchJob& job, std::chrono::steady_clock::time_point deadline);

}  // namespace orbisto::serve
