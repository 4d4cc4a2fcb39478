// NotificationService: the scheduler thread, the checks it runs and the test alarm.
#include "reminders/notification.h"

#include <condition_variable>
#include <exception>

#include "core/database.h"
#include "core/log.h"
#include "core/time_text.h"

namespace dosarin {

// The scheduler's own context: a child of the lifetime context that Stop cancels.
struct NotificationService::Cancellation {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;

    void cancel() {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        wake.notify_all();
    }
    // Waits until the deadline; true when cancelled first (or already).
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return wake.wait_until(lock, deadline, [&] { return cancelled; });
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

Json alarmPayload(const Reminder& r) {
    Json payload = Json::object();
    payload["id"] = r.id;
    payload["title"] = r.title;
    payload["patient_id"] = r.patient_id;
    payload["patient_name"] = r.patient_name;
    payload["medication_name"] = r.medication_name;
    payload["reminder_time"] = r.reminder_time;
    payload["repeat_pattern"] = r.repeat_pattern;
    return payload;
}

NotificationService::NotificationService(Clock clock, std::chrono::milliseconds period)
    : clock_(std::move(clock)), period_(period), reminders_(clock_) {}

NotificationService::~NotificationService() {
    Stop();
}

void NotificationService::Start(LifetimeContext ctx) {
    Stop();  // the application starts once; a second Start must not leave a thread behind
    std::lock_guard lock(mutex_);
    ctx_ = std::move(ctx);
    cancel_ = std::make_shared<Cancellation>();
    isRunning_ = true;
    thread_ = std::thread(&NotificationService::run, this, cancel_);
}

void NotificationService::Stop() {
    std::shared_ptr<Cancellation> cancel;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        cancel = std::move(cancel_);
        thread = std::move(thread_);
    }
    if (cancel) cancel->cancel();
    if (thread.joinable()) {
        // Stop from the scheduler's own thread (an event sink calling back) cannot wait
        // for itself; the thread ends at its next wait.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    isRunning_ = false;
}

LifetimeContext NotificationService::context() {
    std::lock_guard lock(mutex_);
    return ctx_;
}

void NotificationService::run(std::shared_ptr<Cancellation> cancel) {
    try {
        using SteadyClock = std::chrono::steady_clock;
        // Ticks come at start + k * period. No check at start.
        auto nextTick = SteadyClock::now() + period_;
        bool tickWaiting = false;
        for (;;) {
            if (tickWaiting) {
                if (cancel->isCancelled()) return;
            } else {
                if (cancel->waitUntil(nextTick)) return;
                nextTick += period_;
            }
            tickWaiting = false;
            checkDueReminders();
            // Ticks that came during the check: one waits and runs next at once, the rest
            // are dropped; the rhythm is kept.
            auto now = SteadyClock::now();
            if (nextTick <= now) {
                tickWaiting = true;
                nextTick += period_ * ((now - nextTick) / period_ + 1);
            }
        }
    } catch (const std::exception& e) {
        logf("Notification service recovered from panic: {}", e.what());
    } catch (...) {
        logLine("Notification service recovered from panic: unknown failure");
    }
}

void NotificationService::checkDueReminders() {
    try {
        auto due = reminders_.GetDueReminders();
        if (!due) {
            logf("Failed to check due reminders: {}", due.error().message);
            return;
        }
        LifetimeContext ctx = context();
        if (!ctx) return;  // already marked all the same
        for (const Reminder& r : *due) ctx->emit("reminder:alarm", alarmPayload(r));
    } catch (const std::exception& e) {
        logf("Error checking reminders: {}", e.what());
    } catch (...) {
        logLine("Error checking reminders: unknown failure");
    }
}

Result<> NotificationService::TestAlarm() {
    LifetimeContext ctx = context();
    if (!ctx) return {};
    Reminder alarm;
    alarm.patient_id = 0;
    alarm.patient_name = "Test Patient";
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
    ctx->emit("reminder:alarm", alarmPayload(alarm));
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
