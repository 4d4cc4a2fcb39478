// Browser mode: the page and the bridge over HTTP on 127.0.0.1, for development with hot
// reload and for browser tests.
//
//   GET  /?token=T      sets the cookie "dosarin_token_PORT" (HttpOnly, SameSite=Strict),
//                       serves the index page
//   GET  /assets/...    the page's files
//   POST /bridge/call   {"name": "Service.Operation", "args": [...]} → 200 with
//                       {"result": ...} (absent for no value) or {"error": "..."}, as the
//                       window answers the same call
//   GET  /bridge/events server-sent events "event: NAME\ndata: PAYLOAD\n\n"
//
// Checks, in order, before any body is read:
//   - exactly one Host header, naming 127.0.0.1:PORT or localhost:PORT (400, 403): keeps
//     other sites' pages out through DNS rebinding;
//   - the per-run token (cookie, or "Authorization: Bearer T"; the query parameter only on
//     the index page), else 401;
//   - no compressed request body (415): inflating it would escape the body limit; a
//     Transfer-Encoding other than plain "chunked" counts as compressed;
//   - under /bridge/, the request comes from the page's own origin: an Origin header, when
//     sent, is this server's; Sec-Fetch-Site, when sent, is same-origin or none (403). The
//     cookie goes with requests from any port of 127.0.0.1, so this is what keeps another
//     local page from driving the bridge; calls also need Content-Type application/json
//     (415), which a cross-origin page cannot send without a preflight that is never
//     answered. No CORS headers are ever sent.
// A request with a body passes these checks on the server's gathering thread before a byte
// of the body is read (http_server.h), and again, as every request does, before its
// handler runs. Every error answer carries a JSON body {"error": "..."}. Answers are never
// compressed: over loopback it costs CPU time and gains nothing.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/secret.h"
#include "shell/event_hub.h"
#include "shell/http_server.h"
#include "shell/shell.h"
#include "shell/signal_watch.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 16 * 1024 * 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto end = header.find(';');
        auto part = trim(header.substr(0, end));
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

void setJson(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dumpJson(body), "application/json");
}

httplib::Server::HandlerResponse refuse(httplib::Response& res, int status,
                                        std::string_view error) {
    setJson(res, {{"error", error}}, status);
    // The body, if any, stays unread: the connection must not carry another request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
}

// The text of the library's own error answers (a request it cannot parse, a body it
// cannot read, no route).
std::string_view errorText(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "request body over 16 MiB";
        case 414:
            return "request address too long";
        default:
            return "request refused";
    }
}

