/*
 * Tests signing in and out, the cached session, the security code check and the removal of local
 * records. A test works in a temporary home with its own store, and either caches a made-up
 * session directly or signs in against a fake server that answers from fields the test sets.
 * Results are then read in three places: the returned value, the tables and the captured log. The
 * log matters as much as the rest, because secrets must not appear in it while warnings must. The
 * last test takes the database away to show which steps go on without it.
 */
#include "cloud/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "cloud/local_records.h"
#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::TempHome;

// Reads the first column of a single row as a number. A failed query leaves -1, which no count can
// equal, and is reported without stopping the test, as a function that returns a value cannot use
// ASSERT.
int64_t rows(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(testing::openDb().queryOne(sql, [&](const Row& r) { n = r.int64(0); }));
    return n;
}

// A signed-in session for tests that need no server. The secrets are distinctive texts, so finding
// one in the log or in a column can only mean that it was written there.
AuthSession demoSession(const std::string& code = "4321") {
    AuthSession s;
    s.email = "a@b.test";
    s.security_code = code;
    s.app_auth_code = "APP-CODE-77";
    s.session_token = "tok-secret-99";
    s.pharmacy_id = "PH-1";
    s.pharmacy_name = "Corner Pharmacy";
    s.is_logged_in = true;
    return s;
}

TEST(ValidateSecurityCode, ComparesExactlyAgainstTheCachedCode) {
    TempHome home;
    LogCapture log;
    AuthService auth;
    // Without a session the answer is a plain false and not an error; the log line tells the
    // reason.
    EXPECT_EQ(auth.ValidateSecurityCode("4321").value(), false);  // no session at all
    EXPECT_TRUE(log.has("[Auth.ValidateSecurityCode] no active session, validation failed"));

    ASSERT_TRUE(auth.cacheSession(demoSession()));
    // Near misses around "4321": a space on either side, one digit less and one digit more. They
    // would match if the code were trimmed or only its beginning compared.
    struct Case {
        const char* code;
        bool match;
    } cases[] = {{"4321 ", false}, {" 4321", false}, {"432", false}, {"4321", true},
                 {"43210", false}, {"", false},      {"1234", false}};
    for (const auto& c : cases) {
        // An error here would mean that the lockout had stepped in: from the third wrong code in a
        // row the check returns a message instead of false.
        auto r = auth.ValidateSecurityCode(c.code);
        ASSERT_TRUE(r) << c.code << ": " << r.error().message;
        EXPECT_EQ(*r, c.match) << c.code;
        // The right code clears the run of wrong ones before the lockout counts them down.
        if (!c.match) {
            ASSERT_TRUE(auth.ValidateSecurityCode("4321").value());
        }
    }
    EXPECT_TRUE(log.has("[Auth.ValidateSecurityCode] code match: true"));
    EXPECT_TRUE(log.has("[Auth.ValidateSecurityCode] code match: false"));

    // An empty cached code never matches, not even the empty code.
    ASSERT_TRUE(auth.cacheSession(demoSession("")));
    EXPECT_FALSE(auth.ValidateSecurityCode("").value());
    // Covers the typed codes as well as the cached one, since "4321 " and "43210" contain the same
    // digits.
    EXPECT_TRUE(log.nowhere("4321"));
}

// The page may call the check itself: it goes through the same lockout as the reveal.
TEST(ValidateSecurityCode, FiveWrongCodesLockItOut) {
    TempHome home;
    TimePoint now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 3};
    // The clock is a lambda that refers to now, so the test can let the wait pass by adding to the
    // variable instead of sleeping.
    AuthService auth(std::chrono::seconds(15), [&] { return now; });
    ASSERT_TRUE(auth.cacheSession(demoSession()));
    // The first two wrong codes give a plain false without a warning, which is why value() can be
    // read here.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(auth.ValidateSecurityCode("0000").value());
    // The third and fourth tell the tries left; the fifth starts the wait at once.
    EXPECT_EQ(auth.ValidateSecurityCode("0000").error().message,
              "invalid security code: 2 tries left before a wait of 60 seconds");
    ASSERT_FALSE(auth.ValidateSecurityCode("0000"));
    EXPECT_EQ(auth.ValidateSecurityCode("0000").error().message,
              "Too many wrong codes. Try again in 60 seconds.");
    // The right code is refused during the wait too, with the same message, so an answer does not
    // tell whether a guess was correct.
    auto refused = auth.ValidateSecurityCode("4321");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Too many wrong codes. Try again in 60 seconds.");
    // Exactly 60 seconds later the wait is over, and the right code is accepted at the first try.
    now += std::chrono::seconds(60);
    EXPECT_TRUE(auth.ValidateSecurityCode("4321").value());
}

