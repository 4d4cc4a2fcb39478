// CallService's lists and report: today's calls a page at a time, the late-refill list, the
// history of calls and removals, their CSV export, and the report over a period.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "calls/call_service.h"
#include "calls/csv.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/utf8.h"

namespace dosarin {
namespace {

// A paged request that gives no limit gets 50 rows. The exports go round pageOf with a limit of
// -1, so these two numbers don't bound them.
constexpr int64_t kPage = 50;
constexpr int64_t kPageMost = 500;
constexpr size_t kNoteLimit = 500;
// Counts both ends of the period: 2024-01-01 to 2024-12-31 is 366 days and passes, one day more is
// refused.
constexpr int64_t kReportDaysMost = 366;
constexpr int64_t kReportDaysDefault = 30;
constexpr int64_t kCameBackDays = 15;

// Stored as the outcome of a removal. The SQL texts below spell the same words out, so a change
// here has to be made there too, or removals would no longer close a late spell.
constexpr std::string_view kRemoved = "Removed from list";
// RemoveFromLateList accepts only an exact match with one of these, and tests "Other" by its
// literal text to demand a note.
constexpr std::array<std::string_view, 6> kRemovalReasons = {
    "Not responding",       "Wrong number", "Moved to another pharmacy",
    "Stopped the medicine", "Died",         "Other"};

// When each medication went late: the moment its refill or course-end reminder was due, for
// one that has rung (a date reminder's date and time of day, else the moment it last rang),
// and its refill date once that has passed (?1 is today's local date). Moments are local
// wall-clock text ("YYYY-MM-DDTHH:MM" or "YYYY-MM-DD"), which compares with the services' RFC
// 3339 local stamps as text. With onlyStale, only the medications of the patients in
// late_refills_stale, their reminders found through the index of rung reminders; without, every
// reminder is read in turn (the "+" keeps that index out, which would only add a look-up each).
std::string sinceSql(bool onlyStale) {
    const std::string_view stale = " IN (SELECT patient_id FROM late_refills_stale)";
    // A repeat_pattern of '2024-05-01' with a reminder_time of '09:30' gives the moment
    // '2024-05-01T09:30'; any other pattern takes the first 16 characters of last_triggered. The
    // rows from refill dates carry reminder_id 0, as no reminder stands behind them. One
    // medication can yield several rows, which the callers reduce in their own way.
    return "since(medication_id, reminder_id, since) AS (SELECT medication_id, id, CASE WHEN "
           "length(repeat_pattern) = 10 AND repeat_pattern >= '2000-01-01' THEN repeat_pattern "
           "|| 'T' || reminder_time ELSE substr(last_triggered, 1, 16) END FROM reminders WHERE " +
           std::string(onlyStale ? "" : "+") +
           "medication_id > 0 AND last_triggered IS NOT NULL AND last_triggered != '' AND "
           "(title LIKE '%refill%' OR title LIKE 'Drug ending soon: %')" +
           (onlyStale ? " AND medication_id IN (SELECT id FROM medications WHERE patient_id" +
                            std::string(stale) + ")"
                      : std::string()) +
           " UNION ALL SELECT id, 0, refill_date FROM medications WHERE length(refill_date) = 10 "
           "AND refill_date >= '2000-01-01' AND refill_date < ?1" +
           (onlyStale ? " AND patient_id" + std::string(stale) : std::string()) + ")";
}

// The late list's rows as of today (?1), into late_refills: per medication its earliest late
// moment, kept while its patient has had no "Reached" call, no removal and no other new
// prescription item since.
std::string lateRowsSql(bool onlyStale) {
    // SQLite fills the bare s.reminder_id from the row that holds the MIN, so the reminder belongs
    // to the earliest moment. A bare date sorts before every stamp of the same day, so a call at
    // '2024-05-01T09:00' closes a spell since '2024-05-01'. The replace matters because a space
    // sorts before 'T': '2024-05-01 10:00' would otherwise count as earlier than
    // '2024-05-01T09:00'.
    return "WITH " + sinceSql(onlyStale) +
           ", late AS (SELECT m.id AS medication_id, m.patient_id, s.reminder_id, MIN(s.since) "
           "AS since FROM since s JOIN medications m ON m.id = s.medication_id GROUP BY m.id) "
           "INSERT INTO late_refills (medication_id, patient_id, reminder_id, since) SELECT "
           "medication_id, patient_id, reminder_id, since FROM late l WHERE NOT EXISTS (SELECT 1 "
           "FROM call_outcomes c WHERE c.patient_id = l.patient_id AND c.outcome IN ('Reached', "
           "'Removed from list') AND c.created_at >= l.since) AND NOT EXISTS (SELECT 1 FROM "
           "medications n WHERE n.patient_id = l.patient_id AND n.id != l.medication_id AND "
           "replace(n.created_at, ' ', 'T') > l.since)";
}

// One page of a list: its count, and its rows in order joined to what they show. Both take
// the filter's values; the rows then the page's limit (-1 for all) and offset, then extra.
struct PageSql {
    std::string count, rows;
};

// The parameter numbers in a PageSql follow from the order bound here: filter, limit, offset,
// extra. With no filter the limit is ?1, the offset ?2 and the first extra ?3; with three filter
// values the limit is ?4. The count is given the filter alone, so its text can't use the others.
Result<> readPage(Executor& db, const PageSql& sql, std::span<const SqlValue> filter, int64_t skip,
                  int64_t take, std::span<const SqlValue> extra, int64_t& total,
                  const RowFn& onRow) {
    auto counted =
        db.queryOneValues(sql.count, filter, [&](const Row& row) { total = row.int64(0); });
    if (!counted) return std::unexpected(counted.error());
    // An empty list needs no second query. An offset past the end still reports the full total,
    // with no rows.
    if (total == 0) return {};
    std::vector<SqlValue> values(filter.begin(), filter.end());
    values.push_back(take);
    values.push_back(skip);
    values.insert(values.end(), extra.begin(), extra.end());
    return db.queryValues(sql.rows, values, onRow);
}

// The late list oldest first; ?3 is today's local date, for the days late.
const PageSql kLatePage = {
    "SELECT COUNT(*) FROM late_refills",
    "SELECT g.patient_id, p.first_name || ' ' || p.last_name, p.phone, g.medication_id, m.name, "
    "g.reminder_id, g.since, CAST(julianday(?3) - julianday(substr(g.since, 1, 10)) AS "
    "INTEGER), COALESCE(c.created_at, ''), COALESCE(c.outcome, '') FROM (SELECT * FROM "
    "late_refills ORDER BY since, medication_id LIMIT ?1 OFFSET ?2) g JOIN patients p ON p.id = "
    "g.patient_id JOIN medications m ON m.id = g.medication_id LEFT JOIN call_outcomes c ON "
    "c.id = (SELECT MAX(id) FROM call_outcomes WHERE patient_id = g.patient_id) ORDER BY "
    "g.since, g.medication_id"};

// Out-of-range requests are bent into range, not refused: an offset of -5 becomes 0, a limit of 0
// becomes 1 and one of 9999 becomes 500.
std::pair<int64_t, int64_t> pageOf(std::optional<int64_t> offset, std::optional<int64_t> limit) {
    return {std::max<int64_t>(offset.value_or(0), 0),
            std::clamp<int64_t>(limit.value_or(kPage), 1, kPageMost)};
}

// A number as stored is shown masked; masking a masked number changes nothing.
std::string masked(const std::string& phone) {
    return phone.empty() ? std::string() : maskPhone(phone);
}

// The day's calls carry no number of their own: each patient's masked number, read once.
Result<> fillPhones(Database& db, std::vector<TodaysCall>& calls) {
    std::unordered_map<int64_t, std::string> phones;
    for (TodaysCall& c : calls) {
        // The patient's entry is made first and filled by the callback, so a patient with several
        // calls costs one query. If no row is found the number stays empty, and that too is
        // remembered.
        auto [it, added] = phones.try_emplace(c.patient_id);
        if (added) {
            auto read = db.queryOne(
                "SELECT phone FROM patients WHERE id=?",
                [&](const Row& row) { it->second = masked(row.text(0)); }, c.patient_id);
            if (!read) return failWrap("failed to query today's calls", read.error());
        }
        c.phone = it->second;
    }
    return {};
}

// Brings late_refills to today: worked out whole when it never was or the date went back,
// else again for the patients marked stale, with those whose refill date has passed since.
Result<> refreshLateRefills(Database& db, const std::string& today) {
    // The late list is kept in a table, not worked out at each read. late_refills_as_of holds the
    // date it was last worked out for, and late_refills_stale the patients to work out again. Any
    // change other than a refill date passing must reach late_refills_stale by another route, or
    // an incremental pass won't see it.
    std::string asOf;
    bool stale = false;
    const auto readState = [&](Executor& on) -> Result<> {
        // Both are reset because the callbacks run only when a row exists; without this the second
        // read could keep what the first one found.
        asOf.clear();
        stale = false;
        auto read = on.queryOne("SELECT as_of FROM late_refills_as_of WHERE id = 1",
                                [&](const Row& row) { asOf = row.text(0); });
        if (!read) return std::unexpected(read.error());
        auto marked = on.queryOne("SELECT 1 FROM late_refills_stale LIMIT 1",
                                  [&](const Row&) { stale = true; });
        if (!marked) return std::unexpected(marked.error());
        return {};
    };
    if (auto r = readState(db); !r) return r;
    // The usual case ends here, with two small reads and no transaction.
    if (asOf == today && !stale) return {};
    auto tx = db.begin(true);
    if (!tx) return std::unexpected(tx.error());
    // Read again inside the transaction, as another connection may have refreshed the list since
    // the first look. If it did, the stale set is empty and the statements below change no late
    // rows.
    if (auto r = readState(*tx); !r) return r;
    // After the date goes back, rows may be late only by the later date, and no stale mark points
    // to them, so everything is worked out again.
    const bool whole = asOf.empty() || today < asOf;
    // With the list as of 2024-05-01 and today 2024-05-03, the refill dates of 1 and 2 May are
    // newly passed: the earlier run took only dates before 1 May. IGNORE allows for patients
    // already marked or having several such medications.
    if (!whole && today > asOf) {
        auto passed = tx->exec(
            "INSERT OR IGNORE INTO late_refills_stale (patient_id) SELECT patient_id FROM "
            "medications WHERE length(refill_date) = 10 AND refill_date >= ? AND refill_date < ?",
            asOf, today);
        if (!passed) return std::unexpected(passed.error());
    }
    // Built once and kept for the life of the program; the string views in the list below point
    // into them.
    static const std::string all = lateRowsSql(false), onlyStale = lateRowsSql(true);
    // The order matters: the old rows go before the new ones are inserted, and the stale set is
    // emptied last because the two statements before it select by it. The flag says which
    // statement has a ?1 to bind.
    for (const auto& [sql, withToday] : std::initializer_list<std::pair<std::string_view, bool>>{
             {whole ? "DELETE FROM late_refills"
                    : "DELETE FROM late_refills WHERE patient_id IN (SELECT patient_id FROM "
                      "late_refills_stale)",
              false},
             {whole ? all : onlyStale, true},
             {"DELETE FROM late_refills_stale", false},
         }) {
        auto done = withToday ? tx->exec(sql, today) : tx->exec(sql);
        if (!done) return std::unexpected(done.error());
    }
    // The date is saved in the same transaction as the rows, so a failure part-way leaves both as
    // they were and the next read tries again.
    auto dated =
        tx->exec("INSERT OR REPLACE INTO late_refills_as_of (id, as_of) VALUES (1, ?)", today);
    if (!dated) return std::unexpected(dated.error());
    return tx->commit();
}

// Shared by the page and the export. Rows are appended to page.entries, so the caller passes a
// fresh page.
Result<> lateRows(Database& db, const std::string& today, int64_t skip, int64_t take,
                  LateListPage& page) {
    if (auto r = refreshLateRefills(db, today); !r)
        return failWrap("failed to query late refills", r.error());
    const std::array<SqlValue, 1> extra{sqlValue(today)};
    auto rows = readPage(db, kLatePage, {}, skip, take, extra, page.total, [&](const Row& row) {
        LateRefill e;
        e.patient_id = row.int64(0);
        e.patient_name = row.text(1);
        e.phone = masked(row.text(2));
        e.medication_id = row.int64(3);
        e.medication_name = row.text(4);
        e.reminder_id = row.int64(5);
        e.late_since = row.text(6);
        // Whole calendar days, the time of day cut off: late since '2024-05-01T09:30' is 3 days
        // late on 2024-05-04. A moment dated after today shows 0, not a negative number.
        e.days_late = std::max<int64_t>(row.int64(7), 0);
        e.last_attempt_at = row.text(8);
        e.last_outcome = row.text(9);
        page.entries.push_back(std::move(e));
    });
    if (!rows) return failWrap("failed to query late refills", rows.error());
    return {};
}

// The history's bounds as stamps: from's midnight and the day after to, as text.
Result<std::pair<std::string, std::string>> historyBounds(const CallHistoryFilter& filter) {
    // A bound not given stays empty, which the WHERE text reads as no bound. A to of '2024-05-31'
    // becomes '2024-06-01' and is compared with "<", so all stamps of the 31st are kept whatever
    // their time.
    std::string from, until;
    if (!filter.from.empty()) {
        if (!isCalendarDate(filter.from)) return fail("invalid date");
        from = filter.from;
    }
    if (!filter.to.empty()) {
        auto next = addCalendarDays(filter.to, 1);
        if (!next) return fail("invalid date");
        until = *next;
    }
    return std::pair{from, until};
}

// Used by both the count and the rows, so the total always speaks of the same filter as the page.
constexpr std::string_view kHistoryWhere =
    " WHERE (?1 = '' OR c.outcome = ?1) AND (?2 = '' OR c.created_at >= ?2) AND (?3 = '' OR "
    "c.created_at < ?3)";

// Newest first, filtered by outcome (?1) and from (?2) until (?3).
const PageSql kHistoryPage = {
    "SELECT COUNT(*) FROM call_outcomes c" + std::string(kHistoryWhere),
    "SELECT c.id, c.patient_id, COALESCE(p.first_name || ' ' || p.last_name, ''), "
    "COALESCE(p.phone, ''), c.reminder_id, COALESCE(m.name, ''), c.outcome, c.reason, c.note, "
    "c.account_email, c.created_at FROM call_outcomes c LEFT JOIN patients p ON p.id = "
    "c.patient_id LEFT JOIN reminders r ON c.reminder_id > 0 AND r.id = c.reminder_id LEFT JOIN "
    "medications m ON m.id = r.medication_id" +
        std::string(kHistoryWhere) + " ORDER BY c.created_at DESC, c.id DESC LIMIT ?4 OFFSET ?5"};

Result<> historyRows(Database& db, const CallHistoryFilter& filter, int64_t skip, int64_t take,
                     CallHistoryPage& page) {
    auto bounds = historyBounds(filter);
    if (!bounds) return std::unexpected(bounds.error());
    const auto& [from, until] = *bounds;
    // The order here is that of ?1, ?2 and ?3 in kHistoryWhere.
    const std::array<SqlValue, 3> values{sqlValue(filter.outcome), sqlValue(from), sqlValue(until)};
    auto rows = readPage(db, kHistoryPage, values, skip, take, {}, page.total, [&](const Row& row) {
        CallHistoryEntry e;
        e.id = row.int64(0);
        e.patient_id = row.int64(1);
        e.patient_name = row.text(2);
        e.phone = masked(row.text(3));
        e.reminder_id = row.int64(4);
        e.medication_name = row.text(5);
        e.outcome = row.text(6);
        e.reason = row.text(7);
        e.note = row.text(8);
        e.account_email = row.text(9);
        e.created_at = row.text(10);
        page.entries.push_back(std::move(e));
    });
    if (!rows) return failWrap("failed to query call history", rows.error());
    return {};
}

// The date must already be known to be valid, since the parsed value is used unchecked. The report
// checks its two ends first, and its day entries come from dateOf.
std::chrono::sys_days daysOf(const std::string& date) {
    return std::chrono::sys_days(*parseCalendarDate(date));
}

std::string dateOf(std::chrono::sys_days d) {
    return formatCalendarDate(std::chrono::year_month_day(d));
}

}  // namespace

// The rows statement GetLateList runs, still with its parameters: limit, offset, then today's
// date. It reads late_refills as it stands and doesn't refresh it.
const std::string& CallService::lateListSql() {
    return kLatePage.rows;
}

Result<TodaysCallsPage> CallService::GetTodaysCallsPage(std::optional<int64_t> offset,
                                                        std::optional<int64_t> limit) {
    const auto [skip, take] = pageOf(offset, limit);
    // The paging is done by todaysCalls, so numbers are looked up only for the patients on this
    // page.
    auto read = todaysCalls(skip, take);
    if (!read) return std::unexpected(read.error());
    TodaysCallsPage page = std::move(*read);
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    if (auto r = fillPhones(**db, page.entries); !r) return std::unexpected(r.error());
    return page;
}

Result<LateListPage> CallService::GetLateList(std::optional<int64_t> offset,
                                              std::optional<int64_t> limit) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const auto [skip, take] = pageOf(offset, limit);
    LateListPage page;
    // Reading the list can write to the database, as lateRows first brings the table to today.
    // Today is the local date by the service's clock.
    if (auto r = lateRows(**db, localDate(clock_()), skip, take, page); !r)
        return std::unexpected(r.error());
    return page;
}

