// The due-reminder selection: which reminders fall due at this moment, and their marking.
//
// Repeat patterns, compared byte-wise and case-sensitively:
//   "once"                 due once its time of day has come; then switched off
//   "daily"                due every day once its time of day has come
//   "weekly"               due once its time of day has come when it never fell due or last
//                          fell due at least 7 days ago (by the local date it was marked on)
//   a date (10 bytes, not below "2000-01-01")
//                          earlier than today: due at once; on today: due once its time of
//                          day has come; either way it is a one-time reminder and is
//                          switched off when it falls due
//   an English weekday     due on that weekday once its time of day has come
//   anything else          never due
// A reminder falls due at most once per local day: the candidates are the active ones whose
// last_triggered is not from today.
//
// Besides, a recall (reminder_recalls, written when a call outcome asks for the call to be
// tried again) makes its reminder due once, at the first check at or after its moment,
// whatever the reminder's pattern, is_active and last_triggered say; none of those change.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/time_text.h"
#include "reminders/due_rule.h"
#include "reminders/reminder.h"
#include "reminders/reminder_rows.h"

namespace dosarin {
namespace due_rule {
namespace {

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

bool isDatePattern(const std::string& pattern) {
    return pattern.size() == 10 && pattern >= std::string_view("2000-01-01");
}

// A weekly reminder that fell due within the last 6 days waits; a stamp that cannot be read
// counts as never, so the reminder is not silenced for good.
bool weekPassedSince(const std::string& lastTriggered, const Moment& m) {
    if (lastTriggered.empty()) return true;
    auto last = parseDateTime(lastTriggered);
    if (!last) return true;
    return (m.todayDays - std::chrono::sys_days{last->date()}).count() >= 7;
}

}  // namespace

Moment momentOf(TimePoint now) {
    const LocalTime local = localTimeOf(now);
    Moment m;
    m.stamp = formatRfc3339Local(now);
    m.timeOfDay = localHourMinute(now);
    m.today = formatCalendarDate(local.date);
    m.weekday = kWeekdays[local.weekday.c_encoding()];
    m.todayDays = std::chrono::sys_days{local.date};
    m.startOfToday = formatRfc3339Local(startOfLocalDay(now));
    return m;
}

Due decide(const std::string& pattern, const std::string& time, const std::string& lastTriggered,
           const Moment& m) {
    const bool timeHasCome = time <= m.timeOfDay;  // text order; "9:00" never comes
    if (pattern == "once") return timeHasCome ? Due::switchOff : Due::no;
    if (pattern == "daily") return timeHasCome ? Due::keepActive : Due::no;
    if (pattern == "weekly")
        return timeHasCome && weekPassedSince(lastTriggered, m) ? Due::keepActive : Due::no;
    if (isDatePattern(pattern)) {
        if (pattern < m.today) return Due::switchOff;
        if (pattern == m.today) return timeHasCome ? Due::switchOff : Due::no;
        return Due::no;
    }
    if (pattern == m.weekday && timeHasCome) return Due::keepActive;
    return Due::no;
}

std::optional<std::chrono::sys_days> nextDueDay(const std::string& pattern, const std::string& time,
                                                const std::string& lastTriggered, const Moment& m) {
    using std::chrono::days;
    const bool triggeredToday = !lastTriggered.empty() && lastTriggered >= m.startOfToday;
    // The first day a candidate can be: once a reminder fell due today, tomorrow.
    const std::chrono::sys_days first = m.todayDays + days(triggeredToday ? 1 : 0);
    if (isDatePattern(pattern)) {
        if (pattern <= m.today) return m.todayDays;  // at the next check (or already today)
        auto date = parseCalendarDate(pattern);
        if (!date) return std::nullopt;
        return std::chrono::sys_days{*date};
    }
    if (time > "23:59") return std::nullopt;  // never comes as text ("9:00", "24:00")
    if (pattern == "once" || pattern == "daily") return first;
    if (pattern == "weekly") {
        std::chrono::sys_days day = first;
        if (auto last = parseDateTime(lastTriggered))
            day = std::max(day, std::chrono::sys_days{last->date()} + days(7));
        return day;
    }
    for (int i = 0; i < 7; ++i) {
        const std::chrono::sys_days day = first + days(i);
        if (pattern == kWeekdays[std::chrono::weekday{day}.c_encoding()]) return day;
    }
    return std::nullopt;
}

}  // namespace due_rule

using due_rule::Due;
using due_rule::Moment;

Result<std::vector<Reminder>> ReminderService::GetDueReminders() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const TimePoint now = clock_();
    const Moment m = due_rule::momentOf(now);

    struct Found {
        Reminder reminder;
        Due due;
    };
    std::vector<Found> due;
    std::optional<Error> scanError;
    static const std::string candidates = reminder_rows::withTail(
        "WHERE r.is_active = 1 AND (r.last_triggered IS NULL OR r.last_triggered < ?)");
    auto read = (*db)->query(
        candidates,
        [&](const Row& row) {
            if (scanError) return;
            scanError = reminder_rows::unreadable(row);
            if (scanError) return;
            // Decide on the three texts first; only due rows are read in full.
            Due d = due_rule::decide(row.text(5), row.text(4), row.text(7), m);
            if (d != Due::no) due.push_back({reminder_rows::read(row), d});
        },
        m.startOfToday);
    if (!read) return failWrap("failed to query due reminders", read.error());
    if (scanError) return failWrap("failed to scan reminder", *scanError);

    // Recalls that have come; a reminder due by its pattern as well is returned once.
    std::vector<int64_t> recalled;
    static const std::string recalls = reminder_rows::withTail(
        "JOIN reminder_recalls c ON c.reminder_id = r.id WHERE c.rang = 0 AND c.recall_epoch <= "
        "? ORDER BY c.recall_epoch");
    const int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto readRecalls = (*db)->query(
        recalls,
        [&](const Row& row) {
            if (scanError) return;
            scanError = reminder_rows::unreadable(row);
            if (scanError) return;
            const int64_t id = row.int64(0);
            recalled.push_back(id);
            for (const Found& f : due)
                if (f.reminder.id == id) return;
            due.push_back({reminder_rows::read(row), Due::no});
        },
        nowSeconds);
    if (!readRecalls) return failWrap("failed to query due reminders", readRecalls.error());
    if (scanError) return failWrap("failed to scan reminder", *scanError);

    // Marked only once every candidate is read, one update per due reminder. The updates
    // share one transaction so a check costs one commit (one WAL sync) rather than one per
    // reminder; a failed update still rolls back alone. A failure is ignored either way:
    // last_triggered stays as it was, so the next selection returns the reminder again.
    auto markAll = [&](Executor& on) {
        for (const Found& f : due) {
            if (f.due == Due::switchOff)
                (void)on.exec("UPDATE reminders SET last_triggered=?, is_active=0 WHERE id=?",
                              m.stamp, f.reminder.id);
            else if (f.due == Due::keepActive)
                (void)on.exec("UPDATE reminders SET last_triggered=? WHERE id=?", m.stamp,
                              f.reminder.id);
        }
        for (int64_t id : recalled)
            (void)on.exec("UPDATE reminder_recalls SET rang=1 WHERE reminder_id=?", id);
    };
    if (!due.empty()) {
        if (auto tx = (*db)->begin()) {
            markAll(*tx);
            (void)tx->commit();
        } else {
            markAll(**db);
        }
    }

    std::vector<Reminder> result;
    result.reserve(due.size());
    for (Found& f : due) result.push_back(std::move(f.reminder));
    return result;
}

}  // namespace dosarin
