/*
 * Runs SyncService against a local HTTP server and a temporary store, then checks what was posted,
 * which rows got a synced_at, what went into sync_log and which progress events were sent. The
 * SyncTest fixture keeps the request bodies, Authorization headers and an optional hook behind one
 * mutex, because the server's handler and the test use them from different threads. A typical test
 * caches a session, inserts rows, sets the answer, calls SyncToCloud and reads the results back.
 * The hook runs between the collection of the rows and their marking, which is how writes during
 * an upload are staged. The last tests cover the network probe, the one-week rule and the
 * automatic task.
 */
#include "cloud/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "cloud/auth.h"
#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/time_text.h"
#include "records/patient.h"

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::RecordingSink;
using testing::TempHome;
using namespace std::chrono_literals;

// n starts at -1, which COUNT(*) cannot give, so a check for 0 rows does not pass when the query
// failed and its callback did not run.
int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(testing::openDb().queryOne(sql, [&](const Row& r) { n = r.int64(0); }));
    return n;
}

// Stores the phone in three forms: masked for showing, encrypted for the upload, which sends the
// full number, and hashed. An empty phone keeps an empty ciphertext instead of an encrypted empty
// string, which makes the patient one that cannot be uploaded. synced_at is not set, so the row
// waits for the next run. Returns the new id, or 0 when the insert failed.
int64_t addPatient(const std::string& first, const std::string& phone) {
    auto r = testing::openDb().exec(
        "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash) VALUES "
        "(?, 'L', ?, ?, ?)",
        first, maskPhone(phone), phone.empty() ? std::string() : EncryptField(phone).value(),
        HashField(phone));
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
}

// The patient id need not exist: one test inserts a row for a patient nobody added. frequency is
// left to the column's default, which shows up as "daily" in the uploaded JSON.
void addMedication(int64_t patient, const std::string& name) {
    EXPECT_TRUE(
        testing::openDb().exec("INSERT INTO medications (patient_id, name, dosage, start_date) "
                               "VALUES (?, ?, '1 tab', '2025-01-01')",
                               patient, name));
}

// The medication id 0 means no medication and is uploaded as an empty string. The repeat pattern
// and the active flag come from the column defaults, "daily" and true in the uploaded JSON.
void addReminder(int64_t patient, const std::string& title) {
    EXPECT_TRUE(
        testing::openDb().exec("INSERT INTO reminders (medication_id, patient_id, title, "
                               "reminder_time) VALUES (0, ?, ?, '09:00')",
                               patient, title));
}

// Nobody is signed in when a test starts; a test that needs a session calls signIn itself, so the
// answer without one can be tested too.
class SyncTest : public ::testing::Test {
  protected:
    // The server starts before its URLs are written to the config, and the config is written
    // before a test makes the first run.
    void SetUp() override {
        auto& s = server.server();
        s.Get("/probe", [this](const httplib::Request&, httplib::Response& res) {
            res.status = probeStatus.load();
        });
        s.Post("/api/sync", [this](const httplib::Request& req, httplib::Response& res) {
            std::function<void()> hook;
            {
                // Held only for this block. The hook may sleep or wait for the test thread, and
                // with the lock still held, setDuringUpload, posts and lastBody would block until
                // it returned.
                std::lock_guard lock(mutex);
                bodies.push_back(req.body);
                // The marker keeps a request without the header apart from one whose header is
                // empty.
                authorization.push_back(req.has_header("Authorization")
                                            ? req.get_header_value("Authorization")
                                            : "<none>");
                hook = duringUpload;
            }
            // A copy, so a test may change the hook while an upload it let time out still
            // runs the old one.
            if (hook) hook();
            // status and answer are read without the mutex, so a test changes them only between
            // uploads, not while a handler may still be running.
            res.status = status;
            res.set_content(answer.empty() ? honestAnswer(req.body) : answer, "application/json");
        });
        server.start();
        testing::writeConfig(
            {{"api_url", server.url("/api")}, {"probe_url", server.url("/probe")}});
        sink = std::make_shared<RecordingSink>();
        // Connects the sink that records progress; the progress checks in the tests read from it.
        service.SetContext(sink);
    }
    // The handlers read the members below, so the server stops before they go.
    void TearDown() override { server.stop(); }
    // Writes the session straight into the cache, with no login request. The pharmacy id reappears
    // in the upload body and the token in the Authorization header; an empty token is still a
    // session, but one that sends no header. A failed assertion here returns from this helper
    // only, not from the calling test.
    void signIn(const std::string& token = "tok-1") {
        AuthSession s;
        s.email = "a@b.test";
        s.security_code = "1";
        s.session_token = token;
        s.pharmacy_id = "PH-9";
        s.is_logged_in = true;
        ASSERT_TRUE(AuthService().cacheSession(s));
    }
    // The hook runs on the server's thread once the body is recorded and before the answer goes
    // out: the rows have been collected by then but not yet marked. Passing nullptr removes it.
    void setDuringUpload(std::function<void()> hook) {
        std::lock_guard lock(mutex);
        duringUpload = std::move(hook);
    }
    // Gives a null Json when nothing was posted.
    Json lastBody() {
        std::lock_guard lock(mutex);
        return bodies.empty() ? Json() : parseJson(bodies.back()).value();
    }
    size_t posts() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }

    // What the cloud answers to an upload it took whole: every patient sent counted, all new.
    static std::string honestAnswer(const std::string& body) {
        // A body that does not parse, or has no patients, counts as 0 patients instead of failing
        // in the handler.
        auto sent = parseJson(body);
        const size_t n = sent && sent->contains("patients") ? (*sent)["patients"].size() : 0;
        // Doubled braces print as single ones and {0} is used twice, so two patients give
        // {"synced": 2, "created": 2, "merged": 0, "extra": "x"}. The additional field shows that
        // unknown fields are accepted. Patients uploaded before are counted as new as well, which
        // is why later messages say "1 new" for an edited patient.
        return fmt::format(R"({{"synced": {0}, "created": {0}, "merged": 0, "extra": "x"}})", n);
    }

    // Declared first, so it is constructed before the server and the service and destroyed after
    // them.
    TempHome home;
    FakeServer server;
    // Atomic because a test changes it while the server's threads may read it.
    std::atomic<int> probeStatus{200};
    int status = 200;
    std::string answer;  // empty: the honest answer
    std::function<void()> duringUpload;
    // Guards bodies, authorization and duringUpload.
    std::mutex mutex;
    std::vector<std::string> bodies, authorization;
    std::shared_ptr<RecordingSink> sink;
    // An upload held by a hook for more than 2 seconds fails as a network error, so a hook that
    // should end in success has to return sooner.
    SyncService service{testing::cachedSession, systemClock(),
                        SyncTiming{.uploadLimit = 2s, .probeLimit = 2s}};
};

