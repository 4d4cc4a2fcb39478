// CallService: recording outcomes and recalls, the day's call list and the contact history.
#include "calls/call_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/database.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/utf8.h"
#include "reminders/due_rule.h"
#include "reminders/reminder_rows.h"

namespace dosarin {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// RecordCallOutcome accepts these texts by exact match, so case and spacing count. closesCall and
// canRingAgain divide them two and two; a text added here alone would be stored, yet would neither
// take a reminder off the day's list nor be allowed a recall.
constexpr std::array<std::string_view, 4> kOutcomes = {"Reached", "No answer", "Call back later",
                                                       "Wrong number"};
// Compared with the length of the trimmed note; the refusal message in RecordCallOutcome repeats
// the number as text, so the two change together.
constexpr size_t kNoteLimit = 500;
constexpr minutes kSnooze{10};

// Outcomes that end the day's calls of a reminder.
bool closesCall(std::string_view outcome) {
    return outcome == "Reached" || outcome == "Wrong number";
}

// Gates recalls in RecordCallOutcome. It shares no outcome with closesCall, so a recall is not
// stored along with an outcome that ends the reminder's calls.
bool canRingAgain(std::string_view outcome) {
    return outcome == "No answer" || outcome == "Call back later";
}

// Rounds up, so the stored second does not lie before the moment itself: 10:00:00.4 becomes
// 10:00:01, where rounding down would make a recall due 0.4 seconds early. A moment on a whole
// second stays as it is.
int64_t ceilSeconds(TimePoint t) {
    return std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch()).count();
}

// When a recall rings, from the request's text; nullopt for none.
Result<std::optional<TimePoint>> recallMoment(std::string_view recall, TimePoint now) {
    // No recall is a success holding no value, apart from a failure. Callers therefore test twice:
    // the result for an error, then the optional inside it for a moment.
    if (recall.empty()) return std::nullopt;
    if (recall == "30m" || recall == "2h") {
        // Recalls are for later the same day: one that would pass midnight is refused as a
        // time of day past midnight is.
        const TimePoint at = now + (recall == "30m" ? minutes(30) : hours(2));
        // At 22:30, "2h" lands on 00:30 of the next date and is refused, while "30m" lands on
        // 23:00 and passes.
        if (localDate(at) != localDate(now)) return fail("choose a time later today");
        return at;
    }
    auto hm = parseHourMinute(recall);
    if (!hm) return fail("invalid recall time");
    // This compares text, which follows the clock as long as both sides are zero-padded HH:MM, as
    // in "09:05" before "14:30". The current minute is refused too: at 14:30:10, "14:30" has
    // already begun.
    if (recall <= localHourMinute(now)) return fail("choose a time later today");
    return localTimeToday(now, hm->first, hm->second);
}

// Today's outcomes, oldest first: per reminder, and per patient for calls made from the
// patient's screen (reminder 0), which close the reminders that had fallen due by then.
struct TodaysOutcomes {
    // The id is kept beside the text so that latestFor can tell which of two entries from
    // different maps was written later.
    struct Latest {
        int64_t id = 0;
        std::string outcome;
    };
    // Each of the day's calls is kept, not just the newest: an earlier closing call still counts
    // for what had fallen due by then, even when a later call went unanswered.
    struct PatientCall {
        TimePoint at;
        bool closes = false;
    };
    std::unordered_map<int64_t, Latest> latestByReminder, latestByPatient;
    // Gets an entry only for a closing outcome, so the presence of the key is the answer. A later
    // "No answer" does not remove it, and the reminder stays closed for the day.
    std::unordered_map<int64_t, bool> closedReminders;
    std::unordered_map<int64_t, std::vector<PatientCall>> patientCalls;

    // Whether a call from the patient's screen closed what fell due at dueAt.
    bool closedByPatientCall(int64_t patientId, TimePoint dueAt) const {
        auto calls = patientCalls.find(patientId);
        if (calls == patientCalls.end()) return false;
        // The moment of the call is the limit: a "Reached" at 10:00 closes a reminder due at 09:00
        // or at exactly 10:00, but not one due at 11:00.
        return std::ranges::any_of(calls->second,
                                   [&](const PatientCall& c) { return c.closes && c.at >= dueAt; });
    }

