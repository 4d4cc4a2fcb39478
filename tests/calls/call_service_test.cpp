// Call outcomes, recalls through the alarm scheduler's due selection, the day's call list
// and the contact history.
#include "calls/call_service.h"

#include <gtest/gtest.h>

#include <set>

#include "reminders/fixture.h"
#include "reminders/reminder.h"

namespace dosarin {
namespace {

using testing::insertPatient;
using testing::insertReminder;
using testing::openDb;
using testing::RowSpec;
using testing::stored;

// 2025-03-03 is a Monday; the zone is +01:00.
class CallServiceTest : public ::testing::Test {
  protected:
    // Members are initialized in the order they are declared, so the temporary home must stay
    // first: the two patients below are inserted while the fixture is being constructed, before
    // SetUp sets the clock.
    testing::TempHome home{testing::kZone};
    testing::FakeClock clock;
    std::string email = "demo@pharmacy.test";
    // The lambda captures this and reads email when it is called, not when the service is built,
    // so a test can sign the account out halfway through by clearing the string.
    CallService calls{clock.clock(), [this] { return email; }};
    // Built on the same clock as calls, so a recall stored by one service and the due check made
    // by the other are measured against the same moment.
    ReminderService reminders{clock.clock()};
    int64_t ama = insertPatient("Ama", "Mensah");
    int64_t kofi = insertPatient("Kofi", "Boateng");

    void SetUp() override { clock.set("2025-03-03T10:00:00+01:00"); }

    // The recall comes before the note here because more tests need it, while the request takes
    // the note first. Both are strings, so swapping them would still compile.
    Result<CallOutcomeRecord> record(int64_t patient, int64_t reminder, const std::string& outcome,
                                     const std::string& recall = "", const std::string& note = "") {
        return calls.RecordCallOutcome({patient, reminder, outcome, note, recall});
    }

    // Moves the clock to now and leaves it there, so whatever a test does next happens at that
    // moment. Asking also uses up what is due: a recall returned by one call is gone from the
    // next, which makes the order of these calls part of each test.
    std::vector<int64_t> dueIds(const std::string& now) {
        clock.set(now);
        auto due = reminders.GetDueReminders();
        EXPECT_TRUE(due) << due.error().message;
        std::vector<int64_t> ids;
        if (due)
            for (const auto& r : *due) ids.push_back(r.id);
        return ids;
    }

