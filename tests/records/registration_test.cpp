/*
 * Checks how PatientService turns registration input into database rows, answers and errors. The
 * tests on the fixture build a service over its clock, call CreateFullPatient or AddMedications,
 * and then read the patients, medications and reminders tables back with plain SQL, so a right
 * answer over wrong rows still fails. Input comes from two small builders, or from JSON where
 * parsing matters too. The fixture's clock is fixed, which is why dates can be written out as
 * constants. The dosage and name-splitting tests call free functions and touch no database.
 */
#include <atomic>
#include <thread>

#include "core/field_protection.h"
#include "records/fixture.h"
#include "records/patient.h"

namespace dosarin {
namespace {

using testing::kFixedStamp;
using testing::RecordsTest;
using Rows = std::vector<std::vector<std::string>>;

// The default start date is a real date, so reminder dates count from it whatever the clock says;
// pass another one to reach the fallback. Cards, quantity, form and dose keep their defaults, so a
// test about dosage has to set them itself.
dto::MedicationItemInput item(std::string name, int64_t duration, bool refillable,
                              std::string startDate = "2025-04-10") {
    dto::MedicationItemInput i;
    i.medication_name = std::move(name);
    i.duration = duration;
    i.is_refillable = refillable;
    i.start_date = std::move(startDate);
    i.frequency = "twice daily";
    return i;
}

// An empty list is valid input here: the service accepts it and stores no medication.
dto::MedicationInput prescription(std::vector<dto::MedicationItemInput> items) {
    dto::MedicationInput m;
    m.prescribed_by = "Dr. Owusu";
    m.items = std::move(items);
    return m;
}

using RegistrationTest = RecordsTest;

// With the start on 2025-04-10, the follow-up falls min(duration, 3) days later, or 3 days later
// when the duration is zero or negative. The refill reminder falls at duration - 3 days once the
// duration exceeds 3, else at the full duration: 30 gives day 27, 2025-05-07, while 3 gives
// 2025-04-13. Without refill it is duration - 1, but at least day 1: 30 gives 2025-05-09, and both
// 2 and 1 give 2025-04-11. The cases sit on both sides of each switch.
TEST_F(RegistrationTest, ReminderDatesFollowDurationAndRefill) {
    struct Case {
        int64_t duration;
        bool refillable;
        std::string followUp;
        std::string courseEnd;  // empty: none
    } cases[] = {
        {-2, false, "2025-04-13", ""},
        {0, true, "2025-04-13", ""},
        {0, false, "2025-04-13", ""},
        {1, true, "2025-04-11", "2025-04-11"},
        {1, false, "2025-04-11", "2025-04-11"},
        {2, true, "2025-04-12", "2025-04-12"},
        {2, false, "2025-04-12", "2025-04-11"},
        {3, true, "2025-04-13", "2025-04-13"},
        {3, false, "2025-04-13", "2025-04-12"},
        {4, true, "2025-04-13", "2025-04-11"},
        {4, false, "2025-04-13", "2025-04-13"},
        {30, true, "2025-04-13", "2025-05-07"},
        {30, false, "2025-04-13", "2025-05-09"},
    };
    PatientService service(clock);
    // A new patient id for each case keeps the rows apart, since the query below filters by it and
    // nothing is deleted between cases.
    int64_t patientId = 100;
    for (const Case& c : cases) {
        ++patientId;
        auto r = service.AddMedications(
            patientId, prescription({item("AMLODIPINE 5MG TAB", c.duration, c.refillable)}));
        ASSERT_TRUE(r) << r.error().message;
        // The time 05:30 is the time of day in the fixed creation stamp; a bare start date carries
        // none.
        Rows expected = {{"Follow-up: AMLODIPINE 5MG TAB", "05:30", c.followUp, "1"}};
        if (!c.courseEnd.empty()) {
            expected.push_back(
                {std::string(c.refillable ? "Refill needed: " : "Drug ending soon: ") +
                     "AMLODIPINE 5MG TAB",
                 "05:30", c.courseEnd, "1"});
        }
        // Ordering by id also pins the order of insertion, follow-up first. The last argument of
        // rows is the number of selected columns and must change with the SELECT list.
        EXPECT_EQ(rows("SELECT title, reminder_time, repeat_pattern, is_active FROM reminders "
                       "WHERE patient_id = " +
                           std::to_string(patientId) + " ORDER BY id",
                       4),
                  expected)
            << "duration " << c.duration << " refillable " << c.refillable;
    }
    // Every row points at its medication and is waiting for upload.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders r JOIN medications m ON m.id = "
                    "r.medication_id AND m.patient_id = r.patient_id WHERE r.synced_at IS NULL"),
              count("SELECT COUNT(*) FROM reminders"));
}

