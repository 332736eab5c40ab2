/*
 * Turns parsed parameters and a request body into a status code and a JSON text. forward and
 * reverse check their parameters, search the sheet, then filter, cut and serialise the records;
 * the first refused parameter ends the request with a 400. A batch takes two steps: read_batch
 * fills a BatchJob, and run_batch may be given that job only when read_batch returned no reply.
 * describe_service has to run before the first request, since the handlers read the country code
 * and status text it leaves in Service.
 */
#include "serve/api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <span>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "query/pipeline/batch.h"
#include "query/pipeline/entry.h"
#include "reverse/reverse.h"
#include "serve/geojson.h"
#include "serve/json_writer.h"
#include "sheet/sheet.h"

namespace orbisto::serve {

namespace {

constexpr std::uint64_t kForwardDefaultLimit = 10;
constexpr std::uint64_t kReverseDefaultLimit = 1;  // Photon answers the nearest place
constexpr std::uint64_t kBatchDefaultLimit = 1;    // as geocode_many
constexpr std::size_t kBatchSlice = 256;           // queries between two deadline checks

// A parameter value quoted in an error message: at most 60 bytes, cut at a
// character boundary.
std::string excerpt(std::string_view v) {
    constexpr std::size_t kMax = 60;
    if (v.size() <= kMax) return "'" + std::string(v) + "'";
    // v[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would split
    // a character, so a two-byte character at 59 and 60 moves the cut back to 59.
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
    return "'" + std::string(v.substr(0, end)) + "...'";
}

// A limit above max_limit is lowered without an error: 500 becomes 100 under the default limits.
// The fallback is capped too, so with max_limit 5 a plain /api request gives at most 5 results,
// not 10.
bool read_limit(const Service& service, const Params& params, std::uint64_t fallback, std::uint64_t* out,
                std::string* error) {
    const std::string* v = find_param(params, "limit");
    if (!v) {
        *out = std::min(fallback, service.limits.max_limit);
        return true;
    }
    const auto n = parse_count(*v);
    if (!n || *n == 0) {
        *error = "limit must be a whole number of at least 1, got " + excerpt(*v);
        return false;
    }
    *out = std::min(*n, service.limits.max_limit);
    return true;
}

// Photon's result filters: layer (repeatable), countrycode (repeatable) and
// bbox=minLon,minLat,maxLon,maxLat.
struct Filters {
    std::vector<std::string> layers;
    std::vector<std::string> countrycodes;  // upper case
    bool has_bbox = false;
    double min_lon = 0, min_lat = 0, max_lon = 0, max_lat = 0;

    // Callers search max_limit candidates instead of limit when this is true, so a new filter
    // field must be counted here or filtered answers come up short.
    bool active() const { return !layers.empty() || !countrycodes.empty() || has_bbox; }
};

bool read_filters(const Params& params, Filters* f, std::string* error) {
    // All nine names are accepted, but feature_type yields only house, street, city and other, so
    // a filter on one of the remaining names leaves no records.
    static const std::unordered_set<std::string_view> kLayers = {
        "house", "street", "locality", "district", "city", "county", "state", "country", "other"};
    for (const Param& p : params) {
        if (p.key == "layer") {
            if (!kLayers.count(p.value)) {
                *error = "layer must be one of house, street, locality, district, city, county, state, country, "
                         "other; got " + excerpt(p.value);
                return false;
            }
            f->layers.push_back(p.value);
        } else if (p.key == "countrycode") {
            // Comma-separated lists are accepted as well as repeated parameters.
            std::string_view rest = p.value;
            // An empty value adds no code and so no filter. "fr,de" gives FR and DE, "fr," gives
            // FR alone, and "fr,,de" is refused for its empty middle piece.
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                std::string code(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                for (char& c : code)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (code.size() != 2 || !std::isupper(static_cast<unsigned char>(code[0])) ||
                    !std::isupper(static_cast<unsigned char>(code[1]))) {
                    *error = "countrycode must be two-letter codes, got " + excerpt(p.value);
                    return false;
                }
                f->countrycodes.push_back(std::move(code));
            }
        } else if (p.key == "bbox" && !f->has_bbox) {
            double v[4];
            std::string_view rest = p.value;
            int n = 0;
            for (; n < 4 && !rest.empty(); ++n) {
                const std::size_t comma = rest.find(',');
                const auto x = parse_real(rest.substr(0, comma));
                if (!x || !std::isfinite(*x)) break;
                v[n] = *x;
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                // Leaving before ++n keeps n at 3 for "1,2,3,4,", so the check below refuses it;
                // otherwise four numbers with nothing left over would pass.
                if (comma != std::string_view::npos && rest.empty()) break;  // a trailing comma
            }
            // n != 4 comes first because v is fully set only after four numbers. A fifth value
            // shows as text left in rest. A minimum above its maximum is refused, so a box cannot
            // cross the 180th meridian.
            if (n != 4 || !rest.empty() || v[0] > v[2] || v[1] > v[3] || v[1] < -90 || v[3] > 90 || v[0] < -180 ||
                v[2] > 180) {
                *error = "bbox must be minLon,minLat,maxLon,maxLat in degrees, got " + excerpt(p.value);
                return false;
            }
            f->has_bbox = true;
            f->min_lon = v[0];
            f->min_lat = v[1];
            f->max_lon = v[2];
            f->max_lat = v[3];
        }
    }
    return true;
}

void apply_filters(const Filters& f, const std::string& countrycode, std::vector<ResultRecord>* records) {
    // The country belongs to the whole sheet, so this keeps or drops all records at once. An
    // unknown country is an empty code, which equals no two-letter code, so the answer is then
    // empty.
    if (!f.countrycodes.empty() &&
        std::find(f.countrycodes.begin(), f.countrycodes.end(), countrycode) == f.countrycodes.end()) {
        records->clear();
        return;
    }
    std::erase_if(*records, [&](const ResultRecord& r) {
        if (!f.layers.empty() && std::find(f.layers.begin(), f.layers.end(), feature_type(r)) == f.layers.end())
            return true;
        if (f.has_bbox && (r.lon < f.min_lon || r.lon > f.max_lon || r.lat < f.min_lat || r.lat > f.max_lat))
            return true;
        return false;
    });
}

Reply collection_reply(const Service& service, std::span<const ResultRecord> records) {
    Reply r;
    r.body.reserve(64 + records.size() * 360);
    append_feature_collection(&r.body, records, service.countrycode);
    return r;
}

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Reads a batch body without building a document: a flat JSON list of
// strings, at most `max` of them. Anything else stops the parse with a
// message.
struct BatchSax : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::string>* out;
    std::size_t max;
    // Arrays open at this point: 0 outside the list, 1 inside it. A nested array is refused, so it
    // goes no higher.
    int depth = 0;
    std::string error;

