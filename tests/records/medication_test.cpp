/*
 * Runs the medication service on a new database: saving, listing, deleting, counting active
 * courses and editing a course; the built-in catalogue is checked apart from it. The base fixture
 * supplies the clock and the row readers, and tests move time by changing `now`. Where automatic
 * reminders matter, the patient service registers the medication, since that creates them along
 * with it. The effects on reminders are then read from the tables with SQL.
 */
#include "records/medication.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "core/time_text.h"
#include "records/fixture.h"
#include "records/patient.h"

namespace dosarin {
namespace {

using testing::kFixedStamp;
using testing::RecordsTest;
using Rows = std::vector<std::vector<std::string>>;

class MedicationServiceTest : public RecordsTest {
  protected:
    // The clock reads `now` when it is called, so a test that changes `now` also moves the time
    // this service sees. The base class is built first, so `clock` exists by the time it is passed
    // here.
    MedicationService service{clock};

    // A failed save marks the test as failed but does not stop it; the caller then gets an empty
    // Medication.
    Medication save(int64_t patientId, std::string name, std::string endDate = "") {
        Medication m;
        m.patient_id = patientId;
        m.name = std::move(name);
        m.end_date = std::move(endDate);
        auto r = service.SaveMedication(m);
        EXPECT_TRUE(r) << r.error().message;
        now += std::chrono::seconds(1);  // later saves sort first
        return r.value_or(Medication{});
    }
};

TEST_F(MedicationServiceTest, SaveInsertsThenUpdates) {
    Medication m;
    m.patient_id = 3;
    m.name = "AMOXICILLIN 500MG CAP";
    m.dosage = "1 cap";
    m.frequency = "three times daily";
    m.start_date = "2025-03-01";
    m.end_date = "2025-03-08";
    m.refill_date = "next week";
    m.notes = "after meals";
    auto inserted = service.SaveMedication(m);
    ASSERT_TRUE(inserted) << inserted.error().message;
    // The whole text is compared, so key order counts and an extra key fails. The duration and
    // prescriber, not set here, do not appear.
    EXPECT_EQ(dumpJson(toJson(*inserted)),
              R"({"id":1,"patient_id":3,"name":"AMOXICILLIN 500MG CAP","dosage":"1 cap",)"
              R"("frequency":"three times daily","start_date":"2025-03-01",)"
              R"("end_date":"2025-03-08","refill_date":"next week","notes":"after meals",)"
              R"("created_at":"2025-03-02T05:30:00+09:00"})");
    auto fetched = service.GetMedication(1);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(toJson(*fetched), toJson(*inserted));

    // A sync stamp is put in first, so that the NULL read below shows the update clearing it.
    ASSERT_TRUE(db().exec("UPDATE medications SET synced_at = '2025-03-01 00:00:00'"));
    Medication change = *inserted;
    change.dosage = "2 caps";
    // The returned record echoes the caller's created_at, while the row keeps the stamp of the
    // insert.
    change.created_at = "as received";
    auto updated = service.SaveMedication(change);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->created_at, "as received");
    EXPECT_EQ(rows("SELECT dosage, created_at, synced_at FROM medications", 3),
              (Rows{{"2 caps", kFixedStamp, "NULL"}}));
    // An id that matches no row is a success without effect: no medication 77 is inserted.
    change.id = 77;
    EXPECT_TRUE(service.SaveMedication(change));
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 1);
}