    // The latest outcome of a reminder's calls and its patient's own, if any.
    const std::string* latestFor(int64_t reminderId, int64_t patientId) const {
        // The higher id wins: with outcome 7 on the reminder and outcome 9 from the patient's
        // screen, the text of 9 is returned. The pointer leads into the maps, so it holds only
        // while this object lives and those entries stay unchanged.
        const Latest* latest = nullptr;
        if (auto it = latestByReminder.find(reminderId); it != latestByReminder.end())
            latest = &it->second;
        if (auto it = latestByPatient.find(patientId);
            it != latestByPatient.end() && (!latest || it->second.id > latest->id))
            latest = &it->second;
        return latest ? &latest->outcome : nullptr;
    }
};

// Read through the index on created_at, then put in order ("+id": not by walking every
// outcome in id order, the plan SQLite picks otherwise).
Result<TodaysOutcomes> readTodaysOutcomes(Executor& db, const std::string& startOfToday,
                                          TimePoint now) {
    TodaysOutcomes out;
    auto outcomes = db.query(
        "SELECT id, reminder_id, patient_id, outcome, created_at FROM call_outcomes WHERE "
        "created_at >= ? ORDER BY +id",
        [&](const Row& row) {
            const int64_t id = row.int64(0), reminderId = row.int64(1), patientId = row.int64(2);
            std::string outcome = row.text(3);
            // Worked out first, because the text is moved into a map below.
            const bool closes = closesCall(outcome);
            if (reminderId > 0) {
                if (closes) out.closedReminders[reminderId] = true;
                // Rows arrive in rising id order, so plain assignment leaves the newest outcome in
                // place. The same holds for latestByPatient below.
                out.latestByReminder[reminderId] = {id, std::move(outcome)};
            } else {
                // A stamp that cannot be parsed counts as the present moment, so a closing call
                // with such a stamp closes everything of that patient that has fallen due up to
                // now.
                auto at = parseDateTime(row.text(4));
                out.patientCalls[patientId].push_back({at ? at->toTimePoint() : now, closes});
                out.latestByPatient[patientId] = {id, std::move(outcome)};
            }
        },
        startOfToday);
    if (!outcomes) return failWrap("failed to query call outcomes", outcomes.error());
    return out;
}

// The moment is held twice: as the text handed to the caller and as whole seconds for comparing.
// Both writers in this service store rang as 0.
struct Recall {
    std::string at;
    int64_t epoch = 0;
    bool rang = false;
};

// Today's recalls by reminder.
Result<std::unordered_map<int64_t, Recall>> readTodaysRecalls(Executor& db,
                                                              int64_t dayStartSeconds) {
    std::unordered_map<int64_t, Recall> recalls;
    // There is a lower bound but no upper one. A snooze made at 23:55 rings at 00:05, and is
    // therefore found both before midnight and on the day it rings.
    auto rows = db.query(
        "SELECT reminder_id, recall_at, recall_epoch, rang FROM reminder_recalls WHERE "
        "recall_epoch >= ?",
        [&](const Row& row) {
            // The map holds one recall per reminder, which matches the writers: they delete the
            // reminder's old row before inserting a new one.
            recalls[row.int64(0)] = {row.text(1), row.int64(2), row.int64(3) != 0};
        },
        dayStartSeconds);
    if (!rows) return failWrap("failed to query recalls", rows.error());
    return recalls;
}

// When a reminder fell due today, as a moment and as the text shown: today at its time of
// day once that has come; otherwise (a date in the past, a time that never reads as one)
// when it was marked, or the start of the day. Many reminders share a time of day: each is
// worked out once.
class DueMoments {
  public:
    DueMoments(TimePoint now, const due_rule::Moment& m)
        : now_(now), m_(m), dayStart_(startOfLocalDay(now)) {}

    TimePoint dayStart() const { return dayStart_; }

    std::pair<TimePoint, std::string> of(const std::string& time, const std::string& lastTriggered,
                                         bool triggeredToday) {
        // The time must both parse and have come. The second test compares text, so it relies on
        // the same zero-padded form on both sides.
        if (auto hm = parseHourMinute(time); hm && time <= m_.timeOfDay) {
            // try_emplace adds an empty pair only for a new time, and only then are the moment and
            // its text computed. Fifty reminders at "08:00" cost one conversion.
            auto [at, added] = timesOfDay_.try_emplace(time);
            if (added) {
                at->second.first = localTimeToday(now_, hm->first, hm->second);
                at->second.second = formatRfc3339Local(at->second.first);
            }
            return at->second;
        }
        // With the clock at 14:00 and a time of 18:00, a mark made today at 08:30 gives 08:30. A
        // mark from an earlier day is passed over, and the start of today is used instead.
        if (auto stamp = parseDateTime(lastTriggered); triggeredToday && stamp)
            return {stamp->toTimePoint(), lastTriggered};
        // The empty text tells todaysCalls to format the moment itself, which it does just for the
        // rows of the page it returns.
        return {dayStart_, {}};
    }

