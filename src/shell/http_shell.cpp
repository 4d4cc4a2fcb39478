// Browser mode: the page and the bridge over HTTP on 127.0.0.1, for development with hot
// reload and for browser tests.
//
//   GET  /?token=T      sets the cookie "dosarin_token" (HttpOnly, SameSite=Strict), serves
//                       the index page
//   GET  /assets/...    the page's files
//   POST /bridge/call   {"name": "Service.Operation", "args": [...]} → 200 with
//                       {"result": ...} (absent for no value) or {"error": "..."}
//   GET  /bridge/events server-sent events "event: NAME\ndata: PAYLOAD\n\n"
//
// Every request needs the per-run token (cookie, or "Authorization: Bearer T"; the query
// parameter only on the index page), else 401; a Host other than 127.0.0.1:PORT or
// localhost:PORT gets 403 first, which keeps other sites' pages (DNS rebinding) out. No
// CORS headers are ever sent.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/secret.h"
#include "shell/shell.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr auto kKeepAliveComment = 15s;
// How long a call's answer waits for the event streams to carry the events produced
// before it, so that the page sees them first.
constexpr auto kEventFlushWait = 2s;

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

// Events on their way to the open event streams. Each stream keeps the sequence number
// of the last event it has written; events every stream has written are dropped.
class EventHub : public EventSink {
  public:
    void emit(std::string_view name, const Json& payload) override {
        std::string frame = "event: ";
        frame += name;
        frame += "\ndata: ";
        frame += dumpJson(payload);
        frame += "\n\n";
        std::lock_guard lock(mutex_);
        if (stopping_ || streams_.empty()) return;
        events_.emplace_back(++lastSeq_, std::move(frame));
        changed_.notify_all();
    }

    int openStream() {
        std::lock_guard lock(mutex_);
        int id = ++lastStreamId_;
        streams_[id] = lastSeq_;
        return id;
    }

    void closeStream(int id) {
        std::lock_guard lock(mutex_);
        streams_.erase(id);
        trimLocked();
        changed_.notify_all();
    }

    // Writes what the stream has not written yet, or a comment after a quiet spell.
    // Returns false when the stream should end.
    bool pump(int id, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return false;
        changed_.wait_for(lock, kKeepAliveComment, [&] {
            return stopping_ || (!events_.empty() && events_.back().first > it->second);
        });
        if (stopping_) return false;
        uint64_t cursor = it->second;
        std::string out;
        uint64_t upto = cursor;
        for (const auto& [seq, frame] : events_) {
            if (seq <= cursor) continue;
            out += frame;
            upto = seq;
        }
        lock.unlock();
        if (out.empty()) out = ": keep-alive\n\n";
        bool written = sink.write(out.data(), out.size());
        lock.lock();
        if (!written) return false;
        if (auto s = streams_.find(id); s != streams_.end()) s->second = upto;
        trimLocked();
        changed_.notify_all();
        return true;
    }

    uint64_t lastSeq() {
        std::lock_guard lock(mutex_);
        return lastSeq_;
    }

    // Waits (a bounded while) until every open stream has written the events up to `seq`.
    void waitWritten(uint64_t seq) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kEventFlushWait, [&] {
            if (stopping_) return true;
            for (const auto& [id, cursor] : streams_)
                if (cursor < seq) return false;
            return true;
        });
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        events_.clear();
        changed_.notify_all();
    }

  private:
    void trimLocked() {
        if (streams_.empty()) {
            events_.clear();
            return;
        }
        uint64_t lowest = UINT64_MAX;
        for (const auto& [id, cursor] : streams_) lowest = std::min(lowest, cursor);
        while (!events_.empty() && events_.front().first <= lowest) events_.pop_front();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    std::map<int, uint64_t> streams_;
    uint64_t lastSeq_ = 0;
    int lastStreamId_ = 0;
    bool stopping_ = false;
};

// SIGINT/SIGTERM become quit() through a pipe, since a signal handler may do little.
std::atomic<int> signalPipeWrite{-1};

void onSignal(int) {
    int fd = signalPipeWrite.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
}

class SignalWatch {
  public:
    explicit SignalWatch(std::function<void()> onSignalled) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        signalPipeWrite = fds_[1];
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
        watcher_ = std::thread([this, onSignalled = std::move(onSignalled)] {
            char byte;
            while (true) {
                auto n = ::read(fds_[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || byte == 0) return;
                onSignalled();
            }
        });
    }
    ~SignalWatch() {
        if (!watcher_.joinable()) return;
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        signalPipeWrite = -1;
        char stopByte = 0;
        [[maybe_unused]] auto n = ::write(fds_[1], &stopByte, 1);
        watcher_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    int fds_[2] = {-1, -1};
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    std::thread watcher_;
};

void setJson(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dumpJson(body), "application/json");
}