Result<CallHistoryPage> CallService::GetCallHistory(const CallHistoryFilter& filter,
                                                    std::optional<int64_t> offset,
                                                    std::optional<int64_t> limit) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const auto [skip, take] = pageOf(offset, limit);
    CallHistoryPage page;
    if (auto r = historyRows(**db, filter, skip, take, page); !r) return std::unexpected(r.error());
    return page;
}

// A removal is a row in call_outcomes, not a deletion from late_refills: the rule in lateRowsSql
// drops the patient when the list is next worked out for them. It covers all the patient's
// medications late up to that moment; one that goes late afterwards brings the patient back. All
// checks on the request come before the transaction begins.
Result<CallOutcomeRecord> CallService::RemoveFromLateList(const LateRemovalRequest& request) {
    if (std::find(kRemovalReasons.begin(), kRemovalReasons.end(), request.reason) ==
        kRemovalReasons.end())
        return fail("choose a reason");
    // Trimmed before both checks, so a note of spaces alone doesn't satisfy "Other" and outer
    // spaces don't count towards the limit.
    const std::string note(trimmedOf(request.note));
    if (utf8Length(note) > kNoteLimit) return fail("note is too long (at most 500 characters)");
    if (request.reason == "Other" && note.empty()) return fail("say why in the note");
    // The callback may be unset, which is treated like an empty address: nobody is signed in, and
    // a removal must name who made it.
    const std::string email = accountEmail_ ? accountEmail_() : std::string();
    if (email.empty()) return fail("not signed in", ErrorKind::NotSignedIn);

    auto tx = beginForPatient(request.patient_id, "failed to remove from list");
    if (!tx) return std::unexpected(tx.error());
    CallOutcomeRecord saved;
    saved.patient_id = request.patient_id;
    saved.outcome = std::string(kRemoved);
    saved.reason = request.reason;
    saved.note = note;
    saved.account_email = email;
    saved.created_at = formatRfc3339Local(clock_());
    // The reminder is 0 because a removal concerns the patient and no single reminder; the
    // history's join skips ids of 0, so its medication shows empty.
    auto inserted = tx->exec(
        "INSERT INTO call_outcomes (patient_id, reminder_id, outcome, reason, note, recall_at, "
        "account_email, created_at) VALUES (?, 0, ?, ?, ?, '', ?, ?)",
        saved.patient_id, saved.outcome, saved.reason, saved.note, saved.account_email,
        saved.created_at);
    if (!inserted) return failWrap("failed to remove from list", inserted.error());
    saved.id = inserted->lastInsertId;
    if (auto c = tx->commit(); !c) return failWrap("failed to remove from list", c.error());
    return saved;
}