    BatchSax(std::vector<std::string>* o, std::size_t m) : out(o), max(m) {}

    // Values of the wrong kind end here, and returning false stops the parser. out->size() is the
    // zero-based index of the offending item: ["a", 3] reports item 1.
    bool not_text() {
        error = depth == 0 ? "the body must be a JSON list of query texts"
                           : "item " + std::to_string(out->size()) + " of the batch is not a string";
        return false;
    }
    bool null() override { return not_text(); }
    bool boolean(bool) override { return not_text(); }
    bool number_integer(number_integer_t) override { return not_text(); }
    bool number_unsigned(number_unsigned_t) override { return not_text(); }
    bool number_float(number_float_t, const string_t&) override { return not_text(); }
    bool binary(binary_t&) override { return not_text(); }
    bool string(string_t& s) override {
        if (depth != 1) return not_text();
        // Checked before the push, so an oversized batch stops at its first surplus text instead
        // of being read to the end.
        if (out->size() == max) {
            error = "a batch holds at most " + std::to_string(max) + " queries";
            return false;
        }
        out->push_back(std::move(s));
        return true;
    }
    bool start_object(std::size_t) override { return not_text(); }
    bool key(string_t&) override { return not_text(); }
    bool end_object() override { return not_text(); }
    bool start_array(std::size_t) override {
        if (depth != 0) return not_text();
        ++depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        error = "the body is not valid JSON (at byte " + std::to_string(position) + ")";
        return false;
    }
};

}  // namespace

// The message may quote request text, so it goes through the JSON escaper.
Reply error_reply(unsigned status, std::string_view message) {
    Reply r;
    r.status = status;
    r.body = "{\"message\":";
    append_json_string(&r.body, message);
    r.body += '}';
    return r;
}

Endpoint endpoint_of(std::string_view path) {
    // Only one slash is dropped: "/api//" becomes "/api/" and is unknown. The size test keeps "/"
    // from becoming empty.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/api") return Endpoint::kForward;
    if (path == "/reverse") return Endpoint::kReverse;
    if (path == "/batch") return Endpoint::kBatch;
    if (path == "/status") return Endpoint::kStatus;
    return Endpoint::kUnknown;
}

