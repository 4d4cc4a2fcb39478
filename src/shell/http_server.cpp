#include "shell/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

namespace dosarin {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How many requests one connection may carry before it is closed.
constexpr int kMaxRequestsPerConnection = 100;
// How long one write may wait for the peer to take data.
constexpr auto kWriteWait = 5s;

int millisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Waits for `events` on fd until the deadline; false on timeout, error or hang-up alone.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, millisUntil(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// What the connection needs to know of a request's headers: where they end and how long
// the body is (nullopt for a chunked body, whose end only the library sees).
struct HeaderFacts {
    size_t end = 0;
    std::optional<uint64_t> bodyLength = 0;
    bool chunked = false;  // Transfer-Encoding is exactly "chunked"
    bool transferEncoding = false;
};

HeaderFacts headerFacts(std::string_view block, size_t end) {
    HeaderFacts facts;
    facts.end = end;
    std::string_view rest = block.substr(0, end);
    while (!rest.empty()) {
        auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            facts.bodyLength.reset();
            facts.transferEncoding = true;
            facts.chunked = equalsIgnoringCase(value, "chunked");
            break;
        }
        if (equalsIgnoringCase(name, "Content-Length") && facts.bodyLength) {
            uint64_t length = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // A length the library would not read the same way: no reuse of the connection.
            if (ec != std::errc() || p != value.data() + value.size())
                facts.bodyLength.reset();
            else
                facts.bodyLength = length;
        }
    }
    return facts;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Refused";
    }
}

// The headers of a request as the library would give them to its handlers, read from the
// header block (request line, then "Name: value" lines); nullopt when the request line is
// not "METHOD TARGET VERSION". The query's parameters are taken as written.
std::optional<httplib::Request> readHead(std::string_view block) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    httplib::Request req;
    req.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.target = std::string(target);
    auto q = target.find('?');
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
            query.remove_prefix(amp + 1);
        }
    }
    std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        auto colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        req.headers.emplace(std::string(header.substr(0, colon)), std::string(value));
    }
    return req;
}

// Where a chunked body ends, read as far as the buffer goes: scanning resumes where it
// stopped. The body's data is counted, so an overlong one is known before it is whole.
struct ChunkScan {
    enum class State { Incomplete, Complete, TooLarge, Malformed };
    size_t at = 0;  // the next chunk-size or trailer line
    bool trailer = false;
    uint64_t data = 0;
    size_t end = 0;  // once Complete: the request's end in the buffer

    State advance(std::string_view buffer, uint64_t maxData) {
        while (true) {
            auto eol = buffer.find("\r\n", at);
            if (eol == std::string_view::npos)
                return buffer.size() - at > 4096 ? State::Malformed : State::Incomplete;
            if (trailer) {
                if (eol == at) {
                    end = eol + 2;
                    return State::Complete;
                }
                at = eol + 2;
                continue;
            }
            std::string_view line = buffer.substr(at, eol - at);
            line = line.substr(0, line.find(';'));
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            uint64_t size = 0;
            auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (line.empty() || ec != std::errc() || p != line.data() + line.size())
                return State::Malformed;
            if (size == 0) {
                trailer = true;
                at = eol + 2;
                continue;
            }
            if (size > maxData || data + size > maxData) return State::TooLarge;
            const size_t next = eol + 2 + size + 2;
            if (buffer.size() < next) return State::Incomplete;
            if (buffer.substr(next - 2, 2) != "\r\n") return State::Malformed;
            data += size;
            at = next;
        }
    }
};

