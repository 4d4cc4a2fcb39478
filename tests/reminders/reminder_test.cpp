// ReminderService: saving, the shared listing, switching, deletion and the error texts.
#include "reminders/reminder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace dosarin {
namespace {

using testing::insertMedication;
using testing::insertPatient;
using testing::insertReminder;
using testing::openDb;
using testing::stored;

// Members are built in the order they are declared, so the temporary home exists before the
// service is made and the clock exists before the service takes it. Reordering them would hand the
// service a clock that is not yet constructed.
class ReminderServiceTest : public ::testing::Test {
  protected:
    testing::TempHome home{testing::kZone};
    testing::FakeClock clock;
    ReminderService service{clock.clock()};

    // Runs after the service is constructed, so the created_at checks also show that the service
    // asks the clock when it saves, not once at construction. The date is a Monday, which the
    // weekday cases below count from.
    void SetUp() override { clock.set("2025-03-03T10:15:42+01:00"); }
};

// Keeps the order of the list, so comparing the result checks both which reminders came back and
// how they were sorted.
std::vector<std::string> titles(const std::vector<Reminder>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.title);
    return out;
}

TEST_F(ReminderServiceTest, CreateStoresAsReceivedAndStampsCreatedAt) {
    Reminder in;
    // Id 0 makes SaveReminder insert a new row; with any other id used in these tests it updates
    // the row of that id.
    in.id = 0;
    in.medication_id = 7;
    in.patient_id = 3;
    // An empty title, a time without its leading zero and a pattern that is no known repeat are
    // all stored unchanged: saving does not check or tidy them.
    in.title = "";
    in.reminder_time = "9:00";
    in.repeat_pattern = "fortnightly";
    in.is_active = false;
    in.last_triggered = "ignored";
    auto saved = service.SaveReminder(in);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GT(saved->id, 0);
    EXPECT_EQ(saved->created_at, "2025-03-03T10:15:42+01:00");
    EXPECT_EQ(saved->last_triggered, "ignored");  // the record as received

    auto list = service.GetReminders();
    ASSERT_TRUE(list);
    // The single row is also the first in this test's own database, which is why the JSON below
    // can spell out id 1.
    ASSERT_EQ(list->size(), 1u);
    const Reminder& r = (*list)[0];
    EXPECT_EQ(r.id, saved->id);
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.reminder_time, "9:00");
    EXPECT_EQ(r.repeat_pattern, "fortnightly");
    EXPECT_FALSE(r.is_active);
    // The caller's "ignored" was echoed in the answer but never written. The column stays NULL, as
    // stored() shows below, and the listing reads NULL as an empty string.
    EXPECT_EQ(r.last_triggered, "");
    EXPECT_EQ(r.created_at, "2025-03-03T10:15:42+01:00");
    EXPECT_EQ(stored(r.id).lastTriggered, "NULL");
    EXPECT_TRUE(stored(r.id).syncedAtNull);
    // Neither patient 3 nor medication 7 exists: listed anyway, names left out of the JSON.
    EXPECT_EQ(dumpJson(toJson(r)),
              R"({"id":1,"medication_id":7,"patient_id":3,"title":"","reminder_time":"9:00",)"
              R"("repeat_pattern":"fortnightly","is_active":false,"last_triggered":"",)"
              R"("created_at":"2025-03-03T10:15:42+01:00"})");
}