    // reminder id, due_at, last_outcome and recall_at of today's list, in order.
    std::vector<std::string> today() {
        // Reads at the current clock without moving it. The bar is written even when both fields
        // beside it are empty, so a call with no outcome and no recall ends in " |".
        auto list = calls.GetTodaysCalls();
        EXPECT_TRUE(list) << list.error().message;
        std::vector<std::string> out;
        if (list)
            for (const auto& c : *list)
                out.push_back(std::to_string(c.reminder_id) + " " + c.due_at + " " +
                              c.last_outcome + "|" + c.recall_at);
        return out;
    }
};

TEST_F(CallServiceTest, RecordsAnOutcomeWithAccountAndMoment) {
    const int64_t r = insertReminder({.patientId = ama});
    // One call covers two steps: the spaces and line break around the note are trimmed before it
    // is stored, and "30m" is added to the clock's 10:00 to give 10:30.
    auto saved = record(ama, r, "No answer", "30m", "  left a message\n");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GT(saved->id, 0);
    EXPECT_EQ(saved->note, "left a message");
    EXPECT_EQ(saved->recall_at, "2025-03-03T10:30:00+01:00");
    EXPECT_EQ(saved->account_email, "demo@pharmacy.test");
    EXPECT_EQ(saved->created_at, "2025-03-03T10:00:00+01:00");
    // The other form of recall is a time of day. It is taken as today's date in the pharmacy's
    // zone, so "16:45" becomes 16:45 at +01:00.
    auto atTime = record(ama, r, "Call back later", "16:45");
    ASSERT_TRUE(atTime) << atTime.error().message;
    EXPECT_EQ(atTime->recall_at, "2025-03-03T16:45:00+01:00");
    // From the patient's screen: no reminder, no recall.
    auto plain = record(ama, 0, "Reached");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->reminder_id, 0);
    EXPECT_EQ(plain->recall_at, "");
}

TEST_F(CallServiceTest, RefusesWhatCannotBeStored) {
    const int64_t r = insertReminder({.patientId = ama});
    const int64_t kofis = insertReminder({.patientId = kofi});
    struct Case {
        int64_t patient, reminder;
        std::string outcome, recall, note, error;
    };
    // The clock stands at 10:00, so the "10:00" row shows that a recall must be strictly later
    // than now. Outcomes are matched with their exact case, hence the refusal of "reached".
    // Patient 99 and reminder 999 are ids that the few rows inserted here do not reach.
    const Case cases[] = {
        {ama, r, "reached", "", "", "invalid call outcome"},
        {ama, r, "", "", "", "invalid call outcome"},
        {ama, r, "Reached", "", std::string(501, 'x'), "note is too long (at most 500 characters)"},
        {ama, r, "Reached", "30m", "", "only No answer and Call back later can ring again"},
        {ama, r, "Wrong number", "12:00", "", "only No answer and Call back later can ring again"},
        {ama, 0, "No answer", "30m", "", "only a call from a reminder can ring again"},
        {ama, r, "No answer", "1h", "", "invalid recall time"},
        {ama, r, "No answer", "9:30", "", "invalid recall time"},
        {ama, r, "No answer", "24:00", "", "invalid recall time"},
        {ama, r, "No answer", "10:00", "", "choose a time later today"},
        {ama, r, "No answer", "08:15", "", "choose a time later today"},
        {99, 0, "Reached", "", "", "patient not found"},
        {ama, 999, "Reached", "", "", "reminder not found"},
        {ama, kofis, "Reached", "", "", "reminder not found"},  // another patient's
    };
    for (const Case& c : cases) {
        auto saved = record(c.patient, c.reminder, c.outcome, c.recall, c.note);
        ASSERT_FALSE(saved) << c.outcome << " " << c.recall;
        EXPECT_EQ(saved.error().message, c.error) << c.outcome << " " << c.recall;
    }
    // 500 characters of two bytes each are within the limit.
    std::string note;
    // Two bytes make one é in UTF-8, so the note is 1000 bytes long. It is accepted only if the
    // limit counts characters rather than bytes.
    for (int i = 0; i < 500; ++i) note += "\xC3\xA9";
    EXPECT_TRUE(record(ama, r, "Reached", "", note));
    // Recalls are for later the same day: at 23:45 neither "30m" nor "2h" is; at 22:30 "30m"
    // still is.
    clock.set("2025-03-03T23:45:00+01:00");
    // From 23:45, "30m" would land on 00:15 and "2h" on 01:45, both on the next day.
    for (const char* late : {"30m", "2h"}) {
        auto refused = record(ama, r, "No answer", late);
        ASSERT_FALSE(refused) << late;
        EXPECT_EQ(refused.error().message, "choose a time later today") << late;
    }
    clock.set("2025-03-03T22:30:00+01:00");
    // From 22:30, two hours lead to 00:30 the next day, while thirty minutes end at 23:00 and are
    // accepted.
    EXPECT_FALSE(record(ama, r, "No answer", "2h"));
    EXPECT_TRUE(record(ama, r, "No answer", "30m"));
    email.clear();
    auto signedOut = record(ama, r, "Reached");
    ASSERT_FALSE(signedOut);
    EXPECT_EQ(signedOut.error().message, "not signed in");
    // Starts at -1 so that a callback that never ran cannot pass for a count of zero. Inside this
    // test the name hides the stored() helper.
    int64_t stored = -1;
    ASSERT_TRUE(openDb().queryOne("SELECT COUNT(*) FROM call_outcomes",
                                  [&](const Row& row) { stored = row.int64(0); }));
    // The two rows are the 500-character note and the 22:30 recall. Anything more would mean that
    // a refused call had still been written.
    EXPECT_EQ(stored, 2);
}

// A recall rings once, at the first check at or after its moment, without touching the
// reminder's own pattern, time, state or last_triggered.
TEST_F(CallServiceTest, NoAnswerRingsAgainLaterOnce) {
    const int64_t daily = insertReminder({.time = "09:00", .patientId = ama});
    EXPECT_EQ(dueIds("2025-03-03T09:00:10+01:00"), std::vector<int64_t>{daily});
    // Taken after the 09:00 alarm has rung, so lastTriggered already holds that ring and the
    // comparison below would show the recall overwriting it.
    const testing::Stored before = stored(daily);
    clock.set("2025-03-03T10:00:00+01:00");
    ASSERT_TRUE(record(ama, daily, "No answer", "30m"));
    // The recall stands at 10:30:00. One second earlier nothing is due, at the exact second it
    // rings, and thirty seconds later it has been used up.
    EXPECT_EQ(dueIds("2025-03-03T10:29:59+01:00"), std::vector<int64_t>{});
    EXPECT_EQ(dueIds("2025-03-03T10:30:00+01:00"), std::vector<int64_t>{daily});
    EXPECT_EQ(dueIds("2025-03-03T10:30:30+01:00"), std::vector<int64_t>{});
    const testing::Stored after = stored(daily);
    EXPECT_EQ(after.isActive, before.isActive);
    EXPECT_EQ(after.lastTriggered, before.lastTriggered);

    // A one-time reminder switched off by its alarm rings again and stays off.
    const int64_t once = insertReminder({.pattern = "once", .time = "10:40", .patientId = kofi});
    EXPECT_EQ(dueIds("2025-03-03T10:40:00+01:00"), std::vector<int64_t>{once});
    // The rest of this part means something only if the alarm has switched the reminder off, so
    // the test stops here if it has not.
    ASSERT_EQ(stored(once).isActive, 0);
    ASSERT_TRUE(record(kofi, once, "Call back later", "12:00"));
    EXPECT_EQ(dueIds("2025-03-03T11:59:00+01:00"), std::vector<int64_t>{});
    // Checked five minutes after the recall's moment: a check that comes late still rings it.
    EXPECT_EQ(dueIds("2025-03-03T12:05:00+01:00"), std::vector<int64_t>{once});
    EXPECT_EQ(stored(once).isActive, 0);
    std::string pattern;
    // Pattern and time are joined into one string, so a single comparison shows that the recall
    // rewrote neither column.
    ASSERT_TRUE(openDb().queryOne(
        "SELECT repeat_pattern || reminder_time FROM reminders WHERE id=?",
        [&](const Row& row) { pattern = row.text(0); }, once));
    EXPECT_EQ(pattern, "once10:40");

    // A newer outcome replaces the recall; "Reached" cancels it.
    clock.set("2025-03-03T13:00:00+01:00");
    // This recall would ring at 15:00, and the next line replaces it with 14:00. The last check,
    // at 18:00, lies after both 15:00 and the cancelled 14:40, so a leftover of either would show
    // up there.
    ASSERT_TRUE(record(ama, daily, "No answer", "2h"));
    ASSERT_TRUE(record(ama, daily, "Call back later", "14:00"));
    EXPECT_EQ(dueIds("2025-03-03T14:00:00+01:00"), std::vector<int64_t>{daily});
    clock.set("2025-03-03T14:10:00+01:00");
    ASSERT_TRUE(record(ama, daily, "No answer", "30m"));
    ASSERT_TRUE(record(ama, daily, "Reached"));
    EXPECT_EQ(dueIds("2025-03-03T18:00:00+01:00"), std::vector<int64_t>{});
}

// "Remind me in 10 minutes": rings once more without an outcome on record; the day's list
// keeps the call, with the moment it rings again.
TEST_F(CallServiceTest, SnoozeRingsAgainInTenMinutesWithoutAnOutcome) {
    const int64_t daily = insertReminder({.time = "09:00", .patientId = ama});
    EXPECT_EQ(dueIds("2025-03-03T09:00:10+01:00"), std::vector<int64_t>{daily});
    clock.set("2025-03-03T09:01:00+01:00");
    auto at = calls.SnoozeReminder(daily);
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_EQ(*at, "2025-03-03T09:11:00+01:00");
    // The entry keeps 09:00 as its due time and has nothing before the bar, because a snooze sets
    // a recall but is not an outcome.
    EXPECT_EQ(today(), std::vector<std::string>{std::to_string(daily) +
                                                " 2025-03-03T09:00:00+01:00 |" + *at});
    EXPECT_EQ(dueIds("2025-03-03T09:10:59+01:00"), std::vector<int64_t>{});
    EXPECT_EQ(dueIds("2025-03-03T09:11:00+01:00"), std::vector<int64_t>{daily});
    EXPECT_EQ(dueIds("2025-03-03T09:11:30+01:00"), std::vector<int64_t>{});
    int64_t outcomes = -1;
    ASSERT_TRUE(openDb().queryOne("SELECT COUNT(*) FROM call_outcomes",
                                  [&](const Row& row) { outcomes = row.int64(0); }));
    EXPECT_EQ(outcomes, 0);
    // A second snooze replaces a recall still to ring; an unknown reminder is refused.
    clock.set("2025-03-03T09:20:00+01:00");
    // Sets a recall for 11:20, which the snooze at 09:20 replaces with 09:30. The empty check at
    // 11:20 proves that the first one is gone.
    ASSERT_TRUE(record(ama, daily, "No answer", "2h"));
    ASSERT_TRUE(calls.SnoozeReminder(daily));
    EXPECT_EQ(dueIds("2025-03-03T09:30:00+01:00"), std::vector<int64_t>{daily});
    EXPECT_EQ(dueIds("2025-03-03T11:20:00+01:00"), std::vector<int64_t>{});
    // Zero means "no reminder" when an outcome is recorded, but a snooze needs a real one, so it
    // is refused like an unknown id.
    for (int64_t id : {int64_t{0}, int64_t{999}})
        EXPECT_EQ(calls.SnoozeReminder(id).error().message, "reminder not found");
}

TEST_F(CallServiceTest, TodaysCallsFromPatternsOutcomesAndRecalls) {
    // The application was closed all morning: nothing was marked.
    const int64_t early = insertReminder({.time = "07:30", .patientId = ama});
    // Gets "No answer" and then "Reached" below: the later outcome decides, so the call leaves the
    // list.
    const int64_t reached = insertReminder({.time = "08:00", .patientId = ama});
    const int64_t wrong = insertReminder({.time = "08:10", .patientId = kofi});
    const int64_t recalled = insertReminder({.time = "08:20", .patientId = kofi});
    const int64_t weekday =
        insertReminder({.pattern = "Monday", .time = "09:00", .patientId = ama});
    // Marked by today's alarm, switched off as one-time.
    const int64_t onceToday = insertReminder({.pattern = "once",
                                              .time = "09:30",
                                              .lastTriggered = "2025-03-03T09:30:05+01:00",
                                              .isActive = 0,
                                              .patientId = kofi});
    insertReminder({.time = "11:00", .patientId = ama});                        // not yet
    insertReminder({.pattern = "Tuesday", .time = "08:00", .patientId = ama});  // not today
    insertReminder({.time = "08:00", .isActive = 0, .patientId = ama});         // switched off
    // Last rung on 28 February, three days before, so its seven days are not over.
    insertReminder({.pattern = "weekly",
                    .time = "08:00",
                    .lastTriggered = "2025-02-28T08:00:00+01:00",
                    .patientId = ama});  // within its week
    // Yesterday's "Reached" does not count today.
    clock.set("2025-03-02T12:00:00+01:00");
    ASSERT_TRUE(record(ama, early, "Reached"));
    // Back to today after the outcome dated yesterday. The outcomes that follow must carry today's
    // date to count for the list.
    clock.set("2025-03-03T10:00:00+01:00");
    ASSERT_TRUE(record(ama, reached, "No answer"));
    ASSERT_TRUE(record(ama, reached, "Reached"));
    ASSERT_TRUE(record(kofi, wrong, "Wrong number"));
    ASSERT_TRUE(record(kofi, recalled, "No answer", "10:45"));

    // Sorted by due time. The one-time reminder shows its set time, 09:30:00, not the 09:30:05 at
    // which it rang, and it is listed although it is switched off because it rang today.
    EXPECT_EQ(today(), (std::vector<std::string>{
                           std::to_string(early) + " 2025-03-03T07:30:00+01:00 |",
                           std::to_string(recalled) +
                               " 2025-03-03T08:20:00+01:00 No answer|2025-03-03T10:45:00+01:00",
                           std::to_string(weekday) + " 2025-03-03T09:00:00+01:00 |",
                           std::to_string(onceToday) + " 2025-03-03T09:30:00+01:00 |",
                       }));
    // A page at a time in the same order, the count of the whole list on each.
    auto ids = [&](int64_t offset) {
        // The total is checked on every page, including offset 9, which lies past the end and
        // gives no entries but still reports 4.
        auto page = calls.GetTodaysCallsPage(offset, 3);
        EXPECT_TRUE(page && page->total == 4);
        std::vector<int64_t> out;
        if (page)
            for (const auto& c : page->entries) out.push_back(c.reminder_id);
        return out;
    };
    EXPECT_EQ(ids(0), (std::vector<int64_t>{early, recalled, weekday}));
    EXPECT_EQ(ids(3), std::vector<int64_t>{onceToday});
    EXPECT_EQ(ids(9), std::vector<int64_t>{});

    // Once the recall has rung it is the time the reminder fell due.
    clock.set("2025-03-03T10:45:00+01:00");
    // Called for its effect: this check rings the 10:45 recall. Its entry then moves from 08:20 to
    // 10:45, behind the 09:30 one, and its recall field becomes empty.
    ASSERT_TRUE(reminders.GetDueReminders());
    auto list = today();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.back(), std::to_string(recalled) + " 2025-03-03T10:45:00+01:00 No answer|");

