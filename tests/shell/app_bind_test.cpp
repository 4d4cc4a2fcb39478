// The application object: the operations it offers the page (all of them, each once, in bind
// order) and the wiring between its services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/app.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

// An application bound to a bridge in a home of its own, with the two things most tests here
// start from: a patient (id 1) and the demo account's cached session.
struct BoundApp {
    testing::TempHome home;
    App app;
    Bridge bridge;

    BoundApp() { app.bind(bridge); }

    void addPatient() {
        Patient patient;
        patient.first_name = "Ama";
        patient.phone = "08031234567";
        ASSERT_TRUE(app.patientService.SavePatient(patient));
    }

    void signIn() {
        AuthSession session;
        session.email = "demo@pharmacy.test";
        session.security_code = "4321";
        session.session_token = "token";
        session.is_logged_in = true;
        ASSERT_TRUE(app.authService.cacheSession(session));
    }
};

TEST(AppBind, OffersThePagesOperationsOnlyInBindOrder) {
    testing::TempHome home;
    App app;
    Bridge bridge;
    app.bind(bridge);
    const std::vector<std::string> expected = {
        "PatientService.AddMedications",
        "PatientService.CreateFullPatient",
        "PatientService.DeletePatient",
        "PatientService.FindPatients",
        "PatientService.GetPatient",
        "PatientService.GetPatientCount",
        "PatientService.GetPatients",
        "PatientService.RevealPhone",
        "PatientService.SearchPatients",
        "PatientService.UndoDelete",
        "PatientService.UpdatePatient",
        "MedicationService.DeleteMedication",
        "MedicationService.GetActiveMedicationCount",
        "MedicationService.GetMedicationList",
        "MedicationService.GetMedicationsByPatient",
        "MedicationService.UpdateMedication",
        "ReminderService.DeleteReminder",
        "ReminderService.GetActiveReminderCount",
        "ReminderService.GetReminders",
        "ReminderService.GetRemindersByPatient",
        "ReminderService.GetRemindersPage",
        "ReminderService.GetUpcomingReminders",
        "ReminderService.SaveReminder",
        "ReminderService.ToggleReminder",
        "CallService.ExportCallList",
        "CallService.GetCallHistory",
        "CallService.GetCallReport",
        "CallService.GetContactHistory",
        "CallService.GetLateList",
        "CallService.GetTodaysCalls",
        "CallService.GetTodaysCallsPage",
        "CallService.RecordCallOutcome",
        "CallService.RemoveFromLateList",
        "CallService.SnoozeReminder",
        "AuthService.FinishImport",
        "AuthService.GetCachedAuth",
        "AuthService.GetLocalRecords",
        "AuthService.Login",
        "AuthService.Logout",
        "AuthService.RemoveLocalRecords",
        "NotificationService.TestAlarm",
        "UpdateService.CheckForUpdate",
        "UpdateService.GetCurrentVersion",
        "SyncService.CheckNetwork",
        "SyncService.GetPendingUploads",
        "SyncService.GetSyncStatus",
        "SyncService.SyncToCloud",
        "SystemAutostart.IsEnabled",
        "SystemAutostart.TurnOff",
        "SystemAutostart.TurnOn",
    };
    EXPECT_EQ(bridge.names(), expected);
}