TEST_F(ReminderServiceTest, UpdateKeepsCreatedAtAndLastTriggeredAndClearsSyncedAt) {
    int64_t id = insertReminder(
        {.pattern = "daily", .time = "09:00", .lastTriggered = "2025-03-03T09:00:10+01:00"});
    // The sync stamp is set by hand first; otherwise the check at the end could pass simply
    // because the column had been NULL all along.
    ASSERT_TRUE(
        openDb().exec("UPDATE reminders SET synced_at='2025-03-01 10:00:00' WHERE id=?", id));
    Reminder in;
    in.id = id;
    in.title = "Refill";
    in.reminder_time = "18:00";
    in.repeat_pattern = "once";
    in.is_active = true;
    // A marker that could not come from the database: if it turned up in the listing, the update
    // would have overwritten the creation time.
    in.created_at = "not written";
    auto saved = service.SaveReminder(in);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->created_at, "not written");  // exactly as received
    auto list = service.GetReminders();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, "Refill");
    EXPECT_EQ((*list)[0].reminder_time, "18:00");
    // This is the creation time insertReminder gave the row. Neither it nor last_triggered is
    // among the columns an update writes, so the empty last_triggered in the saved record does not
    // erase the 09:00:10 ring.
    EXPECT_EQ((*list)[0].created_at, "2025-01-01T08:00:00+01:00");
    EXPECT_EQ((*list)[0].last_triggered, "2025-03-03T09:00:10+01:00");
    EXPECT_TRUE(stored(id).syncedAtNull);

    in.id = 999;  // no such row: no error, nothing changes
    EXPECT_TRUE(service.SaveReminder(in));
    // The count shows that saving with an unknown id does not fall back to inserting a row.
    EXPECT_EQ(service.GetReminders()->size(), 1u);
}

