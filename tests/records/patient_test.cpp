#include "records/patient.h"

#include "core/code_lockout.h"
#include "core/field_protection.h"
#include "core/json_text.h"
#include "records/fixture.h"
#include "records/medication.h"

namespace dosarin {
namespace {

using testing::kFixedStamp;
using testing::RecordsTest;
using Rows = std::vector<std::vector<std::string>>;

// A stored value with its kind, for comparing rows exactly.
std::string shown(const SqlStored& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return "'" + *text;
    if (const auto* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
    if (const auto* x = std::get_if<double>(&value)) return std::to_string(*x) + "f";
    return "NULL";
}

class PatientServiceTest : public RecordsTest {
  protected:
    PatientService service{clock,
                           [](const std::string& code) -> Result<bool> { return code == "4321"; }};

    Patient save(std::string first, std::string last, std::string phone) {
        Patient p;
        p.first_name = std::move(first);
        p.last_name = std::move(last);
        p.phone = std::move(phone);
        auto r = service.SavePatient(p);
        EXPECT_TRUE(r) << r.error().message;
        now += std::chrono::minutes(1);  // later saves sort first
        return r.value_or(Patient{});
    }
};

TEST_F(PatientServiceTest, SaveInsertsThenUpdates) {
    writeConfig(R"({"pharmacy_id": "PH-DEMO-001"})");
    Patient p;
    p.first_name = "Ama";
    p.last_name = "Mensah";
    p.phone = "08244123456";
    p.address = "12 Ring Road";
    p.date_of_birth = "1970";
    auto inserted = service.SavePatient(p);
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(
        dumpJson(toJson(*inserted)),
        R"({"id":1,"first_name":"Ama","last_name":"Mensah","phone":"+234***3456",)"
        R"("address":"12 Ring Road","date_of_birth":"1970","pharmacy_id":"PH-DEMO-001",)"
        R"("created_at":"2025-03-02T05:30:00+09:00","updated_at":"2025-03-02T05:30:00+09:00"})");
    auto fetched = service.GetPatient(1);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->gender, "Unspecified");  // the column's default; the rest as saved
    fetched->gender.clear();
    EXPECT_EQ(toJson(*fetched), toJson(*inserted));
    auto sealed = rows("SELECT phone_encrypted, phone_hash FROM patients", 2);
    EXPECT_EQ(DecryptField(sealed.at(0)[0]).value_or("?"), "+2348244123456");
    EXPECT_EQ(sealed.at(0)[1], HashField("+2348244123456"));

    ASSERT_TRUE(db().exec("UPDATE patients SET synced_at = '2025-03-01 00:00:00'"));
    now += std::chrono::hours(1);
    Patient change = *inserted;
    change.first_name = "Ama K.";
    change.phone = "08209876543";
    change.pharmacy_id = "ELSEWHERE";
    change.created_at = "ignored";
    auto updated = service.SavePatient(change);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->phone, "+234***6543");
    EXPECT_EQ(updated->updated_at, "2025-03-02T06:30:00+09:00");
    EXPECT_EQ(updated->pharmacy_id, "ELSEWHERE");  // echoed, not stored
    EXPECT_EQ(rows("SELECT first_name, phone, phone_hash, pharmacy_id, created_at, updated_at, "
                   "synced_at FROM patients",
                   7),
              (Rows{{"Ama K.", "+234***6543", HashField("+2348209876543"), "PH-DEMO-001",
                     kFixedStamp, "2025-03-02T06:30:00+09:00", "NULL"}}));