std::string_view mediaType(std::string_view contentType) {
    return trim(contentType.substr(0, contentType.find(';')));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

class HttpShell : public Shell {
  public:
    explicit HttpShell(HttpShellOptions options) : options_(std::move(options)) {}

    Result<> run(const ShellConfig& config) override {
        token_ = randomHexToken().value_or(std::string());
        if (token_.empty()) return fail("cannot make a browser-mode token");
        if (config.claimInstance)
            if (auto claimed = config.claimInstance(); !claimed) return claimed;

        ServerLimits limits;
        limits.maxBodyBytes = kMaxBody;
        limits.bodyTooLarge = std::string(errorText(413));
        limits.admit = [this](const httplib::Request& req) { return checkRequest(req); };
        // Room for streams on their way out as newer ones push them out.
        limits.streamThreads = 2 * EventHub::kMaxStreams;
        BoundedServer server(limits);
        server.set_payload_max_length(kMaxBody);
        server.set_keep_alive_timeout(2);
        server.set_keep_alive_max_count(100);
        routes(server, config);

        int port = options_.port;
        if (port == 0) {
            port = server.bind_to_any_port("127.0.0.1");
            if (port < 0) return fail("cannot listen on 127.0.0.1");
        } else if (!server.bind_to_port("127.0.0.1", port)) {
            return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        server.widenBacklog();
        const std::string portText = std::to_string(port);
        for (int i = 0; i < 2; ++i) {
            hosts_[i] = i == 0 ? "127.0.0.1:" : "localhost:";
            hosts_[i] += portText;
            origins_[i] = "http://";
            origins_[i] += hosts_[i];
        }
        cookieName_ = "dosarin_token_";
        cookieName_ += portText;

        std::optional<SignalWatch> signals;
        if (config.handleSignals) signals.emplace([this] { quit(); });

        // Stops the server once quit() is asked for and the server is up.
        std::thread stopper([this, &server] {
            std::unique_lock lock(mutex_);
            quitAsked_.wait(lock, [&] { return quit_; });
            lock.unlock();
            while (!server.is_running() && !listenEnded_) std::this_thread::sleep_for(5ms);
            hub_->stop();
            server.stop();
        });

        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token_;
        if (options_.onReady) {
            options_.onReady(url);
        } else {
            std::printf("Dosarin browser mode: open %s\n", url.c_str());
            std::fflush(stdout);
        }

        runLifecycle(config, hub_, [&] {
            server.listen_after_bind();
            listenEnded_ = true;
            quit();
            stopper.join();
            server.shutdownConnections();
        });
        return {};
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        quitAsked_.notify_all();
    }

  private:
    bool hostAllowed(const httplib::Request& req) const {
        auto host = req.get_header_value("Host");
        return host == hosts_[0] || host == hosts_[1];
    }

    bool tokenGiven(const httplib::Request& req) const {
        auto auth = req.get_header_value("Authorization");
        if (auth.starts_with("Bearer ") && equalConstantTime(trim(auth.substr(7)), token_))
            return true;
        // The header text must outlive the view of the cookie taken from it.
        const std::string cookies = req.get_header_value("Cookie");
        if (auto c = cookieValue(cookies, cookieName_))
            if (equalConstantTime(*c, token_)) return true;
        return req.method == "GET" && req.path == "/" && req.has_param("token") &&
               equalConstantTime(req.get_param_value("token"), token_);
    }

    // Whether a browser says the request comes from a page of this server. Clients that
    // are not browsers send neither header.
    bool fromOwnOrigin(const httplib::Request& req) const {
        if (req.has_header("Origin")) {
            auto origin = req.get_header_value("Origin");
            return origin == origins_[0] || origin == origins_[1];
        }
        if (req.has_header("Sec-Fetch-Site")) {
            auto site = req.get_header_value("Sec-Fetch-Site");
            return site == "same-origin" || site == "none";
        }
        return true;
    }

    // The checks every request passes, in order (see the top of the file).
    std::optional<Refusal> checkRequest(const httplib::Request& req) const {
        if (req.get_header_value_count("Host") != 1)
            return Refusal{400, "a request needs exactly one Host header"};
        if (!hostAllowed(req)) return Refusal{403, "forbidden host"};
        if (!tokenGiven(req)) return Refusal{401, "missing or wrong token"};
        // A declared body over the limit is refused before a byte of it is read.
        if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody)
            return Refusal{413, std::string(errorText(413))};
        if (req.has_header("Content-Encoding") ||
            (req.has_header("Transfer-Encoding") &&
             !equalsIgnoringCase(trim(req.get_header_value("Transfer-Encoding")), "chunked")))
            return Refusal{415, "compressed request bodies are not accepted"};
        if (req.path.starts_with("/bridge/")) {
            if (!fromOwnOrigin(req)) return Refusal{403, "cross-origin request refused"};
            if (req.method == "POST" &&
                !equalsIgnoringCase(mediaType(req.get_header_value("Content-Type")),
                                    "application/json"))
                return Refusal{415, "a call needs Content-Type: application/json"};
        }
        return std::nullopt;
    }

    void routes(httplib::Server& server, const ShellConfig& config) {
        using Handled = httplib::Server::HandlerResponse;
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (auto refusal = checkRequest(req))
                return refuse(res, refusal->status, refusal->error);
            // Answers are never compressed (see the top of the file). The request object is
            // the library's own, not const: only the handler's view of it is.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            return Handled::Unhandled;
        });

        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) return Handled::Unhandled;
                setJson(res, {{"error", errorText(res.status)}}, res.status);
                return Handled::Handled;
            }));

        server.Post("/bridge/call", [this, &config](const httplib::Request&, httplib::Response& res,
                                                    const httplib::ContentReader& read) {
            std::string body;
            bool tooLarge = false;
            bool whole = read([&](const char* data, size_t size) {
                if (body.size() + size > kMaxBody) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, size);
                return true;
            });
            if (tooLarge || res.status == 413) {
                refuse(res, 413, errorText(413));
                return;
            }
            if (!whole) {
                refuse(res, 400, "cannot read the request body");
                return;
            }
            CallEnvelope call = readCallEnvelope(body);
            body.clear();
            if (call.fault == CallEnvelope::Fault::Envelope) {
                setJson(res, {{"error", call.problem}}, 400);
                return;
            }
            CallOutcome done;
            if (call.fault == CallEnvelope::Fault::Arguments) {
                done = CallOutcome::failure(std::move(call.problem));
            } else {
                std::promise<CallOutcome> answer;
                auto outcome = answer.get_future();
                config.bridge->callAsync(
                    std::move(call.name), std::move(call.args),
                    [&answer](CallOutcome o) { answer.set_value(std::move(o)); });
                done = outcome.get();
                hub_->waitWritten(hub_->lastSeq());
            }
            res.status = 200;
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Type", "application/json");
            res.body = callAnswerText(std::move(done));
        });

        server.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
            int id = hub_->openStream();
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Accel-Buffering", "no");
            auto greeted = std::make_shared<bool>(false);
            res.set_chunked_content_provider(
                "text/event-stream",
                [hub = hub_, id, greeted](size_t, httplib::DataSink& sink) {
                    if (!*greeted) {
                        *greeted = true;
                        static constexpr std::string_view hello = ": connected\n\n";
                        return sink.write(hello.data(), hello.size());
                    }
                    return hub->pump(id, [&sink](std::string_view text) {
                        return sink.write(text.data(), text.size());
                    });
                },
                [hub = hub_, id](bool) { hub->closeStream(id); });
        });

        server.Get(R"(/.*)", [this, &config](const httplib::Request& req, httplib::Response& res) {
            std::string_view path = pageFilePath(req.path);
            auto file = config.assets ? config.assets(path) : std::nullopt;
            if (!file) {
                setJson(res, {{"error", errorText(404)}}, 404);
                return;
            }
            res.set_header("X-Content-Type-Options", "nosniff");
            if (path.ends_with(".html")) {
                // The address may carry the token: never send it on as a referrer, never
                // cache the page, never let another site frame it.
                res.set_header("Cache-Control", "no-store");
                res.set_header("Referrer-Policy", "no-referrer");
                res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
                // The name carries the port: cookies do not tell ports apart, so two runs
                // on one machine would otherwise overwrite each other's.
                if (req.has_param("token"))
                    res.set_header("Set-Cookie", cookieName_ + "=" + token_ +
                                                     "; HttpOnly; SameSite=Strict; Path=/");
            }
            res.set_content(std::string(*file), std::string(contentTypeFor(path)));
        });
    }

    HttpShellOptions options_;
    std::string token_;
    std::string cookieName_;
    std::string hosts_[2];    // the Host headers accepted: 127.0.0.1:PORT, localhost:PORT
    std::string origins_[2];  // this server's origins: http:// and a host above
    std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
    std::mutex mutex_;
    std::condition_variable quitAsked_;
    bool quit_ = false;
    std::atomic<bool> listenEnded_{false};
};

}  // namespace

std::unique_ptr<Shell> makeHttpShell(HttpShellOptions options) {
    return std::make_unique<HttpShell>(std::move(options));
}

}  // namespace dosarin
