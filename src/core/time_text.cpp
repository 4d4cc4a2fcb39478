/*
 * Reads date-time text by trying fixed layouts, writes it back in one RFC 3339 form, and offers
 * helpers for local time and calendar dates. Parsing moves a Cursor over the text and fills a
 * DateTimeText, which keeps the clock reading and offset as written; toTimePoint turns these into
 * a UTC moment. Normalizing first checks whether the text is already final, then parses and
 * rewrites it, and otherwise passes it through unchanged. The local-time functions go from a
 * moment through the zone module to calendar fields and back.
 */
#include "core/time_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/local_zone.h"

namespace dosarin {
namespace {

// A small cursor over the text; each reader consumes on success only.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool done() const { return pos == s.size(); }
    bool literal(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Reads exactly n decimal digits. The value is built in v and stored last, so a failure leaves
    // both out and pos as they were.
    bool digits(size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        pos += n;
        return true;
    }
};

bool readDate(Cursor& c, DateTimeText& t) {
    return c.digits(4, t.year) && c.literal('-') && c.digits(2, t.month) && c.literal('-') &&
           c.digits(2, t.day);
}

// A failure part way can leave the cursor advanced and some fields set, so parseDateTime starts
// each layout with a new Cursor and DateTimeText.
bool readClock(Cursor& c, DateTimeText& t, bool withSeconds) {
    if (!(c.digits(2, t.hour) && c.literal(':') && c.digits(2, t.minute))) return false;
    if (!withSeconds) return true;
    if (!(c.literal(':') && c.digits(2, t.second))) return false;
    if (c.pos < c.s.size() && (c.s[c.pos] == '.' || c.s[c.pos] == ',')) {
        size_t start = ++c.pos;
        int nanos = 0, count = 0;
        while (c.pos < c.s.size() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
            // Digits after the ninth are consumed but dropped, so a longer fraction is truncated
            // to nanoseconds, not rounded.
            if (count < 9) nanos = nanos * 10 + (c.s[c.pos] - '0');
            ++count;
            ++c.pos;
        }
        if (c.pos == start) return false;
        // Scales a short fraction up to nanoseconds: ".5" gives nanos 5 and count 1, and eight
        // multiplications by ten make it 500,000,000. With nine or more digits the loop does not
        // run.
        for (int i = count; i < 9; ++i) nanos *= 10;
        t.nanos = nanos;
    }
    return true;
}

// ±hh:mm (colon) or ±hhmm (no colon).
bool readOffset(Cursor& c, DateTimeText& t, bool colon) {
    int sign = 0;
    if (c.literal('+'))
        sign = 1;
    else if (c.literal('-'))
        sign = -1;
    else
        return false;
    int hh = 0, mm = 0;
    if (!c.digits(2, hh)) return false;
    if (colon && !c.literal(':')) return false;
    if (!c.digits(2, mm)) return false;
    if (hh > 24 || mm > 59) return false;
    // The sign covers hours and minutes together: "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
    t.offsetSeconds = sign * (hh * 3600 + mm * 60);
    return true;
}

std::chrono::year_month_day dateOf(const DateTimeText& t) {
    using namespace std::chrono;
    return year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)};
}

// The readers cannot yield negative numbers, so only upper limits are checked for the time. ok()
// rejects month 0 or 13 and days the month does not have; a leap second written as 60 is rejected
// too.
bool valid(const DateTimeText& t) {
    return dateOf(t).ok() && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// "2025-03-01 14:05:09.5 +0100 CET", the form a time value prints itself in.
std::optional<DateTimeText> parseZoneForm(std::string_view text) {
    if (auto cut = text.find(" m="); cut != std::string_view::npos) text = text.substr(0, cut);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    Cursor c{text};
    DateTimeText t;
    if (!(readDate(c, t) && c.literal(' ') && readClock(c, t, true) && c.literal(' ') &&
          readOffset(c, t, false) && c.literal(' ')))
        return std::nullopt;
    // The zone name is only checked for its shape, three to six capitals, digits or signs, such as
    // "CET" or "+0530"; the moment comes from the numeric offset before it.
    std::string_view zone = text.substr(c.pos);
    if (zone.size() < 3 || zone.size() > 6) return std::nullopt;
    for (char ch : zone) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-';
        if (!ok) return std::nullopt;
    }
    if (!valid(t)) return std::nullopt;
    return t;
}

}  // namespace

std::chrono::year_month_day DateTimeText::date() const {
    return dateOf(*this);
}

