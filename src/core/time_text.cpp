#include "core/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace dosarin {
namespace {

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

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

bool readClock(Cursor& c, DateTimeText& t, bool withSeconds) {
    if (!(c.digits(2, t.hour) && c.literal(':') && c.digits(2, t.minute))) return false;
    if (!withSeconds) return true;
    if (!(c.literal(':') && c.digits(2, t.second))) return false;
    if (c.pos < c.s.size() && (c.s[c.pos] == '.' || c.s[c.pos] == ',')) {
        size_t start = ++c.pos;
        int nanos = 0, count = 0;
        while (c.pos < c.s.size() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + (c.s[c.pos] - '0');
            ++count;
            ++c.pos;
        }
        if (c.pos == start) return false;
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
    t.offsetSeconds = sign * (hh * 3600 + mm * 60);
    return true;
}

bool valid(const DateTimeText& t) {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysInMonth(t.year, t.month) &&
           t.hour <= 23 && t.minute <= 59 && t.second <= 59;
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

TimePoint DateTimeText::toTimePoint() const {
    long long secs = daysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL +
                     second - offsetSeconds;
    return TimePoint(std::chrono::seconds(secs)) +
           std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

namespace {
// Writes a zero-padded number of `width` digits at out.
char* putDigits(char* out, int value, int width) {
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
        int len = 9;
        while (len > 0 && frac[len - 1] == '0') --len;
        for (int i = 0; i < len; ++i) *p++ = frac[i];
    }
    if (offsetSeconds == 0) {
        *p++ = 'Z';
    } else {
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
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    struct Form {
        char separator;  // ' ' or 'T' between date and time; 0 for a date alone
        bool seconds;
        bool offset;
    };
    static const Form forms[] = {{' ', true, true},  {'T', true, true},   {' ', true, false},
                                 {'T', true, false}, {' ', false, false}, {'T', false, false},
                                 {0, false, false}};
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

std::string normalizeDateTime(std::string_view text) {
    if (auto t = parseDateTime(text)) return t->toRfc3339();
    return std::string(text);
}

namespace {
std::tm localParts(TimePoint t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    return local;
}
}  // namespace

std::string formatRfc3339Local(TimePoint t) {
    std::tm local = localParts(t);
    DateTimeText d;
    d.year = local.tm_year + 1900;
    d.month = local.tm_mon + 1;
    d.day = local.tm_mday;
    d.hour = local.tm_hour;
    d.minute = local.tm_min;
    d.second = local.tm_sec;
    d.offsetSeconds = static_cast<int>(local.tm_gmtoff);
    return d.toRfc3339();
}

std::string localDate(TimePoint t) {
    std::tm local = localParts(t);
    return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday);
}

std::string localHourMinute(TimePoint t) {
    std::tm local = localParts(t);
    return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

bool isCalendarDate(std::string_view text) {
    if (text.size() != 10) return false;
    Cursor c{text};
    DateTimeText t;
    return readDate(c, t) && c.done() && valid(t);
}

}  // namespace dosarin
