// Calls: the outcome of each follow-up or refill call (call_outcomes), the recall that makes
// a reminder ring again later the same day (reminder_recalls), the day's list of calls still
// to make, and a patient's contact history (calls and phone reveals merged). These logs stay
// on this computer: nothing uploads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/access.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

class Transaction;

struct CallOutcomeRequest {
    int64_t patient_id = 0;
    int64_t reminder_id = 0;  // 0 when the call did not come from an alarm
    std::string outcome;      // "Reached", "No answer", "Call back later", "Wrong number"
    std::string note;         // optional, at most 500 characters once trimmed
    std::string recall;       // "", "30m", "2h" or "HH:MM" later today

    static constexpr auto jsonFields() {
        using S = CallOutcomeRequest;
        return std::tuple{field("patient_id", &S::patient_id),
                          field("reminder_id", &S::reminder_id), field("outcome", &S::outcome),
                          field("note", &S::note), field("recall", &S::recall)};
    }
};

// One stored outcome.
struct CallOutcomeRecord {
    int64_t id = 0;
    int64_t patient_id = 0;
    int64_t reminder_id = 0;
    std::string outcome;
    std::string note;
    std::string recall_at;  // RFC 3339 local, empty without a recall
    std::string account_email;
    std::string created_at;  // RFC 3339 local
    std::string reason;      // "Removed from list" only

    static constexpr auto jsonFields() {
        using S = CallOutcomeRecord;
        return std::tuple{field("id", &S::id),
                          field("patient_id", &S::patient_id),
                          field("reminder_id", &S::reminder_id),
                          field("outcome", &S::outcome),
                          field("note", &S::note),
                          field("recall_at", &S::recall_at),
                          field("account_email", &S::account_email),
                          field("created_at", &S::created_at),
                          field("reason", &S::reason)};
    }
};

// A reminder that fell due today and still waits for its call.
struct TodaysCall {
    int64_t reminder_id = 0;
    int64_t patient_id = 0;
    std::string patient_name;
    std::string medication_name;
    std::string title;
    std::string reminder_time;
    std::string due_at;        // RFC 3339 local
    std::string last_outcome;  // the latest outcome recorded today, or empty
    std::string recall_at;     // a recall still to ring, or empty
    std::string phone;         // masked; filled by GetTodaysCallsPage only

    static constexpr auto jsonFields() {
        using S = TodaysCall;
        return std::tuple{field("reminder_id", &S::reminder_id),
                          field("patient_id", &S::patient_id),
                          field("patient_name", &S::patient_name),
                          field("medication_name", &S::medication_name),
                          field("title", &S::title),
                          field("reminder_time", &S::reminder_time),
                          field("due_at", &S::due_at),
                          field("last_outcome", &S::last_outcome),
                          field("recall_at", &S::recall_at),
                          field("phone", &S::phone)};
    }
};

// One entry of a patient's contact history: a call outcome or a phone reveal attempt.
struct ContactEvent {
    std::string kind;  // "call" or "reveal"
    std::string at;    // RFC 3339 local
    std::string account_email;
    std::string outcome;  // calls
    std::string note;     // calls
    int64_t reminder_id = 0;
    std::string recall_at;   // calls
    std::string screen;      // reveals
    bool succeeded = false;  // reveals: whether the number was shown; calls: always true
    std::string detail;      // reveals: why one failed
    int64_t attempts = 1;    // reveals: how many refused attempts of one lock-out the row is
    int64_t id = 0;          // the row's id within its kind: with kind, names the entry
    std::string whose;       // reveals: "patient" or "caregiver"

    static constexpr auto jsonFields() {
        using S = ContactEvent;
        return std::tuple{field("kind", &S::kind),
                          field("at", &S::at),
                          field("account_email", &S::account_email),
                          field("outcome", &S::outcome),
                          field("note", &S::note),
                          field("reminder_id", &S::reminder_id),
                          field("recall_at", &S::recall_at),
                          field("screen", &S::screen),
                          field("succeeded", &S::succeeded),
                          field("detail", &S::detail),
                          field("attempts", &S::attempts),
                          field("id", &S::id),
                          field("whose", &S::whose, omitEmpty)};
    }
};

// One page of a patient's contact history, and how many entries it has in all.
struct ContactHistoryPage {
    int64_t total = 0;
    std::vector<ContactEvent> entries;

    static constexpr auto jsonFields() {
        using S = ContactHistoryPage;
        return std::tuple{field("total", &S::total), field("entries", &S::entries)};
    }
};

// One page of the day's call list, and how many calls it has in all.
struct TodaysCallsPage {
    int64_t total = 0;
    std::vector<TodaysCall> entries;

    static constexpr auto jsonFields() {
        using S = TodaysCallsPage;
        return std::tuple{field("total", &S::total), field("entries", &S::entries)};
    }
};