// An unusable start date is no error: the call succeeds and counts from the clock's day,
// 2025-03-02, so the follow-up is 2025-03-05. The two valid dates cross awkward borders: three
// days after 2024-02-29 is 2024-03-03, and 2025-12-30 runs into the next year.
TEST_F(RegistrationTest, StartDateFallsBackToTheCreationStampAndToday) {
    struct Case {
        std::string startDate;
        std::string stored;
        std::string followUp;  // duration 0: three days after the base date
    } cases[] = {
        {"2024-02-29", "2024-02-29", "2024-03-03"},
        {"2025-12-30", "2025-12-30", "2026-01-02"},
        // Not a real date, or not exactly a date: the stamp is stored and today counts.
        {"2025-02-30", kFixedStamp, "2025-03-05"},
        {"2025-04-10T10:00:00", kFixedStamp, "2025-03-05"},
        {"2025-4-10", kFixedStamp, "2025-03-05"},
        {" 2025-04-10", kFixedStamp, "2025-03-05"},
        {"", kFixedStamp, "2025-03-05"},
    };
    PatientService service(clock);
    int64_t patientId = 0;
    for (const Case& c : cases) {
        ++patientId;
        ASSERT_TRUE(
            service.AddMedications(patientId, prescription({item("X", 0, false, c.startDate)})));
        const std::string where = " WHERE patient_id = " + std::to_string(patientId);
        // created_at is the stamp in both kinds of case; only start_date tells whether the typed
        // date was accepted.
        EXPECT_EQ(rows("SELECT start_date, created_at FROM medications" + where, 2),
                  (Rows{{c.stored, kFixedStamp}}))
            << c.startDate;
        EXPECT_EQ(rows("SELECT repeat_pattern FROM reminders" + where, 1), (Rows{{c.followUp}}))
            << c.startDate;
    }
}

// Counts no form sends (a bridge caller can) are stored without overflowing the arithmetic.
TEST_F(RegistrationTest, AbsurdCountsDoNotOverflow) {
    PatientService service(clock);
    // Both products of this item leave the int64 range if computed naively: cards times
    // items_per_card, and the duration in days added to a date. Signed overflow is undefined
    // behaviour in C++, so the limits have to be checked before the arithmetic.
    auto huge = item("PARACETAMOL 500MG TAB", INT64_MAX, true);
    huge.cards = INT64_MAX;
    huge.items_per_card = 3;
    huge.form_type = "Tablet";
    auto r = service.AddMedications(7, prescription({huge, item("ORS SACHET", INT64_MIN, false)}));
    ASSERT_TRUE(r) << r.error().message;
    // The huge refillable item yields a follow-up and a refill reminder; the negative duration
    // yields a follow-up only, which makes three.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE patient_id = 7"), 3);
}

