// Reminders: the service the reminders screen and dashboard use to create, list, switch and
// delete reminders, and the due-reminder selection the alarm scheduler runs every check.
//
// The service holds no state besides the clock it reads; every operation takes the shared
// database handle, runs one statement or query and returns. Repeat patterns are interpreted
// in one place only, the due selection (due_reminders.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

struct Reminder {
    int64_t id = 0;             // 0 or less in a save request asks for a new reminder
    int64_t medication_id = 0;  // 0 when the reminder belongs to no medication
    int64_t patient_id = 0;
    std::string title;
    std::string reminder_time;   // HH:MM, compared as text
    std::string repeat_pattern;  // "once", "daily", "weekly", weekday name or YYYY-MM-DD
    bool is_active = false;
    std::string last_triggered;  // RFC 3339 local time, empty when it never fell due
    std::string created_at;
    std::string patient_name;     // read only: first name, blank, last name
    std::string medication_name;  // read only
    std::string next_due;         // read only: GetUpcomingReminders' day it next rings

    static constexpr auto jsonFields() {
        return std::tuple{
            field("id", &Reminder::id),
            field("medication_id", &Reminder::medication_id),
            field("patient_id", &Reminder::patient_id),
            field("title", &Reminder::title),
            field("reminder_time", &Reminder::reminder_time),
            field("repeat_pattern", &Reminder::repeat_pattern),
            field("is_active", &Reminder::is_active),
            field("last_triggered", &Reminder::last_triggered),
            field("created_at", &Reminder::created_at),
            field("patient_name", &Reminder::patient_name, omitEmpty),
            field("medication_name", &Reminder::medication_name, omitEmpty),
            field("next_due", &Reminder::next_due, omitEmpty),
        };
    }
};

// One page of every reminder, and how many reminders there are in all.
struct RemindersPage {
    int64_t total = 0;
    std::vector<Reminder> entries;

    static constexpr auto jsonFields() {
        using S = RemindersPage;
        return std::tuple{field("total", &S::total), field("entries", &S::entries)};
    }
};

class ReminderService {
  public:
    // Entries of a page when none are asked for, and the most one page holds.
    static constexpr int64_t kPage = 60;
    static constexpr int64_t kPageMost = 500;

    explicit ReminderService(Clock clock = systemClock()) : clock_(std::move(clock)) {}

    // Creates the reminder when id <= 0 (created_at = now, never triggered), otherwise
    // updates that row's six editable values and clears synced_at; an unknown id changes
    // nothing and is no error. Values are stored as received, except that an active
    // reminder for a date (a one-time reminder) whose day or time of day has already passed
    // is refused.
    Result<Reminder> SaveReminder(const Reminder& reminder);
    // Every reminder, by time of day (text order).
    Result<std::vector<Reminder>> GetReminders();
    // Every reminder in the same order (time of day, then the order they were made), a page
    // at a time: `limit` entries (kPage when left out, at most kPageMost) after the first
    // `offset` ones, with the number of reminders in all.
    Result<RemindersPage> GetRemindersPage(std::optional<int64_t> offset = std::nullopt,
                                           std::optional<int64_t> limit = std::nullopt);
    Result<std::vector<Reminder>> GetRemindersByPatient(int64_t patientId);
    // The active reminders that will fall due, in the order they next ring (day, then time of
    // day), each with next_due, the local date (YYYY-MM-DD) it next rings; at most limit of
    // them, and all when limit is negative.
    Result<std::vector<Reminder>> GetUpcomingReminders(int64_t limit);
    // Active (stored 1) becomes inactive, anything else active; clears synced_at.
    Result<> ToggleReminder(int64_t id);
    // Returns the token that undoes the delete for a while (PatientService::UndoDelete), 0
    // when there was no such reminder.
    Result<int64_t> DeleteReminder(int64_t id);
    Result<int64_t> GetActiveReminderCount();

    // The reminders due at this moment, marked as triggered (and switched off where they
    // are one-time) before they are returned with the values they had when read. A
    // reminder falls due at most once per local day. Must not run twice at the same time:
    // only the alarm scheduler's single task calls it.
    Result<std::vector<Reminder>> GetDueReminders();

  private:
    Clock clock_;
};

}  // namespace dosarin
