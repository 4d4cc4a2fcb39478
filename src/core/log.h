// The process log: one line per message on standard error, each starting with the local
// date and time ("2025/03/01 14:05:09 message"). Never pass a phone number, security code,
// session token or app code to it.
//
// Texts logged come from outside as often as not (e-mail addresses, names, server
// answers). Each text argument of logf is cut to kMaxLoggedValue bytes, and every line has
// its control characters written as escapes ("\n", "\x1b") and is cut to kMaxLogLine
// bytes: no value can flood the log or start a line of its own.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.h"

namespace dosarin {

inline constexpr size_t kMaxLoggedValue = 512;
inline constexpr size_t kMaxLogLine = 4096;

void logLine(std::string_view message);

// `text` cut to `limit` bytes (at a character boundary, marked with "…").
std::string cutForLog(std::string_view text, size_t limit = kMaxLoggedValue);

namespace log_detail {
template <class T>
auto bounded(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return cutForLog(std::string_view(value));
    else
        return value;
}
}  // namespace log_detail

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    auto values = std::make_tuple(log_detail::bounded(args)...);
    std::apply(
        [&](auto&... v) {
            logLine(
                fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(v...)));
        },
        values);
}

// A log file's size at which it is set aside (as "<path>.1", replacing an older one) and a
// new one started: the log never takes more than about twice this.
inline constexpr size_t kLogFileCap = size_t{4} << 20;

// From now on lines go to the file at `path` (appended; created when missing) instead of
// standard error: a process with no console has nowhere else to write. An error when the
// file cannot be opened; lines then still go to standard error.
Result<> logToFile(const std::string& path, size_t cap = kLogFileCap);

// Lines go to standard error again; the log file is closed.
void logToStandardError();

// Tests capture log lines (without the date prefix) by installing a sink; an empty
// function restores standard error.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace dosarin
