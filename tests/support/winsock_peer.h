// The test peer's server on Winsock, for the Windows build, where the host's cpp-httplib (its
// code in a Linux library) is not available: the few pieces of its interface the tests use
// (Get and Post handlers matched by regular expression, the request's body and headers, the
// answer's status, content and redirect), one request per connection, a thread per
// connection. Not a general server: bodies come with Content-Length, as the client sends them.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {

// Serves HTTP requests for the tests on plain Winsock sockets, under the same names as the library
// it replaces. Routes are added first, then bind_to_any_port picks a port and listen_after_bind
// accepts connections until stop() is called from another thread. Each connection gets a thread
// that reads one request, runs the first matching handler, writes the answer and closes. The
// listening loop and stop() share the list of those threads under a mutex. Header names are
// compared without regard to case, which is what this ordering does for the request's map.
struct Caseless {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) {
                                                // tolower is undefined for negative values, which a
                                                // plain char may hold, hence the casts.
                                                return std::tolower(static_cast<unsigned char>(x)) <
                                                       std::tolower(static_cast<unsigned char>(y));
                                            });
    }
};

struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string, Caseless> headers;
    // The matches point into `path`, so they hold only while that string is unchanged and this
    // request exists.
    std::smatch matches;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // An absent header and an empty one both give an empty string; has_header tells them apart.
    std::string get_header_value(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Response {
    // -1 means that the handler chose no status; serve() then sends 200.
    int status = -1;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // Meant to be called once per answer: the body is replaced, but the type is added to the
    // headers.
    void set_content(const std::string& content, const std::string& type) {
        body = content;
        headers.emplace_back("Content-Type", type);
    }
    void set_redirect(const std::string& to) {
        headers.emplace_back("Location", to);
        status = 302;
    }
};

class Server {
  public:
    using Handler = std::function<void(const Request&, Response&)>;

    Server() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    // The sockets and their threads must be finished before Winsock is released.
    ~Server() {
        stop();
        WSACleanup();
    }

    void Get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
    void Post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }

    // Returns the port chosen, or -1 when a step fails. A socket already opened by then stays in
    // listener_ and is closed by stop().
    int bind_to_any_port(const std::string& host) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener_ == INVALID_SOCKET) return -1;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &at.sin_addr);
        // Port 0 lets the system choose a free one; getsockname then reads back which it was.
        at.sin_port = 0;
        int size = sizeof(at);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
            listen(listener_, SOMAXCONN) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return -1;
        return ntohs(at.sin_port);
    }

    // Accepts until stop(), looking at the flag between short waits.
    void listen_after_bind() {
        while (!stopping_) {
            fd_set ready;
            FD_ZERO(&ready);
            // select changes the set it is given, so it is filled again on every round. The wait
            // is 50000 microseconds, so the stop flag is seen within about 50 ms.
            FD_SET(listener_, &ready);
            timeval wait{0, 50000};
            if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
            SOCKET peer = accept(listener_, nullptr, nullptr);
            if (peer == INVALID_SOCKET) continue;
            std::lock_guard lock(mutex_);
            // stop() sets the flag and takes the list under the same mutex. A connection accepted
            // meanwhile is therefore either in the list that stop() joins or closed here, never
            // left running unjoined.
            if (stopping_) {
                closesocket(peer);
                break;
            }
            connections_.emplace_back([this, peer] { serve(peer); });
        }
    }

    // Waits for running handlers, so whatever they refer to must outlive this call. A second call
    // finds no threads and no socket and does nothing more. The flag is never cleared, so a
    // stopped server cannot listen again.
    void stop() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // The threads are moved out under the lock and joined outside it, so the listening
            // loop is not held up by a slow handler.
            done.swap(connections_);
        }
        for (auto& t : done) t.join();
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }

  private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    // The connection threads read the routes without a lock, so all of them must be added before
    // listening starts.
    void add(const char* method, const std::string& pattern, Handler h) {
        routes_.push_back({method, std::regex(pattern), std::move(h)});
    }

    // send may take only part of the data, so it is repeated from where it stopped. Pieces of at
    // most 1048576 bytes keep the length within an int.
    static bool sendAll(SOCKET s, const std::string& data) {
        size_t at = 0;
        while (at < data.size()) {
            int n = send(s, data.data() + at,
                         static_cast<int>(std::min<size_t>(data.size() - at, 1 << 20)), 0);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    void serve(SOCKET s) {
        std::string in;
        char buffer[65536];
        size_t headerEnd = std::string::npos;
        // The header may arrive in several pieces, so reading goes on until its closing blank
        // line. A peer that leaves earlier gets no answer.
        while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
            int n = recv(s, buffer, sizeof(buffer), 0);
            if (n <= 0) return (void)closesocket(s);
            in.append(buffer, static_cast<size_t>(n));
        }
        Request req;
        size_t lineEnd = in.find("\r\n");
        const std::string first = in.substr(0, lineEnd);
        // The path lies between the first and the last space. For "GET /a?b=1 HTTP/1.1" these are
        // at 3 and 10, which gives "/a?b=1"; the query is then cut off and "/a" is left to match.
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.path.substr(0, req.path.find('?'));
        for (size_t at = lineEnd + 2; at < headerEnd;) {
            size_t end = in.find("\r\n", at);
            const std::string line = in.substr(at, end - at);
            at = end + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t v = line.find_first_not_of(' ', colon + 1);
            req.headers.emplace(line.substr(0, colon),
                                v == std::string::npos ? std::string() : line.substr(v));
        }
        const size_t length = req.has_header("Content-Length")
                                  ? std::stoull(req.get_header_value("Content-Length"))
                                  : 0;
        // The last read may already have brought some of the body; only the rest up to
        // Content-Length is still waited for.
        req.body = in.substr(headerEnd + 4);
        while (req.body.size() < length) {
            int n = recv(s, buffer, sizeof(buffer), 0);
            if (n <= 0) return (void)closesocket(s);
            req.body.append(buffer, static_cast<size_t>(n));
        }

        Response res;
        bool found = false;
        // HEAD uses the GET handlers. The answer keeps the length of the body but leaves the body
        // out.
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        for (const Route& r : routes_) {
            // The pattern must match the whole path, and the first route added wins. Its groups
            // are left in req.matches for the handler.
            if (r.method != method || !std::regex_match(req.path, req.matches, r.pattern)) continue;
            found = true;
            r.handler(req, res);
            break;
        }
        if (!found) res.status = 404;
        if (res.status == -1) res.status = 200;
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n";
        for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
        out +=
            "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
        if (req.method != "HEAD") out += res.body;
        sendAll(s, out);
        // Ends the sending side first, so the peer sees the end of the answer after its last byte.
        shutdown(s, SD_SEND);
        closesocket(s);
    }

    std::vector<Route> routes_;
    SOCKET listener_ = INVALID_SOCKET;
    // Atomic because the listening loop also reads it without holding the mutex.
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

}  // namespace httplib
