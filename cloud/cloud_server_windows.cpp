// HTTP routes of the reference cloud service on Windows: Beast over Winsock, one thread per
// connection, plain HTTP (there is no TLS library for Windows here; a certificate is
// refused). The routes, limits, answers and log lines are those of cloud_server_linux.cpp.
//
// Boost 1.74's Asio uses std::exchange without including <utility>; GCC 12's headers no longer
// bring it in on their own.
#include <utility>
// After <utility>.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud_server.h"
#include "core/json.h"
#include "core/log.h"

namespace dosarin::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// As on Linux: a whole upload is one request; sign-in and update bodies are small.
constexpr size_t kMaxUpload = 128u * 1024u * 1024u;
// 64 * 1024 = 65,536 bytes, the limit for the login and check-update bodies.
constexpr size_t kMaxSmallBody = 64u * 1024u;

Reply errorReply(int status, std::string_view text) {
    return Reply{status, dumpJson(Json{{"error", text}})};
}

}  // namespace

// What the accept thread, the connection threads and stop() share. The mutex guards stopping and
// the list of connections. A list entry pairs a socket, owned by its connection thread, with that
// thread; a null socket pointer means the thread has finished serving and can be joined. The
// io_context is never run, since the socket calls here block.
struct CloudServer::State {
    CloudService* service = nullptr;
    net::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::mutex mutex;
    std::list<std::pair<tcp::socket*, std::thread>> connections;
    bool stopping = false;

    void serve(tcp::socket& socket);
};

// State exists from construction on, so the destructor's stop() also works on a server that
// start() gives up on halfway.
CloudServer::CloudServer() : state_(std::make_unique<State>()) {}

// Runs on the connection's own thread and answers its requests one after another, until a read or
// write fails or a reply has to close the connection.
void CloudServer::State::serve(tcp::socket& socket) {
    // Kept across requests: a read may already have taken in bytes of the next request, which the
    // next parser must find here.
    beast::flat_buffer buffer;
    buffer.reserve(size_t{64} << 10);  // large bodies arrive in large reads
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // Stays empty when the peer's address can't be read; login() then gets an empty address.
    const std::string address = ec ? std::string() : peer.address().to_string();
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxUpload);
        http::read_header(socket, buffer, parser, ec);
        if (ec) return;
        const auto& head = parser.get();
        const std::string method(head.method_string());
        const std::string_view target(head.target().data(), head.target().size());
        // The query is cut off before routing: "/api/sync?x=1" becomes "/api/sync". Without a '?',
        // find gives npos and substr keeps the whole target.
        const std::string path(target.substr(0, target.find('?')));
        bool close = !head.keep_alive();
        // The body, read only once the route wants it; nullopt when it is over the limit or
        // cut short, and then the connection carries no other request.
        auto body = [&](size_t limit) -> std::optional<std::string> {
            // A declared length is compared first, so a login announcing 70,000 bytes is refused
            // against 65,536 without reading the rest. A chunked body declares no length; the
            // parser's lowered limit stops that one during the read.
            if (parser.content_length() && *parser.content_length() > limit) return std::nullopt;
            parser.body_limit(limit);
            http::read(socket, buffer, parser, ec);
            if (ec) return std::nullopt;
            return std::move(parser.get().body());
        };
        auto tooLarge = [&] {
            // Unread body bytes may still be on the way and would be taken for the next request's
            // header.
            close = true;
            return errorReply(413, "Request body too large");
        };

        Reply reply;
        std::string contentType = "application/json";
        if (method == "POST" && path == "/api/desktop/login") {
            auto text = body(kMaxSmallBody);
            reply = text ? service->login(*text, address) : tooLarge();
        } else if (method == "POST" && path == "/api/sync") {
            const auto authorization = head[http::field::authorization];
            // The token is checked before the body is read, so a refused caller can't make the
            // server take in an upload of up to 128 MiB.
            auto authorized =
                service->authorize(std::string_view(authorization.data(), authorization.size()));
            if (auto* refused = std::get_if<Reply>(&authorized)) {
                reply = *refused;
                close = true;  // the body stays unread
            } else {
                auto text = body(kMaxUpload);
                reply = text ? service->sync(std::get<Account>(authorized), *text) : tooLarge();
            }
        } else if (method == "POST" && path == "/api/desktop/check-update") {
            auto text = body(kMaxSmallBody);
            reply = text ? service->checkUpdate(*text) : tooLarge();
        } else if ((method == "GET" || method == "HEAD") && path == "/") {
            reply = Reply{200, "dosarin reference cloud service\n"};
            contentType = "text/plain";
        } else {
            reply = errorReply(404, "Not found");
            // A request without a body is already done after its header and may keep the
            // connection. One with a body still pending must close it, as nothing here reads that
            // body.
            close = close || !parser.is_done();
        }
        logf("[Cloud.HTTP] {} {} {}", method, path, reply.status);

        http::response<http::string_body> answer{static_cast<http::status>(reply.status),
                                                 head.version()};
        answer.set(http::field::content_type, contentType);
        answer.keep_alive(!close);
        // A HEAD reply carries headers only, so its text is dropped.
        if (method != "HEAD") answer.body() = std::move(reply.body);
        // Derives Content-Length from the body, so it has to follow the line that sets it.
        answer.prepare_payload();
        http::write(socket, answer, ec);
        if (ec || close) return;
    }
}

