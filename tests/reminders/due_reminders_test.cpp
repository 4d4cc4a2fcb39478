// The due-reminder selection: which patterns fall due when, the marking, and its failures.
#include <gtest/gtest.h>

#include "fixture.h"
#include "reminders/reminder.h"

namespace dosarin {
namespace {

using testing::insertReminder;
using testing::openDb;
using testing::RowSpec;
using testing::stored;

// Writes rows straight into the reminders table, sets a fake clock, asks the service what is due,
// and compares the returned ids and the stored row with what is expected. GetDueReminders is more
// than a read: it also stamps last_triggered on what it returns and switches one-time reminders
// off. Within a test each call therefore builds on the marks of the earlier ones, and the order of
// the moments matters. The fixture holds the temporary home, the clock and the service, and dueIds
// joins them into one step.
class DueRemindersTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the home and its zone are in
    // place before the service exists and outlast it.
    testing::TempHome home{testing::kZone};
    testing::FakeClock clock;
    // The callable handed over captures the address of the FakeClock, so the clock must be
    // declared before the service and outlive it.
    ReminderService service{clock.clock()};

    // Moves the clock to the given moment, runs one selection and returns the ids in the order the
    // service gave them. A failed selection yields an empty list but also records a test failure,
    // so a caller that expects an empty list cannot pass by accident.
    std::vector<int64_t> dueIds(const std::string& now) {
        clock.set(now);
        auto due = service.GetDueReminders();
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(due) << due.error().message;
        std::vector<int64_t> ids;
        if (due)
            for (const auto& r : *due) ids.push_back(r.id);
        return ids;
    }
};

// 2025-03-03 is a Monday; the zone is +01:00.
TEST_F(DueRemindersTest, PatternsTimesAndLastTriggered) {
    // A field left out of the row takes its RowSpec default: daily, 09:00, active, not yet
    // triggered.
    struct Case {
        const char* name;
        RowSpec row;
        // Sets the clock and is also the expected stamp of a due row, so it must be written in
        // local time with its +01:00 offset and without fractions of a second.
        const char* now;
        bool due;
        // The is_active value expected in the row after the call: 0 for a one-time pattern that
        // fell due, otherwise the value inserted, such as 2 for the row stored as 2.
        int64_t activeAfter;
    };
    // The odd times give the results of a text comparison with the current HH:MM. "9:00" sorts
    // after "23:59", so it has not come even at the end of the day; "09:00:00" sorts after "09:00"
    // but before "09:01", so it falls due one minute late.
    const Case cases[] = {
        {"daily before its minute", {.pattern = "daily"}, "2025-03-03T08:59:59+01:00", false, 1},
        {"daily at its minute", {.pattern = "daily"}, "2025-03-03T09:00:00+01:00", true, 1},
        {"daily later that day", {.pattern = "daily"}, "2025-03-03T23:10:00+01:00", true, 1},
        {"daily already due today",
         {.pattern = "daily", .lastTriggered = "2025-03-03T09:00:30+01:00"},
         "2025-03-03T12:00:00+01:00",
         false,
         1},
        {"daily due yesterday, today's time come",
         {.pattern = "daily", .lastTriggered = "2025-03-02T09:00:30+01:00"},
         "2025-03-03T09:00:00+01:00",
         true,
         1},
        {"23:59 just after midnight",
         {.pattern = "daily", .time = "23:59", .lastTriggered = "2025-03-02T23:59:30+01:00"},
         "2025-03-03T00:00:10+01:00",
         false,
         1},
        {"inactive daily",
         {.pattern = "daily", .isActive = 0},
         "2025-03-03T10:00:00+01:00",
         false,
         0},
        {"active stored as 2",
         {.pattern = "daily", .isActive = 2},
         "2025-03-03T10:00:00+01:00",
         false,
         2},
        {"once before", {.pattern = "once"}, "2025-03-03T08:00:00+01:00", false, 1},
        {"once at its time", {.pattern = "once"}, "2025-03-03T09:00:00+01:00", true, 0},
        {"weekday on its day", {.pattern = "Monday"}, "2025-03-03T09:30:00+01:00", true, 1},
        {"weekday before its time", {.pattern = "Monday"}, "2025-03-03T08:30:00+01:00", false, 1},
        {"weekday in lower case", {.pattern = "monday"}, "2025-03-03T09:30:00+01:00", false, 1},
        {"other weekday", {.pattern = "Tuesday"}, "2025-03-03T09:30:00+01:00", false, 1},
        {"date tomorrow", {.pattern = "2025-03-04"}, "2025-03-03T23:00:00+01:00", false, 1},
        {"date today before its time",
         {.pattern = "2025-03-03"},
         "2025-03-03T08:00:00+01:00",
         false,
         1},
        // A date reminder is one-time: on its date it is switched off when it falls due.
        {"date today at its time", {.pattern = "2025-03-03"}, "2025-03-03T09:00:00+01:00", true, 0},
        {"date passed, time not come",
         {.pattern = "2025-03-02", .time = "23:00"},
         "2025-03-03T00:30:00+01:00",
         true,
         0},
        {"date long passed", {.pattern = "2024-12-31"}, "2025-03-03T00:00:00+01:00", true, 0},
        {"10 bytes below 2000-01-01",
         {.pattern = "1999-12-31"},
         "2025-03-03T10:00:00+01:00",
         false,
         1},
        {"time without leading zero",
         {.pattern = "daily", .time = "9:00"},
         "2025-03-03T23:59:00+01:00",
         false,
         1},
        {"time with seconds, same minute",
         {.pattern = "daily", .time = "09:00:00"},
         "2025-03-03T09:00:59+01:00",
         false,
         1},
        {"time with seconds, next minute",
         {.pattern = "daily", .time = "09:00:00"},
         "2025-03-03T09:01:00+01:00",
         true,
         1},
        {"empty pattern", {.pattern = ""}, "2025-03-03T23:00:00+01:00", false, 1},
        // Weekly falls due once a week.
        {"weekly never due", {.pattern = "weekly"}, "2025-03-03T09:00:00+01:00", true, 1},
        {"weekly before its time", {.pattern = "weekly"}, "2025-03-03T08:59:00+01:00", false, 1},
        {"weekly due 6 days ago",
         {.pattern = "weekly", .lastTriggered = "2025-02-25T23:59:00+01:00"},
         "2025-03-03T10:00:00+01:00",
         false,
         1},
        {"weekly due 7 days ago",
         {.pattern = "weekly", .lastTriggered = "2025-02-24T09:00:00+01:00"},
         "2025-03-03T09:00:00+01:00",
         true,
         1},
    };
    for (const Case& c : cases) {
        // All cases run through the same checks, so the name is needed to tell which one failed.
        SCOPED_TRACE(c.name);
        // The cases share one database; a row left by the case before could add its own id to the
        // result.
        ASSERT_TRUE(openDb().exec("DELETE FROM reminders"));
        int64_t id = insertReminder(c.row);
        // Read back rather than taken from the spec, because a row without a stamp reads as "NULL"
        // here. The cases that are not due compare against this text.
        std::string before = stored(id).lastTriggered;
        auto ids = dueIds(c.now);
        // Comparing the whole list also catches an id that is returned twice.
        EXPECT_EQ(ids, c.due ? std::vector<int64_t>{id} : std::vector<int64_t>{});
        EXPECT_EQ(stored(id).isActive, c.activeAfter);
        // Marked with the moment read, to the second and in local time; otherwise untouched.
        EXPECT_EQ(stored(id).lastTriggered, c.due ? std::string(c.now) : before);
    }
}

// Two reminders fall due in one call, one of each kind of marking: the returned values must show
// the rows as they were before it, the table the rows after it.
TEST_F(DueRemindersTest, ReturnsValuesAsReadWithNamesAndMarksAfterwards) {
    int64_t patient = testing::insertPatient("Ann", "Lee");
    int64_t med = testing::insertMedication(patient, "Amoxicillin 500mg");
    // This row has both the lower id and the earlier time of day, so the order checked below holds
    // by either.
    int64_t once = insertReminder({.pattern = "once",
                                   .time = "08:00",
                                   .patientId = patient,
                                   .medicationId = med,
                                   .title = "Follow-up"});
    int64_t daily = insertReminder(
        {.pattern = "daily", .time = "08:30", .lastTriggered = "2025-03-02T08:30:00+01:00"});
    clock.set("2025-03-03T09:00:30+01:00");
    auto due = service.GetDueReminders();
    ASSERT_TRUE(due);
    // Must end the test on a mismatch, since the indexing below would read past the end of a
    // shorter list.
    ASSERT_EQ(due->size(), 2u);
    EXPECT_EQ((*due)[0].id, once);
    EXPECT_TRUE((*due)[0].is_active);  // as read, although now switched off
    // A stamp that is NULL in the table comes back from the service as an empty text, unlike the
    // "NULL" the stored helper gives.
    EXPECT_EQ((*due)[0].last_triggered, "");
    EXPECT_EQ((*due)[0].patient_name, "Ann Lee");
    EXPECT_EQ((*due)[0].medication_name, "Amoxicillin 500mg");
    EXPECT_EQ((*due)[0].title, "Follow-up");
    EXPECT_EQ((*due)[1].id, daily);
    EXPECT_EQ((*due)[1].last_triggered, "2025-03-02T08:30:00+01:00");
    EXPECT_EQ(stored(once).isActive, 0);
    EXPECT_EQ(stored(daily).lastTriggered, "2025-03-03T09:00:30+01:00");
}

TEST_F(DueRemindersTest, AtMostOncePerLocalDay) {
    int64_t daily = insertReminder({.pattern = "daily", .time = "09:00"});
    EXPECT_EQ(dueIds("2025-03-03T09:00:05+01:00"), std::vector<int64_t>{daily});
    // The time of day has come here too; only the stamp from thirty seconds earlier keeps the list
    // empty.
    EXPECT_TRUE(dueIds("2025-03-03T09:00:35+01:00").empty());
    // A later time of day saved the same day does not make it fall due again today.
    Reminder edit = (*service.GetReminders())[0];
    // The copy keeps its id, so the save changes the existing row. 10:00 lies after the stamp of
    // 09:00:05, so at 10:30 nothing but the day of that stamp holds the reminder back.
    edit.reminder_time = "10:00";
    ASSERT_TRUE(service.SaveReminder(edit));
    EXPECT_TRUE(dueIds("2025-03-03T10:30:00+01:00").empty());
    EXPECT_TRUE(dueIds("2025-03-04T00:00:10+01:00").empty());  // a candidate again, time not come
    EXPECT_EQ(dueIds("2025-03-04T10:00:00+01:00"), std::vector<int64_t>{daily});

    // A finished "once" switched back on waits for the next day, then goes off again.
    int64_t once = insertReminder({.pattern = "once", .time = "08:00"});
    // The daily reminder was stamped at 10:00 this day, so only the new one is due, its 08:00
    // having come long before.
    EXPECT_EQ(dueIds("2025-03-04T11:00:00+01:00"), std::vector<int64_t>{once});
    // The marking switched the reminder off, so this toggle turns it on again. The stamp of
    // 2025-03-04 still keeps it quiet at 12:00.
    ASSERT_TRUE(service.ToggleReminder(once));
    EXPECT_TRUE(dueIds("2025-03-04T12:00:00+01:00").empty());
    // The daily reminder now waits for 10:00, which keeps it out of the list at 08:00.
    EXPECT_EQ(dueIds("2025-03-05T08:00:00+01:00"), std::vector<int64_t>{once});
    EXPECT_EQ(stored(once).isActive, 0);
}

// A date that has passed is due by itself, as the table of cases shows. What keeps the last two
// calls empty is that the second call switched the reminder off.
TEST_F(DueRemindersTest, ADateReminderFallsDueOnceOnly) {
    int64_t id = insertReminder({.pattern = "2025-03-03", .time = "09:00"});
    EXPECT_TRUE(dueIds("2025-03-02T09:00:00+01:00").empty());
    EXPECT_EQ(dueIds("2025-03-03T09:00:00+01:00"), std::vector<int64_t>{id});
    EXPECT_TRUE(dueIds("2025-03-04T00:00:01+01:00").empty());
    EXPECT_TRUE(dueIds("2025-03-10T09:00:00+01:00").empty());
}

// Asks once a day at the same time. Each due answer stamps the row, and the next one comes when
// that stamp is seven days old: from the 3rd to the 10th, then to the 17th.
TEST_F(DueRemindersTest, WeeklyFallsDueEverySeventhDay) {
    int64_t id = insertReminder({.pattern = "weekly", .time = "09:00"});
    std::vector<std::string> dueDays;
    for (int day = 3; day <= 17; ++day) {
        // Pads the day to two digits, so 3 gives 2025-03-03.
        std::string date = fmt::format("2025-03-{:02d}", day);
        if (!dueIds(date + "T09:30:00+01:00").empty()) dueDays.push_back(date);
    }
    EXPECT_EQ(dueDays, (std::vector<std::string>{"2025-03-03", "2025-03-10", "2025-03-17"}));
    EXPECT_EQ(stored(id).isActive, 1);
}

TEST_F(DueRemindersTest, AFailedMarkingReturnsTheReminderAgain) {
    int64_t refused = insertReminder({.pattern = "once", .time = "09:00"});
    int64_t other = insertReminder({.pattern = "once", .time = "09:00"});
    // The trigger aborts every UPDATE of the one row, so its marking fails while that of the other
    // passes. The id is formatted into the text because SQLite takes no bound parameters inside a
    // trigger.
    ASSERT_TRUE(
        openDb().exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON reminders WHEN OLD.id = "
                                  "{} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                  refused)));
    // A failed marking neither fails the call nor drops the reminder from the answer: ringing
    // twice is accepted over not ringing.
    EXPECT_EQ(dueIds("2025-03-03T09:00:00+01:00"), (std::vector<int64_t>{refused, other}));
    EXPECT_EQ(stored(refused).isActive, 1);
    EXPECT_EQ(stored(other).isActive, 0);  // the other marking went through
    // The refused row is still active and without a stamp, so it is due again thirty seconds
    // later.
    EXPECT_EQ(dueIds("2025-03-03T09:00:30+01:00"), std::vector<int64_t>{refused});
    ASSERT_TRUE(openDb().exec("DROP TRIGGER refuse"));
    // Returned once more because no earlier marking succeeded; this one does, which empties the
    // next call.
    EXPECT_EQ(dueIds("2025-03-03T09:01:00+01:00"), std::vector<int64_t>{refused});
    EXPECT_TRUE(dueIds("2025-03-03T09:01:30+01:00").empty());
}

// Both rows are due, but one cannot be read. The call fails as a whole, so the good row must stay
// unstamped; otherwise it would count as rung today although the caller never received it.
TEST_F(DueRemindersTest, AnUnreadableCandidateMarksNothing) {
    int64_t good = insertReminder({.pattern = "daily", .time = "08:00"});
    int64_t bad = insertReminder({.pattern = "daily", .time = "08:00"});
    // The insert helper fills in created_at itself, so the NULL has to be set afterwards.
    ASSERT_TRUE(openDb().exec("UPDATE reminders SET created_at=NULL WHERE id=?", bad));
    clock.set("2025-03-03T09:00:00+01:00");
    auto due = service.GetDueReminders();
    ASSERT_FALSE(due);
    EXPECT_EQ(due.error().message,
              "failed to scan reminder: sql: Scan error on column index 8, name \"created_at\": "
              "converting NULL to string is unsupported");
    EXPECT_EQ(stored(good).lastTriggered, "NULL");
}

// The last stamp lies one second before midnight, so at 00:00:00 a new day has begun and the time
// 00:00 has come in the same instant.
TEST(DueRemindersUtc, MidnightAndStampsUseZ) {
    testing::TempHome home("UTC");
    testing::FakeClock clock;
    ReminderService service{clock.clock()};
    int64_t id = insertReminder(
        {.pattern = "daily", .time = "00:00", .lastTriggered = "2025-03-02T23:59:59Z"});
    clock.set("2025-03-03T00:00:00Z");
    auto due = service.GetDueReminders();
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ(stored(id).lastTriggered, "2025-03-03T00:00:00Z");
}

// A one-time reminder is saved with its date: one dated tomorrow stays quiet today even
// once its time of day has come, rings tomorrow, and goes off; a moment already gone is
// refused, and the refusal writes nothing.
TEST_F(DueRemindersTest, AOneTimeReminderRingsOnItsDateAndAPastMomentIsRefused) {
    // Set before the save, because SaveReminder measures the date and time of an active reminder
    // against this clock.
    clock.set("2025-03-03T21:07:00+01:00");
    Reminder r;
    r.patient_id = 1;
    r.title = "Call about refill";
    r.reminder_time = "11:30";
    // 11:30 is earlier in the day than 21:07, yet the save passes, because date and time are
    // judged together.
    r.repeat_pattern = "2025-03-04";
    r.is_active = true;
    auto saved = service.SaveReminder(r);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(dueIds("2025-03-03T21:07:30+01:00").empty());
    EXPECT_TRUE(dueIds("2025-03-03T23:59:30+01:00").empty());
    EXPECT_TRUE(dueIds("2025-03-04T11:29:30+01:00").empty());
    EXPECT_EQ(dueIds("2025-03-04T11:30:00+01:00"), std::vector<int64_t>{saved->id});
    EXPECT_EQ(stored(saved->id).isActive, 0);

    struct Case {
        const char *pattern, *time, *error;
    };
    // The clock will stand at 11:30:10 on the 4th. 11:29 that day is one minute gone; 23:00 on the
    // 3rd is a later time of day, but its date is over, and that selects the other message.
    const Case refused[] = {
        {"2025-03-04", "11:29",
         "that time has already passed today: choose a later time or "
         "another day"},
        {"2025-03-03", "23:00", "that date has passed: choose today or a later day"},
    };
    clock.set("2025-03-04T11:30:10+01:00");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.pattern);
        Reminder late = r;
        late.repeat_pattern = c.pattern;
        late.reminder_time = c.time;
        // Id 0 asks for a new row, the other id for a change of the existing one. Both copies are
        // active, and a past moment is refused only for active reminders.
        for (int64_t id : {int64_t{0}, saved->id}) {
            late.id = id;
            auto answer = service.SaveReminder(late);
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message, c.error);
        }
    }
    // Still the single row of the first save: neither the refused inserts nor the refused updates
    // left a trace.
    EXPECT_EQ(service.GetReminders()->size(), 1u);
    EXPECT_EQ(service.GetReminders()->at(0).repeat_pattern, "2025-03-04");
    // The same minute is not past; a switched-off reminder may keep a past date.
    r.reminder_time = "11:30";
    EXPECT_TRUE(service.SaveReminder(r));
    r.repeat_pattern = "2025-03-01";
    r.is_active = false;
    EXPECT_TRUE(service.SaveReminder(r));
}

}  // namespace
}  // namespace dosarin
