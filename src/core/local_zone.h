// The process's local time zone, one implementation per system: the C library's zone (TZ)
// on Linux (local_zone_linux.cpp); the Win32 time-zone calls on Windows
// (local_zone_windows.cpp), since the C library's local time there ignores the system's zone
// and misreads a Unix TZ under Wine.
#pragma once

#include <ctime>

namespace dosarin::zone {

// What the local clock and calendar show at a moment.
struct CivilTime {
    int year = 1970, month = 1, day = 1;  // month 1-12
    int weekday = 4;                      // 0 is Sunday
    int hour = 0, minute = 0, second = 0;
    long offsetSeconds = 0;  // local time minus UTC
};

// The local clock at secs seconds since the epoch.
CivilTime localAt(std::time_t secs);

// The moment at which the local clock shows 00:00:00 on the given date. Where a change of
// summer time skips midnight or shows it twice, the system's choice.
std::time_t localMidnight(int year, int month, int day);

}  // namespace dosarin::zone
