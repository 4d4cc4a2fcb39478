// Everything that reads the clock takes a Clock, so tests can fix the moment. The local
// time zone is the process's (TZ).
#pragma once

#include <chrono>
#include <functional>

namespace dosarin {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace dosarin
