// Shared pieces of the cloud tests: the fake server and configuration of support/, a log
// capture and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cloud/auth.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace dosarin::testing {

// The session source App hands the synchronisation: the sign-in service's cached session.
inline Result<AuthSession> cachedSession() {
    return AuthService().cachedSession();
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