Reply forward(const Service& service, const Params& params) {
    const std::string* q = find_param(params, "q");
    if (!q || blank(*q)) return error_reply(400, "missing search term 'q': /api?q=12+rue+de+la+paix+paris");
    std::uint64_t limit = 0;
    std::string error;
    Filters filters;
    if (!read_limit(service, params, kForwardDefaultLimit, &limit, &error) || !read_filters(params, &filters, &error))
        return error_reply(400, error);
    // With a filter the full list is searched, then filtered and cut.
    const std::uint64_t k = filters.active() ? service.limits.max_limit : limit;
    // With limit=5, a layer filter and the default limits, k is 100: up to 100 candidates are
    // filtered and the first 5 survivors kept. A match beyond those candidates is not found, so
    // fewer than 5 may come back.
    std::vector<ResultRecord> records = geocode_query(*service.sheet, service.poi.get(), *q, k);
    apply_filters(filters, service.countrycode, &records);
    if (records.size() > limit) records.resize(limit);
    return collection_reply(service, records);
}

Reply reverse(const Service& service, const Params& params) {
    double coordinate[2];
    const char* names[2] = {"lat", "lon"};
    for (int i = 0; i < 2; ++i) {
        const std::string* v = find_param(params, names[i]);
        if (!v) return error_reply(400, std::string("missing parameter '") + names[i] + "': /reverse?lat=48.8686&lon=2.3314");
        const auto x = parse_real(*v);
        if (!x) return error_reply(400, std::string(names[i]) + " must be a number in degrees, got " + excerpt(*v));
        coordinate[i] = *x;
    }
    std::uint64_t limit = 0;
    std::string error;
    Filters filters;
    if (!read_limit(service, params, kReverseDefaultLimit, &limit, &error) || !read_filters(params, &filters, &error))
        return error_reply(400, error);
    // Negative means no radius was given; an accepted one is above 0, so the two cannot be
    // confused. Kilometres become metres: radius=0.5 is kept as 500.
    double radius_m = -1;
    if (const std::string* v = find_param(params, "radius")) {
        const auto km = parse_real(*v);
        if (!km || !std::isfinite(*km) || *km <= 0 || *km > 5000)
            return error_reply(400, "radius must be a number of kilometres in (0, 5000], got " + excerpt(*v));
        radius_m = *km * 1000;
    }
    // The radius is not part of filters.active(), so on its own it leaves k at limit and can only
    // shorten that list.
    const std::uint64_t k = filters.active() ? service.limits.max_limit : limit;
    // The coordinates have only been checked to be numbers so far; what reverse_entry refuses
    // becomes a 400 with its message. found owns the records and must outlive the reference taken
    // below.
    auto found = reverse_entry(*service.sheet, coordinate[0], coordinate[1], k);
    if (!found.ok()) return error_reply(400, found.error().message);
    std::vector<ResultRecord>& records = found.value();
    if (radius_m >= 0)
        std::erase_if(records, [&](const ResultRecord& r) { return r.distance_m && *r.distance_m > radius_m; });
    apply_filters(filters, service.countrycode, &records);
    if (records.size() > limit) records.resize(limit);
    return collection_reply(service, records);
}

Reply status(const Service& service) {
    Reply r;
    r.body = service.status_body;
    return r;
}

// After an error reply the job may already hold a limit and some queries, so it must not be run.
// An empty list is accepted and is answered with "[]".
std::optional<Reply> read_batch(const Service& service, const Params& params, std::string_view body, BatchJob* job) {
    std::string error;
    if (!read_limit(service, params, kBatchDefaultLimit, &job->limit, &error)) return error_reply(400, error);
    // Refused rather than ignored: run_batch applies no filters, and a client would take its
    // answers for filtered ones.
    for (const Param& p : params)
        if (p.key == "layer" || p.key == "bbox" || p.key == "countrycode")
            return error_reply(400, "/batch takes no filters (" + p.key + "); only limit");
    job->queries.clear();
    BatchSax sax(&job->queries, service.limits.max_batch);
    // The last argument makes the parser refuse text after the list. Each query is moved into
    // job->queries as it is read, so no JSON tree is held beside them.
    const bool ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        if (sax.error.empty()) sax.error = "the body is not valid JSON";
        // The parser's callbacks leave only a text, so its opening words choose the status: too
        // many queries is 413, anything else 400. Rewording that message in BatchSax means
        // changing this test.
        return error_reply(sax.error.starts_with("a batch holds") ? 413 : 400, sax.error);
    }
    const std::size_t results = job->queries.size() * job->limit;
    // Dividing back detects a product that wrapped around, which could otherwise be small enough
    // to pass the next check.
    if (job->limit > 0 && results / job->limit != job->queries.size()) return error_reply(413, "batch too large");
    // Under the default limits 1000 queries with limit 10 ask for exactly 10000 and pass; limit 11
    // asks for 11000 and is refused.
    if (results > service.limits.max_batch_results)
        return error_reply(413, std::to_string(job->queries.size()) + " queries with limit " +
                                    std::to_string(job->limit) + " ask for up to " + std::to_string(results) +
                                    " answers; a batch may ask for at most " +
                                    std::to_string(service.limits.max_batch_results));
    return std::nullopt;
}