    // An id that matches nothing is no error and changes nothing.
    change.id = 42;
    change.phone = "08031110000";
    EXPECT_TRUE(service.SavePatient(change));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
}

TEST_F(PatientServiceTest, EmptyPhoneAndNamesAreStoredAsGiven) {
    auto p = save("", "", "");
    EXPECT_EQ(p.phone, "****");
    EXPECT_EQ(rows("SELECT first_name, phone_encrypted, phone_hash FROM patients", 3),
              (Rows{{"", "", ""}}));
}

TEST_F(PatientServiceTest, ListsComeNewestChangeFirst) {
    auto none = service.GetPatients();
    ASSERT_TRUE(none);
    EXPECT_TRUE(toJson(*none).is_null());
    auto first = save("Ama", "Mensah", "08244123456");
    save("Kofi", "Boateng", "08201111222");
    save("Yaw", "Owusu", "08557777888");
    EXPECT_EQ(service.GetPatientCount().value_or(-1), 3);

    // A change brings the first patient back to the top.
    first.address = "changed";
    first.phone = "08244123456";
    ASSERT_TRUE(service.SavePatient(first));
    auto all = service.GetPatients();
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& p : *all) names.emplace_back(p.first_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Ama", "Yaw", "Kofi"}));
}

// The list keeps its rows' texts in one buffer; what the page gets must be exactly what the
// same patients read one by one would give, empty texts, escapes and old stamps included.
TEST_F(PatientServiceTest, ListsReadAsTheRecordsDo) {
    Patient odd;
    odd.first_name = "Ésì \"Q\" \\ \t";
    odd.address = "12 Ring Road\nAccra";
    odd.date_of_birth = "1970";
    odd.phone = "08244123456";
    ASSERT_TRUE(service.SavePatient(odd));
    now += std::chrono::minutes(1);
    save("", "", "");
    save("Kofi", "Boateng", "08201111222");
    // A stamp in an older stored form comes back in RFC 3339, as GetPatient gives it; NULL
    // texts come back empty.
    ASSERT_TRUE(
        db().exec("UPDATE patients SET created_at = '2024-12-31 23:59:59', address = "
                  "NULL, date_of_birth = NULL WHERE first_name = 'Kofi'"));

    for (auto list : {service.GetPatients(), service.SearchPatients("")}) {
        ASSERT_TRUE(list) << list.error().message;
        ASSERT_EQ(list->size(), 3u);
        std::vector<Patient> one_by_one;
        // The detail's own fields (gender and caregiver) aside, the list reads as the detail.
        for (PatientView p : *list) {
            Patient detail = service.GetPatient(p.id).value();
            detail.gender.clear();
            one_by_one.push_back(detail);
        }
        EXPECT_EQ(jsonText(*list), jsonText(one_by_one));
        EXPECT_EQ(toJson(*list), toJson(one_by_one));
        EXPECT_EQ((*list)[0].created_at, "2024-12-31T23:59:59Z");
        EXPECT_EQ((*list)[2].first_name, odd.first_name);
    }
}

TEST_F(PatientServiceTest, SearchMatchesNamesAndTheMaskedPhone) {
    save("Ama", "Mensah", "08244123456");
    save("Kofi", "O'Brien", "08201119876");
    save("Abena", "Ama_Ntim", "08557770000");
    auto names = [&](const std::string& query) {
        std::vector<std::string> out;
        auto r = service.SearchPatients(query);
        EXPECT_TRUE(r) << r.error().message;
        for (const auto& p : r.value_or(PatientList{})) out.emplace_back(p.first_name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(""), (V{"Abena", "Kofi", "Ama"}));
    EXPECT_EQ(names("ama"), (V{"Abena", "Ama"}));
    EXPECT_EQ(names("o'b"), (V{"Kofi"}));
    EXPECT_EQ(names("+234"), (V{"Abena", "Kofi", "Ama"}));
    EXPECT_EQ(names("3456"), (V{"Ama"}));
    EXPECT_EQ(names("1234"), V{});          // middle digits are not stored in the clear
    EXPECT_EQ(names("a_n"), (V{"Abena"}));  // "_" is a pattern character
    EXPECT_EQ(names("%"), (V{"Abena", "Kofi", "Ama"}));
    EXPECT_EQ(names("'; DROP TABLE patients; --"), V{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 3);
}

TEST_F(PatientServiceTest, MissingPatientReadsAsNotFound) {
    auto r = service.GetPatient(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "patient not found: sql: no rows in result set");
}

TEST_F(PatientServiceTest, RevealPhoneOnlyAgainstTheSecurityCode) {
    save("Ama", "Mensah", "08244123456");
    struct Case {
        int64_t id;
        std::string code;
        std::string expected;  // the number, or the error text
        bool ok;
        ErrorKind kind = ErrorKind::Other;
    } cases[] = {
        {1, "4321", "+2348244123456", true},
        {1, "0000", "invalid security code", false, ErrorKind::WrongCode},
        {1, "", "invalid security code", false, ErrorKind::WrongCode},
        // the code is checked first
        {99, "0000", "invalid security code", false, ErrorKind::WrongCode},
        {99, "4321", "patient not found: sql: no rows in result set", false, ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        auto r = service.RevealPhone(c.id, c.code);
        ASSERT_EQ(r.has_value(), c.ok) << c.id << " " << c.code;
        EXPECT_EQ(c.ok ? *r : r.error().message, c.expected);
        EXPECT_EQ(c.ok ? ErrorKind::Other : r.error().kind, c.kind) << c.id << " " << c.code;
    }
    ASSERT_TRUE(db().exec("UPDATE patients SET phone_encrypted = 'zz'"));
    auto broken = service.RevealPhone(1, "4321");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message.rfind("failed to decrypt phone: ", 0), 0u);
}

// A check that could not be made (the database is busy or broken) says so: it is not a
// wrong code, and the user should not be told to type the code again.
TEST_F(PatientServiceTest, RevealPhoneReportsAFailedCheckAsSuch) {
    save("Ama", "Mensah", "08244123456");
    PatientService locked(
        clock, [](const std::string&) -> Result<bool> { return fail("database is locked"); });
    auto r = locked.RevealPhone(1, "4321");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "database error: database is locked");
}

TEST_F(PatientServiceTest, WithoutACheckEveryCodeIsRefused) {
    PatientService unchecked(clock);
    save("Ama", "Mensah", "08244123456");
    auto r = unchecked.RevealPhone(1, "4321");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid security code");
}

// Every attempt leaves a row naming patient, moment, account, screen and outcome, never the
// code or the number; a number whose row cannot be written is not shown.
TEST_F(PatientServiceTest, EveryRevealAttemptIsAudited) {
    PatientService audited(
        clock,
        [this](const std::string& code) {
            return checkThroughLockout(now, [&]() -> Result<bool> { return code == "4321"; });
        },
        [] { return std::string("demo@pharmacy.test"); });
    save("Ama", "Mensah", "08244123456");  // the clock moves on a minute
    EXPECT_TRUE(audited.RevealPhone(1, "4321", "alarm panel"));
    EXPECT_FALSE(audited.RevealPhone(1, "0000", "patient detail"));
    EXPECT_TRUE(audited.RevealPhone(1, "4321"));
    EXPECT_FALSE(audited.RevealPhone(99, "4321", "patient detail"));
    std::vector<std::string> refusals;
    for (int i = 0; i < 5; ++i)
        refusals.push_back(audited.RevealPhone(1, "1111", "alarm panel").error().message);
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            "invalid security code", "invalid security code",
                            "invalid security code: 2 tries left before a wait of 60 seconds",
                            "invalid security code: 1 try left before a wait of 60 seconds",
                            "Too many wrong codes. Try again in 60 seconds."}));
    auto locked = audited.RevealPhone(1, "4321", "alarm panel");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "Too many wrong codes. Try again in 60 seconds.");
    const std::string at = "2025-03-02T05:31:00+09:00";
    const std::string email = "demo@pharmacy.test";
    Rows expected = {
        {"1", at, email, "alarm panel", "1", ""},
        {"1", at, email, "patient detail", "0", "invalid security code"},
        {"1", at, email, "", "1", ""},
        {"99", at, email, "patient detail", "0", "patient not found"},
    };
    // The third and fourth wrong codes tell the tries left, the fifth starts the wait: it and
    // the attempt refused during the wait are the lock-out's one row.
    for (int i = 0; i < 4; ++i)
        expected.push_back({"1", at, email, "alarm panel", "0", "invalid security code"});
    expected.push_back({"1", at, email, "alarm panel", "0", "locked out"});
    EXPECT_EQ(rows("SELECT patient_id, revealed_at, account_email, screen, succeeded, reason FROM "
                   "phone_reveals ORDER BY id",
                   6),
              expected);

    now += std::chrono::minutes(1);
    ASSERT_TRUE(db().exec("DROP TABLE phone_reveals"));
    auto unrecorded = audited.RevealPhone(1, "4321", "alarm panel");
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error().message.rfind("failed to record phone reveal: ", 0), 0u);
}