TEST(CachedSession, OneRowWithItsSecretsSealed) {
    TempHome home;
    AuthService auth;
    // An empty cache is a normal state: the call succeeds and returns a session that is not logged
    // in.
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);

    // Cached twice with different codes, so that the single row found below can be told to be the
    // second one.
    ASSERT_TRUE(auth.cacheSession(demoSession("1111")));
    ASSERT_TRUE(auth.cacheSession(demoSession("2222")));
    auto& db = testing::openDb();
    int rows = 0;
    // Reads the raw columns instead of asking the service. DecryptField has to open each value,
    // which shows that it was stored sealed.
    ASSERT_TRUE(
        db.query("SELECT security_code_encrypted, session_token, app_auth_code FROM auth_cache",
                 [&](const Row& r) {
                     ++rows;
                     EXPECT_EQ(DecryptField(r.text(0)).value(), "2222");
                     EXPECT_EQ(DecryptField(r.text(1)).value(), "tok-secret-99");
                     EXPECT_EQ(DecryptField(r.text(2)).value(), "APP-CODE-77");
                 }));
    EXPECT_EQ(rows, 1);

    // This call returns the secrets opened, for use in the back-end; GetCachedAuth below is the
    // view meant for the page.
    auto cached = auth.cachedSession().value();
    const AuthSession expected = demoSession("2222");
    // std::tie builds tuples of references and compares them field by field, so the session type
    // needs no comparison of its own. A new field has to be added to both sides to be covered.
    EXPECT_EQ(
        std::tie(cached.email, cached.security_code, cached.app_auth_code, cached.session_token,
                 cached.pharmacy_id, cached.pharmacy_name, cached.is_logged_in),
        std::tie(expected.email, expected.security_code, expected.app_auth_code,
                 expected.session_token, expected.pharmacy_id, expected.pharmacy_name,
                 expected.is_logged_in));
    // The page's view names the account and the pharmacy, and nothing secret.
    EXPECT_EQ(dumpJson(toJson(auth.GetCachedAuth().value())),
              R"({"email":"a@b.test","pharmacy_id":"PH-1","pharmacy_name":"Corner Pharmacy",)"
              R"("is_logged_in":true})");

    // A token stored before sealing is used as stored; a code that does not open is none.
    ASSERT_TRUE(
        db.exec("UPDATE auth_cache SET session_token = 'plain', security_code_encrypted = 'zz'"));
    // The two columns fail differently: the token falls back to its stored text, while the code
    // becomes empty, and an empty code matches nothing. The user stays signed in but cannot pass
    // the code check.
    cached = auth.cachedSession().value();
    EXPECT_EQ(cached.session_token, "plain");
    EXPECT_EQ(cached.security_code, "");
    EXPECT_TRUE(cached.is_logged_in);
}

}  // namespace
}  // namespace dosarin

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::TempHome;
using namespace std::chrono_literals;

// A complete answer with one patient, one medication and one reminder. The tests look for its
// token, codes and phone digits in the log, so a change here has to be made there too.
const char* kLoginAnswer = R"({
  "token": "tok-secret-99", "pharmacy_id": "PH-7", "pharmacy_name": "Corner Pharmacy",
  "app_auth_code": "APP-CODE-77", "security_code": "9876",
  "patients": [{"first_name": "Ada", "last_name": "Lovelace", "phone": "+15550001111",
                "created_at": "2025-01-02T03:04:05Z",
                "medications": [{"name": "AMOX 500", "dosage": "1 cap", "frequency": "tds"}],
                "reminders": [{"title": "Refill AMOX", "reminder_time": "09:00",
                               "repeat_pattern": "once", "is_active": true}]}]
})";