// The text is chosen in order: cards times items_per_card if both are positive, else a positive
// quantity, and the dose when there is no count or no form. So 2 cards of 10 give 20 and the
// quantity 99 is ignored, while 2 cards of 0 fall back to the quantity 3. A count of 1 keeps the
// form singular.
TEST(PrescriptionDosage, QuantityFormAndDose) {
    struct Case {
        int64_t cards, perCard, quantity;
        std::string form, dose, expected;
    } cases[] = {
        {2, 10, 99, "Tablet", "1 bd", "20 Tablets"},  // cards win over quantity
        {0, 0, 30, "Tablet", "", "30 Tablets"},
        {0, 0, 1, "Capsule", "", "1 Capsule"},
        {2, 0, 3, "Tablet", "", "3 Tablets"},  // half a card count falls back
        {0, 0, 100, "syrup", "", "100ml Syrup"},
        {0, 0, 5, "Syrup", "", "5 Syrups"},  // only the lower-case form is in ml
        {0, 0, 0, "Tablet", "1 tab twice daily", "1 tab twice daily"},
        {0, 0, -4, "Tablet", "as directed", "as directed"},
        {0, 0, 5, "", "5ml tds", "5ml tds"},
        {3, 1, 0, "Injection", "", "3 Injections"},
    };
    for (const Case& c : cases) {
        dto::MedicationItemInput i;
        i.cards = c.cards;
        i.items_per_card = c.perCard;
        i.quantity = c.quantity;
        i.form_type = c.form;
        i.dose = c.dose;
        EXPECT_EQ(prescriptionDosage(i), c.expected) << c.form << " " << c.quantity;
    }
}

// With two or more words the first becomes the first name and the rest are joined by single
// blanks, so the original spacing is lost. With fewer than two words the input comes back
// untouched, outer blanks included, as the first name.
TEST(SplitFullName, WordsAtUnicodeWhiteSpace) {
    struct Case {
        std::string name, first, last;
    } cases[] = {
        {"Mary Ann Smith", "Mary", "Ann Smith"},
        {"  Kofi  ", "  Kofi  ", ""},
        {"", "", ""},
        {"   ", "   ", ""},
        {"Ama \t Mensah", "Ama", "Mensah"},
        {"Ama\u00a0Serwaa\u3000Mensah", "Ama", "Serwaa Mensah"},
        {"Zoë  Ásdís", "Zoë", "Ásdís"},
        {"O'Brien", "O'Brien", ""},
        // Bytes that are not well-formed UTF-8 are no white space, even where their value
        // matches a space character's code point or an overlong form spells a blank.
        {"Ama\xa0Mensah", "Ama\xa0Mensah", ""},
        {"Ama\x85Mensah", "Ama\x85Mensah", ""},
        {"Ama\xc0\xa0Mensah", "Ama\xc0\xa0Mensah", ""},
    };
    for (const Case& c : cases) {
        auto [first, last] = splitFullName(c.name);
        EXPECT_EQ(first, c.first) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
    }
}