// The reveal log has a bound: a screen is one of the page's two (anything else is refused
// and leaves no row), the attempts one lock-out refuses are one row with their count, and
// attempts without a signed-in account leave none.
TEST_F(PatientServiceTest, TheRevealLogGrowsOnlyWithRealAttempts) {
    std::string account = "demo@pharmacy.test";
    PatientService audited(
        clock,
        [this](const std::string& code) {
            return checkThroughLockout(now, [&]() -> Result<bool> { return code == "4321"; });
        },
        [&] { return account; });
    save("Ama", "Mensah", "08244123456");
    save("Kofi", "Boateng", "08201234567");
    auto reveals = [&] {
        return rows("SELECT patient_id, screen, reason, attempts FROM phone_reveals ORDER BY id",
                    4);
    };
    for (const std::string& screen : {std::string(1 << 20, 'x'), std::string("Alarm Panel"),
                                      std::string("dashboard"), std::string()}) {
        auto refused = audited.RevealPhone(1, "4321", screen);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  R"(unknown screen: a reveal comes from "patient detail" or "alarm panel")");
    }
    EXPECT_TRUE(reveals().empty());

    for (int i = 0; i < 5; ++i) ASSERT_FALSE(audited.RevealPhone(1, "1111", "alarm panel"));
    // Hammering during the lock-out, right code and wrong, on either patient and screen.
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(audited.RevealPhone(1 + i % 2, i % 3 ? "0000" : "4321",
                                         i % 2 ? "patient detail" : "alarm panel"));
    // The fifth wrong code starts the wait and is the lock-out's row.
    Rows expected(4, {"1", "alarm panel", "invalid security code", "1"});
    expected.push_back({"1", "alarm panel", "locked out", "301"});
    EXPECT_EQ(reveals(), expected);

    // The next lock-out is a row of its own.
    now += std::chrono::minutes(1);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(audited.RevealPhone(2, "1111", "patient detail"));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(audited.RevealPhone(2, "4321", "patient detail"));
    for (int i = 0; i < 4; ++i)
        expected.push_back({"2", "patient detail", "invalid security code", "1"});
    expected.push_back({"2", "patient detail", "locked out", "4"});
    EXPECT_EQ(reveals(), expected);

    // Signed out: nothing can be revealed, and nothing is written.
    account.clear();
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(audited.RevealPhone(1, "0000", "alarm panel"));
    EXPECT_EQ(reveals(), expected);
}

