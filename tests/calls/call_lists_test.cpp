// The late-refill list, removals, the call history, the CSV export and the report.
#include <gtest/gtest.h>

#include "calls/call_service.h"
#include "calls/csv.h"
#include "reminders/fixture.h"

namespace dosarin {
namespace {

using testing::insertPatient;
using testing::insertReminder;
using testing::openDb;

int64_t medication(int64_t patient, const std::string& name, const std::string& createdAt,
                   const std::string& refillDate = "") {
    auto done = openDb().exec(
        "INSERT INTO medications (patient_id, name, refill_date, created_at) VALUES (?, ?, ?, ?)",
        patient, name, refillDate, createdAt);
    EXPECT_TRUE(done.has_value());
    return done ? done->lastInsertId : 0;
}

// A course-end reminder for a date at 09:00, rung on that date when rang is set.
int64_t courseEnd(int64_t patient, int64_t med, const std::string& date, bool rang,
                  const std::string& title = "Refill needed: ") {
    return insertReminder(
        {.pattern = date,
         .time = "09:00",
         .lastTriggered = rang ? std::optional(date + "T09:00:04+01:00") : std::nullopt,
         .isActive = rang ? 0 : 1,
         .patientId = patient,
         .medicationId = med,
         .title = title + "X"});
}

class CallListsTest : public ::testing::Test {
  protected:
    testing::TempHome home{testing::kZone};
    testing::FakeClock clock;
    CallService calls{clock.clock(), [] { return std::string("demo@pharmacy.test"); }};

    void SetUp() override { clock.set("2025-03-10T10:00:00+01:00"); }

    void callAt(const std::string& at, int64_t patient, const std::string& outcome) {
        clock.set(at);
        auto saved = calls.RecordCallOutcome({patient, 0, outcome, "", ""});
        ASSERT_TRUE(saved) << saved.error().message;
        clock.set("2025-03-10T10:00:00+01:00");
    }