  private:
    TimePoint now_;
    // A reference, not a copy: the Moment must outlive this object. todaysCalls declares it first
    // for that reason.
    const due_rule::Moment& m_;
    TimePoint dayStart_;
    std::unordered_map<std::string, std::pair<TimePoint, std::string>> timesOfDay_;
};

}  // namespace

// The patient is looked up inside the transaction that is handed back, so the caller's insert
// rests on the same state of the database as the check. The outer result of queryOne reports a
// failed query, the inner one whether a row was found; the two give different errors.
Result<Transaction> CallService::beginForPatient(int64_t patientId, const char* failure) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap(failure, tx.error());
    auto patient = tx->queryOne(
        "SELECT 1 FROM patients WHERE id=?", [](const Row&) {}, patientId);
    if (!patient) return failWrap(failure, patient.error());
    if (!*patient) return fail("patient not found", ErrorKind::NotFound);
    return tx;
}

// Checks that need no database come first, so a bad request is turned away before a write
// transaction opens. The outcome and the change to the recall then share one transaction: both are
// kept or neither is. The clock is read once, so created_at and a "30m" recall lie exactly 30
// minutes apart.
Result<CallOutcomeRecord> CallService::RecordCallOutcome(const CallOutcomeRequest& request) {
    if (std::find(kOutcomes.begin(), kOutcomes.end(), request.outcome) == kOutcomes.end())
        return fail("invalid call outcome");
    // Trimmed before it is measured, so surrounding blanks do not count towards the limit; the
    // trimmed text is also what gets stored.
    const std::string note(trimmedOf(request.note));
    if (utf8Length(note) > kNoteLimit) return fail("note is too long (at most 500 characters)");
    const TimePoint now = clock_();
    if (!request.recall.empty()) {
        if (!canRingAgain(request.outcome))
            return fail("only No answer and Call back later can ring again");
        // Recalls are stored under a reminder's id, so a call without one has nothing to ring
        // again.
        if (request.reminder_id <= 0) return fail("only a call from a reminder can ring again");
    }
    auto recall = recallMoment(request.recall, now);
    if (!recall) return std::unexpected(recall.error());

    // A service built without an account source counts as not signed in, so no outcome is stored
    // without an e-mail.
    const std::string email = accountEmail_ ? accountEmail_() : std::string();
    if (email.empty()) return fail("not signed in", ErrorKind::NotSignedIn);

    auto tx = beginForPatient(request.patient_id, "failed to record call outcome");
    if (!tx) return std::unexpected(tx.error());
    if (request.reminder_id > 0) {
        // Matches id and patient together: a reminder that belongs to another patient is answered
        // as not found instead of being tied to the wrong history.
        auto reminder = tx->queryOne(
            "SELECT 1 FROM reminders WHERE id=? AND patient_id=?", [](const Row&) {},
            request.reminder_id, request.patient_id);
        if (!reminder) return failWrap("failed to record call outcome", reminder.error());
        if (!*reminder) return fail("reminder not found", ErrorKind::NotFound);
    }

    CallOutcomeRecord saved;
    saved.patient_id = request.patient_id;
    // Negative ids become 0, the value that stands for a call without a reminder. Tests further
    // down can then use the saved id alone.
    saved.reminder_id = std::max<int64_t>(request.reminder_id, 0);
    saved.outcome = request.outcome;
    saved.note = note;
    // One star reaches the optional, two reach the moment inside it; the second is valid only
    // after the first has tested true.
    saved.recall_at = *recall ? formatRfc3339Local(**recall) : std::string();
    saved.account_email = email;
    saved.created_at = formatRfc3339Local(now);
    auto inserted = tx->exec(
        "INSERT INTO call_outcomes (patient_id, reminder_id, outcome, note, recall_at, "
        "account_email, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        saved.patient_id, saved.reminder_id, saved.outcome, saved.note, saved.recall_at,
        saved.account_email, saved.created_at);
    if (!inserted) return failWrap("failed to record call outcome", inserted.error());
    saved.id = inserted->lastInsertId;

    // The newest outcome of a reminder decides its recall: replaced, or gone.
    if (saved.reminder_id > 0) {
        // Deleted even when no new recall follows: after "Call back later" with "2h", a "Reached"
        // an hour later removes the recall still to ring. A call with reminder 0 skips this block
        // and leaves the patient's recalls standing.
        auto cleared =
            tx->exec("DELETE FROM reminder_recalls WHERE reminder_id=?", saved.reminder_id);
        if (!cleared) return failWrap("failed to record call outcome", cleared.error());
        if (*recall) {
            auto added = tx->exec(
                "INSERT INTO reminder_recalls (reminder_id, patient_id, recall_at, recall_epoch, "
                "rang, created_at) VALUES (?, ?, ?, ?, 0, ?)",
                saved.reminder_id, saved.patient_id, saved.recall_at, ceilSeconds(**recall),
                saved.created_at);
            if (!added) return failWrap("failed to record call outcome", added.error());
        }
    }
    if (auto c = tx->commit(); !c) return failWrap("failed to record call outcome", c.error());
    return saved;
}