TEST_F(MedicationServiceTest, ListsComeNewestFirst) {
    auto none = service.GetMedicationsByPatient(1);
    ASSERT_TRUE(none);
    // An empty list turns into JSON null, not an empty array.
    EXPECT_TRUE(toJson(*none).is_null());
    save(1, "A");
    save(2, "B");
    save(1, "C");
    // A failed read becomes an empty list here, which then shows up as a mismatch with the
    // expected names.
    auto names = [](const Result<std::vector<Medication>>& r) {
        std::vector<std::string> out;
        for (const auto& m : r.value_or(std::vector<Medication>{})) out.push_back(m.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(service.GetMedicationsByPatient(1)), (V{"C", "A"}));
    EXPECT_EQ(names(service.GetAllMedications()), (V{"C", "B", "A"}));

    auto missing = service.GetMedication(9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "medication not found: sql: no rows in result set");
}

TEST_F(MedicationServiceTest, DeleteTakesTheMedicationsRemindersOnly) {
    PatientService patients(clock);
    dto::MedicationInput rx;
    dto::MedicationItemInput item;
    item.medication_name = "METFORMIN 500MG TAB";
    item.duration = 30;
    // The same item twice gives two medications whose reminders have equal titles, so
    // medication_id is what tells them apart.
    rx.items = {item, item};
    ASSERT_TRUE(patients.AddMedications(1, rx));  // medications 1 and 2, two reminders each
    ASSERT_TRUE(
        db().exec("INSERT INTO reminders (medication_id, patient_id, title, "
                  "reminder_time) VALUES (0, 1, 'Call', '09:00')"));

    ASSERT_TRUE(service.DeleteMedication(1));
    EXPECT_EQ(rows("SELECT medication_id, title FROM reminders ORDER BY id", 2),
              (Rows{{"2", "Follow-up: METFORMIN 500MG TAB"},
                    {"2", "Drug ending soon: METFORMIN 500MG TAB"},
                    {"0", "Call"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 1);

    // Ids that name no medication change nothing, hand-entered reminders included.
    EXPECT_TRUE(service.DeleteMedication(1));
    // Hand-entered reminders carry medication id 0, so a delete that went by that id alone would
    // take 'Call' as well.
    EXPECT_TRUE(service.DeleteMedication(0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders"), 3);
}

TEST_F(MedicationServiceTest, ActiveCountUsesTodaysUtcDate) {
    // The database's own date('now') decides, so the dates come from the real clock.
    using namespace std::chrono;
    // Flooring to days gives the UTC date, as SQLite's date('now') does. The local date would not
    // do: in the fixture's Tokyo zone it is already the next day from 15:00 UTC on.
    auto utcDate = [](system_clock::time_point t) {
        return formatCalendarDate(year_month_day{floor<days>(t)});
    };
    const auto today = system_clock::now();
    save(1, "open", "");
    save(1, "ends today", utcDate(today));
    save(1, "ends tomorrow", utcDate(today + days{1}));
    save(1, "ended yesterday", utcDate(today - days{1}));
    ASSERT_TRUE(
        db().exec("INSERT INTO medications (patient_id, name, end_date) VALUES (1, "
                  "'no end date', NULL)"));
    // Three of the five rows count. The -1 stands for a failed query, since no count can equal it.
    EXPECT_EQ(service.GetActiveMedicationCount().value_or(-1), 3);
}

TEST(Catalogue, IsAPharmacysProductList) {
    MedicationService service;
    auto list = service.GetMedicationList();
    ASSERT_TRUE(list) << list.error().message;
    const auto& names = *list;
    EXPECT_GE(names.size(), 4900u);
    EXPECT_LE(names.size(), 5100u);
    // A set drops repeats, so equal sizes mean that no name is listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

    size_t withLowerCase = 0, inOrder = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_GE(names[i].size(), 1u);
        EXPECT_LE(names[i].size(), 93u) << names[i];
        if (std::any_of(names[i].begin(), names[i].end(),
                        [](char c) { return c >= 'a' && c <= 'z'; }))
            ++withLowerCase;
        if (i > 0 && names[i - 1] <= names[i]) ++inOrder;
    }
    // The limits are shares, which leaves room for exceptions: of 5000 names, fewer than 100 may
    // hold a lower-case letter, and more than 4750 must sort at or after the name before them.
    EXPECT_LT(withLowerCase, names.size() / 50);  // mostly upper case
    EXPECT_GT(inOrder, names.size() * 95 / 100);  // roughly alphabetical

    // The leading blank makes a form match at the start of a later word, as in "METFORMIN 500MG
    // TAB", and not inside a word.
    for (const char* form : {" TAB", " CAP", " SYR", " INJ", " DROPS", "TABLETS", "SYRINGE",
                             "NEEDLE", "INFUSION", "SOAP", "SPRAY"}) {
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n.find(form) != std::string::npos;
        })) << form;
    }

    // The built-in list is the committed file, in its order, on every call.
    std::ifstream file(std::string(DOSARIN_SOURCE_DIR) + "/resources/catalogue.json");
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = parseJson(text.str());
    ASSERT_TRUE(parsed);
    // Parsed values are compared, so the file's layout does not matter while spelling and order
    // do.
    EXPECT_EQ(toJson(names), *parsed);
    EXPECT_EQ(service.GetMedicationList().value_or(std::vector<std::string>{}), names);
}

// An edited course moves the automatic reminders to its new dates when asked (time of day
// kept, titles renamed, a course-end reminder added or dropped with the length, a date
// already gone switched off), and leaves every reminder alone otherwise. Today is
// 2025-03-02 in Tokyo.
TEST_F(MedicationServiceTest, AnEditedCourseMovesItsAutomaticRemindersOnlyWhenAsked) {
    PatientService patients(clock);
    dto::MedicationItemInput item;
    item.medication_name = "AMOXICILLIN";
    // The reminders count from this date: the follow-up falls three days later, on 2025-03-13, and
    // the end of the 30-day course is announced 29 days later, on 2025-04-08.
    item.start_date = "2025-03-10";
    item.duration = 30;
    dto::CreateFullPatientRequest req;
    req.name = "Ama";
    req.phone_number = "08244123456";
    req.medication = dto::MedicationInput{"", {item}, {}};
    ASSERT_TRUE(patients.CreateFullPatient(req));
    ASSERT_TRUE(
        db().exec("INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
                  "repeat_pattern) VALUES (1, 1, 'Call the clinic', '08:00', 'daily')"));
    const std::string reminders =
        "SELECT title, reminder_time, repeat_pattern, is_active FROM reminders ORDER BY id";
    const Rows registered = rows(reminders, 4);
    ASSERT_EQ(registered.size(), 3u);
    // The time of day is taken from the registered row, so the cases check that a move keeps it
    // without fixing its value here.
    const std::string time = registered[0][1];

    struct Case {
        const char* what;
        const char* start;
        int64_t duration;
        bool refillable, move;
        Rows expected;
    };
    const Rows kept = {{"Follow-up: AMOXICILLIN", time, "2025-03-13", "1"},
                       {"Drug ending soon: AMOXICILLIN", time, "2025-04-08", "1"},
                       {"Call the clinic", "08:00", "daily", "1"}};
    // The cases run in order on the same medication, each starting from the reminders the one
    // before left. Turning refillable renames the course-end row in place, so it stays second. The
    // third case drops that row, so the fourth has to add a new one, which gets a higher id and
    // sorts after 'Call the clinic'. There the follow-up of 2025-02-04 is past and off, while the
    // course end falls on today, 2025-03-02, and stays on.
    const Case cases[] = {
        {"kept", "2025-03-20", 10, false, false, kept},
        {"moved, refillable",
         "2025-03-20",
         10,
         true,
         true,
         {{"Follow-up: AMOXIL", time, "2025-03-23", "1"},
          {"Refill needed: AMOXIL", time, "2025-03-27", "1"},
          {"Call the clinic", "08:00", "daily", "1"}}},
        {"no length: the course end goes",
         "2025-03-20",
         0,
         true,
         true,
         {{"Follow-up: AMOXIL", time, "2025-03-23", "1"},
          {"Call the clinic", "08:00", "daily", "1"}}},
        {"started long ago: past dates off, a course end comes back",
         "2025-02-01",
         30,
         false,
         true,
         {{"Follow-up: AMOXIL", time, "2025-02-04", "0"},
          {"Call the clinic", "08:00", "daily", "1"},
          {"Drug ending soon: AMOXIL", time, "2025-03-02", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Medication m = service.GetMedication(1).value();
        // The name changes just in the cases that move, so a new title shows that the reminder
        // itself was rewritten.
        m.name = c.move ? "AMOXIL" : m.name;
        m.start_date = c.start;
        m.duration = c.duration;
        m.is_refillable = c.refillable;
        m.prescribed_by = "Dr Boateng";
        auto saved = service.UpdateMedication(m, c.move ? "move" : "keep");
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(saved->start_date, c.start);
        EXPECT_EQ(saved->duration, c.duration);
        EXPECT_EQ(saved->prescribed_by, "Dr Boateng");
        EXPECT_EQ(rows(reminders, 4), c.expected);
        EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL"), 1);
    }
    Medication missing;
    missing.id = 9;
    // Unlike SaveMedication, an update of an id that matches no row is an error.
    EXPECT_FALSE(service.UpdateMedication(missing, "move"));
    // A word other than "move" or "keep" is refused, even for a medication that exists.
    EXPECT_FALSE(service.UpdateMedication(service.GetMedication(1).value(), "shift"));
}

}  // namespace
}  // namespace dosarin
