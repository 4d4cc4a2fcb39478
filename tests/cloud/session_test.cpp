// Sign-out keeps the pharmacy's records; removing them is its own act behind the pharmacy's
// security code; another pharmacy signs in only once they are gone; a sign-in rings nothing
// that already fell due; the import ends with its session and, when it did not finish, is
// remembered and finished later.
#include <gtest/gtest.h>
#ifndef _WIN32  // the kill test forks
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "calls/call_service.h"
#include "cloud/auth.h"
#include "cloud/local_records.h"
#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "reminders/reminder.h"

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::TempHome;
using namespace std::chrono;

int64_t rows(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(testing::openDb().queryOne(sql, [&](const Row& r) { n = r.int64(0); }));
    return n;
}

Json patientJson(const std::string& first, const std::string& phone) {
    return Json{{"first_name", first},
                {"last_name", "Cloud"},
                {"phone", phone},
                {"medications", Json::array({{{"name", "AMOX 500"}, {"dosage", "1 cap"}}})},
                {"reminders", Json::array({{{"title", "Refill AMOX"},
                                            {"reminder_time", "23:59"},
                                            {"repeat_pattern", "daily"},
                                            {"is_active", true}}})}};
}

Json answerOf(const std::string& id, const std::string& name, const std::string& code,
              Json patients) {
    return Json{{"token", "tok-" + id},  {"pharmacy_id", id},
                {"pharmacy_name", name}, {"app_auth_code", "APP-" + id},
                {"security_code", code}, {"patients", std::move(patients)}};
}

// A cloud with two pharmacies, told apart by the e-mail that signs in.
class TwoPharmacies : public ::testing::Test {
  protected:
    void SetUp() override {
        server.server().Post(
            "/api/desktop/login", [this](const httplib::Request& req, httplib::Response& res) {
                const bool corner = req.body.find("corner@") != std::string::npos;
                std::lock_guard lock(mutex);
                res.set_content(corner ? cornerAnswer : riversideAnswer, "application/json");
            });
        server.start();
        testing::writeConfig({{"api_url", server.url("/api")}});
        setCorner(2);
    }
    void TearDown() override { server.stop(); }

    void setCorner(int patients) {
        Json list = Json::array();
        for (int i = 0; i < patients; ++i)
            list.push_back(patientJson("C" + std::to_string(i), "+1555100" + std::to_string(i)));
        std::lock_guard lock(mutex);
        cornerAnswer = dumpJson(answerOf("PH-C", "Corner Pharmacy", "1111", std::move(list)));
    }

    TempHome home;
    FakeServer server;
    std::mutex mutex;
    std::string cornerAnswer;
    std::string riversideAnswer = dumpJson(answerOf(
        "PH-R", "Riverside Pharmacy", "2222", Json::array({patientJson("Bea", "+15552220000")})));
};

// Records of the signed-in pharmacy that exist only here: a patient not uploaded, three call
// records (one with a recall) and two reveal records.
void workADay(Executor& db) {
    ASSERT_TRUE(
        db.exec("INSERT INTO patients (first_name, phone, pharmacy_id) VALUES ('Walk-in', "
                "'****', 'PH-C')"));
    for (const char* outcome : {"Reached", "No answer", "Call back later"})
        ASSERT_TRUE(
            db.exec("INSERT INTO call_outcomes (patient_id, outcome, created_at) VALUES "
                    "(1, ?, '2025-03-01T10:00:00Z')",
                    std::string(outcome)));
    ASSERT_TRUE(
        db.exec("INSERT INTO reminder_recalls (reminder_id, patient_id, recall_at, "
                "recall_epoch, created_at) VALUES (1, 1, 'x', 0, 'x')"));
    for (int succeeded : {0, 1})
        ASSERT_TRUE(
            db.exec("INSERT INTO phone_reveals (patient_id, revealed_at, succeeded) "
                    "VALUES (1, '2025-03-01T10:00:00Z', ?)",
                    succeeded));
}