TEST_F(RegistrationTest, FullRegistrationStoresEverythingAndAnswers) {
    writeConfig(R"({"pharmacy_id": "PH-DEMO-001"})");
    PatientService service(clock);
    dto::CreateFullPatientRequest req;
    // The key "Name" is capitalised on purpose in this input: the answer below carries the name,
    // so keys must match without regard to case. The items cover three dosage sources: cards (3 x
    // 10), quantity in ml, and the free dose text.
    ASSERT_TRUE(fromJson(*parseJson(R"({
        "Name": "Mary Ann Smith", "phone_number": "08244123456", "gender": "Female",
        "caregiver": {"name": "John Smith", "phone_number": "08201112222", "gender": "Male",
                      "relationship": "Son"},
        "medication": {"prescribed_by": "Dr. Owusu", "interactions": [{"severity_id": 2}],
            "items": [
                {"medication_name": "AMLODIPINE 5MG TAB", "cards": 3, "items_per_card": 10,
                 "form_type": "Tablet", "duration": 30, "is_refillable": true,
                 "start_date": "2025-03-02", "frequency": "once daily"},
                {"medication_name": "PARACETAMOL SYR", "quantity": 100, "form_type": "syrup",
                 "duration": 0},
                {"medication_name": "AMOXICILLIN 500MG CAP", "dose": "1 cap tds", "duration": 5}
            ]}})"),
                         req));
    auto r = service.CreateFullPatient(req);
    ASSERT_TRUE(r) << r.error().message;
    // Comparing the dumped text pins key order and the string form of the ids as well as the
    // values. The caregiver's gender is sent but is not part of the answer.
    EXPECT_EQ(dumpJson(toJson(*r)),
              R"({"patient":{"id":"1","name":"Mary Ann Smith","phone_number":"+2348244123456",)"
              R"("gender":"Female","pharmacy_id":"PH-DEMO-001","caregiver":{"id":"",)"
              R"("name":"John Smith","phone_number":"+2348201112222","relationship":"Son"}},)"
              R"("medication":{"id":"1","created_at":"2025-03-02T05:30:00+09:00",)"
              R"("status":"Created 3 medications"}})");

    // The phone column holds only a mask with the last four digits, and phone_hash is taken from
    // the normalised number, not from the typed one. Duplicate lookup depends on that form. A
    // synced_at of NULL marks the row as not yet uploaded.
    auto patient = rows(
        "SELECT first_name, last_name, phone, phone_hash, gender, caregiver_name, "
        "caregiver_relationship, pharmacy_id, created_at, updated_at, synced_at FROM patients",
        11);
    EXPECT_EQ(patient,
              (Rows{{"Mary", "Ann Smith", "+234***3456", HashField("+2348244123456"), "Female",
                     "John Smith", "Son", "PH-DEMO-001", kFixedStamp, kFixedStamp, "NULL"}}));
    // Both phones are sealed; neither is stored in the clear.
    auto sealed = rows("SELECT phone_encrypted, caregiver_phone FROM patients", 2);
    // Stops the test before sealed[0] is read if there is no row. A failed decryption becomes "?"
    // below and shows up as a plain mismatch.
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(DecryptField(sealed[0][0]).value_or("?"), "+2348244123456");
    EXPECT_EQ(DecryptField(sealed[0][1]).value_or("?"), "+2348201112222");

    EXPECT_EQ(rows("SELECT name, dosage, frequency, start_date, duration, is_refillable, "
                   "prescribed_by, end_date, created_at, synced_at FROM medications ORDER BY id",
                   10),
              (Rows{{"AMLODIPINE 5MG TAB", "30 Tablets", "once daily", "2025-03-02", "30", "1",
                     "Dr. Owusu", "", kFixedStamp, "NULL"},
                    {"PARACETAMOL SYR", "100ml Syrup", "", kFixedStamp, "0", "0", "Dr. Owusu", "",
                     kFixedStamp, "NULL"},
                    {"AMOXICILLIN 500MG CAP", "1 cap tds", "", kFixedStamp, "5", "0", "Dr. Owusu",
                     "", kFixedStamp, "NULL"}}));
    // Only the first item has a valid start date, but it equals the clock's day, so all follow-ups
    // land on 2025-03-05. The first item's refill is day 27, 2025-03-29; the third, 5 days without
    // refill, ends with a reminder on day 4, 2025-03-06. The second has duration 0 and gets a
    // follow-up alone.
    EXPECT_EQ(rows("SELECT medication_id, title, repeat_pattern, created_at FROM reminders ORDER "
                   "BY id",
                   4),
              (Rows{{"1", "Follow-up: AMLODIPINE 5MG TAB", "2025-03-05", kFixedStamp},
                    {"1", "Refill needed: AMLODIPINE 5MG TAB", "2025-03-29", kFixedStamp},
                    {"2", "Follow-up: PARACETAMOL SYR", "2025-03-05", kFixedStamp},
                    {"3", "Follow-up: AMOXICILLIN 500MG CAP", "2025-03-05", kFixedStamp},
                    {"3", "Drug ending soon: AMOXICILLIN 500MG CAP", "2025-03-06", kFixedStamp}}));
}