void sendRefusal(int fd, std::string_view statusLine, std::string_view error) {
    std::string body = "{\"error\":\"" + std::string(error) + "\"}";
    std::string out =
        "HTTP/1.1 " + std::string(statusLine) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

struct BoundedServer::Connection {
    int fd = -1;
    std::string buffer;  // bytes read and not yet used: the next request's start
    int requests = 0;    // requests answered on it so far
    HeaderFacts facts;
};

// ---- The stream the library reads a request from and writes its answer to

namespace {

class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(int fd, std::string buffer, const HeaderFacts& facts,
                     const ServerLimits& limits)
        : fd_(fd),
          buffer_(std::move(buffer)),
          facts_(facts),
          deadline_(Clock::now() + limits.body),
          // Chunk framing counts too; an honest chunked body stays far below this.
          maxRead_(facts.end + limits.maxBodyBytes + limits.maxBodyBytes / 8 + 4096) {}

    bool is_readable() const override {
        return pos_ < buffer_.size() || waitFor(fd_, POLLIN, deadline_);
    }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, Clock::now() + kWriteWait); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == buffer_.size()) {
            pos_ = 0;
            buffer_.clear();
            char chunk[64 * 1024];
            ssize_t n = -1;
            while (n < 0) {
                if (used_ >= maxRead_ || !waitFor(fd_, POLLIN, deadline_)) return -1;
                n = ::recv(fd_, chunk, std::min(sizeof chunk, maxRead_ - used_), 0);
                if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            }
            if (n == 0) return 0;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        size_t n = std::min(size, buffer_.size() - pos_);
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        used_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        while (true) {
            if (!waitFor(fd_, POLLOUT, Clock::now() + kWriteWait)) return -1;
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // Whether the library used exactly the request's headers and body: only then does
    // what follows on the connection start a request.
    bool requestReadToItsEnd() const {
        return facts_.bodyLength && used_ == facts_.end + *facts_.bodyLength;
    }
    std::string leftover() { return buffer_.substr(pos_); }

  private:
    template <class Fn>
    void address(Fn fn, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (fn(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET)
            return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = text;
        port = ntohs(in->sin_port);
    }

    int fd_;
    std::string buffer_;
    size_t pos_ = 0;
    HeaderFacts facts_;
    Clock::time_point deadline_;
    size_t used_ = 0;  // bytes handed to the library
    size_t maxRead_;   // the most it is handed: the headers and a body at its limit
};

// The library hands each accepted socket to its task queue; running the task at once is
// right here, since the task only passes the socket to the gatherer.
class RunAtOnce : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

// ---- The header gatherer

class BoundedServer::Gatherer {
  public:
    Gatherer(const ServerLimits& limits, std::function<void(Connection)> ready)
        : limits_(limits), ready_(std::move(ready)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { loop(); });
    }

    ~Gatherer() { stop(); }

    // Takes the connection over: it waits here for its next request's headers.
    void add(Connection connection) {
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) {
                incoming_.push_back(std::move(connection));
                connection.fd = -1;
            }
        }
        if (connection.fd >= 0) {
            ::close(connection.fd);
            return;
        }
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
        for (auto& [fd, pending] : pending_) ::close(fd);
        for (auto& c : incoming_) ::close(c.fd);
        ::close(wake_);
        ::close(epoll_);
    }

  private:
    struct Pending {
        Connection connection;
        Clock::time_point deadline;
        bool started = false;  // a byte of the request has come
        uint64_t order = 0;
        bool inBody = false;  // headers whole and admitted; the body is coming
        ChunkScan chunks;
    };

    void loop() {
        epoll_event events[64];
        while (true) {
            int n = ::epoll_wait(epoll_, events, 64, 100);
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
            }
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_) {
                    uint64_t count;
                    [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                    takeIncoming();
                } else {
                    readFrom(fd);
                }
            }
            dropExpired();
        }
    }

    void takeIncoming() {
        std::deque<Connection> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(incoming_);
        }
        for (auto& connection : taken) {
            int fd = connection.fd;
            Pending pending{std::move(connection), Clock::now() + limits_.idle, false, ++order_};
            pending_.emplace(fd, std::move(pending));
            // Pipelined requests may already be whole.
            if (!pending_.at(fd).connection.buffer.empty() && examine(fd)) continue;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            if (pending_.size() > limits_.maxPending) dropOldest();
        }
    }

    void readFrom(int fd) {
        auto it = pending_.find(fd);
        if (it == pending_.end()) return;
        char chunk[16 * 1024];
        while (true) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                drop(fd);
                return;
            }
            it->second.connection.buffer.append(chunk, static_cast<size_t>(n));
            if (it->second.inBody) bodyBytes_ += static_cast<size_t>(n);
            if (it->second.connection.buffer.size() > readLimit(it->second)) break;
        }
        if (examine(fd)) return;
        while (bodyBytes_ > limits_.bodyBudget && dropOldestBody()) {
        }
    }

    // How much of a connection's request the gatherer reads: its headers, or, once they
    // are whole, its headers and a body at the limit (chunk framing counts too).
    size_t readLimit(const Pending& pending) const {
        if (!pending.inBody) return limits_.maxHeaderBytes;
        return pending.connection.facts.end + limits_.maxBodyBytes + limits_.maxBodyBytes / 8 +
               4096;
    }

    // Hands the connection on once its headers are complete; true when it left.
    bool examine(int fd) {
        auto& pending = pending_.at(fd);
        std::string& buffer = pending.connection.buffer;
        // Empty lines before a request are allowed and mean nothing.
        size_t lead = 0;
        while (buffer.compare(lead, 2, "\r\n") == 0) lead += 2;
        if (lead > 0) buffer.erase(0, lead);
        if (buffer.empty()) return false;
        if (!pending.started) {
            pending.started = true;
            pending.deadline = Clock::now() + limits_.headers;
        }
        if (pending.inBody) return examineBody(fd);
        auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos || end + 4 > limits_.maxHeaderBytes) {
            if (buffer.size() > limits_.maxHeaderBytes) {
                refuse(fd, {431, "request headers too large"});
                return true;
            }
            return false;
        }
        HeaderFacts facts = headerFacts(buffer, end + 4);
        const bool hasBody = facts.transferEncoding || (facts.bodyLength && *facts.bodyLength > 0);
        if (!hasBody) return handOn(fd, facts);
        // A body is read only for a request its headers admit.
        auto head = readHead(std::string_view(buffer).substr(0, end + 2));
        if (!head) return handOn(fd, facts);  // the library answers what it cannot parse
        if (limits_.admit)
            if (auto refusal = limits_.admit(*head)) {
                refuse(fd, *refusal);
                return true;
            }
        if (facts.transferEncoding && !facts.chunked) {
            refuse(fd, {415, "compressed request bodies are not accepted"});
            return true;
        }
        if (facts.bodyLength && *facts.bodyLength > limits_.maxBodyBytes) {
            refuse(fd, {413, limits_.bodyTooLarge});
            return true;
        }
        pending.connection.facts = facts;
        pending.inBody = true;
        pending.deadline = Clock::now() + limits_.body;
        pending.chunks = ChunkScan{};
        pending.chunks.at = facts.end;
        bodyBytes_ += buffer.size();
        return examineBody(fd);
    }

    // Hands the connection on once its body is whole; true when it left.
    bool examineBody(int fd) {
        auto& pending = pending_.at(fd);
        std::string_view buffer = pending.connection.buffer;
        const HeaderFacts& facts = pending.connection.facts;
        if (facts.bodyLength) {
            if (buffer.size() < facts.end + *facts.bodyLength) return false;
            return handOn(fd, facts);
        }
        switch (pending.chunks.advance(buffer, limits_.maxBodyBytes)) {
            case ChunkScan::State::Incomplete:
                if (buffer.size() > readLimit(pending)) {
                    refuse(fd, {413, limits_.bodyTooLarge});
                    return true;
                }
                return false;
            case ChunkScan::State::TooLarge:
                refuse(fd, {413, limits_.bodyTooLarge});
                return true;
            case ChunkScan::State::Complete:
            case ChunkScan::State::Malformed:  // the library answers it
                return handOn(fd, facts);
        }
        return false;
    }

    bool handOn(int fd, HeaderFacts facts) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        auto it = pending_.find(fd);
        if (it->second.inBody) bodyBytes_ -= it->second.connection.buffer.size();
        Connection connection = std::move(it->second.connection);
        pending_.erase(it);
        connection.facts = facts;
        ready_(std::move(connection));
        return true;
    }

    void refuse(int fd, const Refusal& refusal) {
        sendRefusal(
            fd, std::to_string(refusal.status) + " " + std::string(reasonPhrase(refusal.status)),
            refusal.error);
        drop(fd);
    }

    void drop(int fd) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        auto it = pending_.find(fd);
        if (it == pending_.end()) return;
        if (it->second.inBody) bodyBytes_ -= it->second.connection.buffer.size();
        pending_.erase(it);
    }

    // Over the bodies' budget: the body waiting longest goes. False when none waits.
    bool dropOldestBody() {
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->second.inBody &&
                (oldest == pending_.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == pending_.end()) return false;
        drop(oldest->first);
        return true;
    }

    void dropOldest() {
        auto oldest = std::min_element(pending_.begin(), pending_.end(), [](auto& a, auto& b) {
            return a.second.order < b.second.order;
        });
        if (oldest != pending_.end()) drop(oldest->first);
    }

    void dropExpired() {
        auto now = Clock::now();
        std::vector<std::pair<int, bool>> expired;
        for (auto& [fd, pending] : pending_)
            if (pending.deadline <= now) expired.emplace_back(fd, pending.inBody);
        for (auto [fd, inBody] : expired) {
            if (inBody)
                refuse(fd, {408, "the request body did not come in time"});
            else
                drop(fd);
        }
    }

    const ServerLimits& limits_;
    std::function<void(Connection)> ready_;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<Connection> incoming_;           // guarded by mutex_
    bool stopped_ = false;                      // guarded by mutex_
    std::unordered_map<int, Pending> pending_;  // the gatherer's thread only
    uint64_t order_ = 0;
    size_t bodyBytes_ = 0;  // what the connections in pending_ that wait for a body hold
};