TEST_F(TwoPharmacies, SignOutKeepsTheRecordsAndTheNextSignInMergesIntoThem) {
    LogCapture log;
    AuthService auth;
    ASSERT_TRUE(auth.Login("corner@b.test", "code"));
    workADay(testing::openDb());
    ASSERT_TRUE(testing::openDb().exec(
        "UPDATE patients SET caregiver_name = 'John' WHERE first_name = 'C0'"));
    const LocalRecords before = auth.GetLocalRecords().value();

    ASSERT_TRUE(auth.Logout());
    EXPECT_TRUE(log.has("[Auth.Logout] cleared auth_cache (1 rows)"));
    EXPECT_FALSE(auth.IsSignedIn());
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);
    EXPECT_FALSE(auth.ValidateSecurityCode("1111").value());
    LocalRecords out = auth.GetLocalRecords().value();
    EXPECT_TRUE(out.sameCounts(before));
    EXPECT_EQ(out.pharmacy_name, "Corner Pharmacy");
    EXPECT_FALSE(out.signed_in);

    ASSERT_TRUE(auth.Login("corner@b.test", "code"));
    EXPECT_TRUE(auth.GetLocalRecords().value().sameCounts(before));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients WHERE caregiver_name = 'John'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM medications"), 2);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM reminders"), 2);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM reminder_recalls"), 1);
}

TEST_F(TwoPharmacies, AnotherPharmacySignsInOnlyOnceTheRecordsAreRemovedWithTheCode) {
    LogCapture log;
    AuthService auth;
    ASSERT_TRUE(auth.Login("corner@b.test", "code"));
    auto& db = testing::openDb();
    workADay(db);
    ASSERT_TRUE(db.exec("INSERT INTO sync_log (sync_type, status) VALUES ('full', 'success')"));
    ASSERT_TRUE(db.exec("INSERT INTO security_code_lockout (id, wrong_in_row) VALUES (1, 0)"));
    ASSERT_TRUE(auth.Logout());

    // Exactly what exists only here.
    const LocalRecords shown = auth.GetLocalRecords().value();
    EXPECT_EQ(shown.patients, 3);
    EXPECT_EQ(shown.patients_not_uploaded, 1);
    EXPECT_EQ(shown.call_records, 3);
    EXPECT_EQ(shown.reveal_records, 2);
    EXPECT_EQ(shown.only_here, "1 patient not uploaded, 3 call records and 2 reveal records");

    // While one patient waits to be uploaded, the earlier refusal.
    auto refused = auth.Login("river@b.test", "code");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "this computer holds records of Corner Pharmacy that wait to be uploaded (1 "
              "patient): sign in to that pharmacy and synchronise, or remove its records from "
              "this computer, before signing in to another pharmacy");
    EXPECT_EQ(refused.error().kind, ErrorKind::OtherPharmacy);
    // Uploaded: still refused, with what exists only here.
    ASSERT_TRUE(db.exec("UPDATE patients SET synced_at = '2025-03-01T10:00:00Z'"));
    refused = auth.Login("river@b.test", "code");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "this computer holds the records of Corner Pharmacy (3 patients, with 3 call "
              "records and 2 reveal records that exist only on this computer): remove them from "
              "this computer before signing in to another pharmacy");
    EXPECT_EQ(refused.error().kind, ErrorKind::OtherPharmacy);
    EXPECT_FALSE(auth.IsSignedIn());
    const LocalRecords uploaded = auth.GetLocalRecords().value();
    EXPECT_EQ(uploaded.pharmacy_id, "PH-C");

    // Nothing goes without the code, with another pharmacy's code, or when the counts
    // changed since they were shown.
    struct Case {
        std::string code;
        LocalRecords shown;
        std::string error;
        ErrorKind kind;
    };
    LocalRecords stale = uploaded;
    stale.call_records = 2;
    for (const Case& c :
         {Case{"", uploaded, "invalid security code", ErrorKind::WrongCode},
          Case{"2222", uploaded, "invalid security code", ErrorKind::WrongCode},
          // The third wrong code in a row says how many tries are left.
          Case{"1111 ", uploaded, "invalid security code: 2 tries left before a wait of 60 seconds",
               ErrorKind::Refused},
          Case{"1111", stale,
               "the records changed since they were counted: look at what will be lost again "
               "before removing them",
               ErrorKind::Stale}}) {
        auto removed = auth.RemoveLocalRecords(c.code, c.shown);
        ASSERT_FALSE(removed) << c.code;
        EXPECT_EQ(removed.error().message, c.error) << c.code;
        EXPECT_EQ(removed.error().kind, c.kind) << c.code;
        EXPECT_TRUE(auth.GetLocalRecords().value().sameCounts(uploaded)) << c.code;
    }
    EXPECT_FALSE(log.nowhere("[Auth.RemoveLocalRecords] refused: wrong security code"));

    // The right code: what was shown is what goes, and nothing else is left.
    auto removed = auth.RemoveLocalRecords("1111", uploaded);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(removed->sameCounts(uploaded));
    for (const char* table :
         {"patients", "medications", "reminders", "call_outcomes", "phone_reveals",
          "reminder_recalls", "sync_log", "store_owner", "auth_cache"})
        EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM security_code_lockout"), 1);
    EXPECT_EQ(auth.GetLocalRecords().value().pharmacy_id, "");

    auto river = auth.Login("river@b.test", "code");
    ASSERT_TRUE(river) << river.error().message;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients WHERE pharmacy_id = 'PH-R'"), 1);

    // Signed in (Settings): the same act ends the session too.
    const LocalRecords mine = auth.GetLocalRecords().value();
    ASSERT_TRUE(auth.RemoveLocalRecords("2222", mine));
    EXPECT_FALSE(auth.IsSignedIn());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 0);
}