// Binds and listens on the caller's thread, so those failures come back as a Result, then hands
// the acceptor to the accept thread. Clients can connect as soon as this returns, because
// listening has already begun.
Result<std::unique_ptr<CloudServer>> CloudServer::start(CloudService& service,
                                                        const ListenOptions& options) {
    if (!options.certPath.empty() || !options.keyPath.empty())
        return fail("this build serves plain HTTP only: --cert and --key are not available");
    std::unique_ptr<CloudServer> self(new CloudServer());
    State& state = *self->state_;
    state.service = &service;
    beast::error_code ec;
    // Takes a literal IP address only; a name such as "localhost" is not resolved and fails here.
    const auto address = net::ip::make_address(options.host, ec);
    if (ec) return fail("cannot listen on " + options.host);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
    state.acceptor.emplace(state.io);
    state.acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first error for the
    // check below.
    if (!ec) state.acceptor->bind(endpoint, ec);
    if (!ec) state.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(options.port == 0
                        ? "cannot listen on " + options.host
                        : "cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    // Asked of the socket rather than taken from the options, since port 0 lets the system choose.
    self->port_ = state.acceptor->local_endpoint().port();
    self->url_ = "http://" + options.host + ":" + std::to_string(self->port_);
    // Capturing state by reference works because State lives on the heap, and stop() joins this
    // thread before State is destroyed.
    state.thread = std::thread([&state] {
        for (;;) {
            auto socket = std::make_unique<tcp::socket>(state.io);
            beast::error_code accepted;
            state.acceptor->accept(*socket, accepted);
            std::lock_guard lock(state.mutex);
            // Looked at before the accept error, because stop() closes the acceptor and that error
            // must end the loop, not repeat it. A socket accepted just then is closed by its
            // unique_ptr.
            if (state.stopping) return;
            if (accepted) continue;
            // Connections that have ended are let go.
            state.connections.remove_if([](auto& c) {
                if (c.first != nullptr) return false;
                // Joining under the lock can't deadlock: a thread clears its pointer while holding
                // the mutex, so once null is seen here it needs the lock no more.
                c.second.join();
                return true;
            });
            // The entry is listed before its thread starts, and the lock is held until the thread
            // is stored. A connection that ends at once therefore waits, then finds its own entry.
            auto& entry = state.connections.emplace_back(socket.get(), std::thread());
            entry.second = std::thread([&state, socket = std::move(socket)] {
                state.serve(*socket);
                // Closing the socket and clearing the pointer happen under one lock, so stop()
                // never shuts down a socket that is already gone.
                std::lock_guard lock(state.mutex);
                beast::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                socket->close(ignored);
                for (auto& c : state.connections)
                    if (c.first == socket.get()) c.first = nullptr;
            });
        }
    });
    return self;
}

// Sets the flag, wakes the blocked threads by closing the acceptor and shutting down the live
// sockets, then joins them. A request already inside the service runs to its end first.
void CloudServer::stop() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (state.stopping) return;
        state.stopping = true;
        beast::error_code ignored;
        if (state.acceptor) state.acceptor->close(ignored);
        for (auto& c : state.connections)
            if (c.first != nullptr) c.first->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Joined outside the lock, which the accept and connection threads need in order to finish.
    // With the accept thread gone, the list no longer grows or shrinks while the loop below walks
    // it.
    if (state.thread.joinable()) state.thread.join();
    for (auto& c : state.connections)
        if (c.second.joinable()) c.second.join();
}

CloudServer::~CloudServer() {
    stop();
}

}  // namespace dosarin::cloud
