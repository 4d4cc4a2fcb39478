// Browser mode over real HTTP on 127.0.0.1, with the fake service behind the bridge.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "shell/event_hub.h"
#include "shell/shell.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// Runs the HTTP shell on a thread of its own and talks to it as browsers and awkward clients
// would, through httplib or raw sockets. The fixture binds the fake service, starts the shell,
// waits for the address it reports and takes the port and token from it; TearDown quits the shell
// and joins the thread. Tests compare statuses, headers and bodies, and use the fake's run count
// to show that a refused request did not reach an operation. A second fixture changes just the
// shell's options, so that entry goes through one-time launch addresses and events are kept for
// the next page.
const char kIndex[] = "<!doctype html><title>page</title>";

// A TCP connection to the server driven byte by byte, for requests no client library sends.
class RawConnection {
  public:
    // A failed connect is kept in `connected_` and not thrown, so a test can assert on it.
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        // With MSG_NOSIGNAL, writing to a connection the server has closed returns an error;
        // otherwise SIGPIPE would end the whole test process. A partial write counts as failure
        // too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sends until it closes the connection or `timeout` passes.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Reading also ends once a whole answer with a Content-Length is in, because a kept-alive
        // connection stays open after it. An event stream is read until it is closed or the time
        // is up.
        std::string out;
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is looked at between them; the call
            // can overrun its timeout by about one slice.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            // 0 is an orderly close and a negative value an error such as a reset; both count as
            // the server hanging up.
            if (n <= 0) {
                closedByServer_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
            if (complete(out)) break;
        }
        return out;
    }
    bool closedByServer() const { return closedByServer_; }

    // Whether `answer` holds a whole answer with a Content-Length.
    static bool complete(const std::string& answer) {
        auto end = answer.find("\r\n\r\n");
        auto at = answer.find("Content-Length: ");
        // A match behind the blank line is body text, not the header.
        if (end == std::string::npos || at == std::string::npos || at > end) return false;
        // The header's name, colon and space take 16 characters, and stoul stops at the line end.
        // For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" the header is found at 17 and the
        // blank line at 34, so the answer is whole at 34 + 4 + 5 = 43 bytes.
        return answer.size() >= end + 4 + std::stoul(answer.substr(at + 16));
    }

  private:
    int fd_;
    bool connected_ = false;
    bool closedByServer_ = false;
};

int statusOf(const std::string& answer) {
    // 0 stands for no HTTP answer at all, which includes the empty text left by a timeout. The
    // status follows the 9 characters of "HTTP/1.1 ".
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string bodyOf(const std::string& answer) {
    // Cuts at the first blank line and does not undo chunked framing, so it suits answers with a
    // Content-Length.
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}
const char kScript[] = "console.log('page')";

class HttpShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service.bindTo(bridge);
        // Local to SetUp while the shell's callback holds a reference to it, so SetUp waits for
        // the value before it returns. It can be set once; a second set_value would throw.
        std::promise<std::string> ready;
        auto url = ready.get_future();
        // Virtual, and called from SetUp, not from a constructor, so a derived fixture's options
        // are the ones used.
        shell = makeHttpShell(options(ready));
        config.bridge = &bridge;
        // Paths come without the leading slash, and "/" is looked up as "index.html". The views
        // point to static arrays, so they stay valid for as long as the shell serves them. A path
        // with no value is answered with 404.
        config.assets = [](std::string_view path) -> std::optional<std::string_view> {
            if (path == "index.html") return kIndex;
            if (path == "assets/index.js") return kScript;
            return std::nullopt;
        };
        // Hands the service the context through which Emit sends its events.
        config.onStartup = [this](LifetimeContext ctx) { service.setContext(std::move(ctx)); };
        config.onShutdown = [this](LifetimeContext) { shutDown = true; };
        // run blocks until quit, hence the thread. Its result goes to `ran`, which is read after
        // the join.
        runner = std::thread([this] { ran = shell->run(config); });
        ASSERT_EQ(url.wait_for(10s), std::future_status::ready);
        address = url.get();
        // "http://127.0.0.1:PORT/?token=TOKEN"
        auto colon = address.find(':', 7);
        auto slash = address.find('/', colon);
        port = std::stoi(address.substr(colon + 1, slash - colon - 1));
        // A launch address has no token in it; `token` then stays empty until the test takes it
        // from the cookie.
        if (auto at = address.find("token="); at != std::string::npos)
            token = address.substr(at + 6);
    }

    // Browser mode's: the address with the token, once listening.
    virtual HttpShellOptions options(std::promise<std::string>& ready) {
        // Port 0 lets the system pick a free port, so test runs do not collide.
        return {.port = 0, .onReady = [&ready](const std::string& u) { ready.set_value(u); }};
    }

    void TearDown() override {
        // quit has to come first, since the join waits for run to return. After the join, what the
        // shell's thread wrote can be read without a lock.
        shell->quit();
        runner.join();
        EXPECT_TRUE(ran.has_value());
        EXPECT_TRUE(shutDown);
    }

    // A client for each use, so threads of a test do not share one. The 20 s read limit is longer
    // than the 10 s that Meet waits, so a failed meeting shows as a false answer and not as a
    // broken request.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        return c;
    }

    // Built at the time of the call, because the window tests fill in `token` only after SetUp.
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

    // POSTs a call with the bearer token; returns the parsed answer.
    Json callOp(const std::string& body) {
        // An error from an operation also comes with status 200 and is told in the body; other
        // statuses mean the request itself was refused. If the request fails, the null value
        // returned differs from what the callers expect, so their comparison fails as well.
        auto c = client();
        auto res = c.Post("/bridge/call", bearer(), body, "application/json");
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << res->body;
        auto parsed = parseJson(res->body);
        EXPECT_TRUE(parsed) << res->body;
        return parsed ? *parsed : Json();
    }

    // Destroyed from the bottom up: the shell goes before the bridge it was given, and the bridge
    // before the service.
    FakeService service;
    Bridge bridge;
    ShellConfig config;
    std::unique_ptr<Shell> shell;
    std::thread runner;
    Result<> ran;
    std::atomic<bool> shutDown{false};
    std::string address, token;
    int port = 0;
};