// A client holding browser mode's token reaches only the page's operations: the ones that
// took due reminders off the scheduler, silenced the alarms or changed records behind the
// page's back are not there to call, and nothing they would have done happens.
TEST(AppBind, OperationsThePageNeverCallsAreRefused) {
    BoundApp t;
    App& app = t.app;
    Bridge& bridge = t.bridge;
    t.addPatient();
    Reminder due;
    due.patient_id = 1;
    due.title = "Refill";
    due.reminder_time = "00:00";
    due.repeat_pattern = "once";
    due.is_active = true;
    ASSERT_TRUE(app.reminderService.SaveReminder(due));
    const std::pair<const char*, Json> calls[] = {
        {"ReminderService.GetDueReminders", Json::array()},
        {"NotificationService.Stop", Json::array()},
        {"NotificationService.GetNotificationStatus", Json::array()},
        {"PatientService.SavePatient", Json::array({{{"id", 1}, {"first_name", "Eve"}}})},
        {"MedicationService.GetAllMedications", Json::array()},
        {"MedicationService.SaveMedication", Json::array({Json::object()})},
        {"AuthService.ValidateSecurityCode", Json::array({"0000"})},
        {"SystemAutostart.Disable", Json::array()},
        {"NotificationService.Start", Json::array()},
        {"SyncService.StartAutoSync", Json::array()},
    };
    for (const auto& [name, args] : calls) {
        auto outcome = bridge.call(name, args);
        EXPECT_FALSE(outcome.ok) << name;
        EXPECT_EQ(outcome.error, std::string("unknown operation ") + name);
    }
    auto kept = app.patientService.GetPatient(1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->first_name, "Ama");
    auto reminders = app.reminderService.GetReminders();
    ASSERT_TRUE(reminders);
    ASSERT_EQ(reminders->size(), 1u);
    EXPECT_TRUE(reminders->front().is_active) << "the due reminder is still the scheduler's";
}

// The page's session answers name the account and the pharmacy; the security code, the app
// code and the cloud token never leave the back-end.
TEST(AppBind, TheSessionReachesThePageWithoutItsSecrets) {
    testing::TempHome home;
    App app;
    Bridge bridge;
    app.bind(bridge);
    AuthSession session;
    session.email = "demo@pharmacy.test";
    session.security_code = "4321";
    session.app_auth_code = "DEMO-APP-2026";
    session.session_token = "tok-0123456789";
    session.pharmacy_id = "PH-DEMO-001";
    session.pharmacy_name = "Demo Community Pharmacy";
    ASSERT_TRUE(app.authService.cacheSession(session));
    auto cached = bridge.call("AuthService.GetCachedAuth", Json::array());
    ASSERT_TRUE(cached.ok) << cached.error;
    EXPECT_EQ(*cached.result, R"({"email":"demo@pharmacy.test","pharmacy_id":"PH-DEMO-001",)"
                              R"("pharmacy_name":"Demo Community Pharmacy","is_logged_in":true})");
    for (const char* secret : {"4321", "DEMO-APP-2026", "tok-0123456789"})
        EXPECT_EQ(cached.result->find(secret), std::string::npos) << secret;
    // The back-end still has them: the code check and the upload use them.
    EXPECT_EQ(app.authService.cachedSession()->session_token, "tok-0123456789");
}

// While signed out the pharmacy's records stay in the store, and no bound operation that
// reads or writes them runs; the sign-in screen's own operations still do.
TEST(AppBind, WhileSignedOutOnlyTheOperationsWithoutRecordsRun) {
    BoundApp t;
    App& app = t.app;
    Bridge& bridge = t.bridge;
    t.addPatient();
    const Json none = Json::array();
    struct Case {
        const char* name;
        Json args;
    };
    const std::vector<Case> refused = {
        {"PatientService.GetPatients", none},
        {"PatientService.GetPatient", Json::array({1})},
        {"PatientService.SearchPatients", Json::array({"Ama"})},
        {"PatientService.FindPatients", Json::array({Json{{"text", "Ama"}, {"page_size", 10}}})},
        {"PatientService.RevealPhone", Json::array({1, "4321"})},
        {"ReminderService.GetReminders", none},
        {"CallService.GetTodaysCalls", none},
        {"CallService.GetContactHistory", Json::array({1})},
        {"SyncService.GetPendingUploads", none},
        {"SyncService.SyncToCloud", none},
        {"NotificationService.TestAlarm", none},
        {"AuthService.FinishImport", none},
    };
    for (const Case& c : refused) {
        CallOutcome out = bridge.call(c.name, c.args);
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_EQ(out.error, "not signed in") << c.name;
        EXPECT_EQ(out.kind, ErrorKind::NotSignedIn) << c.name;
    }
    for (const char* name : {"AuthService.GetCachedAuth", "AuthService.GetLocalRecords",
                             "UpdateService.GetCurrentVersion", "AuthService.Logout"})
        EXPECT_TRUE(bridge.call(name, none).ok) << name;

    AuthSession session;
    session.email = "demo@pharmacy.test";
    session.security_code = "4321";
    ASSERT_TRUE(app.authService.cacheSession(session));
    CallOutcome listed = bridge.call("PatientService.GetPatients", none);
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_NE(listed.result->find("Ama"), std::string::npos);
    for (const char* name : {"CallService.GetTodaysCalls", "SyncService.GetPendingUploads"})
        EXPECT_TRUE(bridge.call(name, none).ok) << name;
}

