// ReminderService: creation, listing, switching and deletion of reminders.
#include "reminders/reminder.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "core/database.h"
#include "core/time_text.h"
#include "core/undo_store.h"
#include "reminders/due_rule.h"
#include "reminders/reminder_rows.h"

namespace dosarin {

namespace reminder_rows {
namespace {

// Names by column position, used for the text of the NULL error. The order has to match the
// indexes that read() and unreadable() use, so a column added to the select must be added here, in
// read() and in the bound of 11 in unreadable().
constexpr const char* kColumnNames[] = {"id",
                                        "medication_id",
                                        "patient_id",
                                        "title",
                                        "reminder_time",
                                        "repeat_pattern",
                                        "is_active",
                                        "COALESCE(r.last_triggered, '')",
                                        "created_at",
                                        "patient_name",
                                        "medication_name"};

// For column 3 the text is: sql: Scan error on column index 3, name "title": converting NULL to
// string is unsupported.
Error nullColumn(int column, std::string_view type) {
    return Error(fmt::format(
        "sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
        column, kColumnNames[column], type));
}

}  // namespace

// The tail is pasted in as SQL, so values belong in ? placeholders and are bound by the caller.
// Tails name the reminders table by its alias r.
std::string withTail(std::string_view tail) {
    std::string sql(kSelect);
    sql += ' ';
    sql += tail;
    return sql;
}

// The ids travel as one bound JSON array, so the statement text is the same however many there
// are. Without an ORDER BY the rows come back in no promised order, and a caller that needs one
// must restore it.
const std::string& byIds() {
    static const std::string sql = withTail("WHERE r.id IN (SELECT value FROM json_each(?))");
    return sql;
}

// The ids 4 and 9 give [4,9]; an empty span gives [], which matches no row. A length above 1 means
// that something already follows the bracket, so a comma is due.
std::string idArray(std::span<const int64_t> ids) {
    std::string text = "[";
    for (int64_t id : ids) {
        if (text.size() > 1) text += ',';
        text += std::to_string(id);
    }
    text += ']';
    return text;
}

// Names the first NULL column, or gives nullopt when the row can be handed to read(). Call it
// before read(), which does no NULL check of its own.
std::optional<Error> unreadable(const Row& row) {
    for (int column = 0; column < 11; ++column) {
        if (!row.isNull(column)) continue;
        // Columns 0, 1, 2 and 6 are the ones read() takes as integers; the rest are texts.
        bool integer = column <= 2 || column == 6;
        return nullColumn(column, integer ? "int64" : "string");
    }
    return std::nullopt;
}

// Fills the fields by position and expects a row that passed unreadable(). next_due is not a
// column: GetUpcomingReminders works it out and sets it.
Reminder read(const Row& row) {
    Reminder r;
    r.id = row.int64(0);
    r.medication_id = row.int64(1);
    r.patient_id = row.int64(2);
    r.title = row.text(3);
    r.reminder_time = row.text(4);
    r.repeat_pattern = row.text(5);
    r.is_active = row.int64(6) == 1;  // only the stored 1 counts as active
    r.last_triggered = row.text(7);
    r.created_at = row.text(8);
    r.patient_name = row.text(9);
    r.medication_name = row.text(10);
    return r;
}

}  // namespace reminder_rows

namespace {

// Shared body of the plain lists. The args are bound to the placeholders of the tail in order, and
// queryContext heads the message when the query itself fails. A bad row is reported through
// rows.error instead, so both have to be checked before the rows are returned.
template <class... A>
Result<std::vector<Reminder>> listReminders(std::string_view tail, std::string_view queryContext,
                                            const A&... args) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    reminder_rows::Collector rows;
    auto done = (*db)->query(
        reminder_rows::withTail(tail), [&](const Row& row) { rows(row); }, args...);
    if (!done) return failWrap(queryContext, done.error());
    if (rows.error) return failWrap("failed to scan reminder", *rows.error);
    return std::move(rows.rows);
}

}  // namespace