// Signs in over real HTTP against a local server. A test sets status, answer and delay before it
// calls Login and afterwards looks at what the handler noted of the request.
class LoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler reads the members at each request, so one registration serves several
        // answers within a test.
        server.server().Post("/api/desktop/login",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 {
                                     // The handler runs on a thread of the server. The lock is
                                     // held only while the request is noted and is released before
                                     // the delay, so a slow answer does not keep it.
                                     std::lock_guard lock(mutex);
                                     lastBody = req.body;
                                     lastContentType = req.get_header_value("Content-Type");
                                     hadAuthorization = req.has_header("Authorization");
                                 }
                                 if (delay > 0ms) std::this_thread::sleep_for(delay);
                                 res.status = status;
                                 res.set_content(answer, "application/json");
                             });
        server.start();
        // The service adds "/desktop/login" to the configured address, so "/api" here leads to the
        // route registered above.
        testing::writeConfig({{"api_url", server.url("/api")}});
    }
    // The handler uses members declared after server, and those are destroyed before it. Stopping
    // the server here ends that use in time.
    void TearDown() override { server.stop(); }

    TempHome home;
    FakeServer server;
    std::mutex mutex;
    std::string lastBody, lastContentType;
    bool hadAuthorization = false;
    int status = 200;
    std::string answer = kLoginAnswer;
    std::chrono::milliseconds delay{0};
};

TEST_F(LoginTest, SuccessCachesTheSessionAndImportsWithoutLoggingSecrets) {
    LogCapture log;
    AuthService auth;
    auto session = auth.Login("staff@pharmacy.test", "APP-CODE-77");
    ASSERT_TRUE(session) << session.error().message;
    // The answer names the account and the pharmacy; the secrets stay in the back-end.
    EXPECT_EQ(dumpJson(toJson(*session)),
              R"({"email":"staff@pharmacy.test","pharmacy_id":"PH-7",)"
              R"("pharmacy_name":"Corner Pharmacy","is_logged_in":true})");
    // The token left out of the page's view is still in the cached session, where the back-end
    // needs it.
    EXPECT_EQ(auth.cachedSession()->session_token, "tok-secret-99");
    // The code that came with the answer works at once, without a further request.
    EXPECT_TRUE(auth.ValidateSecurityCode("9876").value());
    // The whole body is compared, so an added field or a changed key order would show. The header
    // check after it makes sure that no token is sent with a sign-in.
    EXPECT_EQ(lastBody, R"({"email":"staff@pharmacy.test","app_auth_code":"APP-CODE-77"})");
    EXPECT_EQ(lastContentType, "application/json");
    EXPECT_FALSE(hadAuthorization);

    // What a restarted page reads from the cache must equal what Login returned.
    EXPECT_EQ(toJson(auth.GetCachedAuth().value()), toJson(*session));
    int64_t patients = 0;
    ASSERT_TRUE(testing::openDb().queryOne("SELECT COUNT(*) FROM patients",
                                           [&](const Row& r) { patients = r.int64(0); }));
    EXPECT_EQ(patients, 1);

    EXPECT_TRUE(log.has("[Auth.Login] attempting login for email=staff@pharmacy.test"));
    EXPECT_TRUE(log.has("[Auth.Login] calling " + server.url("/api/desktop/login")));
    EXPECT_TRUE(log.has("[Auth.Login] login successful, received 1 patients"));
    // Holds what was sent, what was received and the patient's phone number, the last without its
    // country code so that it is found in either form.
    for (const char* secret : {"APP-CODE-77", "tok-secret-99", "9876", "5550001111"})
        EXPECT_TRUE(log.nowhere(secret)) << secret;
}

TEST_F(LoginTest, OnlyStatus200Succeeds) {
    // An "error" text from the server becomes the message if it is not empty; otherwise the status
    // is named. The 429 answer carries 1,048,576 characters, of which 512 and an ellipsis remain.
    // The 201 answer has a complete valid body and still fails.
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"error":"Invalid app authorisation code"})", "Invalid app authorisation code"},
        {500, "<html><body>Internal Server Error</body></html>", "login failed (status 500)"},
        {403, R"({"error":""})", "login failed (status 403)"},
        {429, R"({"error":")" + std::string(1 << 20, 'q') + R"("})",
         std::string(512, 'q') + "\u2026"},
        {201, kLoginAnswer, "login failed (status 201)"},
        {204, "", "login failed (status 204)"},
    };
    AuthService auth;
    for (const Case& c : cases) {
        // Both are set before Login is called, because the handler reads them while that call is
        // waiting.
        status = c.status;
        answer = c.body;
        auto r = auth.Login("a@b.test", "code");
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().message, c.error);
    }
    // Nothing was cached or imported by the failures.
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);
}

