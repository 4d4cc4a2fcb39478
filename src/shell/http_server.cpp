// Boost 1.74's Asio uses std::exchange without including <utility>; GCC 12's headers no longer
// bring it in on their own.
#include <utility>
// After <utility>.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "shell/http_server.h"

namespace dosarin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A connection reads up to this much at once (and its buffer is reserved so): smaller reads
// make a large body arrive in many small pieces, which costs dearly on some systems.
constexpr size_t kReadSize = size_t{64} << 10;
// How long an answer, or one write to an event stream, may wait for the peer to take it.
constexpr auto kWriteWait = 30s;
// writeRaw sets this as the socket's deadline and waits two seconds longer, 7 s in all, on its
// future, so the timer normally settles a stuck write first.
constexpr auto kStreamWriteWait = 5s;

// Runs once the headers are parsed, so the body stays empty here and readBody moves it in later. A
// target of "/a?x=1&y" gives the path "/a" and the parameters x = "1" and y = "". Percent escapes
// are kept as they came.
HttpRequest requestFrom(const http::request<http::string_body>& msg) {
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    auto q = target.find('?');
    // Without a '?', q is npos and substr takes the whole target.
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            auto eq = pair.find('=');
            req.params.emplace(
                std::string(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            // Skips the '&' as well. A trailing '&' leaves an empty query and ends the loop, while
            // "a&&b" yields an entry with an empty name between the two.
            query.remove_prefix(amp + 1);
        }
    }
    for (const auto& field : msg)
        req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    return req;
}

}  // namespace

// Orders header names without regard to ASCII case. Bytes are compared as unsigned, so those above
// 127 sort after ASCII whether or not char is signed on the platform.
bool CaselessLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(lowerAscii(x)) <
               static_cast<unsigned char>(lowerAscii(y));
    });
}

// A missing header and an empty one both come back as an empty string; callers that must tell them
// apart ask hasHeader first, as headerRead does.
std::string HttpRequest::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string errorBody(std::string_view text) {
    return dumpJson(Json{{"error", text}});
}

class HttpFront::Impl {
  public:
    // The initialisers follow the members' declared order: limits_ must be filled before workers_
    // reads callWorkers from it, and ioc_ must exist before the acceptor and the work guard.
    Impl(ServerLimits limits, HttpHandler handler)
        : limits_(std::move(limits)),
          handler_(std::move(handler)),
          acceptor_(ioc_),
          work_(net::make_work_guard(ioc_)),
          workers_(limits_.callWorkers) {}

