/*
 * Serves HTTP connections asynchronously on threads that share one io_context. The acceptor,
 * signals and timers run on a control strand; each connection has its own strand, on which it
 * reads a header and a body, answers, and starts again or closes. Batches go to a separate thread,
 * which posts the reply back to the connection's strand. Pending handlers own the connections,
 * while a registry of weak pointers counts them. A stop signal closes the acceptor and the idle
 * connections, then the io_context runs out of work or is stopped by force.
 */
#include "serve/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace orbisto::serve {

namespace {

using Clock = std::chrono::steady_clock;

// ---- access log -----------------------------------------------------------

// A request's text in a log line: bytes outside printable ASCII, quotes and
// backslashes written as \xHH, so a request cannot forge log lines.
void append_log_text(std::string* out, std::string_view s, std::size_t max) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t n = 0;
    // Unsigned, because a plain char may be negative from 0x80 up and c >> 4 would then index
    // outside kHex.
    for (unsigned char c : s) {
        // `max` counts bytes of the input, not of the output, where an escaped byte takes four
        // characters. A text of exactly `max` bytes is written whole, without the dots.
        if (n++ == max) {
            out->append("...");
            return;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out->push_back(static_cast<char>(c));
        } else {
            out->append("\\x");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        }
    }
}

// Common Log Format with the time taken appended, written in one piece.
void write_access_line(std::string_view peer, std::string_view method, std::string_view target, unsigned version,
                       unsigned status, std::size_t bytes, Clock::duration took) {
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Several threads may log at once, and std::gmtime would hand them all the same static buffer.
    gmtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    std::string line;
    line.reserve(160 + target.size());
    line.append(peer);
    line.append(" - - [");
    line.append(when);
    line.append("] \"");
    append_log_text(&line, method.empty() ? std::string_view("-") : method, 16);
    line.push_back(' ');
    append_log_text(&line, target.empty() ? std::string_view("-") : target, 2048);
    char tail[96];
    // The version is major * 10 + minor, so 11 prints as HTTP/1.1.
    std::snprintf(tail, sizeof tail, " HTTP/%u.%u\" %u %zu %.3fms\n", version / 10, version % 10, status, bytes,
                  std::chrono::duration<double, std::milli>(took).count());
    line.append(tail);
    // One lock for all threads, taken only once the line is complete, so that formatting never
    // holds up another thread.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- batch runner ---------------------------------------------------------

// Runs batches one after another on the batch pool (each batch keeps every
// worker of the pool busy), so that the threads answering requests never
// wait for one.
class BatchRunner {
public:
    using Done = std::function<void(Reply)>;
    // Counts waiting batches only. The one being run has already left the queue, so up to 65 can
    // be held at once.
    static constexpr std::size_t kMaxQueued = 64;

    // Keeps a reference to the service, which must outlive the runner.
    explicit BatchRunner(const Service& service) : service_(service), thread_([this] { loop(); }) {}
    // Answers what is queued with 503 but waits for the batch already running, since that one is
    // not interrupted.
    ~BatchRunner() {
        stop(true);
        thread_.join();
    }

    // False when the queue is full or the runner was stopped. (A graceful
    // stop of the server still takes the batches of requests in flight.)
    bool submit(BatchJob job, Clock::time_point deadline, Done done) {
        // `done` is called on the runner's thread, not the caller's, so it must hand the reply
        // over to wherever it belongs. When this returns false it is never called, and the caller
        // has to answer.
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= kMaxQueued) return false;
        queue_.push_back({std::move(job), deadline, std::move(done)});
        cv_.notify_one();
        return true;
    }

    // No new batches; the thread ends once the queue is empty. Queued
    // batches still run, or are answered 503 without running when `abandon`.
    void stop(bool abandon) {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Sticky: once batches are abandoned, a later graceful stop cannot bring them back.
        abandon_ = abandon_ || abandon;
        cv_.notify_one();
    }

private:
    struct Job {
        BatchJob job;
        Clock::time_point deadline;
        Done done;
    };

    void loop() {
        for (;;) {
            // Declared inside the loop so that `done`, and the connection it keeps alive, is
            // released before the wait for the next batch.
            Job job;
            bool abandon = false;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // The wait ended with nothing queued, so the runner is stopping. While batches
                // remain they are taken even after a stop, and each submitted batch gets its
                // answer.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                // Copied for each job under the lock, so a forced stop arriving during one batch
                // takes effect from the next. The lock is released before running, otherwise
                // submit() would block the request threads for the length of a batch.
                abandon = abandon_;
            }
            Reply reply;
            if (abandon) {
                reply = error_reply(503, "the server is stopping");
            } else {
                // An exception leaving this thread would end the process, so a failed batch
                // becomes a 500 for its own request.
                try {
                    reply = run_batch(service_, job.job, job.deadline);
                } catch (const std::exception& e) {
                    reply = error_reply(500, std::string("internal error: ") + e.what());
                }
            }
            job.done(std::move(reply));
        }
    }

    const Service& service_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool abandon_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