// A store written before the owner's code verifier was kept: signed in, the removal takes
// the session's code; signing out and in again upgrades it.
TEST_F(TwoPharmacies, AStoreFromTheEarlierVersionSignedInStillWorks) {
    const std::string path = home.dataDir() + "/dosarin.db";
    testing::openDb();
    resetDBForTesting();
    {
        auto old = openDatabaseAt(path);
        ASSERT_TRUE(old);
        Database& db = **old;
        ASSERT_TRUE(db.exec("DROP TABLE store_owner"));
        ASSERT_TRUE(
            db.exec("CREATE TABLE store_owner ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                    "pharmacy_id TEXT NOT NULL DEFAULT '', pharmacy_name TEXT NOT NULL "
                    "DEFAULT '' )"));
        ASSERT_TRUE(db.exec("INSERT INTO store_owner VALUES (1, 'PH-C', 'Corner Pharmacy')"));
    }
    AuthService auth;
    AuthSession session;
    session.email = "corner@b.test";
    session.security_code = "1111";
    session.pharmacy_id = "PH-C";
    ASSERT_TRUE(auth.cacheSession(session));
    workADay(testing::openDb());
    const LocalRecords shown = auth.GetLocalRecords().value();
    EXPECT_EQ(shown.pharmacy_id, "PH-C");
    EXPECT_EQ(shown.call_records, 3);
    EXPECT_FALSE(auth.RemoveLocalRecords("2222", shown));

    ASSERT_TRUE(auth.Logout());
    ASSERT_TRUE(auth.Login("corner@b.test", "code"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM call_outcomes"), 3);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 3);
    ASSERT_TRUE(auth.Logout());
    // Signed out, the kept verifier answers.
    ASSERT_TRUE(auth.RemoveLocalRecords("1111", auth.GetLocalRecords().value()));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 0);
}

// Signed in at 21:00 with reminders due at 9:05: nothing rings, and they are on the day's
// calls; an imported last_triggered is kept.
TEST(SignInAlarms, RemindersWhoseTimeHasPassedAreListedButDoNotRing) {
    TempHome home;
    const TimePoint nine = sys_days{year{2025} / 3 / 1} + hours{21};  // a Saturday
    Clock clock = [&] { return nine; };
    auto reminder = [](std::string title, std::string time, std::string pattern,
                       std::string last = "") {
        return Json{{"title", title},
                    {"reminder_time", time},
                    {"repeat_pattern", pattern},
                    {"is_active", true},
                    {"last_triggered", last}};
    };
    Json p = patientJson("Ada", "+15550001111");
    p["reminders"] = Json::array({
        reminder("daily", "09:05", "daily"),
        reminder("once", "09:05", "once"),
        reminder("saturday", "09:05", "Saturday"),
        reminder("dated", "09:05", "2025-03-01"),
        reminder("rang yesterday", "09:05", "daily", "2025-02-28T09:05:00Z"),
        reminder("rang this morning", "09:05", "daily", "2025-03-01T09:05:30Z"),
        reminder("tonight", "22:00", "daily"),
        reminder("weekly, rang 3 days ago", "09:05", "weekly", "2025-02-26T09:05:00Z"),
    });
    FakeServer server;
    const std::string body =
        dumpJson(answerOf("PH-C", "Corner Pharmacy", "1111", Json::array({p})));
    server.server().Post("/api/desktop/login",
                         [&](const httplib::Request&, httplib::Response& res) {
                             res.set_content(body, "application/json");
                         });
    server.start();
    testing::writeConfig({{"api_url", server.url("/api")}});
    ASSERT_TRUE(AuthService(seconds(15), clock).Login("corner@b.test", "code"));

    ReminderService reminders(clock);
    EXPECT_TRUE(reminders.GetDueReminders().value().empty());
    std::vector<std::string> listed;
    const auto todays = CallService(clock).GetTodaysCalls().value();
    for (const TodaysCall& c : todays) listed.push_back(c.title);
    EXPECT_EQ(listed, (std::vector<std::string>{"daily", "once", "saturday", "dated",
                                                "rang yesterday", "rang this morning"}));
    auto lastOf = [](const std::string& title) {
        std::string last;
        (void)testing::openDb().queryOne(
            "SELECT COALESCE(last_triggered, '') FROM reminders WHERE title = ?",
            [&](const Row& r) { last = r.text(0); }, title);
        return last;
    };
    EXPECT_EQ(lastOf("rang this morning"), "2025-03-01T09:05:30Z");
    EXPECT_EQ(lastOf("weekly, rang 3 days ago"), "2025-02-26T09:05:00Z");
    EXPECT_EQ(lastOf("daily"), "2025-03-01T21:00:00Z");
    EXPECT_EQ(rows("SELECT is_active FROM reminders WHERE title = 'once'"), 0);
    // What has not come yet rings in its time.
    const TimePoint ten = nine + hours{1};
    auto due = ReminderService([&] { return ten; }).GetDueReminders().value();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].title, "tonight");
}