TEST_F(LoginTest, BadSuccessBodiesAreInvalidServerResponses) {
    AuthService auth;
    for (const char* body :
         {"not json", "[1,2]", R"({"token": 12})", R"({"patients": {"a": 1}})"}) {
        // The status stays 200, so these get past the status check and fail on their content: no
        // JSON, an array instead of an object, a token that is a number, and patients that are not
        // a list.
        answer = body;
        auto r = auth.Login("a@b.test", "code");
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(r.error().message.starts_with("invalid server response: "))
            << r.error().message;
    }
    // The body is checked before anything is cached, so a bad answer leaves no session behind.
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);
}

TEST_F(LoginTest, ALargeErrorPageIsLoggedCutTo512Bytes) {
    LogCapture log;
    status = 502;
    // The letters change at byte 512, exactly where the log cuts the page. The user's message
    // names only the status, as the page is not JSON with an error text.
    answer = std::string(512, 'x') + std::string(100000, 'y');
    auto r = AuthService().Login("a@b.test", "code");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "login failed (status 502)");
    EXPECT_TRUE(log.has("[Auth.Login] API error (status 502): " + std::string(512, 'x')));
}

TEST_F(LoginTest, NoAnswerWithinTheLimitNeedsTheInternet) {
    LogCapture log;
    // The server answers after 1.5 seconds and the service waits 200 milliseconds, so the limit
    // runs out long before the answer.
    delay = 1500ms;
    auto r = AuthService(200ms).Login("a@b.test", "code");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "internet connection required for login");
    // Asks that the text does occur. The rest of the line depends on the network error, so only
    // its fixed beginning is looked for.
    EXPECT_FALSE(log.nowhere("[Auth.Login] network error: "));

    server.stop();  // connection refused
    // With the server gone the longer limit plays no part: the connection is refused, and the user
    // gets the same message as for a timeout.
    auto refused = AuthService(2s).Login("a@b.test", "code");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "internet connection required for login");
}

TEST_F(LoginTest, ASecondSignInReplacesTheCachedSession) {
    AuthService auth;
    ASSERT_TRUE(auth.Login("first@b.test", "code"));
    // Both accounts get the same answer and thus the same pharmacy, so the second sign-in is
    // allowed and only takes over the session's row.
    ASSERT_TRUE(auth.Login("second@b.test", "code"));
    int64_t rows = 0;
    ASSERT_TRUE(testing::openDb().queryOne("SELECT COUNT(*) FROM auth_cache",
                                           [&](const Row& r) { rows = r.int64(0); }));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(auth.GetCachedAuth().value().email, "second@b.test");
}