// A medication whose patient is late for a refill and has not been reached since.
struct LateRefill {
    int64_t patient_id = 0;
    std::string patient_name;
    std::string phone;  // masked
    int64_t medication_id = 0;
    std::string medication_name;
    int64_t reminder_id = 0;  // the refill or course-end reminder that rang, 0 for a refill date
    std::string late_since;   // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM", local
    int64_t days_late = 0;
    std::string last_attempt_at;  // the patient's latest call or removal, RFC 3339, or empty
    std::string last_outcome;

    static constexpr auto jsonFields() {
        using S = LateRefill;
        return std::tuple{field("patient_id", &S::patient_id),
                          field("patient_name", &S::patient_name),
                          field("phone", &S::phone),
                          field("medication_id", &S::medication_id),
                          field("medication_name", &S::medication_name),
                          field("reminder_id", &S::reminder_id),
                          field("late_since", &S::late_since),
                          field("days_late", &S::days_late),
                          field("last_attempt_at", &S::last_attempt_at),
                          field("last_outcome", &S::last_outcome)};
    }
};

struct LateListPage {
    int64_t total = 0;
    std::vector<LateRefill> entries;

    static constexpr auto jsonFields() {
        using S = LateListPage;
        return std::tuple{field("total", &S::total), field("entries", &S::entries)};
    }
};

// Which calls the history shows: one outcome (empty for all) and local dates YYYY-MM-DD from
// and to, both included (empty for no bound).
struct CallHistoryFilter {
    std::string outcome;
    std::string from;
    std::string to;

    static constexpr auto jsonFields() {
        using S = CallHistoryFilter;
        return std::tuple{field("outcome", &S::outcome), field("from", &S::from),
                          field("to", &S::to)};
    }
};

// One recorded call or removal, with whom it concerned.
struct CallHistoryEntry {
    int64_t id = 0;
    int64_t patient_id = 0;
    std::string patient_name;
    std::string phone;  // masked
    int64_t reminder_id = 0;
    std::string medication_name;  // the reminder's medication, when there is one
    std::string outcome;
    std::string reason;  // removals
    std::string note;
    std::string account_email;
    std::string created_at;

    static constexpr auto jsonFields() {
        using S = CallHistoryEntry;
        return std::tuple{field("id", &S::id),
                          field("patient_id", &S::patient_id),
                          field("patient_name", &S::patient_name),
                          field("phone", &S::phone),
                          field("reminder_id", &S::reminder_id),
                          field("medication_name", &S::medication_name),
                          field("outcome", &S::outcome),
                          field("reason", &S::reason),
                          field("note", &S::note),
                          field("account_email", &S::account_email),
                          field("created_at", &S::created_at)};
    }
};

struct CallHistoryPage {
    int64_t total = 0;
    std::vector<CallHistoryEntry> entries;

    static constexpr auto jsonFields() {
        using S = CallHistoryPage;
        return std::tuple{field("total", &S::total), field("entries", &S::entries)};
    }
};

// "Remove from list": the patient leaves the late list for a reason ("Other" needs a note).
struct LateRemovalRequest {
    int64_t patient_id = 0;
    std::string reason;
    std::string note;

    static constexpr auto jsonFields() {
        using S = LateRemovalRequest;
        return std::tuple{field("patient_id", &S::patient_id), field("reason", &S::reason),
                          field("note", &S::note)};
    }
};

// The outcomes recorded on one local day.
struct CallReportDay {
    std::string date;  // YYYY-MM-DD
    int64_t reached = 0;
    int64_t no_answer = 0;
    int64_t call_back_later = 0;
    int64_t wrong_number = 0;
    int64_t removed = 0;

    static constexpr auto jsonFields() {
        using S = CallReportDay;
        return std::tuple{field("date", &S::date),
                          field("reached", &S::reached),
                          field("no_answer", &S::no_answer),
                          field("call_back_later", &S::call_back_later),
                          field("wrong_number", &S::wrong_number),
                          field("removed", &S::removed)};
    }
};

// Calls (removals not counted) and how many reached the patient, in one week from Monday
// (the first and last week cut to the period).
struct CallReportWeek {
    std::string start;  // YYYY-MM-DD
    std::string end;
    int64_t calls = 0;
    int64_t reached = 0;

    static constexpr auto jsonFields() {
        using S = CallReportWeek;
        return std::tuple{field("start", &S::start), field("end", &S::end),
                          field("calls", &S::calls), field("reached", &S::reached)};
    }
};

struct CallReport {
    std::string from;
    std::string to;
    std::vector<CallReportDay> days;  // every day of the period, oldest first
    std::vector<CallReportWeek> weeks;
    // Patients reached in the period while late for a refill; of them, those with a new
    // prescription item within 15 days of that call, and those reached less than 15 days
    // ago without one yet (they may still come back).
    int64_t reached_after_late = 0;
    int64_t came_back = 0;
    int64_t still_open = 0;