// Two pharmacies, and a sign-out racing the first one's import: the import ends with its
// session, so the second pharmacy never finds the first one's rows. Repeated with the
// sign-out landing at different moments of the import.
TEST_F(TwoPharmacies, ASignOutDuringTheImportNeverLeaksIntoTheNextPharmacy) {
    setCorner(600);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        resetDBForTesting();
        std::filesystem::remove_all(home.dataDir());
        AuthService auth(seconds(15), systemClock(), 100);  // six batches
        std::optional<Result<SessionView>> first;
        std::thread signingIn([&] { first = auth.Login("corner@b.test", "code"); });
        // Even runs: as soon as the store is Corner's; odd runs: once a batch is in.
        const auto limit = steady_clock::now() + minutes(2);
        auto landed = [&] {
            auto db = GetDB();
            if (!db) return false;
            int64_t n = 0;
            const char* sql =
                run % 2 == 0 ? "SELECT COUNT(*) FROM store_owner" : "SELECT COUNT(*) FROM patients";
            (void)(*db)->queryOne(sql, [&](const Row& r) { n = r.int64(0); });
            return n > 0;
        };
        while (!landed() && steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(auth.Logout());
        auto second = auth.Login("river@b.test", "code");
        signingIn.join();
        ASSERT_TRUE(first.has_value());

        // Never two pharmacies' rows; the second one in only once the first one's are gone.
        EXPECT_LE(rows("SELECT COUNT(DISTINCT pharmacy_id) FROM patients"), 1);
        if (!second) {
            EXPECT_TRUE(second.error().message.starts_with("this computer holds"))
                << second.error().message;
            EXPECT_EQ(rows("SELECT COUNT(*) FROM patients WHERE pharmacy_id = 'PH-R'"), 0);
            // The first sign-in was ended before its import finished, and says so.
            if (*first) {
                EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 600);
            }
            ASSERT_TRUE(auth.Logout());
            ASSERT_TRUE(auth.RemoveLocalRecords("1111", auth.GetLocalRecords().value()));
            second = auth.Login("river@b.test", "code");
        }
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 1);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM patients WHERE pharmacy_id = 'PH-R'"), 1);
        EXPECT_EQ(auth.GetCachedAuth().value().pharmacy_id, "PH-R");
        EXPECT_FALSE(auth.ValidateSecurityCode("1111").value());
    }
}