TimePoint DateTimeText::toTimePoint() const {
    using namespace std::chrono;
    // The offset is local time minus UTC, so it is subtracted: 14:05:09 at +3600 becomes 13:05:09
    // UTC. The sum stays in whole seconds until the limits have been checked.
    const sys_seconds utc = sys_days{dateOf(*this)} + hours{hour} + minutes{minute} +
                            seconds{second} - seconds{offsetSeconds};
    // The clock counts nanoseconds in 64 bits (years 1677 to 2262): stamps beyond are
    // taken as its first or last moment rather than overflowing.
    constexpr auto latest = floor<seconds>(TimePoint::max().time_since_epoch()) - seconds{1};
    // The one-second margin at each end leaves room for adding the nanos below, which are under a
    // second when they come from parsing.
    constexpr auto earliest = ceil<seconds>(TimePoint::min().time_since_epoch()) + seconds{1};
    if (utc.time_since_epoch() > latest) return TimePoint::max();
    if (utc.time_since_epoch() < earliest) return TimePoint::min();
    return TimePoint{duration_cast<TimePoint::duration>(utc.time_since_epoch())} +
           duration_cast<TimePoint::duration>(nanoseconds{nanos});
}

namespace {
// Writes a zero-padded number of `width` digits at out.
char* putDigits(char* out, int value, int width) {
    // Fills from the right, last digit first. value must not be negative, and digits beyond width
    // are lost: 12345 in four places gives 2345.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}
}  // namespace

// Hand-formatted: every date-time column of every row read goes through here.
std::string DateTimeText::toRfc3339() const {
    char buf[48];
    char* p = putDigits(buf, year, 4);
    *p++ = '-';
    p = putDigits(p, month, 2);
    *p++ = '-';
    p = putDigits(p, day, 2);
    *p++ = 'T';
    p = putDigits(p, hour, 2);
    *p++ = ':';
    p = putDigits(p, minute, 2);
    *p++ = ':';
    p = putDigits(p, second, 2);
    if (nanos != 0) {
        *p++ = '.';
        char frac[9];
        putDigits(frac, nanos, 9);
        // nanos is not zero here, so trimming stops with at least one digit: 500,000,000 is
        // written as ".5".
        int len = 9;
        while (len > 0 && frac[len - 1] == '0') --len;
        for (int i = 0; i < len; ++i) *p++ = frac[i];
    }
    if (offsetSeconds == 0) {
        *p++ = 'Z';
    } else {
        // Works on the absolute value so that quotient and remainder are positive: -12600 gives 3
        // hours and 1800 / 60 = 30 minutes, written "-03:30".
        int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
        *p++ = offsetSeconds < 0 ? '-' : '+';
        p = putDigits(p, off / 3600, 2);
        *p++ = ':';
        p = putDigits(p, (off % 3600) / 60, 2);
    }
    return std::string(buf, static_cast<size_t>(p - buf));
}

std::optional<DateTimeText> parseDateTime(std::string_view text) {
    if (auto t = parseZoneForm(text)) return t;
    // A final Z is taken off and the rest read as a layout without offset, whose offsetSeconds
    // stays 0, meaning UTC.
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    struct Form {
        char separator;  // ' ' or 'T' between date and time; 0 for a date alone
        bool seconds;
        bool offset;
    };
    static const Form forms[] = {{' ', true, true},  {'T', true, true},   {' ', true, false},
                                 {'T', true, false}, {' ', false, false}, {'T', false, false},
                                 {0, false, false}};
    // Each layout must use up the whole text, so at most one can fit and the order of the table
    // does not change the result. A date alone leaves the clock at 00:00:00.
    for (const Form& f : forms) {
        Cursor c{text};
        DateTimeText t;
        if (!readDate(c, t)) continue;
        if (f.separator != 0) {
            if (!c.literal(f.separator) || !readClock(c, t, f.seconds)) continue;
        }
        if (f.offset && !readOffset(c, t, true)) continue;
        if (!c.done() || !valid(t)) continue;
        return t;
    }
    return std::nullopt;
}

namespace {
// "2025-03-01T14:05:09Z" or with a non-zero "+01:00": what the services write and what the
// reading rule gives back unchanged.
bool alreadyRfc3339(std::string_view text) {
    // Date and time to the second take 19 characters, plus 1 for Z or 6 for ±hh:mm.
    if (text.size() != 20 && text.size() != 25) return false;
    Cursor c{text};
    DateTimeText t;
    if (!(readDate(c, t) && c.literal('T') && c.digits(2, t.hour) && c.literal(':') &&
          c.digits(2, t.minute) && c.literal(':') && c.digits(2, t.second) && valid(t)))
        return false;
    if (text.size() == 20) return c.literal('Z');
    // A zero offset written as "+00:00" is refused here so that it goes through the parser and
    // comes out as Z.
    return readOffset(c, t, true) && t.offsetSeconds != 0;
}
}  // namespace

void appendNormalizedDateTime(std::string& out, std::string_view text) {
    // Most stored values are in the final form already: read once, not parsed and rewritten.
    if (alreadyRfc3339(text)) {
        out.append(text);
    } else if (auto t = parseDateTime(text)) {
        out += t->toRfc3339();
    } else {
        out.append(text);
    }
}

std::string normalizeDateTime(std::string_view text) {
    std::string out;
    appendNormalizedDateTime(out, text);
    return out;
}

// The one place that asks the system for the local zone: std::chrono's zone database is
// not in this standard library yet.
LocalTime localTimeOf(TimePoint t) {
    using namespace std::chrono;
    const zone::CivilTime local = zone::localAt(system_clock::to_time_t(t));
    LocalTime out;
    out.date = year{local.year} / month{static_cast<unsigned>(local.month)} /
               day{static_cast<unsigned>(local.day)};
    out.weekday = weekday{static_cast<unsigned>(local.weekday)};
    out.hour = local.hour;
    out.minute = local.minute;
    out.second = local.second;
    out.offset = seconds{local.offsetSeconds};
    return out;
}

TimePoint startOfLocalDay(TimePoint t) {
    // The offset in force at midnight may differ from t's.
    const zone::CivilTime local = zone::localAt(std::chrono::system_clock::to_time_t(t));
    return std::chrono::system_clock::from_time_t(
        zone::localMidnight(local.year, local.month, local.day));
}

TimePoint localTimeToday(TimePoint now, int hour, int minute) {
    const TimePoint guess =
        startOfLocalDay(now) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    // When the clock goes forward from 02:00 to 03:00, midnight plus eight hours reads 09:00, and
    // the guess less one hour reads 08:00. When it goes back, the guess reads 07:00 and the later
    // candidate fits.
    for (TimePoint t : {guess, guess - std::chrono::hours(1), guess + std::chrono::hours(1)}) {
        const LocalTime local = localTimeOf(t);
        if (local.hour == hour && local.minute == minute) return t;
    }
    // A time of day that the change skips matches no candidate: 02:30 on such a spring night gives
    // the guess, which reads 03:30.
    return guess;
}

std::optional<std::pair<int, int>> parseHourMinute(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (size_t i : {0u, 1u, 3u, 4u})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour > 23 || minute > 59) return std::nullopt;
    return std::pair{hour, minute};
}