// Three runs in a row: a first upload, one with only a new medication of a known patient, and one
// with nothing to send.
TEST_F(SyncTest, SuccessSendsTheUnsyncedRowsAndMarksThem) {
    LogCapture log;
    signIn();
    int64_t ada = addPatient("Ada", "+15550001111");
    addMedication(ada, "AMOX");
    addReminder(ada, "Refill");
    int64_t bob = addPatient("Bob", "+15550002222");
    EXPECT_EQ(dumpJson(toJson(service.GetPendingUploads().value())),
              R"({"patients":2,"medications":1,"reminders":1})");

    auto result = service.SyncToCloud();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message, "Synced 2 patients (2 new, 0 updated)");
    EXPECT_EQ(service.GetPendingUploads().value().total(), 0);
    EXPECT_TRUE(result->is_online);
    EXPECT_EQ(result->progress, 100);
    EXPECT_EQ(result->last_status, "success");
    EXPECT_TRUE(parseDateTime(result->last_sync_at).has_value());
    // 0 and 10 come before the rows are collected, 30 once the number of patients is known. The
    // other tests show the shorter paths: 0, 10, 100 when nothing can be sent and 0, 10 when the
    // collection fails.
    EXPECT_EQ(sink->progress(), (std::vector<int64_t>{0, 10, 30, 50, 80, 100}));

    Json body = lastBody();
    EXPECT_EQ(body["pharmacy_id"], "PH-9");
    ASSERT_EQ(body["patients"].size(), 2u);
    // The comparison is on the serialized text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(
        dumpJson(body["patients"][0]),
        R"({"first_name":"Ada","last_name":"L","phone":"+15550001111","medications":[{"name":"AMOX",)"
        R"("dosage":"1 tab","frequency":"daily","start_date":"2025-01-01","end_date":"","refill_date":"",)"
        R"("notes":""}],"reminders":[{"title":"Refill","reminder_time":"09:00","repeat_pattern":"daily",)"
        R"("is_active":true,"medication_id":"","last_triggered":""}]})");
    // Bob has no medications or reminders, and both keys are left out instead of being sent as
    // empty arrays.
    EXPECT_EQ(dumpJson(body["patients"][1]),
              R"({"first_name":"Bob","last_name":"L","phone":"+15550002222"})");
    EXPECT_EQ(authorization.back(), "Bearer tok-1");

    // The upload marks the medications and reminders it carried, not just the patients; otherwise
    // they would be sent again with each run.
    for (const char* table : {"patients", "medications", "reminders"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE synced_at IS NULL"),
                  0)
            << table;
    // records_synced counts patients, not rows: two patients, a medication and a reminder went up,
    // and the entry says 2.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_log WHERE status = 'success' AND records_synced = 2 AND "
              "error_message = '' AND sync_type = 'full'"),
        1);
    EXPECT_TRUE(log.has("[Sync.Progress] 30% — Syncing 2 patients..."));
    EXPECT_TRUE(log.has("[Sync.SyncToCloud] sync complete: synced=2, created=2, merged=0"));
    // Neither the session token nor the digits of a phone number may reach the log, although both
    // went out in the request.
    EXPECT_TRUE(log.nowhere("tok-1"));
    EXPECT_TRUE(log.nowhere("5550001111"));

    // Uploaded before, now with a new medication: sent again with names, phone and only that.
    addMedication(bob, "IBU");
    ASSERT_TRUE(service.SyncToCloud());
    EXPECT_EQ(
        dumpJson(lastBody()["patients"]),
        R"([{"first_name":"Bob","last_name":"L","phone":"+15550002222","medications":[{"name":"IBU",)"
        R"("dosage":"1 tab","frequency":"daily","start_date":"2025-01-01","end_date":"","refill_date":"",)"
        R"("notes":""}]}])");

    // Nothing left: no post, no log entry, no marking.
    size_t before = posts();
    auto idle = service.SyncToCloud();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->message, "Everything is already synced");
    EXPECT_EQ(idle->last_status, "success");
    EXPECT_EQ(posts(), before);
    // The two entries belong to the two uploads before this idle run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log"), 2);
}

