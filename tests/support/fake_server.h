// A fake peer on 127.0.0.1 (cpp-httplib; on Windows the stand-in of winsock_peer.h) for the
// tests that talk HTTP, and the config.json that points the application at it.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/winsock_peer.h"
#else
#include <httplib.h>
#endif

#include <fstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/json.h"

namespace dosarin::testing {

class FakeServer {
  public:
    FakeServer() = default;
    ~FakeServer() { stop(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    httplib::Server& server() { return server_; }
    // Binds a free port on 127.0.0.1 and serves on a thread of its own.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Writes config.json into the working directory (the temporary home) and reloads it.
inline void writeConfig(const Json& config) {
    std::ofstream("config.json") << dumpJson(config);
    resetConfigForTesting();
}

}  // namespace dosarin::testing