// The patients' security-code check is the sign-in service's, against the cached session.
TEST(AppWiring, RevealPhoneAsksTheCachedSession) {
    testing::TempHome home;
    App app;
    Patient patient;
    patient.first_name = "Ama";
    patient.phone = "08031234567";
    ASSERT_TRUE(app.patientService.SavePatient(patient));
    auto noSession = app.patientService.RevealPhone(1, "4321");
    ASSERT_FALSE(noSession);
    EXPECT_EQ(noSession.error().message, "invalid security code");
    AuthSession session;
    session.email = "demo@pharmacy.test";
    session.security_code = "4321";
    session.session_token = "token";
    ASSERT_TRUE(app.authService.cacheSession(session));
    EXPECT_EQ(app.patientService.RevealPhone(1, "4321").value_or("?"), "+2348031234567");
    EXPECT_FALSE(app.patientService.RevealPhone(1, "4322"));
}

// The background work's timing from the environment: only a whole number of milliseconds
// from 1 to one day counts; anything else leaves the default.
TEST(AppTiming, TakesOnlyWholeMillisecondsFromTheEnvironment) {
    using std::chrono::milliseconds;
    struct Case {
        const char* value;  // nullptr: unset
        milliseconds expected;
    };
    const milliseconds fallback = NotificationService::kDefaultPeriod;
    for (const Case& c : {Case{nullptr, fallback}, Case{"250", milliseconds(250)},
                          Case{"86400000", milliseconds(86'400'000)}, Case{"0", fallback},
                          Case{"-5", fallback}, Case{"86400001", fallback}, Case{"12x", fallback},
                          Case{"", fallback}, Case{" 5", fallback}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("DOSARIN_ALARM_CHECK_MS", c.value, 1);
        else
            unsetenv("DOSARIN_ALARM_CHECK_MS");
        EXPECT_EQ(alarmCheckPeriod(), c.expected);
    }
    setenv("DOSARIN_AUTOSYNC_FIRST_MS", "100", 1);
    setenv("DOSARIN_AUTOSYNC_PERIOD_MS", "nope", 1);
    const SyncTiming timing = syncTiming();
    EXPECT_EQ(timing.firstLook, milliseconds(100));
    EXPECT_EQ(timing.lookPeriod, SyncTiming{}.lookPeriod);
    for (const char* name :
         {"DOSARIN_ALARM_CHECK_MS", "DOSARIN_AUTOSYNC_FIRST_MS", "DOSARIN_AUTOSYNC_PERIOD_MS"})
        unsetenv(name);
}

// The page's own code check and the reveal share one lockout; the reveal's audit and the
// call log name the signed-in account; the page may leave the reveal's screen out.
TEST(AppWiring, CodeCheckAndRevealShareTheLockoutAndNameTheAccount) {
    BoundApp t;
    App& app = t.app;
    Bridge& bridge = t.bridge;
    t.addPatient();
    t.signIn();

    auto twoArgs = bridge.call("PatientService.RevealPhone", Json::array({1, "4321"}));
    EXPECT_TRUE(twoArgs.ok) << twoArgs.error;
    auto threeArgs =
        bridge.call("PatientService.RevealPhone", Json::array({1, "4321", "alarm panel"}));
    EXPECT_TRUE(threeArgs.ok) << threeArgs.error;
    auto fourArgs = bridge.call("PatientService.RevealPhone",
                                Json::array({1, "4321", "alarm panel", "patient"}));
    EXPECT_TRUE(fourArgs.ok) << fourArgs.error;
    auto fiveArgs = bridge.call("PatientService.RevealPhone",
                                Json::array({1, "4321", "alarm panel", "patient", 1}));
    EXPECT_EQ(fiveArgs.error,
              "error parsing arguments: PatientService.RevealPhone received 5 argument(s), "
              "expected 2 to 4");
    auto call = app.callService.RecordCallOutcome({1, 0, "Reached", "", ""});
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->account_email, "demo@pharmacy.test");

    for (int i = 0; i < 5; ++i) {
        auto wrong = app.authService.ValidateSecurityCode("0000");
        ASSERT_FALSE(wrong && *wrong);
    }
    auto refused = app.patientService.RevealPhone(1, "4321", "alarm panel");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Too many wrong codes. Try again in 60 seconds.");
    std::vector<std::string> audit;
    ASSERT_TRUE(testing::openDb().query(
        "SELECT account_email || '/' || screen || '/' || succeeded || '/' || reason FROM "
        "phone_reveals ORDER BY id",
        [&](const Row& row) { audit.push_back(row.text(0)); }));
    EXPECT_EQ(audit, (std::vector<std::string>{"demo@pharmacy.test//1/",
                                               "demo@pharmacy.test/alarm panel/1/",
                                               "demo@pharmacy.test/alarm panel/1/",
                                               "demo@pharmacy.test/alarm panel/0/locked out"}));
}