// Each field of a patient edited alone reads back in the detail, and the edit puts the
// patient into the next upload (with the names and phone the cloud takes).
TEST_F(SyncTest, EachEditedFieldReadsBackAndGoesWithTheNextUpload) {
    signIn();
    // The second argument checks the security code and accepts only "1", the code given to
    // RevealPhone at the end.
    PatientService patients(systemClock(),
                            [](const std::string& code) -> Result<bool> { return code == "1"; });
    dto::CreateFullPatientRequest req;
    req.name = "Ada Obi";
    req.phone_number = "+2348011111111";
    req.gender = "Female";
    req.caregiver = dto::CaregiverInput{"Ben Obi", "+2348022222222", "Male", "Son"};
    auto created = patients.CreateFullPatient(req);
    ASSERT_TRUE(created) << created.error().message;
    const int64_t id = std::stoll(created->patient.id);
    // Clears everything pending, so that the single pending patient seen in the loop comes from
    // that round's edit alone.
    ASSERT_TRUE(service.SyncToCloud());

    // The pointer to member lets one loop set and read back any field. shown differs from value
    // for the two phone fields, because they are read back masked.
    struct Case {
        const char* field;
        std::string Patient::*member;
        std::string value, shown;
    };
    const Case cases[] = {
        {"first_name", &Patient::first_name, "Adaeze", "Adaeze"},
        {"last_name", &Patient::last_name, "Okafor", "Okafor"},
        {"phone", &Patient::phone, "+2348033333333", maskPhone("+2348033333333")},
        {"gender", &Patient::gender, "Unspecified", "Unspecified"},
        {"address", &Patient::address, "4 Marina, Lagos", "4 Marina, Lagos"},
        {"date_of_birth", &Patient::date_of_birth, "1950-06-01", "1950-06-01"},
        {"caregiver_name", &Patient::caregiver_name, "Benedict Obi", "Benedict Obi"},
        {"caregiver_phone", &Patient::caregiver_phone, "+2348044444444",
         maskPhone("+2348044444444")},
        {"caregiver_relationship", &Patient::caregiver_relationship, "Nephew", "Nephew"},
        {"caregiver_gender", &Patient::caregiver_gender, "Unspecified", "Unspecified"},
    };
    // What the cloud should have been sent so far. The edits add up on the same patient: from the
    // phone case on, each round expects Adaeze, Okafor and +2348033333333, whichever field is
    // being edited.
    std::string first = "Ada", last = "Obi", phone = "+2348011111111";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Patient edit = patients.GetPatient(id).value();
        edit.phone.clear();  // the masks come back; empty keeps the stored numbers
        edit.caregiver_phone.clear();
        // Has to follow the two clears above, or the new number in the phone cases would be wiped
        // before it is saved.
        edit.*c.member = c.value;
        auto saved = patients.UpdatePatient(edit);
        ASSERT_TRUE(saved) << saved.error().message;
        // Checked in the value the save returns and again in a fresh read, so an edit that was
        // only echoed back would be caught.
        EXPECT_EQ((*saved).*c.member, c.shown);
        EXPECT_EQ(patients.GetPatient(id).value().*c.member, c.shown);
        if (c.member == &Patient::first_name) first = c.value;
        if (c.member == &Patient::last_name) last = c.value;
        if (c.member == &Patient::phone) phone = c.value;

        ASSERT_EQ(service.GetPendingUploads().value().patients, 1);
        auto run = service.SyncToCloud();
        ASSERT_TRUE(run);
        EXPECT_EQ(run->message, "Synced 1 patient (1 new, 0 updated)");
        // The exact match also shows that gender, address, date of birth and the caregiver's
        // fields are not part of the upload: editing one of them sends just the names and the
        // phone.
        EXPECT_EQ(dumpJson(lastBody()["patients"]),
                  dumpJson(Json::array(
                      {Json{{"first_name", first}, {"last_name", last}, {"phone", phone}}})));
        EXPECT_EQ(service.GetPendingUploads().value().total(), 0);
    }
    // The mask cannot show that the right number was stored, so the full one is revealed. Two more
    // edits were saved with an empty caregiver phone after it was set, so this also proves that
    // empty keeps the stored number.
    EXPECT_EQ(patients.RevealPhone(id, "1", "patient detail", "caregiver").value_or("?"),
              "+2348044444444");
}

