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

    static constexpr auto jsonFields() {
        using S = CallOutcomeRecord;
        return std::tuple{field("id", &S::id),
                          field("patient_id", &S::patient_id),
                          field("reminder_id", &S::reminder_id),
                          field("outcome", &S::outcome),
                          field("note", &S::note),
                          field("recall_at", &S::recall_at),
                          field("account_email", &S::account_email),
                          field("created_at", &S::created_at)};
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
                          field("recall_at", &S::recall_at)};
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

  private:
    Clock clock_;
    AccountEmail accountEmail_;
};

}  // namespace dosarin