    // "patient name|medication|days late|last outcome" of the whole late list, in order.
    std::vector<std::string> late() {
        auto page = calls.GetLateList(0, 500);
        EXPECT_TRUE(page) << page.error().message;
        std::vector<std::string> out;
        if (!page) return out;
        EXPECT_EQ(page->total, static_cast<int64_t>(page->entries.size()));
        for (const auto& e : page->entries)
            out.push_back(e.patient_name + "|" + e.medication_name + "|" +
                          std::to_string(e.days_late) + "|" + e.last_outcome);
        return out;
    }
};

TEST_F(CallListsTest, TheLateRule) {
    // One patient per case; each has a medication whose course ended on 2025-03-05 at 09:00
    // and whose refill reminder rang then, unless the case says otherwise.
    struct Case {
        std::string name;
        std::function<void(int64_t patient, int64_t med)> then;
    };
    const std::vector<Case> cases = {
        {"RangNotReached",
         [&](int64_t p, int64_t) { callAt("2025-03-06T11:00:00+01:00", p, "No answer"); }},
        {"ReachedAfter",
         [&](int64_t p, int64_t) { callAt("2025-03-06T11:00:00+01:00", p, "Reached"); }},
        {"ReachedBefore",
         [&](int64_t p, int64_t) { callAt("2025-03-05T08:30:00+01:00", p, "Reached"); }},
        {"Removed",
         [&](int64_t p, int64_t) {
             clock.set("2025-03-07T12:00:00+01:00");
             ASSERT_TRUE(calls.RemoveFromLateList({p, "Moved to another pharmacy", ""}));
             // A call after the removal does not bring the patient back.
             callAt("2025-03-08T12:00:00+01:00", p, "No answer");
         }},
        {"NewItemAfterCall",
         [&](int64_t p, int64_t) {
             callAt("2025-03-06T11:00:00+01:00", p, "No answer");
             medication(p, "Newer", "2025-03-07T15:00:00+01:00");
         }},
        {"TwoLate",
         [&](int64_t p, int64_t) {
             const int64_t second = medication(p, "Second", "2025-02-01T09:00:00+01:00");
             courseEnd(p, second, "2025-03-08", true, "Drug ending soon: ");
         }},
        {"NotRungYet",
         [&](int64_t p, int64_t) {
             // Its course-end reminder rings tomorrow; the case's own one is taken away.
             ASSERT_TRUE(openDb().exec("DELETE FROM reminders WHERE patient_id = ?", p));
             courseEnd(p, medication(p, "Later", "2025-02-01T09:00:00+01:00"), "2025-03-11", false);
         }},
        {"FollowUpRang",
         [&](int64_t p, int64_t m) {
             ASSERT_TRUE(openDb().exec("DELETE FROM reminders WHERE patient_id = ?", p));
             courseEnd(p, m, "2025-03-05", true, "Follow-up: ");
         }},
        {"RefillDatePassed",
         [&](int64_t p, int64_t) {
             ASSERT_TRUE(openDb().exec("DELETE FROM reminders WHERE patient_id = ?", p));
             medication(p, "Dated", "2025-02-01T09:00:00+01:00", "2025-03-02");
         }},
    };
    for (const Case& c : cases) {
        const int64_t p = insertPatient(c.name, "P");
        const int64_t m = medication(p, "Med", "2025-02-01T09:00:00+01:00");
        courseEnd(p, m, "2025-03-05", true);
        c.then(p, m);
    }
    EXPECT_EQ(late(), (std::vector<std::string>{
                          "RefillDatePassed P|Dated|8|",
                          "RangNotReached P|Med|5|No answer",
                          "ReachedBefore P|Med|5|Reached",
                          "TwoLate P|Med|5|",
                          "TwoLate P|Second|2|",
                      }));
}

// The late list is kept between readings and worked out again only for the patients a write
// touches: after each change it reads as expected, and as a list worked out whole reads.
TEST_F(CallListsTest, TheKeptLateListFollowsEveryChange) {
    const auto kept = [&](const std::vector<std::string>& expected) {
        const std::vector<std::string> read = late();
        EXPECT_EQ(read, expected);
        ASSERT_TRUE(openDb().exec("DELETE FROM late_refills_as_of"));
        EXPECT_EQ(late(), read) << "differs from the list worked out whole";
    };
    const auto at = [&](const std::string& moment) { clock.set(moment); };
    at("2025-03-10T10:00:00+01:00");
    const int64_t a = insertPatient("A", "P");
    const int64_t ring =
        courseEnd(a, medication(a, "Med", "2025-02-01T09:00:00+01:00"), "2025-03-12", false);
    const int64_t b = insertPatient("B", "P");
    medication(b, "Dated", "2025-02-01T09:00:00+01:00", "2025-03-15");
    const int64_t c = insertPatient("C", "P");
    courseEnd(c, medication(c, "Med", "2025-02-01T09:00:00+01:00"), "2025-03-05", true);
    const int64_t d = insertPatient("D", "P");
    courseEnd(d, medication(d, "Med", "2025-02-01T09:00:00+01:00"), "2025-03-06", true);
    kept({"C P|Med|5|", "D P|Med|4|"});

    // The reminder rings as the scheduler writes it.
    at("2025-03-12T10:00:00+01:00");
    ASSERT_TRUE(openDb().exec(
        "UPDATE reminders SET last_triggered = '2025-03-12T09:00:04+01:00', is_active = 0 WHERE "
        "id = ?",
        ring));
    kept({"C P|Med|7|", "D P|Med|6|", "A P|Med|0|"});

    // "Reached" takes A off; a "No answer" changes only the last outcome shown.
    callAt("2025-03-12T11:00:00+01:00", a, "Reached");
    callAt("2025-03-12T11:30:00+01:00", d, "No answer");
    at("2025-03-12T12:00:00+01:00");
    kept({"C P|Med|7|", "D P|Med|6|No answer"});

    // B's refill date passes with the days, with no write at all.
    at("2025-03-15T10:00:00+01:00");
    kept({"C P|Med|10|", "D P|Med|9|No answer"});
    at("2025-03-16T10:00:00+01:00");
    kept({"C P|Med|11|", "D P|Med|10|No answer", "B P|Dated|1|"});

    // A removal, and a new prescription item for C.
    ASSERT_TRUE(calls.RemoveFromLateList({b, "Wrong number", ""}));
    medication(c, "Newer", "2025-03-16T09:30:00+01:00");
    kept({"D P|Med|10|No answer"});

    // D deleted with every row of theirs, then written back as an undo does, ids and all.
    std::vector<std::string> restore;
    for (const char* table : {"patients", "medications", "reminders", "call_outcomes"}) {
        const std::string where = std::string(table) == "patients" ? "id" : "patient_id";
        restore.push_back("INSERT INTO " + std::string(table) + " SELECT * FROM kept_" + table);
        ASSERT_TRUE(openDb().exec("CREATE TEMP TABLE kept_" + std::string(table) +
                                  " AS SELECT * FROM " + table + " WHERE " + where + " = " +
                                  std::to_string(d)));
    }
    for (const char* table : {"call_outcomes", "reminders", "medications"})
        ASSERT_TRUE(
            openDb().exec("DELETE FROM " + std::string(table) + " WHERE patient_id = ?", d));
    ASSERT_TRUE(openDb().exec("DELETE FROM patients WHERE id = ?", d));
    kept({});
    for (const std::string& sql : restore) ASSERT_TRUE(openDb().exec(sql));
    kept({"D P|Med|10|No answer"});

    // The clock set back: the list is worked out whole for that day.
    at("2025-03-11T10:00:00+01:00");
    kept({"D P|Med|5|No answer"});
}

TEST_F(CallListsTest, LateListPagesAndMasksNumbers) {
    for (int i = 0; i < 5; ++i) {
        const int64_t p = insertPatient("Patient", std::to_string(i));
        ASSERT_TRUE(openDb().exec("UPDATE patients SET phone = '0244***4567' WHERE id = ?", p));
        courseEnd(p, medication(p, "Med", "2025-02-01T09:00:00+01:00"),
                  "2025-03-0" + std::to_string(i + 1), true);
    }
    auto page = calls.GetLateList(3, 2);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 5);
    ASSERT_EQ(page->entries.size(), 2u);
    EXPECT_EQ(page->entries[0].patient_name, "Patient 3");
    EXPECT_EQ(page->entries[0].late_since, "2025-03-04T09:00");
    EXPECT_EQ(page->entries[0].phone, "0244***4567");
    auto past = calls.GetLateList(10, 2);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->total, 5);
    EXPECT_TRUE(past->entries.empty());
}