// Hammering the reveal through the bridge cannot grow its log without bound: an unknown
// screen is refused, a lock-out's refusals are one row, and the history comes a page at a
// time.
TEST(AppBind, TheRevealLogStaysBoundedThroughTheBridge) {
    BoundApp t;
    Bridge& bridge = t.bridge;
    t.addPatient();
    t.signIn();

    auto huge = bridge.call("PatientService.RevealPhone",
                            Json::array({1, "4321", std::string(1 << 20, 's')}));
    EXPECT_EQ(huge.error,
              R"(unknown screen: a reveal comes from "patient detail" or "alarm panel")");
    for (int i = 0; i < 205; ++i) {
        auto r = bridge.call("PatientService.RevealPhone", Json::array({1, "0000", "alarm panel"}));
        ASSERT_FALSE(r.ok);
    }
    int64_t rows = 0, attempts = 0;
    ASSERT_TRUE(testing::openDb().queryOne("SELECT COUNT(*), SUM(attempts) FROM phone_reveals",
                                           [&](const Row& row) {
                                               rows = row.int64(0);
                                               attempts = row.int64(1);
                                           }));
    EXPECT_EQ(rows, 5);  // four wrong codes, then the fifth and every refusal of its wait
    EXPECT_EQ(attempts, 205);

    auto history = bridge.call("CallService.GetContactHistory", Json::array({1}));
    ASSERT_TRUE(history.ok) << history.error;
    auto page = parseJson(*history.result);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["total"], 5);
    EXPECT_EQ((*page)["entries"].size(), 5u);
    EXPECT_EQ((*page)["entries"][0]["attempts"], 201);
    auto paged = bridge.call("CallService.GetContactHistory", Json::array({1, 4, 1000}));
    ASSERT_TRUE(paged.ok) << paged.error;
    EXPECT_EQ(parseJson(*paged.result)->at("entries").size(), 1u);
}

}  // namespace
}  // namespace dosarin
