// Browser mode's HTTP server: the HTTP library's request handling over connections this
// file manages itself, so that no client can hold the threads that answer calls.
//
// - One thread gathers the request headers of every connection without blocking
//   (epoll): a client that trickles header bytes costs a buffer, never a thread, and is
//   dropped when its headers are not complete `headers` after their first byte (or when
//   nothing comes for `idle`). At most `maxPending` connections wait; beyond that the
//   longest waiting one is dropped.
// - A request that carries a body is first shown to `admit` (its headers only): a refusal is
//   answered at once, before a byte of the body is read. Then the same thread gathers the
//   body too, so a slow body holds no worker either: it must be whole within `body` of the
//   headers (else 408), and no more than `maxBodyBytes` are taken, chunked or not (else 413).
//   Bodies waiting together hold at most `bodyBudget` bytes; beyond that the longest
//   waiting one is dropped.
// - A request whose headers (and body) are complete runs on one of `callWorkers` threads; a
//   request for the event stream on a thread of its own (at most `streamThreads`, beyond
//   which it too goes to the workers, where the event hub's cap decides).
// - After an answer the connection goes back to the gatherer for its next request, unless
//   the request's body was not read to its end (then it is closed).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dosarin {

// An answer given instead of reading a request: its status and the error text.
struct Refusal {
    int status = 400;
    std::string error;
};

struct ServerLimits {
    std::chrono::milliseconds idle{3000};
    std::chrono::milliseconds headers{5000};
    std::chrono::milliseconds body{30000};
    size_t maxHeaderBytes = 16 * 1024;
    size_t maxBodyBytes = 16 * 1024 * 1024;
    size_t bodyBudget = 64 * 1024 * 1024;
    std::string bodyTooLarge = "request body too large";
    // Looks at the headers of a request that carries a body, on the gatherer's thread
    // (method, path, query and headers are filled; no body).
    std::function<std::optional<Refusal>(const httplib::Request&)> admit;
    size_t maxPending = 512;
    size_t callWorkers = 32;
    size_t streamThreads = 8;
    // The path whose GET requests are event streams.
    std::string streamPath = "/bridge/events";
};

class BoundedServer : public httplib::Server {
  public:
    explicit BoundedServer(ServerLimits limits);
    ~BoundedServer() override;
    BoundedServer(const BoundedServer&) = delete;
    BoundedServer& operator=(const BoundedServer&) = delete;

    // After bind_to_port: lets many connections wait to be accepted. The library listens
    // with a backlog of 5, so a burst of connections would have new ones dropped and
    // retried a second or more later.
    void widenBacklog();

    // Closes every connection and joins every thread of its own; call once listening has
    // ended (after stop()).
    void shutdownConnections();

  private:
    class Gatherer;
    struct Connection;

    // Called by the library for each accepted socket, on the accepting thread.
    bool process_and_close_socket(socket_t sock) override;

    void dispatch(Connection connection);
    void serve(Connection connection);

    ServerLimits limits_;
    std::unique_ptr<Gatherer> gatherer_;
    std::unique_ptr<httplib::ThreadPool> workers_;
    std::mutex streamsMutex_;
    std::condition_variable streamsDone_;
    size_t streamThreads_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace dosarin
