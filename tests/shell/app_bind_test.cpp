// The application object: the operations it offers the page (all of them, each once, in bind
// order) and the wiring between its services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/app.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

TEST(AppBind, OffersEveryOperationInBindOrder) {
    testing::TempHome home;
    App app;
    Bridge bridge;
    app.bind(bridge);
    const std::vector<std::string> expected = {
        "PatientService.AddMedications",
        "PatientService.CreateFullPatient",
        "PatientService.DeletePatient",
        "PatientService.GetPatient",
        "PatientService.GetPatientCount",
        "PatientService.GetPatients",
        "PatientService.RevealPhone",
        "PatientService.SavePatient",
        "PatientService.SearchPatients",
        "MedicationService.DeleteMedication",
        "MedicationService.GetActiveMedicationCount",
        "MedicationService.GetAllMedications",
        "MedicationService.GetMedication",
        "MedicationService.GetMedicationList",
        "MedicationService.GetMedicationsByPatient",
        "MedicationService.SaveMedication",
        "ReminderService.DeleteReminder",
        "ReminderService.GetActiveReminderCount",
        "ReminderService.GetDueReminders",
        "ReminderService.GetReminders",
        "ReminderService.GetRemindersByPatient",
        "ReminderService.GetUpcomingReminders",
        "ReminderService.SaveReminder",
        "ReminderService.ToggleReminder",
        "AuthService.GetCachedAuth",
        "AuthService.Login",
        "AuthService.Logout",
        "AuthService.LogoutDiscardingUnsynced",
        "AuthService.ValidateSecurityCode",
        "NotificationService.GetNotificationStatus",
        "NotificationService.Stop",
        "NotificationService.TestAlarm",
        "UpdateService.CheckForUpdate",
        "UpdateService.GetCurrentVersion",
        "SyncService.CheckNetwork",
        "SyncService.GetPendingUploads",
        "SyncService.GetSyncStatus",
        "SyncService.SyncToCloud",
        "SystemAutostart.Disable",
        "SystemAutostart.Enable",
        "SystemAutostart.IsEnabled",
    };
    EXPECT_EQ(bridge.names(), expected);
    // Start-up's own operations are not offered to the page.
    for (const char* name :
         {"NotificationService.Start", "SyncService.SetContext", "SyncService.StartAutoSync"})
        EXPECT_FALSE(bridge.has(name)) << name;
}

// The patients' security-code check is the sign-in service's, against the cached session.
TEST(AppWiring, RevealPhoneAsksTheCachedSession) {
    testing::TempHome home;
    App app;
    Patient patient;
    patient.first_name = "Ama";
    patient.phone = "0244123456";
    ASSERT_TRUE(app.patientService.SavePatient(patient));
    auto noSession = app.patientService.RevealPhone(1, "4321");
    ASSERT_FALSE(noSession);
    EXPECT_EQ(noSession.error().message, "invalid security code");
    AuthSession session;
    session.email = "demo@pharmacy.test";
    session.security_code = "4321";
    session.session_token = "token";
    ASSERT_TRUE(app.authService.cacheSession(session));
    EXPECT_EQ(app.patientService.RevealPhone(1, "4321").value_or("?"), "0244123456");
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

}  // namespace
}  // namespace dosarin