// A row is marked only if it is still as it was when collected. Otherwise a change made during the
// upload would count as sent and stay out of later runs.
TEST_F(SyncTest, RowsWrittenDuringTheUploadStayUnsynced) {
    signIn();
    int64_t ada = addPatient("Ada", "+15550001111");
    addMedication(ada, "AMOX");
    addReminder(ada, "Refill");
    // Three kinds of write: a patient and a reminder that were already collected are changed, and
    // a medication is added that this upload does not contain.
    setDuringUpload([&] {
        auto& db = testing::openDb();
        ASSERT_TRUE(db.exec(
            "UPDATE patients SET last_name = 'Changed', synced_at = NULL WHERE id = ?", ada));
        // synced_at is not touched and was already NULL, so an empty synced_at alone cannot tell
        // the marking step that this reminder changed; it has to notice the new content.
        ASSERT_TRUE(db.exec(
            "UPDATE reminders SET last_triggered = '2025-01-01 09:00:00' WHERE patient_id = ?",
            ada));
        addMedication(ada, "NEW");
    });
    auto result = service.SyncToCloud();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->last_status, "success");
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL AND name = 'NEW'"),
              1);
    // AMOX was not touched during the upload, so it is marked although its patient and a sibling
    // row are not.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM medications WHERE synced_at IS NOT NULL AND name = 'AMOX'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL"), 1);

    // The next run takes them.
    setDuringUpload(nullptr);
    ASSERT_TRUE(service.SyncToCloud());
    Json patient = lastBody()["patients"][0];
    EXPECT_EQ(patient["last_name"], "Changed");
    // Only NEW is sent; AMOX was marked by the first run.
    EXPECT_EQ(patient["medications"].size(), 1u);
    EXPECT_EQ(patient["reminders"][0]["last_triggered"], "2025-01-01 09:00:00");
}

TEST_F(SyncTest, ARowWrittenByAnotherProcessDuringTheUploadStaysUnsynced) {
    signIn();
    int64_t ada = addPatient("Ada", "+15550001111");
    addMedication(ada, "AMOX");
    // Writes through a second connection to the same database file, so a check that watched only
    // the service's own connection would miss the change.
    setDuringUpload([&] {
        auto other = openDatabaseAt(home.dataDir() + "/dosarin.db");
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->exec("UPDATE medications SET dosage = '2 caps' WHERE name = 'AMOX'"));
    });
    auto result = service.SyncToCloud();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->last_status, "success");
    // Marking goes row by row: the patient is unchanged and gets marked, while its medication
    // waits for the next run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL"), 1);
}

TEST_F(SyncTest, PatientsWithoutAValidPhoneAreSkippedAndStayUnsynced) {
    LogCapture log;
    signIn();
    int64_t nophone = addPatient("Nophone", "");
    addMedication(nophone, "AMOX");
    // A patient is pending but cannot be sent, so the run ends as if there were nothing to do:
    // progress jumps from 10 to 100 and no request is made.
    auto onlySkipped = service.SyncToCloud();
    ASSERT_TRUE(onlySkipped);
    EXPECT_EQ(onlySkipped->message, "Everything is already synced");
    EXPECT_EQ(sink->progress(), (std::vector<int64_t>{0, 10, 100}));
    EXPECT_EQ(posts(), 0u);
    EXPECT_TRUE(log.has("[Sync.Collect] skipping patient " + std::to_string(nophone) +
                        " — no valid phone"));

    addPatient("Ada", "+15550001111");
    ASSERT_TRUE(service.SyncToCloud());
    EXPECT_EQ(lastBody()["patients"].size(), 1u);
    // Ada's successful upload must not mark the skipped patient or its medication, because neither
    // was in the body.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL"), 1);
}