    static constexpr auto jsonFields() {
        using S = CallReport;
        return std::tuple{field("from", &S::from),
                          field("to", &S::to),
                          field("days", &S::days),
                          field("weeks", &S::weeks),
                          field("reached_after_late", &S::reached_after_late),
                          field("came_back", &S::came_back),
                          field("still_open", &S::still_open)};
    }
};

// Holds no data of its own; every operation goes through the shared database handle.
class CallService {
  public:
    explicit CallService(Clock clock = systemClock(), AccountEmail accountEmail = {})
        : clock_(std::move(clock)), accountEmail_(std::move(accountEmail)) {}

    // Stores one outcome with the signed-in account's e-mail and the present moment. A
    // recall ("30m", "2h" or "HH:MM" later today) is allowed only with "No answer" or "Call
    // back later" on a call from a reminder; it makes that reminder ring once more at that
    // moment. Any newer outcome for the reminder replaces its recall (or cancels it).
    Result<CallOutcomeRecord> RecordCallOutcome(const CallOutcomeRequest& request);
    // "Remind me in 10 minutes" from the alarm panel: the reminder rings once more 10 minutes
    // from now, without an outcome on record. It replaces a recall still to ring; an
    // outcome recorded later replaces (or cancels) it in turn. Answers the moment it rings
    // again (RFC 3339 local).
    Result<std::string> SnoozeReminder(int64_t reminderId);
    // The reminders that fell due today up to now (also while the application was closed)
    // or have a recall today, with no "Reached" or "Wrong number" outcome recorded today,
    // oldest due first.
    Result<std::vector<TodaysCall>> GetTodaysCalls();
    // Entries of a page of the history when none are asked for, and the most one page holds.
    static constexpr int64_t kHistoryPage = 20;
    static constexpr int64_t kHistoryPageMost = 200;

    // The patient's call outcomes and phone reveal attempts, newest first, a page at a time:
    // `limit` entries (kHistoryPage when left out, at most kHistoryPageMost) after the first
    // `offset` ones, with the number of entries in all.
    Result<ContactHistoryPage> GetContactHistory(int64_t patientId,
                                                 std::optional<int64_t> offset = std::nullopt,
                                                 std::optional<int64_t> limit = std::nullopt);

    // The day's call list (as GetTodaysCalls) a page at a time.
    Result<TodaysCallsPage> GetTodaysCallsPage(std::optional<int64_t> offset = std::nullopt,
                                               std::optional<int64_t> limit = std::nullopt);
    // Every medication whose refill or course-end reminder has rung, or whose refill date
    // has passed, and whose patient has had no "Reached" call, no removal from the list and
    // no new prescription item since; oldest first, a page at a time.
    Result<LateListPage> GetLateList(std::optional<int64_t> offset = std::nullopt,
                                     std::optional<int64_t> limit = std::nullopt);
    // Every recorded call and removal, newest first (by the local time written), a page at
    // a time.
    Result<CallHistoryPage> GetCallHistory(const CallHistoryFilter& filter,
                                           std::optional<int64_t> offset = std::nullopt,
                                           std::optional<int64_t> limit = std::nullopt);
    // Records "Removed from list" with its reason; the patient's medications late until now
    // leave the late list.
    Result<CallOutcomeRecord> RemoveFromLateList(const LateRemovalRequest& request);
    // One whole list ("today", "late" or "history", which alone reads the filter) as CSV
    // text.
    Result<std::string> ExportCallList(const std::string& list,
                                       const CallHistoryFilter& filter = {});
    // The page statement behind GetLateList, over the kept list late_refills once it is up to
    // date: ?1 the page's limit, ?2 its offset, ?3 today's local date (the benchmark runs it
    // bare beside the service, with "SELECT COUNT(*) FROM late_refills").
    static const std::string& lateListSql();
    // The calls of the local dates from..to (both included; the last 30 days to today when
    // left out).
    Result<CallReport> GetCallReport(std::optional<std::string> from = std::nullopt,
                                     std::optional<std::string> to = std::nullopt);

  private:
    // The day's calls from the `skip`th on, `take` of them (all when nullopt), and how many
    // there are; phones are left empty.
    Result<TodaysCallsPage> todaysCalls(int64_t skip, std::optional<int64_t> take);
    // Opens a write transaction in which the patient is known to exist; failures read
    // "<failure>: …", an unknown patient "patient not found".
    static Result<Transaction> beginForPatient(int64_t patientId, const char* failure);

    Clock clock_;
    AccountEmail accountEmail_;
};

}  // namespace dosarin