Reply run_batch(const Service& service, const BatchJob& job, std::chrono::steady_clock::time_point deadline) {
    Reply r;
    r.body.reserve(2 + job.queries.size() * 400);
    r.body.push_back('[');
    std::vector<std::vector<ResultRecord>> slice;
    for (std::size_t start = 0; start < job.queries.size(); start += kBatchSlice) {
        // A slice under way is not interrupted, so a batch can overrun by the time of one slice.
        // 1000 queries start slices at 0, 256, 512 and 768, hence four checks. Answers already
        // written are dropped with the 503. The message quotes limits.timeout, so callers need to
        // keep the deadline in step with it.
        if (std::chrono::steady_clock::now() > deadline)
            return error_reply(503, "the batch took longer than " + std::to_string(service.limits.timeout.count()) +
                                        " s; send fewer queries at once");
        const std::size_t end = std::min(job.queries.size(), start + kBatchSlice);
        // slice is reused from round to round, and slice[i] is written as the answer to query
        // start + i. Clients can pair answers with queries by position alone.
        run_batch_chunk(*service.pool, *service.sheet, service.poi.get(), job.queries, start, end, job.limit, &slice);
        for (std::size_t i = 0; i < slice.size(); ++i) {
            // start + i is the index in the whole batch, so a comma also falls between the last
            // answer of one slice and the first of the next.
            if (start + i > 0) r.body.push_back(',');
            append_feature_collection(&r.body, slice[i], service.countrycode);
        }
    }
    r.body.push_back(']');
    return r;
}

// sheet must be set before this call, and poi and limits must be final, because their values are
// frozen into status_body. Counting houses visits each street of a sheet, a cost paid here once
// instead of per /status request.
void describe_service(Service* service, std::size_t threads) {
    const Sheet& sheet = *service->sheet;
    const auto country = meta_value(sheet, "country");
    service->countrycode.clear();
    if (country)
        for (char c : *country)
            service->countrycode.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);

    auto houses = [](const Sheet& s) {
        unsigned long long n = 0;
        for (std::uint64_t i = 0; i < s.street_count(); ++i) n += street_record(s, i).house_count;
        return n;
    };
    auto counts = [&](std::string* out, const Sheet& s) {
        *out += "\"communes\":";
        // The casts pick an overload: where std::size_t is not unsigned long long, the call would
        // be ambiguous with float and double.
        append_json_number(out, static_cast<unsigned long long>(s.commune_count()));
        *out += ",\"streets\":";
        append_json_number(out, static_cast<unsigned long long>(s.street_count()));
        *out += ",\"houses\":";
        append_json_number(out, houses(s));
    };
    auto meta = [](std::string* out, const Sheet& s) {
        *out += "\"meta\":{";
        std::vector<std::string_view> seen;
        if (s.meta)
            for (const auto& [k, v] : *s.meta) {
                if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;  // the first value counts
                // Tested before k is pushed, so the first member gets no comma.
                if (!seen.empty()) *out += ',';
                seen.push_back(k);
                append_json_string(out, k);
                *out += ':';
                append_json_string(out, v);
            }
        *out += '}';
    };

    std::string& b = service->status_body;
    b = "{\"status\":\"Ok\",\"country\":";
    if (country)
        append_json_string(&b, *country);
    else
        b += "null";
    b += ",\"countrycode\":";
    append_json_string(&b, service->countrycode);
    b += ",\"format_version\":";
    append_json_number(&b, static_cast<unsigned long long>(sheet.format_version));
    b += ',';
    counts(&b, sheet);
    b += ",\"admin_regions\":";
    append_json_number(&b, static_cast<unsigned long long>(sheet.regions.size()));
    b += ',';
    meta(&b, sheet);
    b += ",\"poi\":";
    // The POI sheet gets the same counts and meta layout as the main one; null says that none is
    // loaded.
    if (service->poi) {
        b += '{';
        counts(&b, *service->poi);
        b += ',';
        meta(&b, *service->poi);
        b += '}';
    } else {
        b += "null";
    }
    const Limits& l = service->limits;
    b += ",\"threads\":";
    append_json_number(&b, static_cast<unsigned long long>(threads));
    b += ",\"limits\":{\"limit\":";
    append_json_number(&b, static_cast<unsigned long long>(l.max_limit));
    b += ",\"batch\":";
    append_json_number(&b, static_cast<unsigned long long>(l.max_batch));
    b += ",\"batch_results\":";
    append_json_number(&b, static_cast<unsigned long long>(l.max_batch_results));
    b += ",\"body_bytes\":";
    append_json_number(&b, static_cast<unsigned long long>(l.max_body));
    b += ",\"timeout_s\":";
    append_json_number(&b, static_cast<unsigned long long>(l.timeout.count()));
    b += "}}";
}

}  // namespace orbisto::serve