TEST_F(CallListsTest, RemovalNeedsAReasonAndShowsInTheHistory) {
    const int64_t p = insertPatient("Ama", "Mensah");
    EXPECT_EQ(calls.RemoveFromLateList({p, "", ""}).error().message, "choose a reason");
    EXPECT_EQ(calls.RemoveFromLateList({p, "Other", "  "}).error().message, "say why in the note");
    EXPECT_EQ(calls.RemoveFromLateList({p + 100, "Died", ""}).error().message, "patient not found");
    ASSERT_TRUE(calls.RemoveFromLateList({p, "Other", "asked us to stop calling"}));
    callAt("2025-03-11T09:00:00+01:00", p, "Reached");
    callAt("2025-03-12T09:00:00+01:00", p, "No answer");

    auto all = calls.GetCallHistory({});
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->total, 3);
    EXPECT_EQ(all->entries[0].outcome, "No answer");
    EXPECT_EQ(all->entries[2].outcome, "Removed from list");
    EXPECT_EQ(all->entries[2].reason, "Other");
    EXPECT_EQ(all->entries[2].note, "asked us to stop calling");
    EXPECT_EQ(all->entries[2].patient_name, "Ama Mensah");

    auto removed = calls.GetCallHistory({"Removed from list", "", ""});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->total, 1);
    // Dates bound the range, both days included.
    auto range = calls.GetCallHistory({"", "2025-03-11", "2025-03-11"});
    ASSERT_TRUE(range);
    ASSERT_EQ(range->total, 1);
    EXPECT_EQ(range->entries[0].outcome, "Reached");
    EXPECT_EQ(calls.GetCallHistory({"", "2025-3-1", ""}).error().message, "invalid date");
}