class Session;

// ---- server -----------------------------------------------------------------

class Server {
public:
    // `options` is kept by reference and must outlive the server. control_ is declared before the
    // acceptor, signals and timers because they are constructed from it.
    Server(const Service& service, const ServerOptions& options)
        : service(service),
          options(options),
          ioc_(static_cast<int>(options.threads)),
          control_(net::make_strand(ioc_)),
          acceptor_(control_),
          signals_(control_, SIGINT, SIGTERM),
          grace_timer_(control_),
          accept_timer_(control_),
          runner(service) {}

    bool listen(std::string* error);
    void run();

    void add(const std::shared_ptr<Session>& s) {
        std::lock_guard lock(mu_);
        // Weak, because a connection lives as long as a handler or a batch holds it; a strong
        // pointer here would keep it open for good.
        sessions_[s.get()] = s;
    }
    void remove(Session* s) {
        std::lock_guard lock(mu_);
        sessions_.erase(s);
        // Called from the Session destructor, on whichever thread dropped the last reference,
        // hence the post: the timers and signals may be touched only on control_. The last
        // connection to go during a stop is what ends the server.
        if (stopping_ && sessions_.empty() && !ran_) net::post(control_, [this] { finish(); });
    }
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    const Service& service;
    const ServerOptions& options;

private:
    void accept();
    void on_signal(const beast::error_code& ec, int signal);
    // Cancels the waits that would keep the io_context busy. With no connection left either,
    // ioc_.run() returns on every thread. A second call finds nothing to cancel and does no harm.
    void finish() {
        grace_timer_.cancel();
        signals_.cancel();
        accept_timer_.cancel();
    }

    // The registry outlives the io_context: connections abandoned by a hard
    // stop are destroyed with it and unregister on the way.
    std::mutex mu_;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::atomic<bool> stopping_{false};
    bool ran_ = false;  // run() has returned: nothing is posted any more

    net::io_context ioc_;
    net::strand<net::io_context::executor_type> control_;  // acceptor, signals, timers
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    net::steady_timer grace_timer_;
    net::steady_timer accept_timer_;

public:
    BatchRunner runner;  // destroyed first: it finishes before the rest goes
};

// ---- one connection -----------------------------------------------------------

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, Server& server) : stream_(std::move(socket)), server_(server) {
        beast::error_code ec;
        const auto endpoint = stream_.socket().remote_endpoint(ec);
        // The peer may be gone already by the time the connection is set up; the log then shows
        // "-" for its address.
        peer_ = ec ? "-" : endpoint.address().to_string();
        // Sends small answers at once instead of holding them back to be merged with later data.
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }
    ~Session() { server_.remove(this); }

    void start() {
        // Moves onto the connection's strand, since the caller is on control_. It cannot be part
        // of the constructor: shared_from_this() works only once a shared_ptr owns the object.
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read_header, shared_from_this()));
    }

    // At a stop: a connection waiting for its next request is closed; one in
    // the middle of a request finishes it and closes afterwards.
    void close_if_idle() {
        // busy_ belongs to the connection's strand, so it is read there and not on the strand that
        // handles the signal.
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (!self->busy_) self->close();
        });
    }