// The filter applies to the history only. Each list is gathered whole in memory and returned as
// one CSV text, with phone numbers masked as on the page.
Result<std::string> CallService::ExportCallList(const std::string& list,
                                                const CallHistoryFilter& filter) {
    CsvWriter csv;
    if (list == "today") {
        auto all = GetTodaysCalls();
        if (!all) return std::unexpected(all.error());
        auto db = serviceDB();
        if (!db) return std::unexpected(db.error());
        if (auto r = fillPhones(**db, *all); !r) return std::unexpected(r.error());
        csv.row(
            {"Patient", "Phone", "Medication", "Reminder", "Due", "Last outcome", "Rings again"});
        for (const TodaysCall& c : *all)
            csv.row({c.patient_name, c.phone, c.medication_name, c.title, c.due_at, c.last_outcome,
                     c.recall_at});
        return csv.text();
    }
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    if (list == "late") {
        LateListPage page;
        // A limit of -1 means no limit to SQLite, so the export has every row in the page's order.
        if (auto r = lateRows(**db, localDate(clock_()), 0, -1, page); !r)
            return std::unexpected(r.error());
        csv.row({"Patient", "Phone", "Medication", "Late since", "Days late", "Last attempt",
                 "Last outcome"});
        for (const LateRefill& e : page.entries)
            csv.row({e.patient_name, e.phone, e.medication_name, e.late_since,
                     std::to_string(e.days_late), e.last_attempt_at, e.last_outcome});
        return csv.text();
    }
    if (list == "history") {
        CallHistoryPage page;
        if (auto r = historyRows(**db, filter, 0, -1, page); !r) return std::unexpected(r.error());
        csv.row({"When", "Patient", "Phone", "Medication", "Outcome", "Reason", "Note", "By"});
        for (const CallHistoryEntry& e : page.entries)
            csv.row({e.created_at, e.patient_name, e.phone, e.medication_name, e.outcome, e.reason,
                     e.note, e.account_email});
        return csv.text();
    }
    return fail("unknown list");
}

