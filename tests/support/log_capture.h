// Captures log lines (without their date prefix) for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace dosarin::testing {

class LogCapture {
  public:
    LogCapture() {
        setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // True when no captured line contains the text.
    bool nowhere(const std::string& text) {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace dosarin::testing
