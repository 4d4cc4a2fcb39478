// The process log: one line per message on standard error, each starting with the local
// date and time ("2025/03/01 14:05:09 message"). Never pass a phone number, security code,
// session token or app code to it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace dosarin {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture log lines (without the date prefix) by installing a sink; an empty
// function restores standard error.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace dosarin