// An id of 0 or less inserts, a positive one updates. The result is the caller's record, with id
// and created_at filled in after an insert; it is not read back from the table.
Result<Reminder> ReminderService::SaveReminder(const Reminder& reminder) {
    // A one-time reminder for a moment already gone would ring at the next check: refused,
    // so that what the pharmacist set is what rings. A switched-off one may keep its past.
    if (reminder.is_active && isCalendarDate(reminder.repeat_pattern)) {
        // One clock reading serves both the date and the time test, so midnight cannot fall
        // between them.
        const TimePoint now = clock_();
        const std::string today = localDate(now);
        if (reminder.repeat_pattern < today)
            return fail("that date has passed: choose today or a later day");
        // The current minute is still accepted: at 14:30 a reminder for "14:29" is refused and one
        // for "14:30" is kept, which decide() then finds due at once because it compares with <=.
        if (reminder.repeat_pattern == today && reminder.reminder_time < localHourMinute(now))
            return fail("that time has already passed today: choose a later time or another day");
    }
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    Reminder saved = reminder;
    if (reminder.id <= 0) {
        std::string createdAt = formatRfc3339Local(clock_());
        auto inserted = (*db)->exec(
            "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
            "repeat_pattern, "
            "is_active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            reminder.medication_id, reminder.patient_id, reminder.title, reminder.reminder_time,
            reminder.repeat_pattern, reminder.is_active, createdAt);
        if (!inserted) return failWrap("failed to create reminder", inserted.error());
        saved.id = inserted->lastInsertId;
        saved.created_at = createdAt;
        return saved;
    }
    // last_triggered is left alone, so a reminder that already fell due today stays out of the
    // pattern selection until tomorrow even when its time is edited.
    auto updated = (*db)->exec(
        "UPDATE reminders SET medication_id=?, patient_id=?, title=?, reminder_time=?, "
        "repeat_pattern=?, is_active=?, synced_at=NULL WHERE id=?",
        reminder.medication_id, reminder.patient_id, reminder.title, reminder.reminder_time,
        reminder.repeat_pattern, reminder.is_active, reminder.id);
    if (!updated) return failWrap("failed to update reminder", updated.error());
    return saved;
}

Result<std::vector<Reminder>> ReminderService::GetReminders() {
    return listReminders("ORDER BY r.reminder_time ASC", "failed to query reminders");
}

Result<RemindersPage> ReminderService::GetRemindersPage(std::optional<int64_t> offset,
                                                        std::optional<int64_t> limit) {
    // Out-of-range requests are pulled into range rather than refused: offset -5 with limit 0
    // reads one row from the start. An offset beyond the end gives no entries but still the full
    // total.
    const int64_t skip = std::max<int64_t>(offset.value_or(0), 0);
    const int64_t take = std::clamp<int64_t>(limit.value_or(kPage), 1, kPageMost);
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // One read transaction, so the count and the page agree.
    auto tx = (*db)->begin(false);
    if (!tx) return failWrap("failed to query reminders", tx.error());
    RemindersPage page;
    auto counted = tx->queryOne("SELECT COUNT(*) FROM reminders",
                                [&](const Row& row) { page.total = row.int64(0); });
    if (!counted) return failWrap("failed to query reminders", counted.error());
    reminder_rows::Collector rows;
    // The id breaks ties between reminders with the same time; without it a row could show up on
    // two pages or on none. The bound values follow the SQL: take for LIMIT, then skip for OFFSET.
    auto done = tx->query(
        reminder_rows::withTail("ORDER BY r.reminder_time ASC, r.id ASC LIMIT ? OFFSET ?"),
        [&](const Row& row) { rows(row); }, take, skip);
    if (!done) return failWrap("failed to query reminders", done.error());
    if (rows.error) return failWrap("failed to scan reminder", *rows.error);
    page.entries = std::move(rows.rows);
    return page;
}

Result<std::vector<Reminder>> ReminderService::GetRemindersByPatient(int64_t patientId) {
    return listReminders("WHERE r.patient_id=? ORDER BY r.reminder_time ASC",
                         "failed to query reminders", patientId);
}

