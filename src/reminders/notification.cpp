// NotificationService: the scheduler thread, the checks it runs and the test alarm.
#include "reminders/notification.h"

#include <exception>

#include "core/database.h"
#include "core/log.h"
#include "core/time_text.h"

namespace dosarin {

// Runs a periodic check that turns due reminders into page events. Start stores the context and
// launches the scheduler; each tick runs checkDueReminders, which asks ReminderService for the due
// reminders and sends each one as shaped by alarmPayload. The context is shared between threads
// and reached under mutex_, while the running flag and the check counter are atomic. TestAlarm
// sends a made-up reminder through the same event without the scheduler.
Json alarmPayload(const Reminder& r, int64_t check) {
    Json payload = Json::object();
    payload["id"] = r.id;
    payload["title"] = r.title;
    payload["patient_id"] = r.patient_id;
    payload["patient_name"] = r.patient_name;
    payload["medication_name"] = r.medication_name;
    payload["reminder_time"] = r.reminder_time;
    payload["repeat_pattern"] = r.repeat_pattern;
    payload["check"] = check;
    return payload;
}

// reminders_ is built from the member clock_, since the parameter has been moved from by then;
// clock_ must therefore stay declared before it.
NotificationService::NotificationService(Clock clock, std::chrono::milliseconds period,
                                         SessionCheck signedIn)
    : clock_(std::move(clock)),
      period_(period),
      signedIn_(std::move(signedIn)),
      reminders_(clock_) {}

NotificationService::~NotificationService() {
    Stop();
}

void NotificationService::Start(LifetimeContext ctx) {
    Stop();  // the application starts once; a second Start must not leave a thread behind
    {
        // Stored before the scheduler starts, so the first check already finds it.
        std::lock_guard lock(mutex_);
        ctx_ = std::move(ctx);
    }
    isRunning_ = true;
    // No check at start: the first comes one period later.
    scheduler_.start(
        period_, period_, PeriodicTask::CountFrom::firstTick, [this] { checkDueReminders(); },
        [](std::string_view failure) {
            logf("Notification service recovered from panic: {}", failure);
        });
}

void NotificationService::Stop() {
    scheduler_.stop();
    isRunning_ = false;
}

// Hands out a copy, so that events are emitted without holding mutex_.
LifetimeContext NotificationService::context() {
    std::lock_guard lock(mutex_);
    return ctx_;
}

void NotificationService::checkDueReminders() {
    try {
        // Must come before GetDueReminders, which marks what it returns: a check made while signed
        // out would use up reminders that nobody is shown.
        if (signedIn_ && !signedIn_()) return;
        auto due = reminders_.GetDueReminders();
        if (!due) {
            logf("Failed to check due reminders: {}", due.error().message);
            return;
        }
        LifetimeContext ctx = context();
        if (!ctx || due->empty()) return;  // already marked all the same
        // Taken once per check and after the empty return, so three reminders due together carry
        // the same number and a quiet check uses none.
        const int64_t check = ++checks_;
        for (const Reminder& r : *due) ctx->emit("reminder:alarm", alarmPayload(r, check));
    } catch (const std::exception& e) {
        logf("Error checking reminders: {}", e.what());
    } catch (...) {
        logLine("Error checking reminders: unknown failure");
    }
}

// Without a context there is nowhere to send the event, so the call succeeds without doing
// anything.
Result<> NotificationService::TestAlarm() {
    LifetimeContext ctx = context();
    if (!ctx) return {};
    Reminder alarm;
    alarm.patient_id = 0;
    alarm.patient_name = "Test Patient";
    // A missing database, a failed query or an empty patient table leaves "Test Patient" with id 0
    // in place.
    if (auto db = GetDB()) {
        int64_t id = 0;
        std::string first, last;
        auto found =
            (*db)->queryOne("SELECT id, first_name, COALESCE(last_name, '') FROM patients LIMIT 1",
                            [&](const Row& row) {
                                id = row.int64(0);
                                first = row.text(1);
                                last = row.text(2);
                            });
        if (found && *found) {
            alarm.patient_id = id;
            alarm.patient_name = last.empty() ? first : first + " " + last;
        }
    }
    alarm.id = 0;
    alarm.title = "Test Alarm — Refill Reminder";
    alarm.medication_name = "Amoxicillin 500mg";
    alarm.reminder_time = localHourMinute(clock_());
    alarm.repeat_pattern = "daily";
    ctx->emit("reminder:alarm", alarmPayload(alarm, ++checks_));
    return {};
}

Result<NotificationStatus> NotificationService::GetNotificationStatus() {
    NotificationStatus status;
    status.is_running = isRunning_.load();
    status.message =
        std::string("Notification service running: ") + (status.is_running ? "true" : "false");
    return status;
}

}  // namespace dosarin
