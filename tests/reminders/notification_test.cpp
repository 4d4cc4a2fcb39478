// The alarm scheduler with a short period, a fixed local time and a recording sink.
#include "reminders/notification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "fixture.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::insertReminder;
using testing::openDb;

// Runs the notification service with periods of milliseconds and records what reaches its sink,
// when, and whether two calls overlap. Due rows go from the reminders table through a check into
// emit, which stores each event under a lock and wakes the waiting test. The fake clock decides
// which reminders are due, while the checks are paced by real time, so the tests wait with a time
// limit. A hook inside emit can move the clock, take long or throw; emit reads it without a lock,
// which is why it has to be in place before Start.
class RecordingSink : public EventSink {
  public:
    struct Event {
        std::string name;
        Json payload;
        Steady::time_point at;
    };
    // Runs inside emit before the event is recorded; set before Start.
    std::function<void()> hook;

    // Notes the time, counts itself in, runs the hook and only then records the event. When the
    // hook throws, nothing is recorded and the exception goes on to the service.
    void emit(std::string_view name, const Json& payload) override {
        // Taken before the hook, so a slow hook does not delay the recorded time.
        auto at = Steady::now();
        // The count stays raised while the hook runs, so a second call arriving meanwhile would
        // see 2.
        int inside = ++inside_;
        maxInside_ = std::max(maxInside_.load(), inside);
        if (hook) {
            try {
                hook();
            } catch (...) {
                // Without this a throwing hook would leave the count raised, and the next call
                // would look like an overlap.
                --inside_;
                throw;
            }
        }
        --inside_;
        // Locked only after the hook, so a sleeping hook does not block a test that calls events
        // or waitFor.
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload, at});
        changed_.notify_all();
    }
    // Waits for a total of count events since the sink was made, not for that many new ones, and
    // returns false on timeout. Events already recorded satisfy it at once.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    // Returns a copy, so a test can index it while the scheduler goes on adding events.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int maxInside() const { return maxInside_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::atomic<int> inside_{0};
    std::atomic<int> maxInside_{0};
};