// The import writes only while its own session is cached: one that ended (or was replaced
// by another sign-in) stops before its next batch and writes nothing more.
TEST(SessionImport, StopsOnceItsSessionIsGone) {
    TempHome home;
    LogCapture log;
    std::vector<ApiPatient> patients(3);
    for (size_t i = 0; i < patients.size(); ++i) {
        patients[i].first_name = "P" + std::to_string(i);
        patients[i].phone = "+1555300" + std::to_string(i);
    }
    AuthService auth(seconds(15), systemClock(), 1);
    AuthSession session;
    session.email = "corner@b.test";
    ASSERT_TRUE(auth.cacheSession(session));
    int64_t row = 0;
    ASSERT_TRUE(testing::openDb().queryOne("SELECT id FROM auth_cache",
                                           [&](const Row& r) { row = r.int64(0); }));
    EXPECT_FALSE(auth.importForSession(patients, "PH-C", row + 1).value());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 0);
    EXPECT_TRUE(log.has("[Auth.Import] the session ended: import stopped after 0 of 3 patients"));
    EXPECT_TRUE(auth.importForSession(patients, "PH-C", row).value());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 3);
}

#ifndef _WIN32  // a child process killed halfway; Windows has no fork
// A kill during the sign-in import: the next start is signed in, knows the import is
// unfinished and how far it came, and finishes it on request.
TEST_F(TwoPharmacies, AKilledImportIsRememberedAndFinishedOnRequest) {
    setCorner(3000);
    testing::openDb();
    resetDBForTesting();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setLogSinkForTesting([](std::string_view) {});
        (void)AuthService(seconds(15), systemClock(), 250).Login("corner@b.test", "code");
        _exit(0);
    }
    auto watcher = openDatabaseAt(home.dataDir() + "/dosarin.db");
    ASSERT_TRUE(watcher);
    auto patients = [&] {
        int64_t n = 0;
        (void)(*watcher)->queryOne("SELECT COUNT(*) FROM patients",
                                   [&](const Row& r) { n = r.int64(0); });
        return n;
    };
    const auto limit = steady_clock::now() + minutes(2);
    while (patients() == 0 && steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const int64_t in = patients();
    ASSERT_GT(in, 0);
    ASSERT_LT(in, 3000) << "the import ended before the kill";
    watcher->reset();

    AuthService auth;
    EXPECT_TRUE(auth.GetCachedAuth().value().is_logged_in);
    LocalRecords records = auth.GetLocalRecords().value();
    EXPECT_EQ(records.import_total, 3000);
    EXPECT_EQ(records.import_done, in);

    records = auth.FinishImport().value();
    EXPECT_EQ(records.import_total, 0);
    EXPECT_EQ(records.patients, 3000);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM medications"), 3000);
    // Nothing is left to finish.
    EXPECT_EQ(auth.FinishImport().value().import_total, 0);
}
#endif

}  // namespace
}  // namespace dosarin
