// Browser mode: the page and the bridge over HTTP on 127.0.0.1, for development with hot
// reload and for browser tests.
//
//   GET  /?token=T      sets the cookie "dosarin_token_PORT" (HttpOnly, SameSite=Strict),
//                       serves the index page
//   GET  /?launch=C     the window's way in (PageDoor::launchAddress): a one-time code in
//                       place of the token; sets the same cookie and sends the browser on
//                       to "/" (303)
//   GET  /assets/...    the page's files
//   POST /bridge/call   {"name": "Service.Operation", "args": [...]} → 200 with
//                       {"result": ...} (absent for no value) or {"error": "...", "kind":
//                       ...} (callAnswerText, bridge.h), as the window answers the same call
//   GET  /bridge/events server-sent events "event: NAME\ndata: PAYLOAD\n\n"
//
// Checks, in order, before any body is read:
//   - exactly one Host header, naming 127.0.0.1:PORT or localhost:PORT (400, 403): keeps
//     other sites' pages out through DNS rebinding;
//   - the per-run token (cookie, or "Authorization: Bearer T"; the query parameter, or a
//     launch code not yet used, only on the index page), else 401;
//   - no compressed request body (415): inflating it would escape the body limit; a
//     Transfer-Encoding other than plain "chunked" counts as compressed;
//   - under /bridge/, the request comes from the page's own origin: an Origin header, when
//     sent, is this server's; Sec-Fetch-Site, when sent, is same-origin or none (403). The
//     cookie goes with requests from any port of 127.0.0.1, so this is what keeps another
//     local page from driving the bridge; calls also need Content-Type application/json
//     (415), which a cross-origin page cannot send without a preflight that is never
//     answered. No CORS headers are ever sent.
// These checks run on the front's thread with the headers alone, before a byte of a body is
// read (http_server.h). Every error answer carries a JSON body {"error": "..."}. Answers are
// never compressed: over loopback it costs CPU time and gains nothing.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/secret.h"
#include "core/signal_watch.h"
#include "core/text.h"
#include "shell/event_hub.h"
#include "shell/http_server.h"
#include "shell/shell.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 16 * 1024 * 1024;

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto end = header.find(';');
        auto part = trimmedOf(header.substr(0, end), kHttpBlanks);
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

void setJson(HttpAnswer& res, const Json& body, int status = 200) {
    res.status = status;
    res.set("Cache-Control", "no-store");
    res.set("Content-Type", "application/json");
    res.body = dumpJson(body);
}

// The text of the error answers that are not the checks' own.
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