// An absent caregiver or medication drops its whole key from the answer, while gender and
// pharmacy_id stay as keys even when nothing was given.
TEST_F(RegistrationTest, OptionalPartsAreLeftOutOfTheAnswer) {
    PatientService service(clock);
    // Null parts are absent parts; unknown keys are ignored.
    dto::CreateFullPatientRequest bare;
    ASSERT_TRUE(fromJson(*parseJson(R"({"name": "Kwame", "phone_number": "08551234567",)"
                                    R"( "caregiver": null, "medication": null, "notes": 1})"),
                         bare));
    auto r = service.CreateFullPatient(bare);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(dumpJson(toJson(*r)),
              R"({"patient":{"id":"1","name":"Kwame","phone_number":"+2348551234567","gender":"",)"
              R"("pharmacy_id":""}})");
    EXPECT_EQ(rows("SELECT first_name, last_name, caregiver_name, caregiver_phone, "
                   "caregiver_relationship FROM patients",
                   5),
              (Rows{{"Kwame", "", "", "", ""}}));

    dto::CreateFullPatientRequest emptyPrescription;
    emptyPrescription.phone_number = "08557654321";
    emptyPrescription.medication = prescription({});
    r = service.CreateFullPatient(emptyPrescription);
    ASSERT_TRUE(r) << r.error().message;
    // The medication part is present because a prescription was sent, even an empty one. Its id is
    // 2 although no medication row exists: it is the id of the patient, the second one registered
    // here.
    EXPECT_EQ(
        dumpJson(toJson(r->medication)),
        R"({"id":"2","created_at":"2025-03-02T05:30:00+09:00","status":"Created 0 medications"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 0);
}

TEST_F(RegistrationTest, DuplicatePhoneIsRefused) {
    PatientService service(clock);
    dto::CreateFullPatientRequest req;
    req.name = "Ama Mensah";
    req.phone_number = "08244123456";
    ASSERT_TRUE(service.CreateFullPatient(req));
    // The prescription is added only for the second attempt, so the zero medications counted below
    // show that the refusal comes before anything is kept.
    req.medication = prescription({item("X", 3, false)});
    auto again = service.CreateFullPatient(req);
    ASSERT_FALSE(again);
    const std::string taken = "this phone number is already registered to Ama Mensah";
    EXPECT_EQ(again.error().message, taken);
    EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 0);

    // The same number written any other way is the same number; so is a row an earlier
    // version stored in the wrong form, found by that form's hash.
    for (const char* other : {"0824 412 3456", "+234 (824) 412-3456", "8244123456", "2348244123456",
                              "+23408244123456"}) {
        req.phone_number = other;
        auto r = service.CreateFullPatient(req);
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error().message, taken) << other;
    }
    // This row can only be found by its hash, which covers the number with the national 0 left in
    // after +234. The lookup must therefore try that form besides the normalised +2348031117777.
    ASSERT_TRUE(
        db().exec("INSERT INTO patients (first_name, last_name, phone, phone_hash) VALUES "
                  "('Old', 'Form', '+234***7777', ?)",
                  HashField("+23408031117777")));
    req.phone_number = "08031117777";
    auto legacy = service.CreateFullPatient(req);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().message, "this phone number is already registered to Old Form");
    // Invalid numbers are refused naming the field, and nothing is written.
    const std::pair<const char*, const char*> invalid[] = {
        {"+234abc",
         "invalid phone number: use digits only (blanks, dashes and brackets are fine, + "
         "only in front)"},
        {"+2341", "invalid phone number: too few digits"},
        {"080312345678901", "invalid phone number: too many digits"},
    };
    for (const auto& [typed, error] : invalid) {
        req.phone_number = typed;
        auto r = service.CreateFullPatient(req);
        ASSERT_FALSE(r) << typed;
        EXPECT_EQ(r.error().message, error);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidPhone) << typed;
    }
    // The patient's own number is valid and unused here, so the caregiver's number is the only
    // thing left to refuse. It has its own error kind, which lets a caller point at the right
    // field.
    req.phone_number = "08035550000";
    req.caregiver = dto::CaregiverInput{"Kojo", "0803-55", "", "Son"};
    auto caregiver = service.CreateFullPatient(req);
    ASSERT_FALSE(caregiver);
    EXPECT_EQ(caregiver.error().message, "invalid caregiver phone number: too few digits");
    EXPECT_EQ(caregiver.error().kind, ErrorKind::InvalidCaregiverPhone);
    // The two patients are the first registration and the row inserted directly.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 2);
    // Without this the last call would be refused for the caregiver's number and the final check
    // would pass without testing the duplicate.
    req.caregiver.reset();
    // A patient saved through SavePatient is found at once.
    Patient saved;
    saved.first_name = "Yaw";
    saved.phone = "08209998888";
    ASSERT_TRUE(service.SavePatient(saved));
    req.phone_number = "08209998888";
    EXPECT_FALSE(service.CreateFullPatient(req));
}

