// Time stamps as text. The services write RFC 3339 local time to the second
// ("2025-03-01T14:05:09+01:00", "Z" for a zero offset); the database's column defaults
// write UTC "2025-03-01 13:05:09". Columns declared DATE/DATETIME/TIMESTAMP are read back in
// RFC 3339 form through normalizeDateTime.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace dosarin {

// A stamp read from text, in the offset it was written with.
struct DateTimeText {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int nanos = 0;
    int offsetSeconds = 0;

    std::chrono::year_month_day date() const;  // the calendar date as written
    TimePoint toTimePoint() const;             // the clock's first or last moment beyond its range
    std::string toRfc3339() const;             // fraction only when not zero, "Z" for a zero offset
};

// Reads the stored forms of a date-time column (see normalizeDateTime); nullopt when none
// fits.
std::optional<DateTimeText> parseDateTime(std::string_view text);

// The database's reading rule for date-time columns: RFC 3339 when one of the stored forms
// fits, otherwise the text as stored.
std::string normalizeDateTime(std::string_view text);
// normalizeDateTime(text) appended to out, without a text of its own in between.
void appendNormalizedDateTime(std::string& out, std::string_view text);

// RFC 3339 to the second in the process's local zone: 2025-03-01T14:05:09+01:00.
std::string formatRfc3339Local(TimePoint t);

// Local calendar date "YYYY-MM-DD" and time of day "HH:MM" of a moment.
std::string localDate(TimePoint t);
std::string localHourMinute(TimePoint t);

// ---- Calendar dates, on std::chrono's calendar types.

// The date of text when it is exactly YYYY-MM-DD and names a real calendar date (2025-02-29
// and 2025-04-31 do not).
std::optional<std::chrono::year_month_day> parseCalendarDate(std::string_view text);
// True when parseCalendarDate reads text.
bool isCalendarDate(std::string_view text);
// YYYY-MM-DD, the year zero-padded to four digits.
std::string formatCalendarDate(std::chrono::year_month_day date);
// A real YYYY-MM-DD date moved by a number of calendar days; the move is kept within ten
// thousand years either way, so absurd counts cannot overflow. nullopt when date is not a
// real date.
std::optional<std::string> addCalendarDays(std::string_view date, int64_t days);

// The local calendar at a moment, in the process's zone.
struct LocalTime {
    std::chrono::year_month_day date;
    std::chrono::weekday weekday;
    int hour = 0, minute = 0, second = 0;
    std::chrono::seconds offset{0};  // local time minus UTC
};
LocalTime localTimeOf(TimePoint t);
// The local midnight that starts t's local day; its offset may differ from t's (a change of
// summer time during the night).
TimePoint startOfLocalDay(TimePoint t);
// The moment of a local time of day on now's local date. Across a change of summer time the
// minutes counted from midnight can land an hour off; the nearest that reads as asked is
// taken.
TimePoint localTimeToday(TimePoint now, int hour, int minute);
// "HH:MM" (00:00 to 23:59) read as hour and minute; nullopt when malformed.
std::optional<std::pair<int, int>> parseHourMinute(std::string_view text);

}  // namespace dosarin
