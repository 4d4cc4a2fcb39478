// HTTP(S) routes of the reference cloud service.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cloud_server.h"
#include "core/json.h"
#include "core/log.h"

namespace dosarin::cloud {

namespace {

// A whole upload is one request: room for 50,000 patients of about 2.6 KB each (names,
// phone, a few medications and reminders). Sign-in and update bodies are small.
constexpr size_t kMaxUpload = 128u * 1024u * 1024u;
constexpr size_t kMaxSmallBody = 64u * 1024u;

void answer(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
}

std::string statusText(int status) {
    switch (status) {
        case 404:
            return "Not found";
        case 405:
            return "Method not allowed";
        case 413:
            return "Request body too large";
        case 400:
            return "Bad request";
        default:
            return "Request failed";
    }
}

}  // namespace

struct CloudServer::State {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

CloudServer::CloudServer() : state_(std::make_unique<State>()) {}

Result<std::unique_ptr<CloudServer>> CloudServer::start(CloudService& service,
                                                        const ListenOptions& options) {
    std::unique_ptr<CloudServer> self(new CloudServer());
    // A peer gone in the middle of an answer must not end the process: OpenSSL writes its
    // records with write(), which raises SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const bool tls = !options.certPath.empty() || !options.keyPath.empty();
    if (tls) {
        if (options.certPath.empty() || options.keyPath.empty()) {
            return fail("--cert and --key go together");
        }
        auto server =
            std::make_unique<httplib::SSLServer>(options.certPath.c_str(), options.keyPath.c_str());
        if (!server->is_valid()) {
            return fail("cannot load the certificate or key (" + options.certPath + ", " +
                        options.keyPath + ")");
        }
        self->state_->server = std::move(server);
    } else {
        self->state_->server = std::make_unique<httplib::Server>();
    }

    httplib::Server& server = *self->state_->server;
    server.set_payload_max_length(kMaxUpload);
    // Bodies are read by the handlers themselves: the upload's only after its token was
    // taken, the others only up to a small limit.
    auto readUpTo = [](const httplib::ContentReader& read,
                       size_t limit) -> std::optional<std::string> {
        std::string body;
        bool whole = read([&](const char* data, size_t size) {
            if (body.size() + size > limit) return false;
            body.append(data, size);
            return true;
        });
        if (!whole) return std::nullopt;
        return body;
    };
    auto tooLarge = [](httplib::Response& res) {
        answer(res, Reply{413, dumpJson(Json{{"error", "Request body too large"}})});
        res.set_header("Connection", "close");
    };
    server.Post("/api/desktop/login",
                [&service, readUpTo, tooLarge](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& read) {
                    auto body = readUpTo(read, kMaxSmallBody);
                    if (!body) return tooLarge(res);
                    answer(res, service.login(*body, req.remote_addr));
                });
    server.Post("/api/sync",
                [&service, readUpTo, tooLarge](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& read) {
                    auto authorized = service.authorize(req.get_header_value("Authorization"));
                    if (auto* refused = std::get_if<Reply>(&authorized)) {
                        answer(res, *refused);
                        // The body stays unread: the connection carries no other request.
                        res.set_header("Connection", "close");
                        return;
                    }
                    auto body = readUpTo(read, kMaxUpload);
                    if (!body) return tooLarge(res);
                    answer(res, service.sync(std::get<Account>(authorized), *body));
                });
    server.Post("/api/desktop/check-update",
                [&service, readUpTo, tooLarge](const httplib::Request&, httplib::Response& res,
                                               const httplib::ContentReader& read) {
                    auto body = readUpTo(read, kMaxSmallBody);
                    if (!body) return tooLarge(res);
                    answer(res, service.checkUpdate(*body));
                });
    // A plain page at the root, so a local run can use this service as its connectivity
    // probe (a HEAD request that must answer 200).
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("dosarin reference cloud service\n", "text/plain");
    });
    // Every other answer still has a JSON error body.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(dumpJson(Json{{"error", statusText(res.status)}}), "application/json");
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(dumpJson(Json{{"error", "Internal server error"}}), "application/json");
        });
    // Method, path and status only: headers carry the token, bodies carry phones and codes.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        logf("[Cloud.HTTP] {} {} {}", req.method, req.path, res.status);
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port <= 0) return fail("cannot listen on " + options.host);
    } else if (!server.bind_to_port(options.host, port)) {
        return fail("cannot listen on " + options.host + ":" + std::to_string(port));
    }
    self->port_ = port;
    self->url_ =
        std::string(tls ? "https://" : "http://") + options.host + ":" + std::to_string(port);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    self->state_->thread = std::thread([&server, finished] {
        server.listen_after_bind();
        finished->store(true);
    });
    // stop() only takes effect once the loop runs, so wait for it.
    while (!server.is_running() && !finished->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (finished->load()) {
        self->state_->thread.join();
        return fail("cannot serve on " + self->url_);
    }
    return self;
}

void CloudServer::stop() {
    if (state_->server) state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
}

CloudServer::~CloudServer() {
    stop();
}

}  // namespace dosarin::cloud