    // "Reached" from the patient's screen closes the calls of that patient that had fallen
    // due by then, not the ones due after it.
    clock.set("2025-03-03T10:50:00+01:00");
    // Closes Ama's calls of 07:30 and 09:00. Kofi's two stay, and Ama's 11:00 reminder joins them
    // at 11:05, still showing "Reached" as the last outcome, which makes three.
    ASSERT_TRUE(record(ama, 0, "Reached"));
    clock.set("2025-03-03T11:05:00+01:00");
    list = today();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].substr(0, list[0].find(' ')), std::to_string(onceToday));
    EXPECT_NE(list.back().find("2025-03-03T11:00:00+01:00 Reached|"), std::string::npos);
}

TEST_F(CallServiceTest, ContactHistoryMergesCallsAndRevealsNewestFirst) {
    const int64_t r = insertReminder({.patientId = ama});
    // The third row belongs to Kofi and must not appear in Ama's history.
    ASSERT_TRUE(openDb().exec(
        "INSERT INTO phone_reveals (patient_id, revealed_at, account_email, screen, succeeded, "
        "reason) VALUES (?, '2025-03-03T09:59:00+01:00', 'a@b.test', 'alarm panel', 1, ''), "
        "(?, '2025-03-03T09:58:00+01:00', 'a@b.test', 'patient detail', 0, 'invalid security "
        "code'), (?, '2025-03-03T09:00:00+01:00', 'a@b.test', '', 1, '')",
        ama, ama, kofi));
    ASSERT_TRUE(record(ama, r, "No answer", "30m", "voicemail"));
    // The clock goes back an hour, so the outcome written last has the earliest moment. It must
    // come out at the end, which shows that the order follows the moment and not the order of
    // writing.
    clock.set("2025-03-03T09:00:00+01:00");
    ASSERT_TRUE(record(ama, 0, "Reached"));
    auto history = calls.GetContactHistory(ama);
    ASSERT_TRUE(history) << history.error().message;
    std::vector<std::string> seen;
    // Outcome and screen share one place in the text, as do note and detail, since a call fills
    // the first of each pair and a reveal the second. An empty place leaves two spaces in a row.
    for (const ContactEvent& e : history->entries)
        seen.push_back(e.kind + " " + e.at + " " + e.outcome + e.screen + " " + e.note + e.detail +
                       " " + (e.succeeded ? "ok" : "no"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "call 2025-03-03T10:00:00+01:00 No answer voicemail ok",
                        "reveal 2025-03-03T09:59:00+01:00 alarm panel  ok",
                        "reveal 2025-03-03T09:58:00+01:00 patient detail invalid security code no",
                        "call 2025-03-03T09:00:00+01:00 Reached  ok",
                    }));
    EXPECT_EQ(history->total, 4);
    EXPECT_EQ(history->entries.front().recall_at, "2025-03-03T10:30:00+01:00");
    EXPECT_EQ(history->entries.front().reminder_id, r);
    EXPECT_EQ(history->entries.front().account_email, "demo@pharmacy.test");
}