std::string formatRfc3339Local(TimePoint t) {
    const LocalTime local = localTimeOf(t);
    DateTimeText d;
    d.year = static_cast<int>(local.date.year());
    d.month = static_cast<int>(static_cast<unsigned>(local.date.month()));
    d.day = static_cast<int>(static_cast<unsigned>(local.date.day()));
    d.hour = local.hour;
    d.minute = local.minute;
    d.second = local.second;
    d.offsetSeconds = static_cast<int>(local.offset.count());
    return d.toRfc3339();
}

std::string localDate(TimePoint t) {
    return formatCalendarDate(localTimeOf(t).date);
}

std::string localHourMinute(TimePoint t) {
    const LocalTime local = localTimeOf(t);
    return fmt::format("{:02d}:{:02d}", local.hour, local.minute);
}

std::optional<std::chrono::year_month_day> parseCalendarDate(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    Cursor c{text};
    DateTimeText t;
    if (!(readDate(c, t) && c.done() && valid(t))) return std::nullopt;
    return dateOf(t);
}

bool isCalendarDate(std::string_view text) {
    return parseCalendarDate(text).has_value();
}

std::string formatCalendarDate(std::chrono::year_month_day date) {
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<std::string> addCalendarDays(std::string_view date, int64_t days) {
    auto start = parseCalendarDate(date);
    if (!start) return std::nullopt;
    constexpr int64_t kLimit = 3'650'000;  // about ten thousand years
    days = std::clamp<int64_t>(days, -kLimit, kLimit);
    // Counting in sys_days carries across months and leap years: 2025-02-28 plus 1 gives
    // 2025-03-01.
    return formatCalendarDate(std::chrono::sys_days{*start} + std::chrono::days{days});
}

}  // namespace dosarin
