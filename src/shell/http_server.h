// Browser mode's HTTP front on Boost.Beast/Asio, the same on both systems, built so that no
// client can hold the threads that answer calls.
//
// - One thread (the front's) reads the request headers of every connection, asynchronously:
//   a client that trickles header bytes costs a buffer, never a thread, and is dropped when
//   its headers are not complete `headers` after their first byte (or when nothing comes for
//   `idle`). At most `maxPending` connections wait; beyond that the longest waiting one is
//   dropped.
// - Each request is shown to `admit` (its headers only): a refusal is answered at once,
//   before a byte of a body is read. Then the same thread reads the body too, so a slow body
//   holds no worker either: it must be whole within `body` of the headers (else 408), and no
//   more than `maxBodyBytes` are taken, chunked or not (else 413); a Transfer-Encoding other
//   than chunked is refused (415). Bodies being read together hold at most `bodyBudget`
//   bytes; beyond that the longest waiting one is dropped.
// - A request whose headers and body are whole is handled on one of `callWorkers` threads;
//   the answer is written back by the front's thread. An event stream (GET `streamPath`)
//   runs on a thread of its own (at most `streamThreads`, beyond which it too goes to the
//   workers), writing through the front's thread.
// - After an answer the connection waits for its next request, unless it asked to close,
//   carried `kMaxRequestsPerConnection` requests, or was refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dosarin {

// The blanks allowed around a header's value.
inline constexpr std::string_view kHttpBlanks = " \t";

// An answer given instead of reading a request: its status and the error text.
struct Refusal {
    int status = 400;
    std::string error;
};

struct CaselessLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::multimap<std::string, std::string, CaselessLess> headers;
    std::map<std::string, std::string> params;  // the query's, taken as written
    std::string body;

    bool hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
    size_t headerCount(std::string_view name) const { return headers.count(name); }
    // The first value, or "".
    std::string header(std::string_view name) const;
    bool hasParam(const std::string& name) const { return params.count(name) > 0; }
    std::string param(const std::string& name) const;
};

// Writes text to an event stream; false once the stream is gone.
using StreamWrite = std::function<bool(std::string_view)>;

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set for an event stream: runs on the stream's thread once the headers are out, writing
    // chunks until it returns; the connection is closed after.
    std::function<void(const StreamWrite&)> stream;
    // Called on the front's thread once the peer of an event stream has closed its end (or
    // the connection ended), so that the stream can stop at once: a write after the peer
    // left can still succeed, and only a later one would tell.
    std::function<void()> onPeerGone;

    void set(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpAnswer&)>;

struct ServerLimits {
    std::chrono::milliseconds idle{3000};
    std::chrono::milliseconds headers{5000};
    std::chrono::milliseconds body{30000};
    size_t maxHeaderBytes = 16 * 1024;
    size_t maxBodyBytes = 16 * 1024 * 1024;
    size_t bodyBudget = 64 * 1024 * 1024;
    std::string bodyTooLarge = "request body too large";
    // Looks at the headers of every request, on the front's thread, before its body is read
    // (method, path, query and headers are filled; no body).
    std::function<std::optional<Refusal>(const HttpRequest&)> admit;
    size_t maxPending = 512;
    size_t callWorkers = 32;
    size_t streamThreads = 8;
    // The path whose GET requests are event streams.
    std::string streamPath = "/bridge/events";
};

// The JSON body of every error answer: {"error": text}.
std::string errorBody(std::string_view text);

class HttpFront {
  public:
    static constexpr int kMaxRequestsPerConnection = 100;

    HttpFront(ServerLimits limits, HttpHandler handler);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Listens on host:port (0 picks a free port); the port, or -1 when it cannot.
    int listen(const std::string& host, int port);
    // Serves until stop(); then closes every connection and waits for the workers' calls
    // and the streams to end.
    void run();
    // From any thread, also before run().
    void stop();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dosarin