class HttpShell : public Shell {
  public:
    explicit HttpShell(HttpShellOptions options) : options_(std::move(options)) {}

    Result<> run(const ShellConfig& config) override {
        token_ = randomHexToken().value_or(std::string());
        if (token_.empty()) return fail("cannot make a browser-mode token");

        httplib::Server server;
        // Calls overlap and each event stream holds a connection: give every connection
        // a thread of its own rather than the small default pool.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server.set_payload_max_length(kMaxBody);
        server.set_keep_alive_timeout(2);
        // Headers and body go out in separate writes; without this, Nagle's algorithm and
        // the peer's delayed acknowledgement add about 40 ms to every answer.
        server.set_tcp_nodelay(true);
        routes(server, config);

        int port = options_.port;
        if (port == 0) {
            port = server.bind_to_any_port("127.0.0.1");
            if (port < 0) return fail("cannot listen on 127.0.0.1");
        } else if (!server.bind_to_port("127.0.0.1", port)) {
            return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        port_ = port;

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

        std::thread startup([&config, hub = hub_] {
            if (config.onStartup) config.onStartup(hub);
        });
        server.listen_after_bind();
        listenEnded_ = true;
        quit();
        stopper.join();
        startup.join();
        if (config.onShutdown) config.onShutdown(hub_);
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
        auto suffix = ":" + std::to_string(port_);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }

    bool tokenGiven(const httplib::Request& req) const {
        auto auth = req.get_header_value("Authorization");
        if (auth.starts_with("Bearer ") && equalConstantTime(trim(auth.substr(7)), token_))
            return true;
        // The header text must outlive the view of the cookie taken from it.
        const std::string cookies = req.get_header_value("Cookie");
        if (auto c = cookieValue(cookies, "dosarin_token"))
            if (equalConstantTime(*c, token_)) return true;
        return req.method == "GET" && req.path == "/" && req.has_param("token") &&
               equalConstantTime(req.get_param_value("token"), token_);
    }

    void routes(httplib::Server& server, const ShellConfig& config) {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!hostAllowed(req)) {
                res.status = 403;
                res.set_content("forbidden host\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!tokenGiven(req)) {
                res.status = 401;
                res.set_content("missing or wrong token\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        server.Post("/bridge/call", [this, &config](const httplib::Request& req,
                                                    httplib::Response& res) {
            auto body = parseJson(req.body);
            if (!body || !body->is_object()) {
                setJson(res, {{"error", "request body must be a JSON object"}}, 400);
                return;
            }
            auto name = body->find("name");
            if (name == body->end() || !name->is_string()) {
                setJson(res, {{"error", "request body needs \"name\" as a string"}}, 400);
                return;
            }
            Json args = body->contains("args") ? (*body)["args"] : Json();
            std::promise<CallOutcome> answer;
            auto outcome = answer.get_future();
            config.bridge->callAsync(name->get<std::string>(), std::move(args),
                                     [&answer](CallOutcome o) { answer.set_value(std::move(o)); });
            CallOutcome done = outcome.get();
            hub_->waitWritten(hub_->lastSeq());
            Json reply = Json::object();
            if (!done.ok)
                reply["error"] = done.error;
            else if (done.result)
                reply["result"] = std::move(*done.result);
            setJson(res, reply);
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
                    return hub->pump(id, sink);
                },
                [hub = hub_, id](bool) { hub->closeStream(id); });
        });

        server.Get(R"(/.*)", [this, &config](const httplib::Request& req, httplib::Response& res) {
            std::string_view path = pageFilePath(req.path);
            auto file = config.assets ? config.assets(path) : std::nullopt;
            if (!file) {
                res.status = 404;
                res.set_content("not found\n", "text/plain");
                return;
            }
            res.set_header("X-Content-Type-Options", "nosniff");
            if (path.ends_with(".html")) {
                // The address may carry the token: never send it on as a referrer, never
                // cache the page, never let another site frame it.
                res.set_header("Cache-Control", "no-store");
                res.set_header("Referrer-Policy", "no-referrer");
                res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
                if (req.has_param("token"))
                    res.set_header("Set-Cookie", "dosarin_token=" + token_ +
                                                     "; HttpOnly; SameSite=Strict; Path=/");
            }
            res.set_content(std::string(*file), std::string(contentTypeFor(path)));
        });
    }

    HttpShellOptions options_;
    std::string token_;
    int port_ = 0;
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