TEST_F(HttpShellTest, PrintsAddressWithRandomToken) {
    EXPECT_TRUE(address.starts_with("http://127.0.0.1:" + std::to_string(port) + "/?token="));
    // 32 hexadecimal digits carry 128 bits; the next line allows no other characters.
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(HttpShellTest, TokenCookieAndHost) {
    // httplib keeps no cookies between requests, so each request below shows its credentials
    // itself or has none.
    auto c = client();
    // The first visit with the token sets the cookie and shows the page.
    auto first = c.Get(("/?token=" + token).c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, kIndex);
    // The cookie's name carries the port: cookies do not tell the ports of a host apart.
    const std::string cookieName = "dosarin_token_" + std::to_string(port);
    // The full text is compared because the attributes matter: HttpOnly hides the token from page
    // scripts, and SameSite=Strict keeps browsers from sending it with requests from other sites.
    EXPECT_EQ(first->get_header_value("Set-Cookie"),
              cookieName + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(first->get_header_value("Access-Control-Allow-Origin"), "");

    // A second cookie stands in front, so the server has to find its own within the list.
    httplib::Headers cookie{{"Cookie", "theme=dark; " + cookieName + "=" + token}};
    auto script = c.Get("/assets/index.js", cookie);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->body, kScript);
    EXPECT_TRUE(script->get_header_value("Content-Type").starts_with("text/javascript"));
    EXPECT_EQ(c.Get("/assets/missing.js", cookie)->status, 404);

    auto viaCookie =
        c.Post("/bridge/call", cookie, R"({"name":"Fake.Add","args":[1,2]})", "application/json");
    ASSERT_TRUE(viaCookie);
    EXPECT_EQ(viaCookie->body, R"({"result":3})");

    struct Case {
        const char* name;
        std::string method, path;
        httplib::Headers headers;
        int status;
    };
    const std::string portText = std::to_string(port);
    // A wrong or absent token gives 401 and a wrong Host 403. The rows with a wrong Host carry the
    // right token, so the Host alone gets them refused. The token in the query opens the page but
    // does not authorise a call.
    const Case cases[] = {
        {"page without token", "GET", "/", {}, 401},
        {"page with a wrong token", "GET", "/?token=" + std::string(64, '0'), {}, 401},
        {"asset without token", "GET", "/assets/index.js", {}, 401},
        {"events without token", "GET", "/bridge/events", {}, 401},
        {"call without token", "POST", "/bridge/call", {}, 401},
        {"call with the token in the query only", "POST", "/bridge/call?token=" + token, {}, 401},
        {"wrong bearer", "POST", "/bridge/call", {{"Authorization", "Bearer nope"}}, 401},
        {"wrong cookie", "POST", "/bridge/call", {{"Cookie", cookieName + "=nope"}}, 401},
        {"foreign host",
         "POST",
         "/bridge/call",
         {{"Host", "evil.test:" + portText}, {"Authorization", "Bearer " + token}},
         403},
        {"right host, other port", "GET", "/?token=" + token, {{"Host", "127.0.0.1:1"}}, 403},
        {"localhost is fine", "GET", "/?token=" + token, {{"Host", "localhost:" + portText}}, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each POST carries a valid call of Fake.Get, so a request let through by mistake would
        // raise the run count checked at the end.
        auto res = k.method == "GET"
                       ? c.Get(k.path.c_str(), k.headers)
                       : c.Post(k.path.c_str(), k.headers, R"({"name":"Fake.Get","args":[1]})",
                                "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
    }
    EXPECT_EQ(service.runs.load(), 1) << "only the one good call ran";
}

TEST_F(HttpShellTest, CallAnswers) {
    EXPECT_EQ(callOp(R"({"name":"Fake.List","args":[]})"), Json::parse(R"({"result":null})"));
    // An operation without a value answers {}, which differs from the {"result":null} of an empty
    // list.
    EXPECT_EQ(callOp(R"({"name":"Fake.Delete","args":[4]})"), Json::object());
    EXPECT_EQ(callOp(R"({"name":"Fake.Get","args":["4"]})"),
              Json::parse(R"({"error":"error parsing arguments: json: cannot unmarshal string )"
                          R"(into value of type int64"})"));
    // Leaving out "args" counts as an empty list.
    EXPECT_EQ(callOp(R"({"name":"Fake.Fail"})"),
              Json::parse(R"({"error":"failed to fetch item: sql: no rows in result set"})"));
    EXPECT_EQ(callOp(R"({"name":"Fake.LockOut"})"),
              (Json{{"error", "reveal refused: Too many wrong codes. Try again in 60 seconds."},
                    {"kind", "locked_out"}}));
    // The call's own keys are matched exactly: "NAME" is not taken for a second "name", which
    // would be refused with 400. Keys inside a record argument match in any case, so "Name" is
    // read.
    EXPECT_EQ(callOp(R"({"NAME":"x","name":"Fake.Save","args":[{"Name":"n"}]})"),
              Json::parse(R"({"result":{"id":0,"name":"n"}})"));

    auto c = client();
    // In turn: no JSON, JSON but no object, an object without a name, and a name that is no
    // string.
    for (const char* bad : {"not json", "[]", R"({"args":[]})", R"({"name":5})"}) {
        auto res = c.Post("/bridge/call", bearer(), bad, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
        EXPECT_TRUE(parseJson(res->body)->contains("error")) << bad;
    }
    // The server keeps serving after bad input.
    EXPECT_EQ(callOp(R"({"name":"Fake.Add","args":[2,3]})"), Json::parse(R"({"result":5})"));
}

TEST_F(HttpShellTest, CallsOverlap) {
    // Each call waits for two to be inside. Served one after the other, the first would give up
    // after 10 s and answer false. launch::async makes sure each has its own thread.
    auto a = std::async(std::launch::async,
                        [&] { return callOp(R"({"name":"Fake.Meet","args":[2]})"); });
    auto b = std::async(std::launch::async,
                        [&] { return callOp(R"({"name":"Fake.Meet","args":[2]})"); });
    EXPECT_EQ(a.get(), Json::parse(R"({"result":true})"));
    EXPECT_EQ(b.get(), Json::parse(R"({"result":true})"));
}

// Events reach the stream in the order produced, and the events a call produces are on
// the stream before its answer.
TEST_F(HttpShellTest, EventsArriveInOrderBeforeTheAnswer) {
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    bool connected = false;
    std::thread listener([&] {
        auto c = client();
        c.Get("/bridge/events", bearer(), [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            connected = true;
            changed.notify_all();
            // Returning false ends the request. Emit(5) numbers its events 0 to 4, so the listener
            // stops with the last one.
            return received.find("\"n\":4") == std::string::npos;
        });
    });
    {
        std::unique_lock lock(mutex);
        // The call below must not start before the stream is open, or its first events could be
        // sent with nobody listening.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return connected; }));
    }
    EXPECT_EQ(callOp(R"({"name":"Fake.Emit","args":[5]})"), Json::object());
    listener.join();
    // A line that begins with a colon is a comment in the event stream format; browsers skip it.
    // Here it tells the listener that the stream stands.
    std::string expected = ": connected\n\n";
    for (int i = 0; i < 5; ++i)
        expected += "event: test:tick\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace dosarin

namespace dosarin {
namespace {

// A call whose arguments nest ninety thousand levels deep is refused as an argument error
// without overflowing the stack while the arguments are copied, and the server lives on.
TEST_F(HttpShellTest, DeeplyNestedArgumentsAreRefused) {
    // Opening and closing brackets come to about 180 kB, far below the body limit, so it is the
    // nesting that gets refused.
    std::string deep = R"({"name":"Fake.Echo","args":)" + std::string(90'000, '[') +
                       std::string(90'000, ']') + "}";
    EXPECT_EQ(callOp(deep),
              Json::parse(R"({"error":"error parsing arguments: JSON nested deeper than 64 )"
                          R"(levels"})"));
    // Echo counts its runs, so 0 shows that the refusal came before the operation.
    EXPECT_EQ(service.runs.load(), 0);
    EXPECT_EQ(callOp(R"({"name":"Fake.Add","args":[2,3]})"), Json::parse(R"({"result":5})"));
}

// Another page on this machine (another port of 127.0.0.1 shares the cookie) cannot drive
// the bridge: browsers say where a request comes from, and calls must be JSON.
TEST_F(HttpShellTest, RequestsFromOtherOriginsAreRefused) {
    auto c = client();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string cookie = "dosarin_token_" + std::to_string(port) + "=" + token;
    struct Case {
        const char* name;
        std::string method;
        httplib::Headers headers;
        std::string contentType;
        int status;
    };
    // Apart from the last row, the cookie is right, so the origin or the content type decides.
    // Browsers send the Origin "null" for opaque origins such as sandboxed frames. Form and plain
    // text posts get 415 because a page may send those types to another origin without asking
    // first. The last row has the right token under another port's cookie name and counts as
    // having none.
    const Case cases[] = {
        {"own page, cookie",
         "POST",
         {{"Cookie", cookie}, {"Origin", own}},
         "application/json",
         200},
        {"own page, localhost",
         "POST",
         {{"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(port)}},
         "application/json; charset=utf-8",
         200},
        {"own page, fetch metadata only",
         "POST",
         {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}},
         "application/json",
         200},
        {"page on another port",
         "POST",
         {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
         "application/json",
         403},
        {"opaque origin",
         "POST",
         {{"Cookie", cookie}, {"Origin", "null"}},
         "application/json",
         403},
        {"same site, other origin",
         "POST",
         {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}},
         "application/json",
         403},
        {"cross site",
         "POST",
         {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}},
         "application/json",
         403},
        {"form post", "POST", {{"Cookie", cookie}}, "application/x-www-form-urlencoded", 415},
        {"text post", "POST", {{"Cookie", cookie}}, "text/plain", 415},
        {"event stream from another port",
         "GET",
         {{"Cookie", cookie}, {"Origin", "http://localhost:1"}},
         "",
         403},
        {"the cookie name of another port",
         "POST",
         {{"Cookie", "dosarin_token_1=" + token}, {"Origin", own}},
         "application/json",
         401},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto res = k.method == "GET"
                       ? c.Get("/bridge/events", k.headers)
                       : c.Post("/bridge/call", k.headers, R"({"name":"Fake.Add","args":[1,2]})",
                                k.contentType.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        if (k.status != 200) {
            EXPECT_TRUE(parseJson(res->body)->contains("error")) << res->body;
        }
    }
    // The three rows that expect 200 each run Fake.Add once.
    EXPECT_EQ(service.runs.load(), 3) << "only the calls from the own page ran";
}

// Clients that trickle header bytes, and open event streams, hold no thread that answers
// calls; a trickler is dropped once its headers are overdue.
TEST_F(HttpShellTest, TricklingClientsAndStreamsDoNotStarveCalls) {
    std::vector<std::unique_ptr<RawConnection>> tricklers;
    for (int i = 0; i < 70; ++i) {
        tricklers.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(tricklers.back()->connected());
        // The blank line that would end the headers is not sent, so the request stays unfinished.
        tricklers.back()->send("GET / HTTP/1.1\r\n");
    }
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 70; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        streams.back()->send(
            "GET /bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            // A byte every 200 ms keeps the connections from falling silent, so a limit on idle
            // time alone would not drop them. Failed sends are ignored, since the server hangs up
            // on these clients during the test.
            for (auto& t : tricklers) t->send("X");
            std::this_thread::sleep_for(200ms);
        }
    });
    // The call is answered while every trickler keeps sending.
    auto answered = std::async(std::launch::async,
                               [&] { return callOp(R"({"name":"Fake.Add","args":[1,2]})"); });
    // The wait is bounded, so a starved call fails the test here.
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answered.get(), Json::parse(R"({"result":3})"));
    // The streams beyond the cap were closed, oldest first; the newest are open.
    size_t closed = 0;
    for (auto& s : streams) {
        // Bytes already received have to be read before the close behind them becomes visible. An
        // open stream costs the full 50 ms.
        s->readAll(50ms);
        if (s->closedByServer()) ++closed;
    }
    // The number of streams opened has to stay at or above the cap: the difference is unsigned and
    // would wrap.
    EXPECT_EQ(closed, streams.size() - EventHub::kMaxStreams);
    // A trickler's headers are overdue after a few seconds: the server hangs up.
    tricklers.front()->readAll(15s);
    EXPECT_TRUE(tricklers.front()->closedByServer());
    // The thread uses `tricklers` and `trickling` by reference, so it has to end before they are
    // destroyed.
    trickling = false;
    trickle.join();
}

// Bodies that trickle in hold no thread that answers calls: the body is gathered before a
// worker takes the request. More slow bodies than there are workers, and a call still gets
// through; each slow body is answered once it is whole.
TEST_F(HttpShellTest, SlowBodiesDoNotStarveCalls) {
    const std::string body = R"({"name":"Fake.Add","args":[1,2]})";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->connected());
        // The headers are complete and promise all 32 bytes of the body, but only the first 5 are
        // sent.
        slow.back()->send("POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    }
    auto answered = std::async(std::launch::async,
                               [&] { return callOp(R"({"name":"Fake.Add","args":[2,3]})"); });
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answered.get(), Json::parse(R"({"result":5})"));
    // Just the quick call has run: a request with an unfinished body does not reach its operation.
    EXPECT_EQ(service.runs.load(), 1);
    // All the remainders go out before the first answer is awaited, so the requests become whole
    // close together.
    for (auto& s : slow) s->send(body.substr(5));
    for (auto& s : slow) EXPECT_EQ(bodyOf(s->readAll()), R"({"result":3})");

    // A chunked body, in pieces, is gathered the same way.
    RawConnection chunked(port);
    chunked.send("POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nAuthorization: Bearer " + token +
                 "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 "5\r\n" + body.substr(0, 5) + "\r\n");
    // Gives the first piece time to arrive on its own, so that the body really comes in two parts.
    std::this_thread::sleep_for(50ms);
    // Chunk sizes are hexadecimal: 32 - 5 = 27 bytes are announced as "1b". The chunk of size 0
    // ends the body.
    chunked.send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size() - 5, body.substr(5)));
    EXPECT_EQ(bodyOf(chunked.readAll()), R"({"result":3})");
}

// Bodies are limited however they are framed: a chunked body of 20 MiB is refused with 413
// once 16 MiB have come, without being read to its end.
TEST_F(HttpShellTest, ChunkedBodiesAreLimited) {
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send("POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nAuthorization: Bearer " + token +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // "100000" is hexadecimal for 1 MiB, the size of the spaces that follow. Twenty such chunks
    // make 20 MiB, so the limit is passed during the seventeenth.
    std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    // Sends on its own thread while the test reads, so that full socket buffers cannot keep the
    // answer from being seen. A failed send means the server has hung up, and the thread ends.
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i)
            if (!raw.send(chunk)) return;
        raw.send("0\r\n\r\n");
    });
    std::string answer = raw.readAll();
    sender.join();
    EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 200);
    EXPECT_EQ(bodyOf(answer), R"({"error":"request body over 16 MiB"})");
    EXPECT_EQ(service.runs.load(), 0);
}

