// Browser mode over real HTTP on 127.0.0.1, with the fake service behind the bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fake_service.h"
#include "shell/shell.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

const char kIndex[] = "<!doctype html><title>page</title>";
const char kScript[] = "console.log('page')";

class HttpShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service.bindTo(bridge);
        std::promise<std::string> ready;
        auto url = ready.get_future();
        shell = makeHttpShell(
            {.port = 0, .onReady = [&ready](const std::string& u) { ready.set_value(u); }});
        config.bridge = &bridge;
        config.assets = [](std::string_view path) -> std::optional<std::string_view> {
            if (path == "index.html") return kIndex;
            if (path == "assets/index.js") return kScript;
            return std::nullopt;
        };
        config.onStartup = [this](LifetimeContext ctx) { service.setContext(std::move(ctx)); };
        config.onShutdown = [this](LifetimeContext) { shutDown = true; };
        runner = std::thread([this] { ran = shell->run(config); });
        ASSERT_EQ(url.wait_for(10s), std::future_status::ready);
        address = url.get();
        // "http://127.0.0.1:PORT/?token=TOKEN"
        auto colon = address.find(':', 7);
        auto slash = address.find('/', colon);
        port = std::stoi(address.substr(colon + 1, slash - colon - 1));
        token = address.substr(address.find("token=") + 6);
    }

    void TearDown() override {
        shell->quit();
        runner.join();
        EXPECT_TRUE(ran.has_value());
        EXPECT_TRUE(shutDown);
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        return c;
    }

    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

    // POSTs a call with the bearer token; returns the parsed answer.
    Json callOp(const std::string& body) {
        auto c = client();
        auto res = c.Post("/bridge/call", bearer(), body, "application/json");
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << res->body;
        auto parsed = parseJson(res->body);
        EXPECT_TRUE(parsed) << res->body;
        return parsed ? *parsed : Json();
    }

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
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(HttpShellTest, TokenCookieAndHost) {
    auto c = client();
    // The first visit with the token sets the cookie and shows the page.
    auto first = c.Get(("/?token=" + token).c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, kIndex);
    EXPECT_EQ(first->get_header_value("Set-Cookie"),
              "dosarin_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(first->get_header_value("Access-Control-Allow-Origin"), "");

    httplib::Headers cookie{{"Cookie", "theme=dark; dosarin_token=" + token}};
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
    const Case cases[] = {
        {"page without token", "GET", "/", {}, 401},
        {"page with a wrong token", "GET", "/?token=" + std::string(64, '0'), {}, 401},
        {"asset without token", "GET", "/assets/index.js", {}, 401},
        {"events without token", "GET", "/bridge/events", {}, 401},
        {"call without token", "POST", "/bridge/call", {}, 401},
        {"call with the token in the query only", "POST", "/bridge/call?token=" + token, {}, 401},
        {"wrong bearer", "POST", "/bridge/call", {{"Authorization", "Bearer nope"}}, 401},
        {"wrong cookie", "POST", "/bridge/call", {{"Cookie", "dosarin_token=nope"}}, 401},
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
    EXPECT_EQ(callOp(R"({"name":"Fake.Delete","args":[4]})"), Json::object());
    EXPECT_EQ(callOp(R"({"name":"Fake.Get","args":["4"]})"),
              Json::parse(R"({"error":"error parsing arguments: json: cannot unmarshal string )"
                          R"(into value of type int64"})"));
    EXPECT_EQ(callOp(R"({"name":"Fake.Fail"})"),
              Json::parse(R"({"error":"failed to fetch item: sql: no rows in result set"})"));
    EXPECT_EQ(callOp(R"({"NAME":"x","name":"Fake.Save","args":[{"Name":"n"}]})"),
              Json::parse(R"({"result":{"id":0,"name":"n"}})"));

    auto c = client();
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
            return received.find("\"n\":4") == std::string::npos;
        });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return connected; }));
    }
    EXPECT_EQ(callOp(R"({"name":"Fake.Emit","args":[5]})"), Json::object());
    listener.join();
    std::string expected = ": connected\n\n";
    for (int i = 0; i < 5; ++i)
        expected += "event: test:tick\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace dosarin