// Signing in to another pharmacy, as a new user would after the sidebar's sign-out (which
// keeps the cached session and the records): the first pharmacy's records must not show, so
// the sign-in is refused and changes nothing until they are removed.
TEST_F(LoginTest, AnotherPharmacyFindsNoneOfTheFirstOnesRecords) {
    AuthService auth;
    ASSERT_TRUE(auth.Login("corner@b.test", "code"));  // PH-7 "Corner Pharmacy", patient Ada
    auto& db = testing::openDb();
    // A marker in a second table: it stays when the same pharmacy signs in again and is gone once
    // the records have been removed.
    ASSERT_TRUE(db.exec("INSERT INTO sync_log (sync_type, status) VALUES ('full', 'success')"));

    // The same pharmacy again changes nothing.
    ASSERT_TRUE(auth.Login("corner@b.test", "code"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_log"), 1);

    const std::string other = R"({"token": "tok-other", "pharmacy_id": "PH-8",
        "pharmacy_name": "Riverside Pharmacy", "security_code": "5555",
        "patients": [{"first_name": "Bea", "phone": "+15550002222"}]})";
    // From here on the server accepts the sign-in for PH-8, so the refusal comes from comparing
    // its answer with the records on this computer.
    answer = other;
    auto refused = auth.Login("river@b.test", "code");
    ASSERT_FALSE(refused);
    // Ada was imported from the server and counts as uploaded, hence the words about nothing
    // existing only here.
    EXPECT_EQ(refused.error().message,
              "this computer holds the records of Corner Pharmacy (1 patient, with nothing that "
              "exists only on this computer): remove them from this computer before signing in "
              "to another pharmacy");
    // The refusal comes before anything is written: the first pharmacy's session remains, and its
    // code still opens it.
    EXPECT_EQ(auth.GetCachedAuth().value().pharmacy_id, "PH-7");
    EXPECT_TRUE(auth.ValidateSecurityCode("9876").value());

    // A store from before the owner was remembered belongs to its cached session's pharmacy.
    ASSERT_TRUE(db.exec("DELETE FROM store_owner"));
    refused = auth.Login("river@b.test", "code");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().message.starts_with("this computer holds the records of Corner "
                                            "Pharmacy"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients WHERE first_name = 'Bea'"), 0);

    // Removed with the code (the session's, as no verifier was kept): the other one signs in.
    ASSERT_TRUE(auth.RemoveLocalRecords("9876", auth.GetLocalRecords().value()));
    // The same request that was refused twice now succeeds, as the store no longer belongs to a
    // pharmacy.
    ASSERT_TRUE(auth.Login("river@b.test", "code"));
    // One patient in total and one named Bea together mean that Ada is gone and was not merged
    // with the new import.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients WHERE first_name = 'Bea'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_log"), 0);
    // The session now holds the second pharmacy's code, so the first one's is simply wrong.
    EXPECT_FALSE(auth.ValidateSecurityCode("9876").value());
}

TEST(LogoutDiscardingUnsynced, ClearsEveryTableButTheLockoutAndLogsEach) {
    TempHome home;
    LogCapture log;
    AuthService auth;
    ASSERT_TRUE(auth.cacheSession(demoSession()));
    auto& db = testing::openDb();
    // The call and reveal logs go with the records; the lockout protects this computer.
    ASSERT_TRUE(db.exec(
        "INSERT INTO call_outcomes (patient_id, outcome, created_at) VALUES (1, 'x', 'x')"));
    ASSERT_TRUE(db.exec("INSERT INTO phone_reveals (patient_id, revealed_at) VALUES (1, 'x')"));
    ASSERT_TRUE(
        db.exec("INSERT INTO reminder_recalls (reminder_id, patient_id, recall_at, recall_epoch, "
                "created_at) VALUES (1, 1, 'x', 0, 'x')"));
    // Three wrong tries are stored so that a kept row can be told from one that was cleared or
    // started afresh.
    ASSERT_TRUE(db.exec("INSERT INTO security_code_lockout (id, wrong_in_row) VALUES (1, 3)"));
    // A synced_at of NULL marks a record that was never uploaded. One of the two patients has
    // none, so the log must speak of one patient discarded but two rows cleared.
    ASSERT_TRUE(
        db.exec("INSERT INTO patients (first_name, phone, synced_at) VALUES ('A', '****', "
                "'2025-03-01T10:00:00Z'), ('B', '****', NULL)"));
    ASSERT_TRUE(db.exec("INSERT INTO sync_log (sync_type, status) VALUES ('full', 'success')"));
    ASSERT_TRUE(auth.LogoutDiscardingUnsynced());
    // Each table gets its own line, even reminders with 0 rows, so the log shows that it was
    // visited.
    for (const char* line : {"[Auth.LogoutDiscardingUnsynced] starting logout — clearing all "
                             "cached data",
                             "[Auth.LogoutDiscardingUnsynced] discarding records never uploaded "
                             "(1 patient)",
                             "[Auth.LogoutDiscardingUnsynced] cleared auth_cache (1 rows)",
                             "[Auth.LogoutDiscardingUnsynced] cleared reminders (0 rows)",
                             "[Auth.LogoutDiscardingUnsynced] cleared patients (2 rows)",
                             "[Auth.LogoutDiscardingUnsynced] cleared sync_log (1 rows)",
                             "[Auth.LogoutDiscardingUnsynced] cleared call_outcomes (1 rows)",
                             "[Auth.LogoutDiscardingUnsynced] cleared phone_reveals (1 rows)",
                             "[Auth.LogoutDiscardingUnsynced] cleared reminder_recalls (1 rows)",
                             "[Auth.LogoutDiscardingUnsynced] logout complete — all local data "
                             "cleared"})
        EXPECT_TRUE(log.has(line)) << line;
    EXPECT_EQ(rows("SELECT wrong_in_row FROM security_code_lockout"), 3);
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);

    // One table that cannot be cleared does not keep the others.
    ASSERT_TRUE(
        db.exec("INSERT INTO patients (first_name, phone, synced_at) VALUES ('C', '****', "
                "'2025-03-01T10:00:00Z')"));
    // Makes clearing reminders fail. The sign-out still succeeds with a warning, and patient C,
    // inserted just before, proves that the other tables are cleared all the same.
    ASSERT_TRUE(db.exec("DROP TABLE reminders"));
    ASSERT_TRUE(auth.LogoutDiscardingUnsynced());
    EXPECT_FALSE(
        log.nowhere("[Auth.LogoutDiscardingUnsynced] warning: failed to clear reminders: "));
    EXPECT_TRUE(log.has("[Auth.LogoutDiscardingUnsynced] cleared patients (1 rows)"));
    // On an empty store it succeeds.
    EXPECT_TRUE(auth.LogoutDiscardingUnsynced());
}