    // Returns the bound port, or -1 on any failure. The host must be a numeric address, since
    // make_address resolves no names. Each step runs only if the one before it succeeded, and the
    // reuse option has to be set before bind to have an effect.
    int listen(const std::string& host, int port) {
        beast::error_code ec;
        tcp::endpoint at(net::ip::make_address(host, ec), static_cast<unsigned short>(port));
        if (ec) return -1;
        acceptor_.open(at.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        // Room for a burst of connections, so none is dropped and retried a second later.
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return -1;
        // Asked of the socket rather than echoed from the argument: with port 0 the system picks
        // one, and this is how the caller learns it.
        return acceptor_.local_endpoint().port();
    }

    // Blocks until stop() has been called and every call under way has ended. The first ioc_.run()
    // returns once the work guard is gone and no operation is pending, which can be while handlers
    // are still busy on other threads.
    void run() {
        accept();
        ioc_.run();
        // Calls under way and streams still post their writes here until they end.
        while (busy_ > 0) {
            // A context that ran out of work stays stopped until it is restarted. With nothing
            // pending run_for returns at once, so the short sleep keeps this loop from spinning.
            ioc_.restart();
            if (ioc_.run_for(20ms) == 0) std::this_thread::sleep_for(5ms);
        }
        // busy_ is zero, so no job is left to run. The last poll executes what those jobs posted
        // just before they finished, such as handing back their connections.
        workers_.join();
        ioc_.restart();
        ioc_.poll();
    }

    void stop() {
        // Posting lets another thread call this, because the acceptor and the maps belong to the
        // front's thread. A second call finds stopping_ set and does nothing.
        net::post(ioc_, [this] {
            if (stopping_) return;
            stopping_ = true;
            beast::error_code ec;
            acceptor_.close(ec);
            // Iterates over a copy, since close() erases from connections_ and would invalidate
            // the iterator.
            auto all = connections_;
            // A connection a worker or a stream has is closed when it comes back.
            for (auto& [id, weak] : all)
                if (auto c = weak.lock(); c && !c->busy) close(c);
            // Without the guard, ioc_.run() can return as soon as the remaining handlers have
            // completed.
            work_.reset();
        });
    }

  private:
    // Kept alive by the shared pointers captured in pending handlers and jobs. The front's maps
    // hold only weak ones, so a connection is freed when its last handler is gone.
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {
            buffer.reserve(kReadSize);
        }
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        // A Beast parser takes a single message, so waitForRequest constructs a new one in place
        // for each request.
        std::optional<http::request_parser<http::string_body>> parser;
        uint64_t id = 0;
        uint64_t order = 0;  // when it began waiting for its current request
        // This connection's share of bodyBytes_; endBody subtracts exactly this amount.
        size_t bodyCounted = 0;
        int requests = 0;
        // Set once and never cleared. Closing cancels pending operations, but their handlers still
        // run, so they test this before touching the connection.
        bool closed = false;
        bool waiting = false;
        bool inBody = false;
        bool busy = false;  // a worker or a stream has it; the front's thread leaves it alone
    };
    using Ptr = std::shared_ptr<Connection>;

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (stopping_) return;
            if (!ec) {
                beast::error_code ignored;
                // Headers and body may go out in separate writes; without this, Nagle's
                // algorithm and the peer's delayed acknowledgement add about 40 ms.
                socket.set_option(tcp::no_delay(true), ignored);
                auto c = std::make_shared<Connection>(std::move(socket));
                c->id = ++ids_;
                // Registered before the first wait, so that stop() can find it from then on.
                connections_[c->id] = c;
                waitForRequest(c);
            }
            accept();
        });
    }

    // ---- Reading a request

    void waitForRequest(const Ptr& c) {
        // Each request starts with a new parser; bytes already read past the previous request
        // remain in c->buffer, which is kept.
        c->parser.emplace();
        c->parser->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
        // The declared length is checked once the headers passed `admit`.
        c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // The counter only grows, so begin() of waiting_ and bodies_ is the oldest entry. A
        // kept-alive connection takes a new number for each request and so moves to the back.
        c->order = ++order_;
        c->waiting = true;
        waiting_[c->order] = c;
        // With maxPending at 100, the 101st waiting connection closes the one that began waiting
        // first. close() removes its entry through unwait, so each pass shrinks the map.
        while (waiting_.size() > limits_.maxPending) {
            auto oldest = waiting_.begin()->second.lock();
            if (!oldest) {
                waiting_.erase(waiting_.begin());
                continue;
            }
            close(oldest);
        }
        // The loop above can close this very connection, for instance when maxPending is 0.
        if (c->closed) return;
        if (c->buffer.size() > 0) {  // a pipelined request has begun already
            c->stream.expires_after(limits_.headers);
            readHeader(c);
            return;
        }
        // Silence before the first byte, then the headers' own deadline.
        c->stream.expires_after(limits_.idle);
        // Reading the first bytes apart from the header parser is what allows two deadlines: idle
        // until something arrives, headers from then on. Silence or a hang-up here is closed
        // without an answer.
        c->stream.async_read_some(c->buffer.prepare(kReadSize),
                                  [this, c](beast::error_code ec, size_t n) {
                                      if (c->closed) return;
                                      if (ec || n == 0) return close(c);
                                      c->buffer.commit(n);
                                      c->stream.expires_after(limits_.headers);
                                      readHeader(c);
                                  });
    }

    void readHeader(const Ptr& c) {
        http::async_read_header(c->stream, c->buffer, *c->parser,
                                [this, c](beast::error_code ec, size_t) {
                                    if (c->closed) return;
                                    if (ec) return headerFailed(c, ec);
                                    headerRead(c);
                                });
    }

    // Limits and malformed input get a status the client can read. A timeout or a peer that has
    // gone gets no answer, just a close.
    void headerFailed(const Ptr& c, beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(c, {431, "request headers too large"});
        if (ec == http::error::body_limit) return refuse(c, {413, limits_.bodyTooLarge});
        if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
            ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted)
            return close(c);
        refuse(c, {400, "bad request"});
    }

    void headerRead(const Ptr& c) {
        // From here the connection no longer counts against maxPending and cannot be evicted as a
        // waiting one.
        unwait(c);
        auto& msg = c->parser->get();
        HttpRequest req = requestFrom(msg);
        // Runs before any more of the body is read, so a refused request does not take up the body
        // budget. An empty optional means the request may go on.
        if (limits_.admit)
            if (auto refusal = limits_.admit(req)) return refuse(c, *refusal);
        // Only plain chunked coding passes, in any case and with blanks around it. "gzip, chunked"
        // is answered with 415.
        if (req.hasHeader("Transfer-Encoding") &&
            !equalsIgnoreCaseAscii(trimmedOf(req.header("Transfer-Encoding"), kHttpBlanks),
                                   "chunked"))
            return refuse(c, {415, "compressed request bodies are not accepted"});
        // Refuses by the declared length; a body of exactly maxBodyBytes is accepted. A chunked
        // request declares none and is caught by the parser's limit set below.
        if (auto length = c->parser->content_length(); length && *length > limits_.maxBodyBytes)
            return refuse(c, {413, limits_.bodyTooLarge});
        // A request without a body is complete already and skips the body bookkeeping.
        if (c->parser->is_done()) return dispatch(c, std::move(req));
        c->parser->body_limit(limits_.maxBodyBytes);
        c->inBody = true;
        c->bodyCounted = 0;
        bodies_[c->order] = c;
        c->stream.expires_after(limits_.body);
        // The request is shared because each read's handler captures it anew until the body is
        // complete.
        readBody(c, std::make_shared<HttpRequest>(std::move(req)));
    }

    void readBody(const Ptr& c, std::shared_ptr<HttpRequest> req) {
        http::async_read_some(
            c->stream, c->buffer, *c->parser, [this, c, req](beast::error_code ec, size_t) {
                if (c->closed) return;
                // The parser's body grows with each read, so only the difference is added. After
                // 65536 bytes, a total of 100000 adds 34464. Counting comes before the error
                // checks, so endBody takes off the right amount whichever way the request ends.
                const size_t now = c->parser->get().body().size();
                bodyBytes_ += now - c->bodyCounted;
                c->bodyCounted = now;
                if (ec == beast::error::timeout)
                    return refuse(c, {408, "the request body did not come in time"});
                if (ec == http::error::body_limit) return refuse(c, {413, limits_.bodyTooLarge});
                if (ec == http::error::end_of_stream || ec == net::error::eof ||
                    ec == net::error::connection_reset || ec == net::error::operation_aborted)
                    return close(c);
                if (ec) return refuse(c, {400, "bad request"});
                if (c->parser->is_done()) {
                    // The budget covers bodies still arriving; a complete one is released from it
                    // before the handler gets it.
                    endBody(c);
                    req->body = std::move(c->parser->get().body());
                    return dispatch(c, std::move(*req));
                }
                // Over the bodies' budget: the body waiting longest goes.
                while (bodyBytes_ > limits_.bodyBudget && !bodies_.empty()) {
                    auto oldest = bodies_.begin()->second.lock();
                    if (!oldest) {
                        bodies_.erase(bodies_.begin());
                        continue;
                    }
                    close(oldest);
                }
                // This connection may itself have been the oldest and just been closed.
                if (!c->closed) readBody(c, req);
            });
    }

    // The flag makes repeated calls harmless: headerRead calls it, and refuse and close call it
    // again. c->order must not change while the entry is in the map, as it is the key.
    void unwait(const Ptr& c) {
        if (!c->waiting) return;
        c->waiting = false;
        waiting_.erase(c->order);
    }

    // Undoes what headerRead and readBody recorded, at most once per body, whether it was
    // completed, refused or cut off.
    void endBody(const Ptr& c) {
        if (!c->inBody) return;
        c->inBody = false;
        bodyBytes_ -= c->bodyCounted;
        c->bodyCounted = 0;
        bodies_.erase(c->order);
    }

    // Runs on the front's thread, and repeated calls do nothing. The maps are cleared first so the
    // eviction loops make progress. A failing shutdown is ignored, since the peer may already be
    // gone.
    void close(const Ptr& c) {
        if (c->closed) return;
        c->closed = true;
        unwait(c);
        endBody(c);
        connections_.erase(c->id);
        beast::error_code ec;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        c->stream.close();
    }

    // ---- Answering

    void refuse(const Ptr& c, const Refusal& refusal) {
        // Leaves both queues before writing, so neither eviction loop can close the connection
        // while its refusal is going out.
        unwait(c);
        endBody(c);
        // Shared, because async_write only refers to the message and the handler must keep it
        // alive until the write ends.
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(refusal.status), 11);
        res->set(http::field::content_type, "application/json");
        res->body() = errorBody(refusal.error);
        res->keep_alive(false);
        res->prepare_payload();
        c->stream.expires_after(kWriteWait);
        http::async_write(c->stream, *res, [this, c, res](beast::error_code, size_t) {
            // What the client sent after the refused headers is never read.
            close(c);
        });
    }

    void dispatch(const Ptr& c, HttpRequest req) {
        // Drops the header or body deadline, which would otherwise run on while the handler works.
        c->stream.expires_never();
        c->busy = true;
        // Read from the parser here, on the front's thread, before the job starts.
        const bool keepAlive = c->parser->get().keep_alive();
        const unsigned version = c->parser->get().version();
        const bool isStream = req.method == "GET" && req.path == limits_.streamPath;
        auto job = [this, c, keepAlive, version, req = std::move(req)]() mutable {
            serve(c, std::move(req), keepAlive, version);
        };
        // Counted before the job can start, so run() cannot see zero and finish while one is on
        // its way.
        ++busy_;
        if (isStream) {
            std::lock_guard lock(streamsMutex_);
            // When the stream threads are used up, the request falls through to the pool and holds
            // a worker for as long as its stream lasts.
            if (streamThreads_ < limits_.streamThreads) {
                ++streamThreads_;
                std::thread([this, job = std::move(job)]() mutable {
                    {
                        // Its connection is let go here, while the front still exists.
                        auto run = std::move(job);
                        run();
                    }
                    {
                        std::lock_guard done(streamsMutex_);
                        --streamThreads_;
                    }
                    --busy_;  // the last touch: run() may end the front after it
                }).detach();
                return;
            }
        }
        net::post(workers_, [this, job = std::move(job)]() mutable {
            {
                // Moved into a local so the job and the connection it captured are destroyed
                // before busy_ drops; after that run() may return.
                auto run = std::move(job);
                run();
            }
            --busy_;
        });
    }

    // On a worker's (or a stream's) thread.
    void serve(const Ptr& c, HttpRequest req, bool keepAlive, unsigned version) {
        HttpAnswer answer;
        handler_(req, answer);
        if (answer.stream) return serveStream(c, answer);
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), version);
        bool closeAsked = false;
        // A handler's "Connection: close" becomes a flag instead of a header, because keep_alive()
        // below writes that header itself.
        for (auto& [name, value] : answer.headers) {
            if (equalsIgnoreCaseAscii(name, "Connection") && equalsIgnoreCaseAscii(value, "close"))
                closeAsked = true;
            else
                res->insert(name, value);
        }
        const size_t size = answer.body.size();
        res->body() = std::move(answer.body);
        // HEAD reports the length the body would have had but sends none of it, hence the size
        // taken before the move.
        if (req.method == "HEAD") {
            res->content_length(size);
            res->body().clear();
        } else {
            res->prepare_payload();
        }
        // The connection is this thread's until it is handed back (the front's thread leaves
        // it alone meanwhile), so the answer goes out from here as far as the socket takes it
        // at once; the front's thread writes the rest, if any.
        const bool again =
            keepAlive && !closeAsked && !stopping_ && c->requests + 1 < kMaxRequestsPerConnection;
        // c->requests counts earlier answers, so the +1 is this one. With a limit of 100, the
        // hundredth answer has 99 before it, 100 < 100 fails, and it tells the client the
        // connection closes.
        res->keep_alive(again);
        // The serializer refers to *res and remembers how far it got, so async_write can resume
        // where write_some stopped. Both must therefore outlive the write, which is why the
        // handlers capture them.
        auto out = std::make_shared<http::response_serializer<http::string_body>>(*res);
        beast::error_code ec;
        auto& socket = c->stream.socket();
        socket.non_blocking(true, ec);
        while (!ec && !out->is_done()) http::write_some(socket, *out, ec);
        // would_block only means the socket's send buffer is full; the rest is written by the
        // front's thread. Other errors travel on in ec and close the connection.
        if (ec == net::error::would_block) ec = {};
        net::post(ioc_, [this, c, res, out, again, ec] {
            c->busy = false;
            if (c->closed) return;
            // Common end of both paths, the answer sent at once and the one finished later: either
            // close, or count the request and wait for the next.
            auto next = [this, c, again](beast::error_code failed) {
                if (c->closed) return;
                if (failed || !again || stopping_) return close(c);
                ++c->requests;
                waitForRequest(c);
            };
            if (ec || out->is_done()) return next(ec);
            c->stream.expires_after(kWriteWait);
            http::async_write(
                c->stream, *out,
                [c, res, out, next](beast::error_code failed, size_t) { next(failed); });
        });
    }

    // Writes raw bytes through the front's thread and waits until they are out; false when
    // the connection is gone or the peer took too long.
    bool writeRaw(const Ptr& c, std::string bytes) {
        // The bytes and the promise are shared because the caller may give up waiting while the
        // write is still pending. The caller must not be the front's thread, which has to be free
        // to run the posted write.
        auto data = std::make_shared<std::string>(std::move(bytes));
        auto done = std::make_shared<std::promise<bool>>();
        auto written = done->get_future();
        net::post(ioc_, [this, c, data, done] {
            if (c->closed || stopping_) return done->set_value(false);
            c->stream.expires_after(kStreamWriteWait);
            net::async_write(c->stream, net::buffer(*data),
                             [c, data, done](beast::error_code ec, size_t) {
                                 // No deadline between writes, so a stream that stays quiet for
                                 // long is not cut off.
                                 c->stream.expires_never();
                                 done->set_value(!ec);
                             });
        });
        if (written.wait_for(kStreamWriteWait + 2s) != std::future_status::ready) return false;
        try {
            return written.get();
        } catch (const std::future_error&) {
            return false;  // the front ended before the write ran
        }
    }

    // Reads what the peer of an event stream sends (nothing is expected) until its end
    // closes, then tells `gone`. On the socket itself: the stream's writes keep the
    // connection's timer.
    void watchPeer(const Ptr& c, std::function<void()> gone) {
        if (c->closed || stopping_) {
            if (gone) gone();
            return;
        }
        auto scratch = std::make_shared<std::array<char, 256>>();
        c->stream.socket().async_read_some(net::buffer(*scratch),
                                           [this, c, scratch, gone](beast::error_code ec, size_t) {
                                               if (!ec) return watchPeer(c, gone);
                                               if (gone) gone();
                                           });
    }

    void serveStream(const Ptr& c, HttpAnswer& answer) {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\n";
        for (auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (writeRaw(c, std::move(head))) {
            net::post(ioc_, [this, c, gone = answer.onPeerGone] { watchPeer(c, gone); });
            answer.stream([&](std::string_view text) {
                if (text.empty()) return true;
                char size[20];
                auto end = std::to_chars(size, size + sizeof size, text.size(), 16).ptr;
                std::string chunk(size, end);
                chunk += "\r\n";
                chunk += text;
                chunk += "\r\n";
                return writeRaw(c, std::move(chunk));
            });
            writeRaw(c, "0\r\n\r\n");
        }
        net::post(ioc_, [this, c] {
            c->busy = false;
            close(c);
        });
    }

    ServerLimits limits_;
    HttpHandler handler_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    net::thread_pool workers_;
    // The front's thread only:
    std::atomic<bool> stopping_{false};
    uint64_t ids_ = 0;
    uint64_t order_ = 0;
    std::map<uint64_t, std::weak_ptr<Connection>> connections_;  // by id
    std::map<uint64_t, std::weak_ptr<Connection>> waiting_;      // by order, oldest first
    std::map<uint64_t, std::weak_ptr<Connection>> bodies_;       // by order, oldest first
    // The sum of bodyCounted over the connections whose bodies are still being read.
    size_t bodyBytes_ = 0;
    // Any thread:
    std::atomic<int> busy_{0};
    // Guards streamThreads_, which dispatch raises on the front's thread and each stream thread
    // lowers when it ends.
    std::mutex streamsMutex_;
    size_t streamThreads_ = 0;
};

HttpFront::HttpFront(ServerLimits limits, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(limits), std::move(handler))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
HttpFront::~HttpFront() = default;

int HttpFront::listen(const std::string& host, int port) {
    return impl_->listen(host, port);
}

// Needs a successful listen() first, as accepting requires an open acceptor. The calling thread
// becomes the front's thread.
void HttpFront::run() {
    impl_->run();
}

// Returns at once; the front has ended only when run() returns.
void HttpFront::stop() {
    impl_->stop();
}

}  // namespace dosarin