private:
    const Limits& limits() const { return server_.service.limits; }

    void read_header() {
        busy_ = false;
        // Cleared so that a request that cannot be read is logged with "-" and not with the text
        // of the one before.
        method_.clear();
        target_.clear();
        head_ = false;
        // A parser handles a single message, so each request gets a new one. buffer_ is kept, as
        // it may already hold the start of the next request if the client sent several in a row.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().max_header));
        parser_->body_limit(limits().max_body);
        // Also limits how long a kept-alive connection may sit idle. Each later phase sets the
        // timer anew, so the timeout applies to each of them and not to the whole request.
        stream_.expires_after(limits().timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec) return on_read_error(ec);
        busy_ = true;
        // The clock starts when the header is complete, so the logged time leaves out the idle
        // wait before it.
        started_ = Clock::now();
        const auto& req = parser_->get();
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
        version_ = req.version();
        if (version_ != 10 && version_ != 11) {
            // The answer is sent with version_, so it has to be one that the server speaks.
            version_ = 11;
            return fail(505, "HTTP/1.0 and HTTP/1.1 only");
        }
        const auto length = parser_->content_length();
        if (length && *length > limits().max_body)
            return fail(413, "the request body is larger than " + std::to_string(limits().max_body) + " bytes");
        // Such a client holds its body back until told to go on. The checks above come first so
        // that a refused request is answered without the upload. If the parser is done there is no
        // body to ask for.
        if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
            // A member and not a local: the asynchronous write refers to it until its handler
            // runs. The same holds for res_.
            continue_ = http::response<http::empty_body>{http::status::continue_, version_};
            stream_.expires_after(limits().timeout);
            return http::async_write(stream_, continue_,
                                     [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                                         if (ec2) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(limits().timeout);
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
    }

    void on_body(beast::error_code ec, std::size_t) {
        if (ec) return on_read_error(ec);
        handle();
    }

    void on_read_error(beast::error_code ec) {
        started_ = Clock::now();
        // The parser refuses a Content-Length over the limit with the header.
        if (ec == http::error::body_limit)
            return fail(413, "the request body is larger than " + std::to_string(limits().max_body) + " bytes");
        if (ec == http::error::header_limit) {
            // A request line without its end within the limit is a target
            // too long; otherwise the headers are.
            const auto data = buffer_.cdata();
            const std::string_view seen(static_cast<const char*>(data.data()), data.size());
            if (seen.find("\r\n") == std::string_view::npos && seen.find('\n') == std::string_view::npos)
                return fail(414, "the request target is longer than " + std::to_string(limits().max_header) +
                                     " bytes");
            return fail(431, "the request line and headers are longer than " + std::to_string(limits().max_header) +
                                 " bytes");
        }
        // Parser errors share one category, which tells malformed input from socket errors and
        // timeouts. The two exceptions belong to it but only mean that the peer closed, between
        // requests or in the middle of one.
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return fail(400, "malformed HTTP request (" + ec.message() + ")");
        // The peer went away, or was too slow: nothing to answer.
        close();
    }

    // Answers an unreadable request and closes the connection.
    void fail(unsigned status, const std::string& message) {
        // Part of the request may still be unread, so the start of a next one could not be found
        // on this connection.
        keep_alive_ = false;
        if (version_ == 0) version_ = 11;
        send(error_reply(status, message));
    }

    void handle() {
        const auto& req = parser_->get();
        keep_alive_ = req.keep_alive() && !server_.stopping();
        const std::string_view target = req.target();
        if (target.empty() || target.front() != '/')
            return send(error_reply(400, "the request target must be a path such as /api?q=..."));
        std::string_view path, query;
        // `path` and `query` are views into the parser's message and hold only until read_header()
        // replaces the parser.
        split_target(target, &path, &query);
        const Endpoint endpoint = endpoint_of(path);
        if (endpoint == Endpoint::kUnknown) {
            // The echoed path is cut to 100 bytes, so a long target does not come back as an
            // equally long error.
            std::string shown(path.substr(0, 100));
            return send(error_reply(404, "no such endpoint: " + shown + " (try /api, /reverse, /batch or /status)"));
        }
        const http::verb method = req.method();
        const bool post = endpoint == Endpoint::kBatch;
        // Set before the method is checked, because the 204 and the 405 answers both list it. It
        // points to string literals, so nothing has to be kept alive.
        allow_ = post ? "POST, OPTIONS" : "GET, HEAD, OPTIONS";
        if (method == http::verb::options) return send(Reply{204, {}});
        head_ = method == http::verb::head && !post;
        // /batch accepts POST only and the others GET or HEAD, so a GET on /batch gets 405 with
        // "POST, OPTIONS". OPTIONS was answered above for all of them.
        if (post ? method != http::verb::post : (method != http::verb::get && method != http::verb::head))
            return send(error_reply(405, post ? "/batch takes POST with a JSON list of queries"
                                              : "this endpoint takes GET"));
        Params params;
        std::string error;
        if (!parse_query_string(query, &params, &error)) return send(error_reply(400, error));
        const Service& service = server_.service;
        // Turns a failure in an endpoint into a 500 for this client; uncaught, it would reach the
        // thread's loop and the connection would drop without an answer.
        try {
            switch (endpoint) {
                case Endpoint::kForward: return send(forward(service, params));
                case Endpoint::kReverse: return send(reverse(service, params));
                case Endpoint::kStatus: return send(status(service));
                case Endpoint::kBatch: return start_batch(params);
                case Endpoint::kUnknown: break;
            }
        } catch (const std::exception& e) {
            return send(error_reply(500, std::string("internal error: ") + e.what()));
        }
    }

    void start_batch(const Params& params) {
        BatchJob job;
        // A batch that is refused while being read is answered at once and never takes a place in
        // the queue.
        if (auto refused = read_batch(server_.service, params, parser_->get().body(), &job))
            return send(std::move(*refused));
        // Gives the memory back before the wait, as up to max_body bytes per queued batch would
        // stay allocated otherwise. The job must therefore not refer to the body.
        parser_->get().body().clear();
        parser_->get().body().shrink_to_fit();
        // Counted from now and not from the start of the run, so time spent in the queue uses it
        // up.
        const auto deadline = Clock::now() + limits().timeout;
        auto self = shared_from_this();
        // No read or write is pending while the batch waits, so the `self` in this callback is
        // what keeps the connection alive. The callback runs on the batch thread and only posts;
        // the stream is touched on its own strand.
        const bool queued = server_.runner.submit(std::move(job), deadline, [self](Reply reply) {
            net::post(self->stream_.get_executor(),
                      [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
        });
        if (!queued) send(error_reply(503, "too many batches waiting; try again later"));
    }

    void send(Reply reply) {
        // Starts from an empty response, or headers of the previous answer such as Allow would
        // carry over.
        res_ = {};
        res_.version(version_);
        res_.result(static_cast<http::status>(reply.status));
        res_.set(http::field::server, "orbisto-serve");
        res_.set("X-Content-Type-Options", "nosniff");  // JSON stays JSON, even echoing a request
        if (reply.status == 204) {
            res_.set(http::field::allow, allow_);
            if (!server_.options.cors_origin.empty()) {
                res_.set(http::field::access_control_allow_methods, allow_);
                // A browser asks before a cross-origin POST of JSON, because that Content-Type is
                // not among those it sends freely.
                res_.set(http::field::access_control_allow_headers, "Content-Type");
                res_.set(http::field::access_control_max_age, "86400");
            }
        } else {
            res_.set(http::field::content_type, "application/json; charset=utf-8");
        }
        if (reply.status == 405) res_.set(http::field::allow, allow_);
        // Set on errors too: without this header a browser hides the answer, and so the error
        // message, from the calling script.
        if (!server_.options.cors_origin.empty())
            res_.set(http::field::access_control_allow_origin, server_.options.cors_origin);
        // Asked again because a stop may have begun since handle() looked, for instance while a
        // batch was running.
        if (server_.stopping()) keep_alive_ = false;
        // Has to follow version(): HTTP/1.0 and HTTP/1.1 have opposite defaults, and the
        // Connection header is written to suit the version.
        res_.keep_alive(keep_alive_);
        // Taken before the body is moved out below.
        const std::size_t size = reply.body.size();
        if (head_) {
            // HEAD announces the length that GET would have and sends no body.
            res_.content_length(size);
        } else {
            res_.body() = std::move(reply.body);
            // prepare_payload() would add "Content-Length: 0", which HTTP does not allow on a 204.
            if (reply.status != 204) res_.prepare_payload();
        }
        status_ = reply.status;
        bytes_ = size;
        stream_.expires_after(limits().timeout);
        http::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        // Must come before read_header(), which clears the method and target. A failed write is
        // logged as well, and the time includes the sending.
        if (server_.options.access_log)
            write_access_line(peer_, method_, target_, version_, status_, bytes_, Clock::now() - started_);
        if (ec) return close();
        if (!keep_alive_) return linger();
        read_header();
    }

    // Closes after an answer that ends the connection. Whatever the client
    // still sends (the rest of a refused body) is read and dropped for a
    // moment, so that it gets to read the answer instead of a reset.
    void linger() {
        beast::error_code ec;
        // Ends only the sending side, so the client sees the end of the answer while this side can
        // still read.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        buffer_.consume(buffer_.size());
        drained_ = 0;
        // Set once and not renewed by drain(), so the two seconds cover the whole draining,
        // however steadily the client sends.
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }
    void drain() {
        stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            // The client closing its side arrives as an error and is the usual way out. The other
            // limit is 64 MiB, so a fast sender cannot use the two seconds without bound.
            if (ec || self->drained_ > (64u << 20)) return self->close();
            self->drain();
        });
    }

    // Cancels a pending read or write, whose handler then runs with an error and may call this
    // again; errors are ignored for that reason. Once those handlers are gone the last reference
    // goes too, and the destructor unregisters the connection.
    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Server& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    http::response<http::empty_body> continue_;
    std::string peer_, method_, target_;
    const char* allow_ = "";
    unsigned version_ = 11;
    unsigned status_ = 0;
    std::size_t bytes_ = 0;
    std::size_t drained_ = 0;
    char discard_[16384];
    bool busy_ = false, keep_alive_ = false, head_ = false;
    Clock::time_point started_ = Clock::now();
};

bool Server::listen(std::string* error) {
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    const auto found = resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        *error = "cannot resolve --host " + options.host + ": " + (ec ? ec.message() : "no address");
        return false;
    }
    // Only the first address found is used, even when the host name resolves to several.
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // Allows a restart to bind the port while old connections still linger in TIME_WAIT. Each step
    // runs only if those before it succeeded, so `ec` keeps the first failure.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message();
        return false;
    }
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    const std::string address = bound.address().to_string();
    std::fprintf(stderr, "orbisto-serve: listening on http://%s:%u (%zu threads)\n",
                 bound.address().is_v6() ? ("[" + address + "]").c_str() : address.c_str(),
                 static_cast<unsigned>(bound.port()), options.threads);
    std::fflush(stderr);
    return true;
}