// Guards the grouping of rows by patient: interleaved writes must not end up under the wrong
// patient or change order within one.
TEST_F(SyncTest, EachPatientCarriesItsOwnRowsInTheOrderWritten) {
    signIn();
    int64_t ada = addPatient("Ada", "+15550001111");
    int64_t nophone = addPatient("Nophone", "");
    int64_t bob = addPatient("Bob", "+15550002222");
    // Written interleaved across patients, with rows of a skipped patient and of none.
    addMedication(bob, "B1");
    addMedication(ada, "A1");
    addMedication(nophone, "N1");
    addReminder(ada, "RA1");
    // No patient has this id, so the row belongs to nobody and must be neither sent nor marked.
    addMedication(bob + 100, "ORPHAN");
    addMedication(bob, "B2");
    addMedication(ada, "A2");
    addReminder(nophone, "RN1");
    addReminder(bob, "RB1");
    addReminder(ada, "RA2");
    ASSERT_TRUE(service.SyncToCloud());

    const Json body = lastBody();
    // Flattens the body into one line, such as "Ada:A1,A2,RA1,RA2, ", so that one comparison
    // covers the patients, their rows and the order.
    std::string seen;
    for (const Json& p : body["patients"]) {
        seen += p["first_name"].get<std::string>() + ":";
        // The default is needed because a patient without such rows has no such key.
        for (const Json& m : p.value("medications", Json::array()))
            seen += m["name"].get<std::string>() + ",";
        for (const Json& r : p.value("reminders", Json::array()))
            seen += r["title"].get<std::string>() + ",";
        seen += " ";
    }
    // Ada comes first although Bob's medication was written first: the patients go in the order
    // they were added, and each one's rows in the order of their own inserts.
    EXPECT_EQ(seen, "Ada:A1,A2,RA1,RA2, Bob:B1,B2,RB1, ");
    // N1 of the patient without a phone, and ORPHAN.
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL AND title = 'RN1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL"), 1);
}

// The connection is checked before the session: nobody is signed in during the loop, yet the first
// two cases report the missing connection. A 204 from the probe counts as offline just like a 404.
TEST_F(SyncTest, EarlyWaysOutReportInTheStatus) {
    addPatient("Ada", "+15550001111");
    struct Case {
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {[&] { probeStatus = 204; },
         "No internet connection available. Data will sync when online."},
        {[&] { probeStatus = 404; },
         "No internet connection available. Data will sync when online."},
        {[&] { probeStatus = 200; }, "Not logged in. Please log in first."},
    };
    for (auto& c : cases) {
        c.arrange();
        auto r = service.SyncToCloud();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->message, c.message);
        // False in the third case too, although the probe answers 200 there.
        EXPECT_FALSE(r->is_online);
        EXPECT_EQ(r->last_status, "");
    }
    // These exits come before the first progress event, so a listener sees no run start, and they
    // leave no entry in the log.
    EXPECT_TRUE(sink->progress().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log"), 0);
    EXPECT_EQ(posts(), 0u);

    // A collection that fails is logged as an error run.
    signIn();
    // Without the table the query for unsynced rows fails, after the events 0 and 10 and before
    // any upload.
    ASSERT_TRUE(testing::openDb().exec("DROP TABLE medications"));
    auto r = service.SyncToCloud();
    ASSERT_TRUE(r);
    // Only the start is compared, since the rest is the database's own error text.
    EXPECT_TRUE(
        r->message.starts_with("Failed to collect data: failed to query unsynced patients: "))
        << r->message;
    EXPECT_EQ(sink->progress(), (std::vector<int64_t>{0, 10}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE status = 'error'"), 1);
}

// First four answers that are not accepted, then an upload that runs out of time; in each case the
// patient must stay unsynced.
TEST_F(SyncTest, FailedUploadsAreLoggedAndMarkNothing) {
    signIn("");
    addPatient("Ada", "+15550001111");
    // A 201 fails even with a plausible body, because only 200 is accepted, and a 200 fails when
    // its body is not JSON or a count is text.
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {201, R"({"synced":1})", R"(Sync failed: server returned status 201: {"synced":1})"},
        {500, std::string(512, 'e') + "TAIL",
         "Sync failed: server returned status 500: " + std::string(512, 'e')},
        {200, "<html>", "Sync failed: failed to parse sync response: "},
        {200, R"({"created": "1"})", "Sync failed: failed to parse sync response: "},
    };
    for (const Case& c : cases) {
        status = c.status;
        answer = c.body;
        auto r = service.SyncToCloud();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->message.starts_with(c.message)) << r->message;
        EXPECT_EQ(r->last_status, "");
    }
    // Each of the four failed runs sends five events, one fewer than the six of a successful run.
    EXPECT_EQ(sink->progress().size(), 4u * 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE status = 'error' AND records_synced = 0"),
              4);
    // An empty token sends no Authorization header.
    EXPECT_EQ(authorization.back(), "<none>");

    auto statusNow = service.GetSyncStatus();
    ASSERT_TRUE(statusNow);
    // The failed run itself returned an empty last_status; "error" comes from the log entry it
    // wrote.
    EXPECT_EQ(statusNow->last_status, "error");
    EXPECT_FALSE(statusNow->message.empty());  // one of the causes (all four share a second)
    EXPECT_TRUE(statusNow->is_online);

    // No answer within the limit: said in the pharmacist's words (the client's text, with
    // the address, is for the log), and the connection shows as failed although the probe
    // answers, until a run gets through.
    LogCapture log;
    // Back to 200 and the honest answer, so that the delay alone can make the next run fail.
    status = 200;
    answer.clear();
    setDuringUpload([] { std::this_thread::sleep_for(1500ms); });
    // The hook's 1500 ms is well over this service's 300 ms limit. It works on the same store as
    // the fixture's service but is a separate object.
    SyncService quick(testing::cachedSession, systemClock(), SyncTiming{.uploadLimit = 300ms});
    quick.SetContext(sink);
    auto r = quick.SyncToCloud();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message,
              "The cloud service could not be reached. Your records are safe on this computer.");
    EXPECT_FALSE(r->is_online);
    // The text after this prefix is the HTTP client's own, so only the prefix is looked for.
    EXPECT_FALSE(log.nowhere("[Sync.SyncToCloud] API error: network error: "));
    EXPECT_EQ(sink->all().back().second.at("message"), r->message);
    // Asked of the fixture's service, not of quick, so the failure and the offline state cannot be
    // held in quick alone.
    statusNow = service.GetSyncStatus();
    EXPECT_EQ(statusNow->message, r->message);
    EXPECT_FALSE(statusNow->is_online);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 1);

    setDuringUpload(nullptr);
    ASSERT_EQ(service.SyncToCloud()->last_status, "success");
    EXPECT_TRUE(service.GetSyncStatus()->is_online);
}

