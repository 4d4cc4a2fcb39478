// The calendar helpers: which texts are dates, moving a date by days, the local calendar of a
// moment, and the instant a stamp names.
#include "core/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_home.h"

namespace dosarin {
namespace {

using namespace std::chrono;

TEST(CalendarDate, OnlyRealDatesInTheExactForm) {
    struct Case {
        const char* text;
        bool date;
    } cases[] = {
        {"2024-02-29", true},   // leap year
        {"2025-02-29", false},  // not one
        {"2000-02-29", true},   // every 400 years
        {"1900-02-29", false},  // not every 100
        {"2025-02-30", false},  // an invalid start date: registration falls back to today
        {"2025-04-30", true},        {"2025-04-31", false},  // a 30-day month
        {"2025-01-31", true},        {"2025-12-31", true},  {"2025-13-01", false},
        {"2025-00-10", false},       {"2025-01-00", false}, {"2025-3-01", false},
        {"2025-03-01T10:00", false},  // a time behind the date
        {"2025/03/01", false},       {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isCalendarDate(c.text), c.date) << c.text;
        if (c.date) {
            EXPECT_EQ(formatCalendarDate(*parseCalendarDate(c.text)), c.text);
        }
    }
}

TEST(CalendarDate, MovedByDaysAcrossMonthEndsAndLeapDays) {
    struct Case {
        const char* date;
        int64_t days;
        const char* expected;
    } cases[] = {
        {"2025-01-31", 1, "2025-02-01"},  {"2025-02-28", 1, "2025-03-01"},
        {"2024-02-28", 1, "2024-02-29"},  {"2024-02-29", 1, "2024-03-01"},
        {"2025-04-30", 1, "2025-05-01"},  {"2025-12-31", 1, "2026-01-01"},
        {"2025-03-01", -1, "2025-02-28"}, {"2024-03-01", -1, "2024-02-29"},
        {"2025-01-31", 30, "2025-03-02"},  // a 30-day course over a short February
        {"2024-01-31", 30, "2024-03-01"}, {"2025-03-02", 27, "2025-03-29"},
        {"2025-03-02", 0, "2025-03-02"},  {"2025-03-02", -3, "2025-02-27"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addCalendarDays(c.date, c.days).value_or("?"), c.expected)
            << c.date << " + " << c.days;
    // Absurd counts stay inside the calendar instead of overflowing.
    EXPECT_EQ(addCalendarDays("2025-03-02", INT64_MAX).value_or("?").size(), 11u);
    EXPECT_FALSE(addCalendarDays("2025-02-30", 1));
}

TEST(LocalCalendar, DateWeekdayOffsetAndMidnightInTheProcessZone) {
    testing::TempHome home("Asia/Tokyo");  // +09:00, no summer time
    // 2025-03-01 20:30 UTC is Sunday 2025-03-02 05:30 in Tokyo.
    const TimePoint t = sys_days{year{2025} / 3 / 1} + hours{20} + minutes{30} + seconds{7};
    const LocalTime local = localTimeOf(t);
    EXPECT_EQ(local.date, year{2025} / 3 / 2);
    EXPECT_EQ(local.weekday, Sunday);
    EXPECT_EQ(local.hour * 10000 + local.minute * 100 + local.second, 53007);
    EXPECT_EQ(local.offset, hours{9});
    EXPECT_EQ(localDate(t), "2025-03-02");
    EXPECT_EQ(localHourMinute(t), "05:30");
    EXPECT_EQ(formatRfc3339Local(t), "2025-03-02T05:30:07+09:00");
    EXPECT_EQ(formatRfc3339Local(startOfLocalDay(t)), "2025-03-02T00:00:00+09:00");
    // The stamp names the same instant again.
    EXPECT_EQ(parseDateTime(formatRfc3339Local(t))->toTimePoint(), t);
    EXPECT_EQ(parseDateTime("2025-03-01 20:30:07")->toTimePoint(), t);  // UTC column default
}

// A stored stamp may name any year; the clock counts nanoseconds in 64 bits, so stamps
// beyond 1677 to 2262 are its first or last moment instead of an overflow.
TEST(DateTime, StampsBeyondTheClocksRangeAreItsFirstOrLastMoment) {
    EXPECT_EQ(parseDateTime("4050-03-01")->toTimePoint(), TimePoint::max());
    EXPECT_EQ(parseDateTime("9999-12-31T23:59:59.999999999-23:59")->toTimePoint(),
              TimePoint::max());
    EXPECT_EQ(parseDateTime("1500-03-01 00:00:00")->toTimePoint(), TimePoint::min());
    EXPECT_LT(parseDateTime("2262-04-10T00:00:00Z")->toTimePoint(), TimePoint::max());
    EXPECT_GT(parseDateTime("1677-09-22T00:00:00Z")->toTimePoint(), TimePoint::min());
}

}  // namespace
}  // namespace dosarin