// Unlike recallMoment, this does not refuse a moment past midnight. Nor does it ask whether the
// reminder is switched on; the third query of todaysCalls finds switched-off reminders through
// their recall.
Result<std::string> CallService::SnoozeReminder(int64_t reminderId) {
    if (reminderId <= 0) return fail("reminder not found", ErrorKind::NotFound);
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const TimePoint now = clock_();
    const TimePoint at = now + kSnooze;
    const std::string atText = formatRfc3339Local(at);
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to snooze reminder", tx.error());
    // Filled from the reminder's own row, so the recall carries the right patient without the
    // caller naming one.
    int64_t patientId = 0;
    auto reminder = tx->queryOne(
        "SELECT patient_id FROM reminders WHERE id=?",
        [&](const Row& row) { patientId = row.int64(0); }, reminderId);
    if (!reminder) return failWrap("failed to snooze reminder", reminder.error());
    if (!*reminder) return fail("reminder not found", ErrorKind::NotFound);
    // Delete and insert share the transaction, so a failure between them does not commit the loss
    // of the old recall.
    auto cleared = tx->exec("DELETE FROM reminder_recalls WHERE reminder_id=?", reminderId);
    if (!cleared) return failWrap("failed to snooze reminder", cleared.error());
    auto added = tx->exec(
        "INSERT INTO reminder_recalls (reminder_id, patient_id, recall_at, recall_epoch, rang, "
        "created_at) VALUES (?, ?, ?, ?, 0, ?)",
        reminderId, patientId, atText, ceilSeconds(at), formatRfc3339Local(now));
    if (!added) return failWrap("failed to snooze reminder", added.error());
    if (auto c = tx->commit(); !c) return failWrap("failed to snooze reminder", c.error());
    return atText;
}

Result<std::vector<TodaysCall>> CallService::GetTodaysCalls() {
    // No `take` means the whole list; the total is dropped, as it equals the number of entries
    // found.
    auto all = todaysCalls(0, std::nullopt);
    if (!all) return std::unexpected(all.error());
    return std::move(all->entries);
}