// The server's own refusals carry a JSON body like every other answer; ambiguous requests
// are refused; answers are not compressed.
TEST_F(HttpShellTest, MalformedRequestsGetJsonErrors) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    // Computes the Content-Length from the body, so what is wrong with a request is what the row
    // put there. `headers` has to end each line with "\r\n".
    auto post = [&](const std::string& headers, const std::string& body) {
        return "POST /bridge/call HTTP/1.1\r\n" + headers +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* error;
    };
    // Some rows promise a body that does not follow: 17000000 bytes is over the limit of 16777216
    // and is refused from the header alone, and a missing token is refused without waiting for the
    // 1000 bytes.
    const Case cases[] = {
        {"unparsable request line", "NONSENSE\r\n" + host + "\r\n", 400, "bad request"},
        {"declared body over the limit",
         "POST /bridge/call HTTP/1.1\r\n" + host + auth +
             "Content-Type: application/json\r\nContent-Length: 17000000\r\n\r\n",
         413, "request body over 16 MiB"},
        {"two Host headers", post(host + host + auth, R"({"name":"Fake.Touch"})"), 400,
         "a request needs exactly one Host header"},
        {"repeated name", post(host + auth, R"({"name":"Fake.Touch","name":"Fake.Fail"})"), 400,
         "a call names \"name\" twice"},
        {"compressed body", post(host + auth + "Content-Encoding: gzip\r\n", "x"), 415,
         "compressed request bodies are not accepted"},
        // Refused at once, not after the body's time limit.
        {"compressed, then chunked",
         "POST /bridge/call HTTP/1.1\r\n" + host + auth +
             "Content-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         415, "compressed request bodies are not accepted"},
        {"a body without the token is never read",
         "POST /bridge/call HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
         401, "missing or wrong token"},
        {"no route", "GET /bridge/nothing HTTP/1.1\r\n" + host + auth + "\r\n", 404, "not found"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected());
        raw.send(k.request);
        // A server that waited for such a body would leave the answer empty after 2 s, and the
        // status would read 0.
        std::string answer = raw.readAll(2s);
        EXPECT_EQ(statusOf(answer), k.status) << answer;
        // A body that is no JSON becomes null and fails the comparison. The whole object is
        // compared, so a further key beside "error" would fail too.
        EXPECT_EQ(parseJson(bodyOf(answer)).value_or(Json()), Json({{"error", k.error}})) << answer;
    }
    EXPECT_EQ(service.runs.load(), 0);

    auto c = client();
    auto headers = bearer();
    // Offers compression, to show that the answer comes plain all the same.
    headers.emplace("Accept-Encoding", "br, gzip, deflate");
    auto res = c.Post("/bridge/call", headers, R"({"name":"Fake.Echo","args":["some text"]})",
                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(res->body, R"({"result":"some text"})");
}

}  // namespace
}  // namespace dosarin