TEST_F(ReminderServiceTest, ListingsJoinNamesFilterAndOrderByTimeText) {
    int64_t ann = insertPatient("Ann", "");
    int64_t bob = insertPatient("Bob", "Stone");
    int64_t med = insertMedication(bob, "Metformin 500mg");
    // The rows go in out of time order, so the expected order below cannot come from insertion
    // order.
    insertReminder(
        {.time = "17:00", .isActive = 1, .patientId = bob, .medicationId = med, .title = "b17"});
    insertReminder({.time = "08:00", .isActive = 0, .patientId = ann, .title = "a08-off"});
    // Holds two edge cases at once: an active flag that is neither 0 nor 1, and a medication id
    // with no medication behind it.
    insertReminder(
        {.time = "12:30", .isActive = 2, .patientId = bob, .medicationId = 99, .title = "b12-two"});
    insertReminder({.time = "06:45", .isActive = 1, .patientId = ann, .title = "a06"});
    insertReminder({.time = "9:00", .isActive = 1, .patientId = bob, .title = "b9"});

    auto all = service.GetReminders();
    ASSERT_TRUE(all);
    // Times are compared as text, so "9:00" lands after "17:00" because '9' is greater than '1'.
    // Inactive reminders are listed too.
    EXPECT_EQ(titles(*all), (std::vector<std::string>{"a06", "a08-off", "b12-two", "b17", "b9"}));
    EXPECT_EQ((*all)[0].patient_name, "Ann ");  // empty last name keeps the blank
    EXPECT_EQ((*all)[3].patient_name, "Bob Stone");
    EXPECT_EQ((*all)[3].medication_name, "Metformin 500mg");
    EXPECT_FALSE((*all)[2].is_active);  // stored 2 is not active
    // Medication 99 does not exist, so the key is left out of the JSON altogether; the reminder
    // itself still appears because the join does not drop it.
    EXPECT_EQ(toJson((*all)[2]).count("medication_name"), 0u);

    // Filtering by patient keeps the same order and also keeps inactive rows, here b12-two.
    auto bobs = service.GetRemindersByPatient(bob);
    ASSERT_TRUE(bobs);
    EXPECT_EQ(titles(*bobs), (std::vector<std::string>{"b12-two", "b17", "b9"}));

    // "9:00" never comes as a time of day (text order), so it never rings and is not listed.
    auto two = service.GetUpcomingReminders(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(titles(*two), (std::vector<std::string>{"a06", "b17"}));
    // A limit of 0 means no reminders, whereas a negative one, tried below, means no limit. An
    // empty list becomes JSON null rather than [].
    auto none = service.GetUpcomingReminders(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(toJson(*none).is_null());
    auto allActive = service.GetUpcomingReminders(-1);
    ASSERT_TRUE(allActive);
    EXPECT_EQ(titles(*allActive), (std::vector<std::string>{"a06", "b17"}));
    // The count looks only at the active flag: a06, b17 and b9 make 3, although b9 is missing from
    // the upcoming list because of its time text.
    EXPECT_EQ(*service.GetActiveReminderCount(), 3);
}

// The pages, laid end to end, are GetReminders' list; reminders set for the same minute keep
// the order they were made in. Pages past the end, a negative offset and limits out of range.
TEST_F(ReminderServiceTest, PagesFollowTheWholeListToItsEdges) {
    int64_t ann = insertPatient("Ann", "Lee");
    for (int i = 0; i < 7; ++i) {
        // Even numbers get 07:30 and odd ones 08:00, so r0, r2, r4 and r6 share one minute and r1,
        // r3 and r5 the other. Within a minute only the order of creation can decide.
        const std::string time = i % 2 ? "08:00" : "07:30";
        insertReminder({.time = time, .patientId = ann, .title = "r" + std::to_string(i)});
    }
    auto all = service.GetReminders();
    ASSERT_TRUE(all);
    const std::vector<std::string> expected{"r0", "r2", "r4", "r6", "r1", "r3", "r5"};
    ASSERT_EQ(titles(*all), expected);

    std::vector<std::string> paged;
    // Offsets 0, 3 and 6 give pages of 3, 3 and 1 entries, seven in all. A row repeated or lost at
    // a page boundary would make the joined list differ.
    for (int64_t offset = 0; offset < 9; offset += 3) {
        auto page = service.GetRemindersPage(offset, 3);
        ASSERT_TRUE(page) << page.error().message;
        // The total counts the whole list, not the page, so it stays 7 even on the short last page
        // and past the end.
        EXPECT_EQ(page->total, 7);
        for (const Reminder& r : page->entries) paged.push_back(r.title);
    }
    EXPECT_EQ(paged, expected);
    EXPECT_EQ(service.GetRemindersPage(6, 3)->entries.size(), 1u);  // the last, short page
    EXPECT_EQ(service.GetRemindersPage(0, 3)->entries[0].patient_name, "Ann Lee");

    struct Case {
        std::optional<int64_t> offset, limit;
        size_t entries;
        std::string first;
    };
    // An offset of 7 is just past the last entry and gives an empty page, not an error. A negative
    // offset counts as 0, and with neither value given all seven rows fit the default page. Limits
    // of 0 and -4 are raised to 1, so offset 1 yields just r2, the second in the list.
    for (const Case& c :
         {Case{7, 3, 0, ""}, Case{100, std::nullopt, 0, ""}, Case{-5, 2, 2, "r0"},
          Case{std::nullopt, std::nullopt, 7, "r0"}, Case{1, 0, 1, "r2"}, Case{1, -4, 1, "r2"}}) {
        auto page = service.GetRemindersPage(c.offset, c.limit);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, 7);
        // The -99 only labels a case without an offset in the failure message.
        ASSERT_EQ(page->entries.size(), c.entries) << c.offset.value_or(-99);
        // An empty page has no first entry to look at, so the title is compared only when entries
        // are expected.
        if (c.entries) {
            EXPECT_EQ(page->entries[0].title, c.first);
        }
    }
    EXPECT_EQ(dumpJson(toJson(*service.GetRemindersPage(7, 3))), R"({"total":7,"entries":null})");

    ASSERT_TRUE(openDb().exec("DELETE FROM reminders"));
    auto empty = service.GetRemindersPage(0, 60);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->total, 0);
    EXPECT_TRUE(empty->entries.empty());
}