TEST(CsvField, EscapesForSpreadsheets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ama Mensah", "Ama Mensah"},
        {"Mensah, Ama", "\"Mensah, Ama\""},
        {"the \"big\" one", "\"the \"\"big\"\" one\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r\nlf", "\"cr\r\nlf\""},
        {"=SUM(A1:A2)", "'=SUM(A1:A2)"},
        {"+233***4567", "'+233***4567"},
        {"-1", "'-1"},
        {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"a\",\"b\")", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
        {"Ɔsei Kwabena · Zoë", "Ɔsei Kwabena · Zoë"},
        {"", ""},
        {"a=b", "a=b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csvField(in), out) << in;
    CsvWriter csv;
    csv.row({"a", "b,c"});
    csv.row({"", "é"});
    EXPECT_EQ(csv.text(),
              "\xEF\xBB\xBF"
              "a,\"b,c\"\r\n,é\r\n");
}

TEST_F(CallListsTest, ExportsTheLateListWithMaskedNumbers) {
    const int64_t p = insertPatient("=Ama", "Mensah, Jr");
    ASSERT_TRUE(openDb().exec("UPDATE patients SET phone = '0244123456' WHERE id = ?", p));
    courseEnd(p, medication(p, "Med", "2025-02-01T09:00:00+01:00"), "2025-03-05", true);
    auto csv = calls.ExportCallList("late");
    ASSERT_TRUE(csv) << csv.error().message;
    EXPECT_EQ(*csv,
              "\xEF\xBB\xBF"
              "Patient,Phone,Medication,Late since,Days late,Last attempt,Last outcome\r\n"
              "\"'=Ama Mensah, Jr\",0244***3456,Med,2025-03-05T09:00,5,,\r\n");
    EXPECT_EQ(calls.ExportCallList("everything").error().message, "unknown list");
}

// Worked by hand. Period 2025-03-01..2025-03-20, "now" 2025-03-20 12:00.
//   A: late 03-02, reached 03-04, new item 03-10 (6 days)            -> came back
//   B: late 03-02, reached 03-04, new item 03-25 (21 days, too late) -> not back, not open
//   C: late 03-02, reached 03-12, no new item yet (8 days ago)       -> still open
//   D: reached 03-04 but never late                                  -> not counted
//   E: late 03-02, removed 03-03, reached 03-04 (not late any more)  -> not counted
//   F: late 03-02, reached 03-03 and again 03-05, new item 03-19     -> counted once: the
//      first call is the one after going late, and 03-19 is 16 days after it: not back
// So 4 patients reached after being late (A, B, C, F), 1 came back (A), 1 still open (C).
TEST_F(CallListsTest, CameBackOnAHandWorkedFixture) {
    auto latePatient = [&](const std::string& name) {
        const int64_t p = insertPatient(name, "P");
        courseEnd(p, medication(p, "Med", "2025-02-01T09:00:00+01:00"), "2025-03-02", true);
        return p;
    };
    const int64_t a = latePatient("A"), b = latePatient("B"), c = latePatient("C");
    const int64_t d = insertPatient("D", "P");
    const int64_t e = latePatient("E"), f = latePatient("F");
    callAt("2025-03-04T10:00:00+01:00", a, "Reached");
    medication(a, "New", "2025-03-10T10:00:00+01:00");
    callAt("2025-03-04T10:00:00+01:00", b, "Reached");
    medication(b, "New", "2025-03-25T10:00:00+01:00");
    callAt("2025-03-12T10:00:00+01:00", c, "Reached");
    callAt("2025-03-04T10:00:00+01:00", d, "Reached");
    clock.set("2025-03-03T10:00:00+01:00");
    ASSERT_TRUE(calls.RemoveFromLateList({e, "Not responding", ""}));
    callAt("2025-03-04T10:00:00+01:00", e, "Reached");
    callAt("2025-03-03T10:00:00+01:00", f, "Reached");
    callAt("2025-03-05T10:00:00+01:00", f, "Reached");
    medication(f, "New", "2025-03-19T10:00:00+01:00");
    callAt("2025-03-04T11:00:00+01:00", a, "No answer");

    clock.set("2025-03-20T12:00:00+01:00");
    auto report = calls.GetCallReport("2025-03-01", "2025-03-20");
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->reached_after_late, 4);
    EXPECT_EQ(report->came_back, 1);
    EXPECT_EQ(report->still_open, 1);

    ASSERT_EQ(report->days.size(), 20u);
    EXPECT_EQ(report->days[3].date, "2025-03-04");
    EXPECT_EQ(report->days[3].reached, 4);
    EXPECT_EQ(report->days[3].no_answer, 1);
    EXPECT_EQ(report->days[2].removed, 1);
    // 2025-03-01 is a Saturday: the first week is cut to two days.
    ASSERT_EQ(report->weeks.size(), 4u);
    EXPECT_EQ(report->weeks[0].start, "2025-03-01");
    EXPECT_EQ(report->weeks[0].end, "2025-03-02");
    EXPECT_EQ(report->weeks[1].start, "2025-03-03");
    EXPECT_EQ(report->weeks[1].calls, 7);
    EXPECT_EQ(report->weeks[1].reached, 6);

    // The default period is the 30 days to today; a period is at most a year.
    auto fallback = calls.GetCallReport();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->from, "2025-02-19");
    EXPECT_EQ(fallback->days.size(), 30u);
    EXPECT_FALSE(calls.GetCallReport("2024-01-01", "2025-03-01"));
    EXPECT_FALSE(calls.GetCallReport("2025-03-02", "2025-03-01"));
}

}  // namespace
}  // namespace dosarin