// The Content-Length a request declares; 0 when it declares none or none that reads as a
// number (the front refuses those).
uint64_t declaredLength(const HttpRequest& req) {
    const std::string text = req.header("Content-Length");
    uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

std::string_view mediaType(std::string_view contentType) {
    return trimmedOf(contentType.substr(0, contentType.find(';')), kHttpBlanks);
}

class HttpShell : public Shell, private PageDoor {
  public:
    explicit HttpShell(HttpShellOptions options) : options_(std::move(options)) {
        hub_->keepWhileClosed(options_.keptForNextPage);
        if (options_.onEvent) hub_->observe(options_.onEvent);
    }

    Result<> run(const ShellConfig& config) override {
        token_ = randomHexToken().value_or(std::string());
        if (token_.empty()) return fail("cannot make a browser-mode token");
        if (config.claimInstance)
            if (auto claimed = config.claimInstance(); !claimed) return claimed;

        ServerLimits limits;
        limits.maxBodyBytes = kMaxBody;
        limits.bodyTooLarge = std::string(errorText(413));
        limits.admit = [this](const HttpRequest& req) { return checkRequest(req); };
        // Room for streams on their way out as newer ones push them out.
        limits.streamThreads = 2 * EventHub::kMaxStreams;
        HttpFront server(limits, [this, &config](const HttpRequest& req, HttpAnswer& res) {
            handle(req, res, config);
        });

        const int port = server.listen("127.0.0.1", options_.port);
        if (port < 0)
            return fail(options_.port == 0
                            ? std::string("cannot listen on 127.0.0.1")
                            : "cannot listen on 127.0.0.1:" + std::to_string(options_.port));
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

        // Stops the server once quit() is asked for.
        std::thread stopper([this, &server] {
            std::unique_lock lock(mutex_);
            quitAsked_.wait(lock, [&] { return quit_; });
            lock.unlock();
            hub_->stop();
            server.stop();
        });

        origin_ = "http://127.0.0.1:" + portText;
        std::string url = origin_ + "/?token=" + token_;
        if (options_.onListening) {
            options_.onListening(*this);
        } else if (options_.onReady) {
            options_.onReady(url);
        } else {
            std::printf("Dosarin browser mode: open %s\n", url.c_str());
            std::fflush(stdout);
        }

        runLifecycle(config, hub_, [&] {
            server.run();
            quit();
            stopper.join();
        });
        return {};
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        quitAsked_.notify_all();
    }

  private:
    std::string launchAddress() override {
        std::string code = randomHexToken().value_or(std::string());
        if (code.empty()) return origin_ + "/";  // the page then asks for the token (401)
        std::lock_guard lock(launchMutex_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(launchCodes_, [&](const auto& c) { return c.second <= now; });
        if (launchCodes_.size() >= kMaxLaunchCodes) launchCodes_.erase(launchCodes_.begin());
        launchCodes_.emplace_back(code, now + kLaunchCodeLife);
        return origin_ + "/?launch=" + code;
    }

    bool pageOpen() override { return hub_->openStreams() > 0; }
    uint64_t pageVisits() override { return hub_->streamsOpened(); }

    // Whether `code` is a launch code given out and neither used nor expired; it is used up.
    bool takeLaunchCode(std::string_view code) {
        std::lock_guard lock(launchMutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = launchCodes_.begin(); it != launchCodes_.end(); ++it) {
            if (it->second > now && equalConstantTime(code, it->first)) {
                launchCodes_.erase(it);
                return true;
            }
        }
        return false;
    }

    bool hostAllowed(const HttpRequest& req) const {
        auto host = req.header("Host");
        return host == hosts_[0] || host == hosts_[1];
    }

    bool tokenGiven(const HttpRequest& req) {
        auto auth = req.header("Authorization");
        if (auth.starts_with("Bearer ") &&
            equalConstantTime(trimmedOf(auth.substr(7), kHttpBlanks), token_))
            return true;
        // The header text must outlive the view of the cookie taken from it.
        const std::string cookies = req.header("Cookie");
        if (auto c = cookieValue(cookies, cookieName_))
            if (equalConstantTime(*c, token_)) return true;
        if (req.method != "GET" || req.path != "/") return false;
        if (req.hasParam("token")) return equalConstantTime(req.param("token"), token_);
        return req.hasParam("launch") && takeLaunchCode(req.param("launch"));
    }

    // Whether a browser says the request comes from a page of this server. Clients that
    // are not browsers send neither header.
    bool fromOwnOrigin(const HttpRequest& req) const {
        if (req.hasHeader("Origin")) {
            auto origin = req.header("Origin");
            return origin == origins_[0] || origin == origins_[1];
        }
        if (req.hasHeader("Sec-Fetch-Site")) {
            auto site = req.header("Sec-Fetch-Site");
            return site == "same-origin" || site == "none";
        }
        return true;
    }

    // The checks every request passes, in order (see the top of the file).
    std::optional<Refusal> checkRequest(const HttpRequest& req) {
        if (req.headerCount("Host") != 1)
            return Refusal{400, "a request needs exactly one Host header"};
        if (!hostAllowed(req)) return Refusal{403, "forbidden host"};
        if (!tokenGiven(req)) return Refusal{401, "missing or wrong token"};
        // A declared body over the limit is refused before a byte of it is read.
        if (declaredLength(req) > kMaxBody) return Refusal{413, std::string(errorText(413))};
        if (req.hasHeader("Content-Encoding") ||
            (req.hasHeader("Transfer-Encoding") &&
             !equalsIgnoreCaseAscii(trimmedOf(req.header("Transfer-Encoding"), kHttpBlanks),
                                    "chunked")))
            return Refusal{415, "compressed request bodies are not accepted"};
        if (req.path.starts_with("/bridge/")) {
            if (!fromOwnOrigin(req)) return Refusal{403, "cross-origin request refused"};
            if (req.method == "POST" &&
                !equalsIgnoreCaseAscii(mediaType(req.header("Content-Type")), "application/json"))
                return Refusal{415, "a call needs Content-Type: application/json"};
        }
        return std::nullopt;
    }

    // Every request, once its headers passed checkRequest (the front's admit) and its body is
    // whole.
    void handle(const HttpRequest& req, HttpAnswer& res, const ShellConfig& config) {
        const bool get = req.method == "GET" || req.method == "HEAD";
        if (req.method == "POST" && req.path == "/bridge/call") return call(req, res, config);
        if (get && req.path == "/bridge/events") return events(res);
        if (get) return page(req, res, config);
        setJson(res, {{"error", errorText(404)}}, 404);
    }

    void call(const HttpRequest& req, HttpAnswer& res, const ShellConfig& config) {
        CallEnvelope call = readCallEnvelope(req.body);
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
            config.bridge->callAsync(std::move(call.name), std::move(call.args),
                                     [&answer](CallOutcome o) { answer.set_value(std::move(o)); });
            done = outcome.get();
            hub_->waitWritten(hub_->lastSeq());
        }
        res.status = 200;
        res.set("Cache-Control", "no-store");
        res.set("Content-Type", "application/json");
        res.body = callAnswerText(std::move(done));
    }

    void events(HttpAnswer& res) {
        res.set("Content-Type", "text/event-stream");
        res.set("Cache-Control", "no-store");
        res.set("X-Accel-Buffering", "no");
        // The page that leaves (a closed window) ends its stream at once, so that the events
        // after it wait for the next page (EventHub::keepWhileClosed) instead of going to a
        // stream nobody reads.
        auto id = std::make_shared<std::atomic<int>>(0);
        res.stream = [hub = hub_, id](const StreamWrite& write) {
            *id = hub->openStream();
            if (write(": connected\n\n"))
                while (hub->pump(*id, write)) {
                }
            hub->closeStream(*id);
        };
        res.onPeerGone = [hub = hub_, id] {
            if (const int stream = *id; stream != 0) hub->closeStream(stream);
        };
    }

    void page(const HttpRequest& req, HttpAnswer& res, const ShellConfig& config) {
        std::string_view path = pageFilePath(req.path);
        auto file = config.assets ? config.assets(path) : std::nullopt;
        if (!file) {
            setJson(res, {{"error", errorText(404)}}, 404);
            return;
        }
        res.set("X-Content-Type-Options", "nosniff");
        if (req.path == "/" && req.hasParam("launch")) {
            // The way in through a launch code (it passed the checks): the cookie, and on to
            // "/", so the address the browser keeps is not the one it was started with.
            res.status = 303;
            res.set("Location", "/");
            res.set("Cache-Control", "no-store");
            res.set("Referrer-Policy", "no-referrer");
            res.set("Set-Cookie",
                    cookieName_ + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
            return;
        }
        if (path.ends_with(".html")) {
            // The address may carry the token: never send it on as a referrer, never cache
            // the page, never let another site frame it.
            res.set("Cache-Control", "no-store");
            res.set("Referrer-Policy", "no-referrer");
            res.set("Content-Security-Policy", "frame-ancestors 'none'");
            // The name carries the port: cookies do not tell ports apart, so two runs on one
            // machine would otherwise overwrite each other's.
            if (req.hasParam("token"))
                res.set("Set-Cookie",
                        cookieName_ + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
        }
        res.set("Content-Type", std::string(contentTypeFor(path)));
        res.body = std::string(*file);
    }

    static constexpr size_t kMaxLaunchCodes = 8;

    HttpShellOptions options_;
    std::string token_;
    std::string origin_;  // http://127.0.0.1:PORT
    std::mutex launchMutex_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> launchCodes_;
    std::string cookieName_;
    std::string hosts_[2];    // the Host headers accepted: 127.0.0.1:PORT, localhost:PORT
    std::string origins_[2];  // this server's origins: http:// and a host above
    std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
    std::mutex mutex_;
    std::condition_variable quitAsked_;
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<Shell> makeHttpShell(HttpShellOptions options) {
    return std::make_unique<HttpShell>(std::move(options));
}

}  // namespace dosarin