// Upcoming reminders come in the order they next ring, each with that day: next Monday's
// 08:45 after tomorrow's 09:30. Today is Monday 2025-03-03, 10:15.
TEST_F(ReminderServiceTest, UpcomingInTheOrderTheyNextRing) {
    // Five seconds after the 09:30 reminder's time, so that one has already rung today and moves
    // on to tomorrow.
    const std::string today = "2025-03-03T09:30:05+01:00";
    // It rang this morning, so although today is a Monday its next day is a week on, 2025-03-10.
    // It is inserted first and must come last.
    insertReminder({.pattern = "Monday",
                    .time = "08:45",
                    .lastTriggered = "2025-03-03T08:45:10+01:00",
                    .title = "monday-rang"});
    insertReminder(
        {.pattern = "daily", .time = "09:30", .lastTriggered = today, .title = "daily-rang"});
    // Its time has passed without a ring, so it is still due today and leads the list instead of
    // moving to tomorrow.
    insertReminder({.pattern = "daily", .time = "07:00", .title = "daily-overdue"});
    insertReminder({.pattern = "once", .time = "18:00", .title = "once-tonight"});
    insertReminder({.pattern = "2025-03-05", .time = "08:00", .title = "date-wednesday"});
    // A date that has gone by without a ring is carried to today at its own time, 23:00, rather
    // than dropped.
    insertReminder({.pattern = "2025-02-20", .time = "23:00", .title = "date-past"});
    // A weekly reminder counts seven days from its last ring: Friday 2025-02-28 leads to
    // 2025-03-07.
    insertReminder({.pattern = "weekly",
                    .time = "12:00",
                    .lastTriggered = "2025-02-28T12:00:00+01:00",
                    .title = "weekly-friday"});
    insertReminder({.pattern = "Tuesday", .time = "06:00", .title = "tuesday"});
    // Weekday names are matched with their capital letter, so this one never rings. The pattern
    // after it is neither a date nor a known repeat; both are missing from the expected list.
    insertReminder({.pattern = "monday", .time = "06:00", .title = "never"});
    insertReminder({.pattern = "2025-02-31x", .time = "06:00", .title = "other"});
    auto upcoming = service.GetUpcomingReminders(-1);
    ASSERT_TRUE(upcoming) << upcoming.error().message;
    std::vector<std::string> got;
    for (const Reminder& r : *upcoming)
        got.push_back(r.next_due + " " + r.reminder_time + " " + r.title);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "2025-03-03 07:00 daily-overdue", "2025-03-03 18:00 once-tonight",
                       "2025-03-03 23:00 date-past", "2025-03-04 06:00 tuesday",
                       "2025-03-04 09:30 daily-rang", "2025-03-05 08:00 date-wednesday",
                       "2025-03-07 12:00 weekly-friday", "2025-03-10 08:45 monday-rang"}));
    EXPECT_EQ(toJson((*upcoming)[0]).value("next_due", ""), "2025-03-03");
    // The limit is applied after sorting by the next ring. Cutting by time of day alone would have
    // put the 06:00 Tuesday reminder first.
    EXPECT_EQ(titles(*service.GetUpcomingReminders(2)),
              (std::vector<std::string>{"daily-overdue", "once-tonight"}));
}

TEST_F(ReminderServiceTest, ToggleTreatsOnlyOneAsActiveAndClearsSyncedAt) {
    // A stored 2 counts as inactive, so the first toggle gives 1 and the second 0. Merely negating
    // the number would turn 2 into 0.
    int64_t id = insertReminder({.isActive = 2});
    ASSERT_TRUE(openDb().exec("UPDATE reminders SET synced_at='2025-03-01 10:00:00'"));
    ASSERT_TRUE(service.ToggleReminder(id));
    EXPECT_EQ(stored(id).isActive, 1);
    EXPECT_TRUE(stored(id).syncedAtNull);
    ASSERT_TRUE(service.ToggleReminder(id));
    EXPECT_EQ(stored(id).isActive, 0);
    // An id that matches no row is not an error, just as with an update.
    EXPECT_TRUE(service.ToggleReminder(12345));

    ASSERT_TRUE(service.DeleteReminder(id));
    EXPECT_TRUE(service.DeleteReminder(id));  // unknown id: no error
    EXPECT_TRUE(service.GetReminders()->empty());
}

