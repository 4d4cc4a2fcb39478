// The HTTPS client's failures, the same on both systems: a peer that takes the connection and
// never answers is given up at the one time limit, and the texts name the cause as the
// services log it.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/http.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
void closeSocket(Socket s) {
    closesocket(s);
}
struct Sockets {
    Sockets() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Sockets() { WSACleanup(); }
};
#else
using Socket = int;
void closeSocket(Socket s) {
    close(s);
}
struct Sockets {};
#endif

// A socket on 127.0.0.1 that listens and never accepts: the system completes the connection
// and the request goes out, but no answer ever comes. listening=false closes it before use,
// leaving a port where nothing listens.
class SilentPeer {
  public:
    explicit SilentPeer(bool listening) {
        s_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(at);
        bind(s_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
        listen(s_, 8);
        getsockname(s_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
        if (!listening) closeSocket(s_), open_ = false;
    }
    ~SilentPeer() {
        if (open_) closeSocket(s_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/x"; }

  private:
    Sockets sockets_;
    Socket s_;
    bool open_ = true;
    int port_ = 0;
};

TEST(HttpClient, AnUnansweredExchangeEndsAtItsLimitWithTheCauseNamed) {
    struct Case {
        bool listening;
        const char* cause;
    } cases[] = {{true, "Operation timed out after "}, {false, "Couldn't connect to server"}};
    for (const Case& c : cases) {
        SilentPeer peer(c.listening);
        auto start = std::chrono::steady_clock::now();
        auto posted = httpPost(peer.url(), std::string(100000, 'x'),
                               {"Content-Type: application/json"}, HttpPostOptions{.limit = 500ms});
        auto headed = httpHead(peer.url(), 500ms, 3);
        auto spent = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(posted);
        ASSERT_FALSE(headed);
        EXPECT_TRUE(posted.error().message.starts_with("Post \"" + peer.url() + "\": "))
            << posted.error().message;
        EXPECT_NE(posted.error().message.find(c.cause), std::string::npos)
            << posted.error().message;
        EXPECT_TRUE(headed.error().message.starts_with("Head \"" + peer.url() + "\": "))
            << headed.error().message;
        EXPECT_NE(headed.error().message.find(c.cause), std::string::npos)
            << headed.error().message;
        // Two exchanges of 500 ms each, with room for a slow machine; never the 30 s default.
        EXPECT_LT(spent, 10s) << c.cause;
    }
}

TEST(HttpClient, AddressesItCannotUseAreRefusedAtOnce) {
    for (const char* url : {"ftp://127.0.0.1/x", "not an address"}) {
        auto posted = httpPost(url, "", {}, HttpPostOptions{.limit = 500ms});
        ASSERT_FALSE(posted) << url;
        EXPECT_TRUE(posted.error().message.starts_with("Post \"" + std::string(url) + "\": "))
            << posted.error().message;
    }
}

}  // namespace
}  // namespace dosarin