Result<CallReport> CallService::GetCallReport(std::optional<std::string> from,
                                              std::optional<std::string> to) {
    using std::chrono::days;
    // Read once, so the default period, today's date and the open window below all rest on the
    // same moment.
    const TimePoint now = clock_();
    CallReport report;
    // An empty text counts as not given, for both ends.
    report.to = to.value_or("").empty() ? localDate(now) : *to;
    if (!isCalendarDate(report.to)) return fail("invalid date");
    // Both ends count, hence 1 - 30: a period ending on 2024-03-30 starts on 2024-03-01.
    report.from =
        from.value_or("").empty() ? *addCalendarDays(report.to, 1 - kReportDaysDefault) : *from;
    if (!isCalendarDate(report.from)) return fail("invalid date");
    const auto first = daysOf(report.from), last = daysOf(report.to);
    if (first > last) return fail("the period ends before it starts");
    if ((last - first).count() >= kReportDaysMost) return fail("choose a period of at most a year");
    // The day after the period, used as an excluded upper bound so the last day's stamps are all
    // in.
    const std::string until = dateOf(last + days(1));

    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());

    // One entry per day, also for days without calls. The query below relies on this: a day's
    // index is its distance from the first day.
    for (auto d = first; d <= last; d += days(1)) report.days.push_back({dateOf(d)});
    auto counted = (*db)->query(
        "SELECT substr(created_at, 1, 10), outcome, COUNT(*) FROM call_outcomes WHERE created_at "
        ">= ? AND created_at < ? GROUP BY 1, 2",
        [&](const Row& row) {
            // A stamp that doesn't begin with a date is left out, and the range check guards the
            // index. In a period from 2024-05-01, the row for 2024-05-04 goes to index 3.
            auto date = parseCalendarDate(row.text(0));
            if (!date) return;
            const auto at = std::chrono::sys_days(*date);
            if (at < first || at > last) return;
            CallReportDay& day = report.days[static_cast<size_t>((at - first).count())];
            // An outcome with none of these names is counted nowhere.
            const std::string outcome = row.text(1);
            const int64_t n = row.int64(2);
            if (outcome == "Reached")
                day.reached += n;
            else if (outcome == "No answer")
                day.no_answer += n;
            else if (outcome == "Call back later")
                day.call_back_later += n;
            else if (outcome == "Wrong number")
                day.wrong_number += n;
            else if (outcome == kRemoved)
                day.removed += n;
        },
        report.from, until);
    if (!counted) return failWrap("failed to query call report", counted.error());

    // Weeks from Monday, the first and last cut to the period.
    for (const CallReportDay& day : report.days) {
        const auto d = daysOf(day.date);
        // The first day opens a week whatever its weekday. For Wednesday 2024-05-01 to Tuesday
        // 2024-05-14 the weeks are 1 to 5, 6 to 12 and 13 to 14 May.
        if (report.weeks.empty() || std::chrono::weekday(d) == std::chrono::Monday)
            report.weeks.push_back({day.date, day.date});
        CallReportWeek& week = report.weeks.back();
        week.end = day.date;
        week.reached += day.reached;
        // Removals are no calls, so they are not in the week's total.
        week.calls += day.reached + day.no_answer + day.call_back_later + day.wrong_number;
    }

    // When each patient's medications went late, up to the period's end.
    std::unordered_map<int64_t, std::vector<std::pair<std::string, int64_t>>> sinceByPatient;
    // Unlike the late list, this keeps every late moment, not the earliest per medication, because
    // each call is judged against the latest one before it. The parameters are today as ?1 and the
    // period's end as ?2.
    auto since = (*db)->query(
        "WITH " + sinceSql(false) +
            " SELECT m.patient_id, s.medication_id, s.since FROM since s JOIN medications m ON "
            "m.id = s.medication_id WHERE s.since < ?2",
        [&](const Row& row) {
            sinceByPatient[row.int64(0)].push_back({row.text(2), row.int64(1)});
        },
        localDate(now), until);
    if (!since) return failWrap("failed to query call report", since.error());

    // The period's "Reached" calls of patients who have gone late, then, for those patients,
    // what can close a late spell or show that they came back: their "Reached" calls and
    // removals, and their prescription items (created_at as the local stamps compare).
    struct Call {
        int64_t id, patient;
        std::string at;
    };
    std::vector<Call> calls;
    // In id order, so that the loop below meets a patient's calls in the order they were recorded.
    auto reached = (*db)->query(
        "SELECT id, patient_id, created_at FROM call_outcomes WHERE outcome = 'Reached' AND "
        "created_at >= ? AND created_at < ? ORDER BY id",
        [&](const Row& row) {
            if (sinceByPatient.contains(row.int64(1)))
                calls.push_back({row.int64(0), row.int64(1), row.text(2)});
        },
        report.from, until);
    if (!reached) return failWrap("failed to query call report", reached.error());
    using Stamps = std::vector<std::pair<int64_t, std::string>>;  // id, moment
    std::unordered_map<int64_t, Stamps> closings, items;
    // Each patient with a call gets an entry, even if it stays empty. The entries tell collect
    // whose rows to keep, and let the loop below use at() without a missing key.
    for (const Call& c : calls) {
        closings.try_emplace(c.patient);
        items.try_emplace(c.patient);
    }
    const auto collect = [&](std::unordered_map<int64_t, Stamps>& into) {
        return [&into](const Row& row) {
            auto found = into.find(row.int64(0));
            if (found != into.end()) found->second.push_back({row.int64(1), row.text(2)});
        };
    };
    // Not limited to the period: a spell that began on 20 April and was closed by a call on the
    // 25th must not be credited to a call on 2 May in a report that starts on the 1st.
    auto closing = (*db)->query(
        "SELECT patient_id, id, created_at FROM call_outcomes WHERE outcome IN ('Reached', "
        "'Removed from list')",
        collect(closings));
    if (!closing) return failWrap("failed to query call report", closing.error());
    auto item = (*db)->query(
        "SELECT patient_id, id, replace(created_at, ' ', 'T') FROM medications WHERE created_at "
        "IS NOT NULL",
        collect(items));
    if (!item) return failWrap("failed to query call report", item.error());

    // "Came back": each patient's first "Reached" call after going late (no other "Reached",
    // removal or new prescription item between), then a new item within 15 days of it.
    struct PatientResult {
        bool cameBack = false;
        std::string lastCall;
    };
    std::map<int64_t, PatientResult> reachedLate;
    for (const Call& call : calls) {
        auto result = reachedLate.find(call.patient);
        // A patient counts once. Having come back settles the result; until then a later call that
        // qualifies replaces the earlier one.
        if (result != reachedLate.end() && result->second.cameBack) continue;
        // The latest moment the patient went late before the call: if the patient was still
        // late then, this is the one that shows it.
        const std::pair<std::string, int64_t>* latest = nullptr;
        for (const auto& s : sinceByPatient.at(call.patient))
            if (s.first <= call.at && (!latest || s.first > latest->first)) latest = &s;
        // The call came before the patient was ever late, so it says nothing about late refills.
        if (!latest) continue;
        const Stamps& own = items.at(call.patient);
        // Closings are ordered by id, so the call doesn't close its own spell and two calls with
        // the same stamp still have an order. If the patient went late on 1 May and was reached by
        // call 40 and then call 41, only call 40 counts. The late medication's own row is passed
        // over, as it is no new item.
        const bool closed =
            std::ranges::any_of(
                closings.at(call.patient),
                [&](const auto& c) { return c.second >= latest->first && c.first < call.id; }) ||
            std::ranges::any_of(own, [&](const auto& n) {
                return n.first != latest->second && n.second > latest->first && n.second < call.at;
            });
        if (closed) continue;
        // If the stamp can't be parsed, the window ends at the call itself; no item can be both
        // after it and within it, so the patient doesn't count as come back.
        auto stamp = parseDateTime(call.at);
        const std::string within =
            stamp ? formatRfc3339Local(stamp->toTimePoint() + days(kCameBackDays)) : call.at;
        PatientResult& p = reachedLate[call.patient];
        // Any item counts here, whichever medication it is. A call on 2024-05-02 at 10:00 looks
        // for one created after that and up to 10:00 on 17 May.
        p.cameBack = std::ranges::any_of(
            own, [&](const auto& n) { return n.second > call.at && n.second <= within; });
        p.lastCall = call.at;
    }
    // A call later than this still has part of its 15 days left. At noon on 2024-05-20 the limit
    // is noon on 5 May, so a call on the 8th with no new item yet is open, while one on the 3rd
    // counts only in reached_after_late.
    const std::string openSince = formatRfc3339Local(now - days(kCameBackDays));
    for (const auto& [id, p] : reachedLate) {
        ++report.reached_after_late;
        if (p.cameBack)
            ++report.came_back;
        else if (p.lastCall > openSince)
            ++report.still_open;
    }
    return report;
}

}  // namespace dosarin