// Sign-out ends the session and keeps every record, those waiting to be uploaded too.
TEST(Logout, EndsTheSessionAndKeepsEveryRecord) {
    TempHome home;
    LogCapture log;
    AuthService auth;
    ASSERT_TRUE(auth.cacheSession(demoSession()));
    auto& db = testing::openDb();
    // One patient is already uploaded and one is not; neither state may cost a record at sign-out.
    ASSERT_TRUE(
        db.exec("INSERT INTO patients (first_name, phone, synced_at) VALUES ('Old', "
                "'****', '2025-03-01T10:00:00Z'), ('New', '****', NULL)"));
    // Medication and reminder belong to patient 2, the one never uploaded. The ids 1 and 2 rely on
    // the store being new.
    ASSERT_TRUE(db.exec("INSERT INTO medications (patient_id, name) VALUES (2, 'AMOX')"));
    ASSERT_TRUE(
        db.exec("INSERT INTO reminders (medication_id, patient_id, title, reminder_time) VALUES "
                "(1, 2, 'Follow-up', '09:00')"));
    ASSERT_TRUE(db.exec(
        "INSERT INTO call_outcomes (patient_id, outcome, created_at) VALUES (1, 'x', 'x')"));

    ASSERT_TRUE(auth.Logout());
    for (const char* line :
         {"[Auth.Logout] signing out — the pharmacy's records stay on this "
          "computer",
          "[Auth.Logout] cleared auth_cache (1 rows)", "[Auth.Logout] logout complete"})
        EXPECT_TRUE(log.has(line)) << line;
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);
    // The code was valid until the sign-out; with the session gone there is nothing left to
    // compare it with.
    EXPECT_FALSE(auth.ValidateSecurityCode("4321").value());
    // The table name is joined into the SQL text because a bound parameter can stand only for a
    // value.
    for (const auto& [table, n] : {std::pair{"patients", 2}, std::pair{"medications", 1},
                                   std::pair{"reminders", 1}, std::pair{"call_outcomes", 1}})
        EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table), n) << table;
    // Signed out already: the same again.
    EXPECT_TRUE(auth.Logout());
}

}  // namespace
}  // namespace dosarin

namespace dosarin {
namespace {

// Takes over the server and the configuration of LoginTest, so that the network part works and
// only the store is broken.
class LoginWithoutDatabase : public LoginTest {};

TEST_F(LoginWithoutDatabase, StillSignsInAndLogsTheWarnings) {
    // The data directory is a plain file: the database cannot open.
    std::filesystem::remove_all(home.dataDir());
    std::ofstream(home.dataDir()) << "not a directory";
    // Drops the database already in use, so that the next access has to open it again and meets
    // the plain file.
    resetDBForTesting();
    LogCapture log;
    AuthService auth;
    auto session = auth.Login("a@b.test", "code");
    // The server accepted the sign-in, so it counts even though neither the session nor the
    // patients could be stored. Both failures appear only as warnings in the log.
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE(session->is_logged_in);
    EXPECT_FALSE(log.nowhere("[Auth.Login] warning: failed to cache session: "));
    EXPECT_FALSE(log.nowhere("[Auth.Login] warning: failed to import patients: database error: "));
    // The session lives only in the value that Login returned. Reading the cache without a
    // database means not signed in, and the code check answers false.
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);
    EXPECT_FALSE(auth.ValidateSecurityCode("9876").value());
    // Sign-out does report the failure, unlike the two reads above, because it cannot confirm that
    // the cached session is gone.
    auto out = auth.Logout();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("database error: "));
}

}  // namespace
}  // namespace dosarin