// Works in two passes: a light one over a few columns decides membership, due moment and order,
// then a full read covers just the page. Neither `skip` nor `take` may be negative, since both end
// up cast to size_t. The clock is read once, so the due rule, the start of the day and the due
// moments agree even if midnight passes meanwhile.
Result<TodaysCallsPage> CallService::todaysCalls(int64_t skip, std::optional<int64_t> take) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const TimePoint now = clock_();
    const due_rule::Moment m = due_rule::momentOf(now);
    DueMoments due(now, m);
    // The same bound serves readTodaysRecalls and the third query below, so a reminder which that
    // query selects has its recall in the map.
    const int64_t dayStartSeconds = ceilSeconds(due.dayStart());
    // One reading: the list, its count and the rows read in full agree.
    auto tx = (*db)->begin();
    if (!tx) return failWrap("failed to query today's calls", tx.error());

    auto outcomes = readTodaysOutcomes(*tx, m.startOfToday, now);
    if (!outcomes) return std::unexpected(outcomes.error());
    auto recalls = readTodaysRecalls(*tx, dayStartSeconds);
    if (!recalls) return std::unexpected(recalls.error());

    // Which reminders are on the list, and when each fell due, is decided on a few columns
    // of the reminders that can be: the switched-on ones (read from their index alone),
    // those rung today while switched off, and those with a recall today. Only the rows
    // of the page asked for are then read in full.
    struct Found {
        // An empty dueText means it is formatted from dueAt later; recallAt is filled only for a
        // recall that has not rung.
        int64_t reminderId = 0;
        int64_t patientId = 0;
        TimePoint dueAt;
        std::string dueText;
        std::string recallAt;
    };
    std::vector<Found> found;
    std::unordered_set<int64_t> seen;
    // Shared by the three queries below, which must deliver the same columns in the same order:
    // id, patient, time, pattern, last mark and, sixth, whether the reminder is switched on.
    auto consider = [&](const Row& row) {
        const int64_t id = row.int64(0);
        // A switched-on reminder with a recall comes back from the first and the third query. Its
        // first row settles it, whether it was listed or turned away.
        if (!seen.insert(id).second) return;
        if (outcomes->closedReminders.contains(id)) return;
        const std::string lastTriggered = row.text(4);
        const bool triggeredToday = lastTriggered >= m.startOfToday;
        const std::string time = row.text(2);
        // A mark from today is enough by itself, even for a reminder since switched off. The due
        // rule is asked only about switched-on ones without such a mark.
        const bool fellDue = triggeredToday || (row.int64(5) == 1 &&
                                                due_rule::decide(row.text(3), time, lastTriggered,
                                                                 m) != due_rule::Due::no);
        auto recall = recalls->find(id);
        if (!fellDue && recall == recalls->end()) return;
        // A recall that rang is the latest time it fell due.
        auto [dueAt, dueText] = due.of(time, lastTriggered, triggeredToday);
        // Take a reminder due at 09:00 with a recall at 11:00. Until it rings, the entry keeps
        // 09:00 and shows the recall; once rung, it is due at 11:00. For a reminder that did not
        // fall due today, the recall's moment is the only one there is.
        if (recall != recalls->end() && (recall->second.rang || !fellDue)) {
            dueAt = TimePoint(std::chrono::seconds(recall->second.epoch));
            dueText = recall->second.at;
        }
        const int64_t patientId = row.int64(1);
        // Has to follow the choice above. In that example, a "Reached" from the patient's screen
        // at 10:00 hides the entry due at 09:00, but once the recall rings at 11:00 it is listed
        // again, because that call came earlier.
        if (outcomes->closedByPatientCall(patientId, dueAt)) return;
        Found f{id, patientId, dueAt, std::move(dueText), {}};
        if (recall != recalls->end() && !recall->second.rang) f.recallAt = recall->second.at;
        found.push_back(std::move(f));
    };
    // Ends in a comma: each query appends its own sixth column, the flag that `consider` reads as
    // switched on.
    constexpr std::string_view kColumns =
        "SELECT id, patient_id, reminder_time, repeat_pattern, COALESCE(last_triggered, ''), ";
    const std::string active = std::string(kColumns) + "1 FROM reminders WHERE is_active = 1";
    const std::string rungOff =
        std::string(kColumns) + "0 FROM reminders WHERE is_active != 1 AND last_triggered >= ?";
    const std::string recalled =
        std::string(kColumns) +
        "is_active = 1 FROM reminders WHERE id IN (SELECT reminder_id FROM reminder_recalls "
        "WHERE recall_epoch >= ?)";
    // Each query runs only if the one before succeeded, so the single check after them reports the
    // first failure.
    auto read = tx->query(active, consider);
    if (read) read = tx->query(rungOff, consider, m.startOfToday);
    if (read) read = tx->query(recalled, consider, dayStartSeconds);
    if (!read) return failWrap("failed to query today's calls", read.error());

    // The id settles equal moments. Many reminders share a time of day, and std::sort promises no
    // order among equals, so without it an entry could shift between pages.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.dueAt, a.reminderId) < std::tie(b.dueAt, b.reminderId);
    });
    TodaysCallsPage page;
    page.total = static_cast<int64_t>(found.size());
    // With 45 calls, skip 40 and take 20 cover positions 40 to 44. A skip of 60 is cut to 45,
    // leaving an empty page that still carries the total of 45.
    const size_t first = static_cast<size_t>(std::min<int64_t>(skip, page.total));
    const size_t last =
        take ? std::min(found.size(), first + static_cast<size_t>(*take)) : found.size();
    if (first == last) return page;

    std::vector<int64_t> ids;
    for (size_t i = first; i < last; ++i) ids.push_back(found[i].reminderId);
    // Keyed by id because the full rows need not arrive in list order; the loop below walks
    // `found` to restore it.
    std::unordered_map<int64_t, Reminder> rows;
    std::optional<Error> scanError;
    read = tx->query(
        reminder_rows::byIds(),
        [&](const Row& row) {
            // Keeps the first unreadable row's error from being overwritten by later rows. One
            // such row fails the whole page instead of silently shortening it.
            if (scanError) return;
            scanError = reminder_rows::unreadable(row);
            if (!scanError) rows.emplace(row.int64(0), reminder_rows::read(row));
        },
        reminder_rows::idArray(ids));
    if (!read) return failWrap("failed to query today's calls", read.error());
    if (scanError) return failWrap("failed to scan reminder", *scanError);

    page.entries.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
        Found& f = found[i];
        auto row = rows.find(f.reminderId);
        if (row == rows.end()) continue;  // the same reading: not expected
        const Reminder& r = row->second;
        TodaysCall call;
        call.reminder_id = r.id;
        call.patient_id = r.patient_id;
        call.patient_name = r.patient_name;
        call.medication_name = r.medication_name;
        call.title = r.title;
        call.reminder_time = r.reminder_time;
        call.due_at = f.dueText.empty() ? formatRfc3339Local(f.dueAt) : f.dueText;
        // This need not be an outcome that leaves the call open: a "Reached" from the patient's
        // screen at 08:00 appears here on a reminder that fell due at 09:00.
        if (const std::string* latest = outcomes->latestFor(r.id, f.patientId))
            call.last_outcome = *latest;
        call.recall_at = std::move(f.recallAt);
        page.entries.push_back(std::move(call));
    }
    return page;
}

