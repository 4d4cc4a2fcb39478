// Shared pieces of the cloud tests: a fake cloud service on 127.0.0.1 (cpp-httplib), a
// temporary home whose config.json points at it, a log capture and an event recorder.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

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

class RecordingSink : public EventSink {
  public:
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(name), payload);
    }
    std::vector<int64_t> progress() {
        std::lock_guard lock(mutex_);
        std::vector<int64_t> out;
        for (const auto& [name, payload] : events)
            if (name == "sync:progress") out.push_back(payload.at("progress").get<int64_t>());
        return out;
    }
    std::vector<std::pair<std::string, Json>> all() {
        std::lock_guard lock(mutex_);
        return events;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events;
};

}  // namespace dosarin::testing
