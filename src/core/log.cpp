#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace dosarin {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& testSink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void logLine(std::string_view message) {
    std::lock_guard lock(logMutex());
    if (testSink()) {
        testSink()(message);
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(logMutex());
    testSink() = std::move(sink);
}

}  // namespace dosarin