void Server::accept() {
    // Gives every connection its own strand, so its handlers never overlap and its fields need no
    // lock.
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
        // Returning without another accept() ends the chain. This runs on control_ like
        // on_signal(), so no connection can be added once a stop has begun.
        if (stopping()) return;
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            // Out of descriptors or memory for a moment: try again shortly
            // instead of spinning.
            accept_timer_.expires_after(std::chrono::milliseconds(50));
            accept_timer_.async_wait([this](beast::error_code e) {
                if (!e && !stopping()) accept();
            });
            return;
        }
        bool full;
        {
            std::lock_guard lock(mu_);
            full = sessions_.size() >= options.max_connections;
        }
        // Over the limit the connection is closed without an answer, and accepting goes on.
        if (full) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            auto session = std::make_shared<Session>(std::move(socket), *this);
            // Registered before it starts, so that a stop can find it from its first read on.
            add(session);
            session->start();
        }
        accept();
    });
}

void Server::on_signal(const beast::error_code& ec, int) {
    // finish() cancelled the wait; no signal arrived.
    if (ec) return;
    // exchange() tells the first signal from the second: the first finds false and goes on to the
    // graceful stop, the second finds true and stops at once.
    if (stopping_.exchange(true)) {
        std::fputs("orbisto-serve: second signal, stopping now\n", stderr);
        runner.stop(true);
        ioc_.stop();
        return;
    }
    std::fputs("orbisto-serve: stopping (requests in flight are finished)\n", stderr);
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(mu_);
        for (auto& [raw, weak] : sessions_)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    // Called on strong references gathered under the lock, so that no connection is destroyed
    // while it is being told to close.
    for (auto& s : live) s->close_if_idle();
    live.clear();  // outside the lock: a last reference may unregister
    grace_timer_.expires_after(std::chrono::seconds(options.grace_seconds));
    // An error means that finish() cancelled the timer because all connections ended in time.
    grace_timer_.async_wait([this](beast::error_code e) {
        if (e) return;
        std::fputs("orbisto-serve: requests still running after the grace period; stopping now\n", stderr);
        runner.stop(true);
        ioc_.stop();
    });
    // A wait delivers one signal only, so it is armed again to catch the second.
    signals_.async_wait([this](const beast::error_code& e, int s) { on_signal(e, s); });
    bool empty;
    {
        std::lock_guard lock(mu_);
        empty = sessions_.empty();
    }
    // With no connections, no destructor will come to call finish(). stopping_ was set before this
    // lock was taken, so a connection that leaves later sees it in remove(), and the end cannot be
    // missed from both sides.
    if (empty) finish();
}

