// The alarm scheduler: from start-up to shut-down one background thread asks for the due
// reminders every period (30 s by default, the first time one period after Start) and sends
// the page one "reminder:alarm" event per due reminder through the lifetime context.
//
// Thread safety: Start and Stop run on the start-up and shut-down paths; TestAlarm and
// GetNotificationStatus may be called from any thread at any time beside the scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>

#include "core/access.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/json_record.h"
#include "core/periodic_task.h"
#include "reminders/reminder.h"

namespace dosarin {

struct NotificationStatus {
    bool is_running = false;
    std::string message;  // "Notification service running: true" / "... false"

    static constexpr auto jsonFields() {
        return std::tuple{field("is_running", &NotificationStatus::is_running),
                          field("message", &NotificationStatus::message)};
    }
};

// The payload of "reminder:alarm": all seven keys, empty texts included, and "check": the
// number of the check that raised it (1 for the first of the run, one more for each later
// check that raised any; the test alarm takes a number of its own), so the page can tell
// which alarms came together and give them one tone and one notice.
Json alarmPayload(const Reminder& reminder, int64_t check);

class NotificationService {
  public:
    static constexpr std::chrono::milliseconds kDefaultPeriod = std::chrono::seconds(30);

    // signedIn (optional): checks are skipped while it answers false, leaving every reminder
    // as it is until the next sign-in.
    explicit NotificationService(Clock clock = systemClock(),
                                 std::chrono::milliseconds period = kDefaultPeriod,
                                 SessionCheck signedIn = {});
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Keeps ctx for events and starts the scheduler thread; returns at once. A second Start
    // stops the first scheduler.
    void Start(LifetimeContext ctx);
    // Cancels the scheduler (a check under way finishes first), waits for its thread to end
    // and clears the running flag. Safe to call when not started and more than once.
    void Stop();
    // One made-up alarm for the first patient (or "Test Patient", id 0); nothing is written.
    Result<> TestAlarm();
    Result<NotificationStatus> GetNotificationStatus();

  private:
    void checkDueReminders();
    LifetimeContext context();

    Clock clock_;
    std::chrono::milliseconds period_;
    SessionCheck signedIn_;
    ReminderService reminders_;

    std::mutex mutex_;  // guards ctx_
    LifetimeContext ctx_;
    std::atomic<bool> isRunning_{false};
    std::atomic<int64_t> checks_{0};  // checks (and test alarms) that raised alarms
    PeriodicTask scheduler_;          // last: stopped before the members its checks use go
};

}  // namespace dosarin