namespace dosarin {
namespace {

// Browser mode under the Windows window: the page's door (one-time launch addresses, whether a
// page is open) and the events kept for the next page.
class WindowDoorTest : public HttpShellTest {
  protected:
    HttpShellOptions options(std::promise<std::string>& ready) override {
        HttpShellOptions o;
        o.onListening = [this, &ready](PageDoor& d) {
            // Set before the promise: SetUp goes on once the value is there, and the test then
            // reads `door` without a lock. The launch address takes the place of the address with
            // the token, so the inherited SetUp works unchanged.
            door = &d;
            ready.set_value(d.launchAddress());
        };
        o.keptForNextPage = {"test:tick"};
        o.onEvent = [this](std::string_view name) {
            // The lock guards against the test's thread reading the list meanwhile. The name is
            // stored as a string of its own, because a view does not keep its text alive.
            std::lock_guard lock(seenMutex);
            seen.emplace_back(name);
        };
        return o;
    }

    static std::string pathOf(const std::string& url) { return url.substr(url.find('/', 7)); }

    // Goes in through a launch address; the cookie's value (the run's token), or "".
    std::string enter(const std::string& url) {
        // httplib does not follow redirects unless told to, so the 303 and its cookie can be seen
        // here.
        auto res = client().Get(pathOf(url));
        if (!res || res->status != 303) return {};
        const std::string cookie = res->get_header_value("Set-Cookie");
        const std::string name = "dosarin_token_" + std::to_string(port) + "=";
        if (!cookie.starts_with(name)) return {};
        // Takes what stands between the name and the first semicolon. With port 8123 the name with
        // its "=" has 19 characters; a token of 64 puts the semicolon at 83, and 83 - 19 = 64.
        return cookie.substr(name.size(), cookie.find(';') - name.size());
    }