// A 200 answer counts only in its documented shape and with every patient sent counted;
// anything else is a failed run with its reason, and nothing is marked (a plain sign-out
// would otherwise delete records the cloud never took).
TEST_F(SyncTest, OnlyTheDocumentedAnswerCountingEveryPatientMarksAnything) {
    signIn();
    addPatient("Ada", "+15550001111");
    addMedication(addPatient("Bob", "+15550002222"), "AMOX");
    // 1 MiB of text, far more than may be passed on in a message or stored in the log.
    const std::string longError(1 << 20, 'q');
    // An error field wins even over counts that fit. Next the shape is checked: {"synced":0} is
    // reported for its missing "created", not for taking 0 of 2. Created and merged must add up to
    // synced and not be negative, so -1 + 3 = 2 is still refused. A count written as 2.0 or "2" is
    // not accepted as an integer. Last, synced must equal the number sent, and 3 of 2 fails just
    // as 1 of 2 does.
    struct Case {
        std::string body;
        std::string message;  // how it starts
    } cases[] = {
        {"{}", R"(Sync failed: failed to parse sync response: no count "synced")"},
        {R"({"synced":0})", R"(Sync failed: failed to parse sync response: no count "created")"},
        {R"({"synced":2})", R"(Sync failed: failed to parse sync response: no count "created")"},
        {R"({"error":"quota exceeded"})",
         "Sync failed: the cloud service refused the upload: quota exceeded"},
        {R"({"synced":2,"created":2,"merged":0,"error":"quota exceeded"})",
         "Sync failed: the cloud service refused the upload: quota exceeded"},
        {R"({"Error":{"code":7}})",
         R"(Sync failed: the cloud service refused the upload: {"code":7})"},
        {R"({"error":")" + longError + R"("})",
         "Sync failed: the cloud service refused the upload: " + longError.substr(0, 512) +
             "\u2026"},
        {R"({"synced":1,"created":1,"merged":0})",
         "Sync failed: the cloud service took 1 of the 2 patients sent"},
        {R"({"synced":0,"created":0,"merged":0})",
         "Sync failed: the cloud service took 0 of the 2 patients sent"},
        {R"({"synced":3,"created":3,"merged":0})",
         "Sync failed: the cloud service took 3 of the 2 patients sent"},
        {R"({"synced":2,"created":1,"merged":0})",
         "Sync failed: failed to parse sync response: the counts do not agree"},
        {R"({"synced":2,"created":-1,"merged":3})",
         "Sync failed: failed to parse sync response: the counts do not agree"},
        {R"({"synced":2,"created":2,"merged":null})",
         R"(Sync failed: failed to parse sync response: no count "merged")"},
        {R"({"synced":2.0,"created":2,"merged":0})",
         "Sync failed: failed to parse sync response: "},
        {R"({"synced":"2","created":2,"merged":0})",
         "Sync failed: failed to parse sync response: "},
        {R"([{"synced":2,"created":2,"merged":0}])",
         "Sync failed: failed to parse sync response: not a JSON object"},
        {"null", "Sync failed: failed to parse sync response: not a JSON object"},
        {" ", "Sync failed: failed to parse sync response: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // An empty string would make the handler send the honest answer, which is why the blank
        // case holds a space.
        answer = c.body;
        auto r = service.SyncToCloud();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->message.starts_with(c.message)) << r->message.substr(0, 200);
        // The long error up to its ellipsis takes 51 + 512 + 3 = 566 bytes, since the ellipsis is
        // three bytes in UTF-8.
        EXPECT_LE(r->message.size(), 600u);
        EXPECT_NE(r->last_status, "success");
        // Two patients and one medication. The total stays at 3 after each case, so the next one
        // starts from the same rows.
        EXPECT_EQ(service.GetPendingUploads()->total(), 3);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE status = 'success'"), 0);
    // One error entry for each case, with the stored text held to the same bound as the returned
    // message.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE status = 'error' AND records_synced = 0 "
                    "AND length(error_message) <= 600"),
              static_cast<int64_t>(std::size(cases)));

    // The same counts in another letter case, with a merged patient, are the documented shape.
    answer = R"({"SYNCED":2,"Created":1,"merged":1})";
    // Here 1 created and 1 merged add up to the 2 synced, and the merged patient is reported as
    // updated.
    auto r = service.SyncToCloud();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Synced 2 patients (1 new, 1 updated)");
    EXPECT_EQ(service.GetPendingUploads()->total(), 0);
}