TEST_F(ReminderServiceTest, FailedStatementsAreWrappedExactly) {
    insertReminder({});
    // The database itself still opens; only the statements fail. That is what separates these
    // texts from the "database error: " ones in the last test.
    ASSERT_TRUE(openDb().exec("DROP TABLE reminders"));
    const std::string cause = "no such table: reminders";
    Reminder r;
    EXPECT_EQ(service.SaveReminder(r).error().message, "failed to create reminder: " + cause);
    // The id alone switches the same record from the create path to the update path, and with it
    // the prefix of the error.
    r.id = 1;
    EXPECT_EQ(service.SaveReminder(r).error().message, "failed to update reminder: " + cause);
    EXPECT_EQ(service.GetReminders().error().message, "failed to query reminders: " + cause);
    EXPECT_EQ(service.GetRemindersByPatient(1).error().message,
              "failed to query reminders: " + cause);
    EXPECT_EQ(service.GetUpcomingReminders(5).error().message,
              "failed to query upcoming reminders: " + cause);
    EXPECT_EQ(service.ToggleReminder(1).error().message, "failed to toggle reminder: " + cause);
    EXPECT_EQ(service.DeleteReminder(1).error().message, "failed to delete reminder: " + cause);
    EXPECT_EQ(service.GetActiveReminderCount().error().message, cause);  // not wrapped
    EXPECT_EQ(service.GetDueReminders().error().message, "failed to query due reminders: " + cause);
}

TEST_F(ReminderServiceTest, UnreadableRowDropsTheWholeList) {
    insertReminder({.title = "fine"});
    // One bad row among good ones is enough: the readable "fine" is not returned as a partial
    // list.
    int64_t bad = insertReminder({.title = "no created_at"});
    ASSERT_TRUE(openDb().exec("UPDATE reminders SET created_at=NULL WHERE id=?", bad));
    // The column index counts from zero, so 8 is the ninth column selected. Both listings must
    // give this same text, so adding or moving a column ahead of created_at in either query
    // changes it.
    const std::string expected =
        "failed to scan reminder: sql: Scan error on column index 8, name \"created_at\": "
        "converting NULL to string is unsupported";
    EXPECT_EQ(service.GetReminders().error().message, expected);
    EXPECT_EQ(service.GetUpcomingReminders(10).error().message, expected);
}

TEST(ReminderServiceNoDatabase, EveryOperationReportsTheDatabaseError) {
    // A plain file is put where the data directory belongs, so no database can be opened beneath
    // it.
    testing::TempHome home;
    { std::ofstream(home.dataDir()) << "not a directory"; }
    // Constructing the service raises no error; the failure shows up in each operation's own
    // result.
    ReminderService service;
    // Checks only how the message starts, since what follows the prefix describes the underlying
    // cause.
    auto isDbError = [](const Error& e) { return e.message.rfind("database error: ", 0) == 0; };
    EXPECT_TRUE(isDbError(service.SaveReminder({}).error()));
    EXPECT_TRUE(isDbError(service.GetReminders().error()));
    EXPECT_TRUE(isDbError(service.GetRemindersByPatient(1).error()));
    EXPECT_TRUE(isDbError(service.GetUpcomingReminders(5).error()));
    EXPECT_TRUE(isDbError(service.ToggleReminder(1).error()));
    EXPECT_TRUE(isDbError(service.DeleteReminder(1).error()));
    EXPECT_TRUE(isDbError(service.GetActiveReminderCount().error()));
    EXPECT_TRUE(isDbError(service.GetDueReminders().error()));
}

}  // namespace
}  // namespace dosarin