// A negative limit returns every reminder that will ring, 0 returns none. Order is by next day,
// then time of day, then id.
Result<std::vector<Reminder>> ReminderService::GetUpcomingReminders(int64_t limit) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // One reading. Each switched-on reminder's next ring is worked out from the columns its
    // index holds; only the first `limit` are then read in full.
    auto tx = (*db)->begin();
    if (!tx) return failWrap("failed to query upcoming reminders", tx.error());
    const due_rule::Moment m = due_rule::momentOf(clock_());
    struct Next {
        std::chrono::sys_days day;
        std::string time;
        int64_t id;
    };
    std::vector<Next> next;
    auto read = tx->query(
        "SELECT id, reminder_time, repeat_pattern, COALESCE(last_triggered, '') FROM reminders "
        "WHERE is_active = 1",
        [&](const Row& row) {
            std::string time = row.text(1);
            // Reminders that never fall due give nullopt and are left out. A weekly one last
            // marked on 3 June and looked at on 5 June gets 10 June. The time is moved away only
            // after nextDueDay has used it.
            if (auto day = due_rule::nextDueDay(row.text(2), time, row.text(3), m))
                next.push_back({*day, std::move(time), row.int64(0)});
        });
    if (!read) return failWrap("failed to query upcoming reminders", read.error());
    auto sooner = [](const Next& a, const Next& b) {
        return std::tie(a.day, a.time, a.id) < std::tie(b.day, b.time, b.id);
    };
    // With 200 candidates and a limit of 5, only the 5 soonest are put in order and the unsorted
    // rest is cut off. The size test also keeps begin() + limit inside the vector.
    if (limit >= 0 && next.size() > static_cast<size_t>(limit)) {
        std::partial_sort(next.begin(), next.begin() + limit, next.end(), sooner);
        next.resize(static_cast<size_t>(limit));
    } else {
        std::sort(next.begin(), next.end(), sooner);
    }
    if (next.empty()) return std::vector<Reminder>{};

    std::vector<int64_t> ids;
    for (const Next& n : next) ids.push_back(n.id);
    reminder_rows::Collector rows;
    read = tx->query(
        reminder_rows::byIds(), [&](const Row& row) { rows(row); }, reminder_rows::idArray(ids));
    if (!read) return failWrap("failed to query upcoming reminders", read.error());
    if (rows.error) return failWrap("failed to scan reminder", *rows.error);
    // Restores the order of next, which the query by ids does not keep. The pointers lead into
    // rows.rows, so that vector must not grow or shrink while the map is in use.
    std::unordered_map<int64_t, Reminder*> byId;
    for (Reminder& r : rows.rows) byId.emplace(r.id, &r);
    std::vector<Reminder> upcoming;
    upcoming.reserve(next.size());
    for (const Next& n : next) {
        auto r = byId.find(n.id);
        if (r == byId.end()) continue;  // the same reading: not expected
        r->second->next_due = formatCalendarDate(std::chrono::year_month_day{n.day});
        upcoming.push_back(std::move(*r->second));
    }
    return upcoming;
}

// The flip happens inside the UPDATE, so no value read earlier can be stale. Whatever is not 1
// becomes 1, matching read(), which shows such a reminder as inactive.
Result<> ReminderService::ToggleReminder(int64_t id) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    auto done = (*db)->exec(
        "UPDATE reminders SET is_active = CASE WHEN is_active = 1 THEN 0 ELSE 1 END, "
        "synced_at=NULL WHERE id=?",
        id);
    if (!done) return failWrap("failed to toggle reminder", done.error());
    return {};
}

Result<int64_t> ReminderService::DeleteReminder(int64_t id) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to delete reminder", tx.error());
    // A pending recall of the reminder goes with it; both are kept for an undo.
    DeletedRows taken;
    auto recalls = taken.take(*tx, "reminder_recalls", "reminder_id=?", id);
    if (!recalls) return failWrap("failed to delete reminder", recalls.error());
    auto done = taken.take(*tx, "reminders", "id=?", id);
    if (!done) return failWrap("failed to delete reminder", done.error());
    if (auto r = tx->commit(); !r) return failWrap("failed to delete reminder", r.error());
    // Reached only after the commit, so a deletion that failed leaves nothing to undo. The number
    // returned comes from keepForUndo.
    return keepForUndo(std::move(taken));
}

// Counts by the switch alone. A reminder whose pattern never falls due is included here, though
// GetUpcomingReminders leaves it out.
Result<int64_t> ReminderService::GetActiveReminderCount() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    int64_t count = 0;
    auto done = (*db)->queryOne("SELECT COUNT(*) FROM reminders WHERE is_active = 1",
                                [&](const Row& row) { count = row.int64(0); });
    if (!done) return std::unexpected(done.error());  // the database's own text, unwrapped
    return count;
}

}  // namespace dosarin