TEST_F(SyncTest, ASecondRunWhileOneIsUnderWayReturnsAtOnce) {
    signIn();
    addPatient("Ada", "+15550001111");
    // entered tells the test that the upload has reached the server; release keeps it there until
    // the test lets it go.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    setDuringUpload([&] {
        // A promise can be set only once, so this hook allows a single upload: if the second run
        // posted too, set_value would throw.
        entered.set_value();
        releaseFuture.wait();
    });
    // Needs its own thread because the call returns only after release is set. The steps up to
    // there have to fit into the 2 second upload limit, or the first run would fail.
    auto first = std::async(std::launch::async, [&] { return service.SyncToCloud(); });
    entered.get_future().wait();
    size_t eventsBefore = sink->progress().size();
    auto second = service.SyncToCloud();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is_syncing);
    EXPECT_EQ(second->message, "Sync already in progress");
    // The second call sends no events, so a listener following the first run does not see its
    // progress jump back.
    EXPECT_EQ(sink->progress().size(), eventsBefore);
    EXPECT_TRUE(service.GetSyncStatus().value().is_syncing);
    // Must come before first.get(), which would otherwise wait for an upload that nobody releases
    // in time.
    release.set_value();
    EXPECT_EQ(first.get().value().last_status, "success");
    EXPECT_FALSE(service.GetSyncStatus().value().is_syncing);
}

// With no entries the status is "never", which keeps a new store apart from one whose last run
// failed.
TEST_F(SyncTest, StatusOfAnEmptyLog) {
    auto s = service.GetSyncStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(dumpJson(toJson(*s)),
              R"({"is_online":true,"is_syncing":false,"progress":0,"last_sync_at":"",)"
              R"("last_status":"never","message":"No sync has been performed yet"})");
    ASSERT_TRUE(
        testing::openDb().exec("INSERT INTO sync_log (sync_type, status, records_synced, "
                               "synced_at) VALUES ('full', 'success', 3, "
                               "'2025-03-01 13:05:09')"));
    s = service.GetSyncStatus();
    // The time is returned exactly as stored, and the entry without an error text gives an empty
    // message.
    EXPECT_EQ(s->last_sync_at, "2025-03-01 13:05:09");
    EXPECT_EQ(s->last_status, "success");
    EXPECT_EQ(s->message, "");
}

// The log's time stamps have one-second resolution: within one second the entry written
// last is the newest, and a later second beats a later entry.
TEST_F(SyncTest, TheNewestEntryIsTheLastOfItsSecond) {
    // The entries pile up from case to case. After success and error at 13:05:09 the newest is the
    // error; a success stamped 13:05:08 does not displace it although it was written later; a
    // further success at 13:05:09 does, until the error at 13:05:10 takes over.
    struct Case {
        const char* status;
        const char* at;
        const char* newest;
    } cases[] = {
        {"success", "2025-03-01 13:05:09", "success"},
        {"error", "2025-03-01 13:05:09", "error"},
        {"success", "2025-03-01 13:05:08", "error"},
        {"success", "2025-03-01 13:05:09", "success"},
        {"error", "2025-03-01 13:05:10", "error"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(testing::openDb().exec(
            "INSERT INTO sync_log (sync_type, status, error_message, synced_at) VALUES ('full', "
            "?, ?, ?)",
            c.status, std::string(c.status) + " at " + c.at, c.at));
        auto status = service.GetSyncStatus();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->last_status, c.newest) << c.status << " " << c.at;
    }
    // The message comes from the same entry as the status.
    EXPECT_EQ(service.GetSyncStatus()->message, "error at 2025-03-01 13:05:10");
}