    PageDoor* door = nullptr;
    std::mutex seenMutex;
    std::vector<std::string> seen;
};

TEST_F(WindowDoorTest, ALaunchAddressLetsOneBrowserInOnceAndNeverCarriesTheToken) {
    auto first = client().Get(pathOf(address));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    // The redirect leads to the bare page, so the used code does not stay in the browser's
    // address.
    EXPECT_EQ(first->get_header_value("Location"), "/");
    const std::string cookie = first->get_header_value("Set-Cookie");
    EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/")) << cookie;
    // substr cuts a longer value to 64 characters and returns a shorter one as it is, which the
    // next check catches.
    token = cookie.substr(cookie.find('=') + 1, 64);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(address.find(token), std::string::npos);

    // The cookie opens the page; the same address does not open it again.
    auto page =
        client().Get("/", {{"Cookie", "dosarin_token_" + std::to_string(port) + "=" + token}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, kIndex);
    EXPECT_EQ(client().Get(pathOf(address))->status, 401);

    // Each address is its own; a code never given out, or given on another path, is refused.
    const std::string second = door->launchAddress();
    EXPECT_NE(second, address);
    EXPECT_EQ(client().Get("/?launch=" + std::string(64, '0'))->status, 401);
    // The right code on the wrong path is refused but not used up: the same address still lets a
    // browser in below, and leads to the same token.
    EXPECT_EQ(
        client().Get("/assets/index.js?launch=" + second.substr(second.find('=') + 1))->status,
        401);
    EXPECT_EQ(enter(second), token);
}

TEST_F(WindowDoorTest, EventsWhileNoPageIsOpenWaitForTheNextOneAndALeavingPageEndsItsStream) {
    token = enter(address);
    ASSERT_FALSE(token.empty());
    // Going in through the address does not make a page open; an event stream does.
    EXPECT_FALSE(door->pageOpen());
    EXPECT_EQ(door->pageVisits(), 0u);
    // Two events with no stream to take them; "test:tick" is listed in keptForNextPage, so they
    // wait.
    EXPECT_EQ(callOp(R"({"name":"Fake.Emit","args":[2]})"), Json::object());

    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    bool leave = false;
    std::thread page([&] {
        auto c = client();
        c.Get("/bridge/events", bearer(), [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            changed.notify_all();
            // Looked at only when data arrives, so setting `leave` alone does not end the stream;
            // an event has to follow.
            return !leave;
        });
    });
    const std::string kept =
        ": connected\n\nevent: test:tick\ndata: {\"n\":0}\n\nevent: test:tick\ndata: {\"n\":1}\n\n";
    {
        std::unique_lock lock(mutex);
        // Waits for the length and then compares the text, so events that are wrong or out of
        // order show up as a difference.
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return received.size() >= kept.size(); }));
        EXPECT_EQ(received, kept);
    }
    EXPECT_TRUE(door->pageOpen());
    {
        std::lock_guard lock(seenMutex);
        // Two entries, not four: the hook was told when the events were produced, and not again
        // when the kept ones were delivered.
        EXPECT_EQ(seen, (std::vector<std::string>{"test:tick", "test:tick"}));
    }

    // The page goes (the next write would have told it only 15 s later, at the keep-alive).
    {
        std::lock_guard lock(mutex);
        leave = true;
    }
    // This event wakes the receiver, which now returns false and closes its connection.
    EXPECT_EQ(callOp(R"({"name":"Fake.Emit","args":[1]})"), Json::object());
    page.join();
    // The server notices the closed connection a little later, so the state is polled. The 5 s
    // limit is below the keep-alive's 15 s, so waiting for that write would fail the test.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (door->pageOpen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(door->pageOpen());
    EXPECT_EQ(door->pageVisits(), 1u);  // the window came and went
}

}  // namespace
}  // namespace dosarin