// The history comes a page at a time, in the same order across pages, however long it has
// grown: a page never holds more than its most, and the total says how many there are.
TEST_F(CallServiceTest, ContactHistoryIsServedAPageAtATime) {
    std::vector<std::string> all;
    for (int i = 0; i < 250; ++i) {
        // Offsets differ: the moment orders them, not the text (08:00+00:00 is after
        // 08:30+01:00).
        const std::string at = fmt::format("2025-03-03T08:{:02d}:{:02d}{}", i / 60, i % 60,
                                           i % 2 ? "+00:00" : "+01:00");
        // The moments run from 08:00:00 to 08:04:09, with 125 rows at each offset. The rows at
        // +01:00 are written between the others but all fall an hour earlier.
        ASSERT_TRUE(openDb().exec(
            "INSERT INTO phone_reveals (patient_id, revealed_at, account_email, screen, "
            "succeeded, reason) VALUES (?, ?, 'a@b.test', 'patient detail', 0, 'invalid "
            "security code')",
            ama, at));
    }
    auto first = calls.GetContactHistory(ama);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->total, 250);
    // The offset check below holds only while a page has at most 125 entries, the number of rows
    // at +00:00. A larger kHistoryPage would need more rows here.
    EXPECT_EQ(first->entries.size(), static_cast<size_t>(CallService::kHistoryPage));
    // Those at +00:00 are an hour later than those at +01:00.
    for (const ContactEvent& e : first->entries) EXPECT_TRUE(e.at.ends_with("+00:00")) << e.at;
    std::vector<int64_t> ids;
    // Asks for 1000 but steps by the page's maximum, so the walk relies on the cap: shorter pages
    // would leave gaps and longer ones would repeat rows.
    for (int64_t offset = 0; offset < 250; offset += CallService::kHistoryPageMost) {
        auto page = calls.GetContactHistory(ama, offset, 1000);
        ASSERT_TRUE(page);
        EXPECT_LE(page->entries.size(), static_cast<size_t>(CallService::kHistoryPageMost));
        for (const ContactEvent& e : page->entries) ids.push_back(e.id);
    }
    // 250 ids, all different, mean that no row was skipped or served twice. The rows come from one
    // table, so the id alone tells them apart.
    ASSERT_EQ(ids.size(), 250u);
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 250u);
    for (size_t i = 0; i < first->entries.size(); ++i) EXPECT_EQ(first->entries[i].id, ids[i]);
    // An offset equal to the total is not an error, just an empty page.
    EXPECT_TRUE(calls.GetContactHistory(ama, 250, 10)->entries.empty());
    EXPECT_EQ(calls.GetContactHistory(kofi)->total, 0);
}

}  // namespace
}  // namespace dosarin