TEST(CheckNetwork, OnlyAFinal200IsOnline) {
    TempHome home;
    FakeServer server;
    auto& s = server.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // /hop/n takes n + 1 redirects to reach /ok: /hop/9 needs 10 and still counts as online,
    // /hop/10 needs 11 and does not. /loop, which has no end, is stopped by the same kind of
    // limit.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        res.set_redirect(n == 0 ? "/ok" : "/hop/" + std::to_string(n - 1));
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Would answer 200, but only after 1500 ms, well past the 300 ms probe limit used below.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.status = 200;
    });
    server.start();
    struct Case {
        std::string path;
        bool online;
    } cases[] = {{"/ok", true},      {"/nocontent", false}, {"/missing", false}, {"/hop/9", true},
                 {"/hop/10", false}, {"/loop", false},      {"/slow", false}};
    for (const Case& c : cases) {
        // Written before the service is made, and each path gets a new service, so no result
        // carries over.
        testing::writeConfig({{"probe_url", server.url(c.path)}});
        SyncService service(testing::cachedSession, systemClock(), SyncTiming{.probeLimit = 300ms});
        EXPECT_EQ(service.CheckNetwork().value(), c.online) << c.path;
    }
    // A connection that cannot be made is reported as false, not as an error.
    testing::writeConfig({{"probe_url", "https://127.0.0.1:1/"}});
    EXPECT_FALSE(SyncService(testing::cachedSession).CheckNetwork().value());
}

// Due means strictly more than 7 days old. Text without an offset is read as UTC, and an offset is
// applied before comparing: 13:00+01:00 is 12:00 UTC, exactly 7 days, and not due, while
// 12:59:59+01:00 is one second over. An empty or unreadable time is due, so a damaged entry cannot
// keep the automatic run from happening.
TEST(AutoSyncDue, ByTheAgeOfTheNewestLogEntry) {
    const TimePoint now = parseDateTime("2025-03-10T12:00:00Z")->toTimePoint();
    struct Case {
        std::string last;
        bool due;
    } cases[] = {
        {"", true},
        {"2025-03-04 12:00:00", false},  // 6 days
        {"2025-03-03 12:00:00", false},  // exactly 7 days
        {"2025-03-03 11:59:59", true},   // a second over
        {"2025-03-02 12:00:00", true},   // 8 days
        {"2025-03-03T13:00:00+01:00", false},
        {"2025-03-03T12:59:59+01:00", true},
        {"yesterday", true},
        {"2025-13-40 99:00:00", true},
        {"4050-03-01 00:00:00", false},  // beyond the clock's range either way
        {"1500-03-01 00:00:00", true},
    };
    for (const Case& c : cases) EXPECT_EQ(autoSyncDue(c.last, now), c.due) << c.last;
}

TEST_F(SyncTest, TheAutomaticTaskRunsWhenDueAndStops) {
    LogCapture log;
    signIn();
    addPatient("Ada", "+15550001111");
    // A recent run: the looks find nothing due.
    ASSERT_TRUE(testing::openDb().exec(
        "INSERT INTO sync_log (sync_type, status) VALUES ('full', 'error')"));
    SyncService automatic(testing::cachedSession, systemClock(),
                          SyncTiming{.firstLook = 20ms, .lookPeriod = 30ms});
    // Makes one look directly, without starting the task. The recent entry is an error, which
    // shows that a failed run also counts for the week.
    automatic.checkAndRunAutoSync();
    EXPECT_EQ(posts(), 0u);

    // Eight days later by the service's clock: the task's first look runs one.
    SyncService later(
        testing::cachedSession,
        [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 8); },
        SyncTiming{.firstLook = 20ms, .lookPeriod = 30ms});
    auto events = std::make_shared<RecordingSink>();
    later.SetContext(events);
    later.StartAutoSync(events);
    // Waits at most 200 times 20 ms, about 4 seconds, and stops as soon as the run is logged as a
    // success.
    for (int i = 0; i < 200 && count("SELECT COUNT(*) FROM sync_log WHERE status = 'success'") == 0;
         ++i)
        std::this_thread::sleep_for(20ms);
    // Stopped before the requests are counted, so that a later look cannot add one during the
    // checks.
    later.StopAutoSync();
    EXPECT_EQ(posts(), 1u);
    // The automatic run sends the same six events as one started by hand.
    EXPECT_EQ(events->progress(), (std::vector<int64_t>{0, 10, 30, 50, 80, 100}));
    EXPECT_TRUE(log.has(
        "[Sync.AutoSync] Triggering automatic sync (over 1 week since last sync or never synced)"));
}

}  // namespace
}  // namespace dosarin
