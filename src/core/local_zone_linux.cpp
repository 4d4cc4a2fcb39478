// The local zone from the C library, which follows TZ.
#include "core/local_zone.h"

namespace dosarin::zone {

CivilTime localAt(std::time_t secs) {
    std::tm local{};
    localtime_r(&secs, &local);
    CivilTime out;
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.weekday = local.tm_wday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec;
    out.offsetSeconds = local.tm_gmtoff;
    return out;
}

std::time_t localMidnight(int year, int month, int day) {
    std::tm midnight{};
    midnight.tm_year = year - 1900;
    midnight.tm_mon = month - 1;
    midnight.tm_mday = day;
    midnight.tm_isdst = -1;  // the offset in force at midnight
    return std::mktime(&midnight);
}

}  // namespace dosarin::zone