// An id without any calls or reveals, even one of no known patient, gives an empty page with total
// 0, not an error.
Result<ContactHistoryPage> CallService::GetContactHistory(int64_t patientId,
                                                          std::optional<int64_t> offset,
                                                          std::optional<int64_t> limit) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const int64_t skip = std::max<int64_t>(offset.value_or(0), 0);
    // A missing limit becomes 20, 0 or less becomes 1, and 1000 becomes 200. A negative offset is
    // read as 0 above.
    const int64_t take = std::clamp<int64_t>(limit.value_or(kHistoryPage), 1, kHistoryPageMost);
    ContactHistoryPage page;
    auto counted = (*db)->queryOne(
        "SELECT (SELECT COUNT(*) FROM call_outcomes WHERE patient_id = ?1) + (SELECT COUNT(*) "
        "FROM phone_reveals WHERE patient_id = ?1)",
        [&](const Row& row) { page.total = row.int64(0); }, patientId);
    if (!counted) return failWrap("failed to query contact history", counted.error());
    // Newest first by the moment (time stamps carry their offsets, so their text does not
    // order them); within one second the later written first, a call before its reveal. A
    // stamp that cannot be read counts as the oldest.
    auto rows = (*db)->query(
        "SELECT kind, id, at, account_email, outcome, note, reminder_id, recall_at, screen, "
        "succeeded, detail, attempts, whose FROM (SELECT 'call' AS kind, id, created_at AS at, "
        "account_email, outcome, note, reminder_id, recall_at, '' AS screen, 1 AS succeeded, "
        "reason AS detail, 1 AS attempts, '' AS whose FROM call_outcomes WHERE patient_id = ?1 "
        "UNION ALL SELECT 'reveal', id, revealed_at, account_email, '', '', 0, '', screen, "
        "succeeded, reason, attempts, whose FROM phone_reveals WHERE patient_id = ?1) ORDER BY "
        "COALESCE(CAST(strftime("
        "'%s', at) AS INTEGER), 0) DESC, kind = 'call' DESC, id DESC LIMIT ?2 OFFSET ?3",
        [&](const Row& row) {
            ContactEvent e;
            e.kind = row.text(0);
            e.id = row.int64(1);
            e.at = row.text(2);
            e.account_email = row.text(3);
            e.outcome = row.text(4);
            e.note = row.text(5);
            e.reminder_id = row.int64(6);
            e.recall_at = row.text(7);
            e.screen = row.text(8);
            e.succeeded = row.int64(9) == 1;
            e.detail = row.text(10);
            e.attempts = row.int64(11);
            e.whose = row.text(12);
            page.entries.push_back(std::move(e));
        },
        patientId, take, skip);
    if (!rows) return failWrap("failed to query contact history", rows.error());
    return page;
}

}  // namespace dosarin
