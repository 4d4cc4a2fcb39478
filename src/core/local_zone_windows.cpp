// The local zone from the Win32 time-zone calls. Moments before 1601, which those calls
// cannot express, are taken as UTC.
#include <windows.h>

#include <chrono>

#include "core/local_zone.h"

namespace dosarin::zone {
namespace {

// A FILETIME counts ticks of 100 ns from 1601.
constexpr long long kTicksPerSecond = 10'000'000;
constexpr long long kEpochOffsetSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01

bool toFileTime(long long secs, FILETIME& out) {
    // Tested before the cast to unsigned, where a negative sum would wrap to a huge tick count.
    // 1601-01-01 itself passes, as tick 0.
    if (secs < -kEpochOffsetSeconds) return false;
    const unsigned long long ticks =
        static_cast<unsigned long long>(secs + kEpochOffsetSeconds) * kTicksPerSecond;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

// The inverse of toFileTime; the division drops any part of a second.
long long secondsOf(const FILETIME& t) {
    const unsigned long long ticks =
        (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<long long>(ticks / kTicksPerSecond) - kEpochOffsetSeconds;
}

CivilTime utcAt(std::time_t secs) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{secs}};
    // floor rounds down before 1970 too, which keeps the clock from going negative: -1 gives
    // 1969-12-31 23:59:59. offsetSeconds stays 0 throughout.
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss clock{moment - day};
    CivilTime out;
    out.year = static_cast<int>(date.year());
    out.month = static_cast<int>(static_cast<unsigned>(date.month()));
    out.day = static_cast<int>(static_cast<unsigned>(date.day()));
    out.weekday = static_cast<int>(weekday{day}.c_encoding());
    out.hour = static_cast<int>(clock.hours().count());
    out.minute = static_cast<int>(clock.minutes().count());
    out.second = static_cast<int>(clock.seconds().count());
    return out;
}

}  // namespace

CivilTime localAt(std::time_t secs) {
    FILETIME utcFile, localFile;
    SYSTEMTIME utc, local;
    // The null zone means the system's current one. localFile is needed only for the offset below,
    // yet if any step fails the whole answer is UTC, never a mix.
    if (!toFileTime(secs, utcFile) || !FileTimeToSystemTime(&utcFile, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &localFile))
        return utcAt(secs);
    CivilTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.weekday = local.wDayOfWeek;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    // The local clock is read back as if it were UTC, so the difference is the offset: for secs 0
    // in a zone one hour ahead, 01:00 reads as 3600.
    out.offsetSeconds = static_cast<long>(secondsOf(localFile) - secs);
    return out;
}

std::time_t localMidnight(int year, int month, int day) {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(year);
    local.wMonth = static_cast<WORD>(month);
    local.wDay = static_cast<WORD>(day);
    SYSTEMTIME utc;
    FILETIME utcFile;
    // The range is tested on the int, since the WORD cast above wraps: 67536 would pass as 2000.
    if (year >= 1601 && year <= 30827 && TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) &&
        SystemTimeToFileTime(&utc, &utcFile))
        return static_cast<std::time_t>(secondsOf(utcFile));
    using namespace std::chrono;
    // Midnight UTC, in line with localAt's fallback. Dividing days by one second gives a plain
    // count: 1970-01-02 gives 86400.
    const sys_days date{std::chrono::year{year} / month / day};
    return static_cast<std::time_t>(date.time_since_epoch() / seconds{1});
}

}  // namespace dosarin::zone