// Polls for states that have no condition variable to wait on. The last check after the loop
// covers a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Steady::now() + timeout;
    while (Steady::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class NotificationTest : public ::testing::Test {
  protected:
    testing::TempHome home{testing::kZone};
    testing::FakeClock clock;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    void SetUp() override {
        // Tests depend on this minute: a daily reminder at 14:05 is due at once, and the test
        // alarm carries 14:05 as its time.
        clock.set("2025-03-03T14:05:30+01:00");
        openDb();
    }
    // Each alarm moves the clock a day on, so the same daily reminder is due at every check.
    void nextDayOnEveryAlarm() {
        // A daily reminder rings once per local day, so 24 hours are enough to make it due again;
        // the tests give it the time 00:00 so that the hour does not hold it back.
        sink->hook = [this] { clock.advance(24h); };
    }
};

TEST_F(NotificationTest, FirstCheckOnePeriodAfterStartAndOneEventPerDueReminder) {
    int64_t patient = testing::insertPatient("Ann", "Lee");
    int64_t med = testing::insertMedication(patient, "Amoxicillin 500mg");
    int64_t first = insertReminder({.pattern = "once",
                                    .time = "08:00",
                                    .patientId = patient,
                                    .medicationId = med,
                                    .title = "Follow-up"});
    int64_t second = insertReminder({.pattern = "daily", .time = "14:05", .title = ""});
    const auto period = 300ms;
    NotificationService service(clock.clock(), period);
    // Taken before Start, so the measured gap can only be longer than the real one and the check
    // against the period does not fail by chance.
    auto started = Steady::now();
    service.Start(sink);
    EXPECT_EQ(dumpJson(toJson(*service.GetNotificationStatus())),
              R"({"is_running":true,"message":"Notification service running: true"})");
    ASSERT_TRUE(sink->waitFor(2));
    auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_GE(events[0].at - started, period);  // nothing at start, although both were due
    EXPECT_EQ(events[0].name, "reminder:alarm");
    // Compared as text, which fixes the order of the keys as well as their values.
    EXPECT_EQ(
        dumpJson(events[0].payload),
        fmt::format(R"({{"id":{},"title":"Follow-up","patient_id":{},"patient_name":"Ann Lee",)"
                    R"("medication_name":"Amoxicillin 500mg","reminder_time":"08:00",)"
                    R"("repeat_pattern":"once","check":1}})",
                    first, patient));
    // Every key is present, empty texts included; both came in the same check.
    EXPECT_EQ(
        dumpJson(events[1].payload),
        fmt::format(R"({{"id":{},"title":"","patient_id":0,"patient_name":"",)"
                    R"("medication_name":"","reminder_time":"14:05","repeat_pattern":"daily",)"
                    R"("check":1}})",
                    second));
    service.Stop();
    EXPECT_EQ(dumpJson(toJson(*service.GetNotificationStatus())),
              R"({"is_running":false,"message":"Notification service running: false"})");
}

// While signed out the checks leave every reminder as it is; the first check after the
// sign-in rings what came due meanwhile.
TEST_F(NotificationTest, NothingRingsOrIsMarkedWhileSignedOut) {
    int64_t id = insertReminder({.pattern = "daily", .time = "08:00", .title = "Refill"});
    std::atomic<bool> signedIn{false};
    std::atomic<int> asked{0};
    // The third argument is asked by the checks whether someone is signed in. It runs while the
    // test goes on, hence the atomics.
    NotificationService service(clock.clock(), 20ms, [&] {
        ++asked;
        return signedIn.load();
    });
    service.Start(sink);
    // By the fifth question earlier checks have run, so an empty sink means that they stayed
    // quiet, not that they had yet to start.
    ASSERT_TRUE(eventually([&] { return asked >= 5; }));
    EXPECT_TRUE(sink->events().empty());
    std::string last = "?";
    // The stamp matters as much as the silence: a reminder marked while signed out would not ring
    // again that day after the sign-in.
    ASSERT_TRUE(openDb().queryOne(
        "SELECT COALESCE(last_triggered, '') FROM reminders WHERE id = ?",
        [&](const Row& r) { last = r.text(0); }, id));
    EXPECT_EQ(last, "");
    signedIn = true;
    ASSERT_TRUE(sink->waitFor(1));
    EXPECT_EQ(sink->events()[0].payload["id"], id);
    service.Stop();
}

TEST_F(NotificationTest, StopEndsTheTask) {
    insertReminder({.pattern = "daily", .time = "00:00"});
    nextDayOnEveryAlarm();
    NotificationService service(clock.clock(), 40ms);
    service.Start(sink);
    ASSERT_TRUE(sink->waitFor(2));
    service.Stop();
    // Each check that raised alarms has a number of its own.
    EXPECT_EQ(sink->events()[0].payload["check"], 1);
    EXPECT_EQ(sink->events()[1].payload["check"], 2);
    size_t count = sink->events().size();
    // Five periods long. The hook keeps the reminder due, so a task still running would add events
    // in this time.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink->events().size(), count);
    EXPECT_FALSE(service.GetNotificationStatus()->is_running);
    service.Stop();  // a second Stop is harmless
}

TEST_F(NotificationTest, ChecksNeverOverlapAndExtraTicksAreDropped) {
    insertReminder({.pattern = "daily", .time = "00:00"});
    const auto period = 100ms;
    std::atomic<int> calls{0};
    std::atomic<Steady::rep> slowEnded{0};
    sink->hook = [&] {
        clock.advance(24h);
        // The old value is compared, so only the first alarm is slow.
        if (calls++ == 0) {
            // Five ticks come meanwhile; it ends just after one, half a period before the next.
            std::this_thread::sleep_for(5 * period + 5ms);
            slowEnded = Steady::now().time_since_epoch().count();
        }
    };
    NotificationService service(clock.clock(), period);
    service.Start(sink);
    ASSERT_TRUE(sink->waitFor(4));
    service.Stop();
    auto events = sink->events();
    Steady::time_point end{Steady::duration(slowEnded.load())};
    // One tick waited and ran at once; had the others been kept, they would follow at once too.
    auto burst = std::count_if(events.begin(), events.end(), [&](const auto& e) {
        // With ticks every 100 ms the slow call starts near 100 and ends near 605. The waiting
        // tick runs at once, the next regular one near 700, beyond the window that closes near
        // 655.
        return e.at >= end && e.at < end + period / 2;
    });
    EXPECT_EQ(burst, 1);
    EXPECT_EQ(sink->maxInside(), 1);
}

TEST_F(NotificationTest, FailuresAreLoggedAndLaterChecksGoOn) {
    testing::LogCapture log;
    // Makes the query itself fail, the first of the two kinds of failure; the throwing sink is the
    // second.
    ASSERT_TRUE(openDb().exec("DROP TABLE reminders"));
    bool thrown = false;
    sink->hook = [&] {
        // Moved before the throw, because the reminder is already marked for this day. Otherwise
        // it would not be due at a later check and the wait for an event would time out.
        clock.advance(24h);
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("sink refused");
        }
    };
    NotificationService service(clock.clock(), 40ms);
    service.Start(sink);
    // Looks for a whole line, not a part of one, and polls because the scheduler writes the log in
    // its own time.
    auto logged = [&](const std::string& line) {
        return eventually([&] {
            auto lines = log.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    };
    EXPECT_TRUE(logged(
        "Failed to check due reminders: failed to query due reminders: no such table: reminders"));
    // Created again only after the failed query was awaited in the log, so that failure is not
    // skipped.
    ASSERT_TRUE(createTables(openDb()));
    insertReminder({.pattern = "daily", .time = "00:00"});
    EXPECT_TRUE(logged("Error checking reminders: sink refused"));
    // The throwing call recorded nothing, so this event comes from a later check.
    EXPECT_TRUE(sink->waitFor(1));
    service.Stop();
}

TEST_F(NotificationTest, TestAlarmNamesTheFirstPatientOrTestPatient) {
    // With a period of one hour no regular check comes during the test, so the events are those of
    // TestAlarm alone.
    NotificationService service(clock.clock(), 1h);
    EXPECT_TRUE(service.TestAlarm());  // not started: no context, nothing sent
    service.Start(sink);
    ASSERT_TRUE(service.TestAlarm());
    int64_t ann = testing::insertPatient("Ann", "");
    testing::insertPatient("Bob", "Stone");
    ASSERT_TRUE(service.TestAlarm());
    service.Stop();
    auto events = sink->events();
    // Three calls but two events, as the one before Start had no sink to reach.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        dumpJson(events[0].payload),
        R"({"id":0,"title":"Test Alarm — Refill Reminder","patient_id":0,"patient_name":"Test Patient",)"
        R"("medication_name":"Amoxicillin 500mg","reminder_time":"14:05","repeat_pattern":"daily",)"
        R"("check":1})");
    // Test alarms are numbered too, and the call before Start used up no number: the two that were
    // sent carry 1 and 2.
    EXPECT_EQ(events[1].payload["check"], 2);
    EXPECT_EQ(events[1].payload["patient_id"], ann);
    EXPECT_EQ(events[1].payload["patient_name"], "Ann");  // no trailing blank
    // Starts at a value no count can have, so a query that fills in nothing does not pass for an
    // empty table.
    int64_t reminders = -1;
    ASSERT_TRUE(openDb().queryOne("SELECT COUNT(*) FROM reminders",
                                  [&](const Row& r) { reminders = r.int64(0); }));
    EXPECT_EQ(reminders, 0);
}

}  // namespace
}  // namespace dosarin