// ---- The server

BoundedServer::BoundedServer(ServerLimits limits) : limits_(std::move(limits)) {
    new_task_queue = [] { return new RunAtOnce; };
    workers_ = std::make_unique<httplib::ThreadPool>(limits_.callWorkers);
    gatherer_ =
        std::make_unique<Gatherer>(limits_, [this](Connection c) { dispatch(std::move(c)); });
}

BoundedServer::~BoundedServer() {
    shutdownConnections();
}

void BoundedServer::widenBacklog() {
    // Listening again on a listening socket only changes its backlog.
    ::listen(svr_sock_, SOMAXCONN);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    int flags = ::fcntl(sock, F_GETFL);
    ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    // Headers and body go out in separate writes; without this, Nagle's algorithm and the
    // peer's delayed acknowledgement add about 40 ms to every answer.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gatherer_->add(Connection{sock, {}, 0, {}});
    return true;
}

void BoundedServer::dispatch(Connection connection) {
    std::string_view head(connection.buffer);
    std::string streamRequest = "GET " + limits_.streamPath;
    bool isStream = head.starts_with(streamRequest) && head.size() > streamRequest.size() &&
                    (head[streamRequest.size()] == ' ' || head[streamRequest.size()] == '?');
    if (isStream) {
        std::lock_guard lock(streamsMutex_);
        if (streamThreads_ < limits_.streamThreads && !stopping_) {
            ++streamThreads_;
            std::thread([this, c = std::move(connection)]() mutable {
                serve(std::move(c));
                std::lock_guard done(streamsMutex_);
                --streamThreads_;
                streamsDone_.notify_all();
            }).detach();
            return;
        }
    }
    auto shared = std::make_shared<Connection>(std::move(connection));
    workers_->enqueue([this, shared] { serve(std::move(*shared)); });
}

void BoundedServer::serve(Connection connection) {
    ConnectionStream stream(connection.fd, std::move(connection.buffer), connection.facts, limits_);
    bool last = connection.requests + 1 >= kMaxRequestsPerConnection || stopping_;
    bool closeAsked = false;
    bool answered = process_request(stream, last, closeAsked, {});
    if (answered && !last && !closeAsked && !stopping_ && stream.requestReadToItsEnd()) {
        connection.buffer = stream.leftover();
        connection.requests += 1;
        connection.facts = {};
        gatherer_->add(std::move(connection));
    } else {
        ::close(connection.fd);
    }
}

void BoundedServer::shutdownConnections() {
    if (stopping_.exchange(true)) return;
    gatherer_->stop();
    workers_->shutdown();
    std::unique_lock lock(streamsMutex_);
    streamsDone_.wait(lock, [&] { return streamThreads_ == 0; });
}

}  // namespace dosarin