// Checking for a duplicate and inserting must act as one step. If they were separate, several
// threads could each find the number free and each insert a patient.
TEST_F(RegistrationTest, ConcurrentRegistrationsOfOnePhoneLetOneThrough) {
    PatientService service(clock);
    // Makes the first GetDB call on this thread, so the workers compete over the registration and
    // not over that call.
    ASSERT_TRUE(GetDB());
    constexpr int kThreads = 8;
    std::atomic<int> succeeded{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is shared by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            dto::CreateFullPatientRequest req;
            req.name = "Caller " + std::to_string(i);
            req.phone_number = "08244000111";
            req.medication = prescription({item("X", 2, true)});
            auto r = service.CreateFullPatient(req);
            // A failure for another reason, such as a locked database, is counted in neither
            // total, so the check for kThreads - 1 refusals catches it.
            if (r)
                ++succeeded;
            else if (r.error().message.starts_with("this phone number is already registered to"))
                ++refused;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 1);
}

// RAISE(ABORT) undoes only the statement that fired it and leaves an open transaction open. The
// rows written earlier in the same call vanish only if the service rolls the transaction back
// itself.
TEST_F(RegistrationTest, AFailingItemRollsBackTheWholeCall) {
    PatientService service(clock);
    ASSERT_TRUE(
        db().exec("CREATE TRIGGER fail_medication BEFORE INSERT ON medications WHEN "
                  "NEW.name = 'BROKEN' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    ASSERT_TRUE(
        db().exec("CREATE TRIGGER fail_refill BEFORE INSERT ON reminders WHEN NEW.title "
                  "LIKE 'Drug ending soon: %' BEGIN SELECT RAISE(ABORT, 'no refill'); END"));
    dto::CreateFullPatientRequest req;
    req.name = "Efua Owusu";
    req.phone_number = "08244555666";
    // The good item comes first, so a patient, a medication and its reminders are already written
    // when the second item fails.
    req.medication = prescription({item("GOOD", 30, true), item("BROKEN", 5, true)});
    auto r = service.CreateFullPatient(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to insert medication BROKEN: boom");

    // Here the medications go in and the failure comes later, at a reminder. Only the
    // non-refillable item gets the title the trigger matches; the refillable one is titled "Refill
    // needed: ". The error text says refill reminder for both kinds.
    auto added =
        service.AddMedications(7, prescription({item("GOOD", 30, true), item("ENDING", 5, false)}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "failed to insert refill reminder: no refill");

    for (const char* table : {"patients", "medications", "reminders"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;

    // The phone of the rolled-back registration is free again.
    req.medication.reset();
    // The triggers are still in place, so the prescription with the failing item had to be dropped
    // for this call to succeed.
    EXPECT_TRUE(service.CreateFullPatient(req));
}

// The patient id is stored as given, without a check that such a patient exists; the reminder
// tests above rely on this too. The second, empty prescription succeeds and adds no row, so a
// single row is expected.
TEST_F(RegistrationTest, AddMedicationsNeedsNoExistingPatient) {
    PatientService service(clock);
    ASSERT_TRUE(service.AddMedications(999, prescription({item("X", 1, false)})));
    ASSERT_TRUE(service.AddMedications(999, prescription({})));
    EXPECT_EQ(rows("SELECT patient_id, prescribed_by FROM medications", 2),
              (Rows{{"999", "Dr. Owusu"}}));
}

}  // namespace
}  // namespace dosarin