// The caregiver's number is sealed, shown masked, and revealed only through the patient's
// own code check and lock-out, its log row saying whose number it was.
TEST_F(PatientServiceTest, TheCaregiverPhoneIsSealedMaskedAndRevealedOnTheRecord) {
    PatientService audited(
        clock,
        [this](const std::string& code) {
            return checkThroughLockout(now, [&]() -> Result<bool> { return code == "4321"; });
        },
        [] { return std::string("demo@pharmacy.test"); });
    dto::CreateFullPatientRequest req;
    req.name = "Ama Mensah";
    req.phone_number = "08244123456";
    req.caregiver = dto::CaregiverInput{"Kofi Mensah", "08209876543", "Male", "Son"};
    ASSERT_TRUE(service.CreateFullPatient(req));
    EXPECT_EQ(
        rows("SELECT caregiver_name, caregiver_relationship, caregiver_gender FROM patients", 3),
        (Rows{{"Kofi Mensah", "Son", "Male"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE caregiver_phone LIKE '%0209876543%'"), 0);
    auto shown = service.GetPatient(1);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->caregiver_phone, "+234***6543");
    EXPECT_EQ(shown->gender, "");  // as registered: no gender given

    auto wrong = audited.RevealPhone(1, "0000", "patient detail", "caregiver");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid security code");
    EXPECT_EQ(audited.RevealPhone(1, "4321", "patient detail", "caregiver").value_or("?"),
              "+2348209876543");
    EXPECT_EQ(audited.RevealPhone(1, "4321", "patient detail").value_or("?"), "+2348244123456");
    EXPECT_FALSE(audited.RevealPhone(1, "4321", "patient detail", "neighbour"));
    EXPECT_EQ(rows("SELECT whose, succeeded, reason FROM phone_reveals ORDER BY id", 3),
              (Rows{{"caregiver", "0", "invalid security code"},
                    {"caregiver", "1", ""},
                    {"patient", "1", ""}}));

    // Without a caregiver phone there is nothing to reveal, and the attempt is on record.
    ASSERT_TRUE(db().exec("UPDATE patients SET caregiver_phone = ''"));
    EXPECT_EQ(audited.RevealPhone(1, "4321", "patient detail", "caregiver").error().message,
              "no caregiver phone");
    EXPECT_EQ(count("SELECT COUNT(*) FROM phone_reveals WHERE reason = 'no caregiver phone'"), 1);
}

TEST_F(PatientServiceTest, AnEditTakesANewPhoneOnlyWhenNoOtherPatientHasIt) {
    save("Ama", "Mensah", "08244123456");
    save("Kwame", "Boateng", "08209876543");
    Patient edit;
    edit.id = 1;
    edit.first_name = "Ama";
    edit.last_name = "Owusu";
    edit.phone = "08209876543";
    auto refused = service.UpdatePatient(edit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this phone number is already registered to Kwame Boateng");
    EXPECT_EQ(refused.error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(rows("SELECT last_name, phone FROM patients WHERE id = 1", 2),
              (Rows{{"Mensah", "+234***3456"}}));

    edit.phone = "";  // kept as stored
    auto kept = service.UpdatePatient(edit);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->last_name, "Owusu");
    EXPECT_EQ(kept->phone, "+234***3456");
    edit.phone = "08244123456";  // its own number again is no duplicate
    EXPECT_TRUE(service.UpdatePatient(edit));
    EXPECT_EQ(rows("SELECT phone_hash FROM patients WHERE id = 1", 1),
              (Rows{{HashField("+2348244123456")}}));

    edit.id = 77;
    edit.phone = "";
    EXPECT_EQ(service.UpdatePatient(edit).error().message,
              "patient not found: sql: no rows in result set");
}

TEST_F(PatientServiceTest, DeleteRemovesThePatientWithItsDependants) {
    dto::MedicationInput rx;
    dto::MedicationItemInput item;
    item.medication_name = "AMLODIPINE 5MG TAB";
    item.duration = 30;
    rx.items = {item, item};
    for (const char* phone : {"08244000001", "08244000002"}) {
        dto::CreateFullPatientRequest req;
        req.name = phone;
        req.phone_number = phone;
        req.medication = rx;
        ASSERT_TRUE(service.CreateFullPatient(req));
    }
    // Hand-entered reminders carry medication id 0.
    for (int patient : {1, 2})
        ASSERT_TRUE(
            db().exec("INSERT INTO reminders (medication_id, patient_id, title, "
                      "reminder_time) VALUES (0, ?, 'Call', '09:00')",
                      patient));
    // A reminder filed under another patient but tied to patient 1's medication.
    ASSERT_TRUE(
        db().exec("INSERT INTO reminders (medication_id, patient_id, title, "
                  "reminder_time) VALUES (1, 2, 'Odd', '09:00')"));
    auto before = rows("SELECT id FROM reminders WHERE patient_id = 2 AND medication_id != 1", 1);
    // Call and reveal logs of both patients, and a recall of every reminder.
    for (int patient : {1, 2}) {
        ASSERT_TRUE(db().exec(
            "INSERT INTO call_outcomes (patient_id, reminder_id, outcome, created_at) VALUES (?, "
            "0, 'Reached', 'x')",
            patient));
        ASSERT_TRUE(db().exec(
            "INSERT INTO phone_reveals (patient_id, revealed_at, succeeded) VALUES (?, 'x', 1)",
            patient));
    }
    ASSERT_TRUE(
        db().exec("INSERT INTO reminder_recalls (reminder_id, patient_id, recall_at, recall_epoch, "
                  "created_at) SELECT id, patient_id, 'x', 0, 'x' FROM reminders"));

    ASSERT_TRUE(service.DeletePatient(1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE patient_id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE patient_id = 1 OR medication_id IN "
                    "(1, 2)"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE patient_id = 2"), 2);
    EXPECT_EQ(rows("SELECT id FROM reminders", 1), before);
    EXPECT_EQ(rows("SELECT reminder_id FROM reminder_recalls", 1), before);
    EXPECT_EQ(rows("SELECT patient_id FROM call_outcomes UNION ALL SELECT patient_id FROM "
                   "phone_reveals",
                   1),
              (Rows{{"2"}, {"2"}}));

    EXPECT_TRUE(service.DeletePatient(1));  // gone already: still no error
    EXPECT_TRUE(service.DeletePatient(0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
}

// A delete followed by its undo leaves every table exactly as before: the patient, their
// medications, reminders, recalls, calls and reveals, ids and synced_at included. An undo
// works once, and not while another patient has taken the phone.
TEST_F(PatientServiceTest, UndoPutsBackExactlyWhatADeleteTookOut) {
    dto::MedicationItemInput item;
    item.medication_name = "AMOXICILLIN 500MG CAP";
    item.duration = 10;
    dto::MedicationInput rx;
    rx.items = {item, item};
    dto::CreateFullPatientRequest req;
    req.name = "Ama Mensah";
    req.phone_number = "08244123456";
    req.caregiver = dto::CaregiverInput{"Kofi", "08209876543", "Male", "Son"};
    req.medication = rx;
    ASSERT_TRUE(service.CreateFullPatient(req));
    ASSERT_TRUE(db().exec(
        "INSERT INTO call_outcomes (patient_id, reminder_id, outcome, created_at) VALUES (1, 1, "
        "'Reached', 'x')"));
    ASSERT_TRUE(db().exec(
        "INSERT INTO phone_reveals (patient_id, revealed_at, succeeded, whose) VALUES (1, 'x', 1, "
        "'caregiver')"));
    ASSERT_TRUE(
        db().exec("INSERT INTO reminder_recalls (reminder_id, patient_id, recall_at, recall_epoch, "
                  "created_at) VALUES (2, 1, 'x', 5, 'x')"));
    ASSERT_TRUE(db().exec("UPDATE medications SET synced_at = '2025-03-01 00:00:00' WHERE id = 1"));
    const std::vector<std::string> tables = {"patients",      "medications",   "reminders",
                                             "call_outcomes", "phone_reveals", "reminder_recalls"};
    auto everything = [&] {
        std::vector<Rows> all;
        for (const std::string& t : tables) {
            Rows& of = all.emplace_back();
            auto r = db().query("SELECT * FROM " + t + " ORDER BY rowid", [&](const Row& row) {
                std::vector<std::string>& v = of.emplace_back();
                for (int c = 0; c < row.columnCount(); ++c) v.push_back(shown(row.stored(c)));
            });
            EXPECT_TRUE(r);
        }
        return all;
    };
    const auto before = everything();
    ASSERT_EQ(before[2].size(), 4u);  // two reminders per item

    // A medication first: it takes its reminders and their recall with it, and comes back.
    MedicationService medications(clock);
    auto medication = medications.DeleteMedication(1);
    ASSERT_TRUE(medication);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminder_recalls"), 0);
    ASSERT_TRUE(service.UndoDelete(*medication));
    EXPECT_EQ(everything(), before);

    EXPECT_EQ(service.DeletePatient(99).value_or(-1), 0);  // no one deleted, nothing to undo
    auto token = service.DeletePatient(1);
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_GT(*token, 0);
    for (const std::string& t : tables) EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 0) << t;

    // Another patient takes the phone meanwhile: no undo, and nothing is written.
    save("Other", "One", "08244123456");
    auto refused = service.UndoDelete(*token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a patient with this phone number already exists");
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 0);
    ASSERT_TRUE(db().exec("DELETE FROM patients"));

    ASSERT_TRUE(service.UndoDelete(*token));
    EXPECT_EQ(everything(), before);
    auto again = service.UndoDelete(*token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "this delete can no longer be undone");
    EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace dosarin