void Server::run() {
    signals_.async_wait([this](const beast::error_code& e, int s) { on_signal(e, s); });
    net::dispatch(control_, [this] { accept(); });
    // A failure escaping a handler (out of memory, say) drops that one
    // connection, not the thread or the server.
    auto work = [this] {
        // After an exception the thread enters run() again; a normal return means that the work
        // ran out or the context was stopped. The failed handler is destroyed on the way, which
        // releases its hold on the connection.
        for (;;) {
            try {
                ioc_.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "orbisto-serve: internal error: %s\n", e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    // Needs at least one thread, as 0 - 1 would wrap to a huge size. The calling thread is the
    // remaining one.
    threads.reserve(options.threads - 1);
    for (std::size_t i = 1; i < options.threads; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    runner.stop(true);
    // From here on remove() posts nothing, although connections left by a forced stop are
    // destroyed only with the io_context.
    std::lock_guard lock(mu_);
    ran_ = true;
}

}  // namespace

int serve_http(const Service& service, const ServerOptions& options, std::string* error) {
    // A copy, so that the thread count can be raised to 1. It is declared before the server, which
    // refers to it until destroyed.
    ServerOptions o = options;
    if (o.threads == 0) o.threads = 1;
    Server server(service, o);
    if (!server.listen(error)) return 1;
    server.run();
    std::fputs("orbisto-serve: stopped\n", stderr);
    return 0;
}

}  // namespace orbisto::serve
