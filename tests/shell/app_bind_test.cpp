// The application object: the operations it offers the page (all of them, each once, in bind
// order) and the wiring between its services.
#include <gtest/gtest.h>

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
        "CallService.GetContactHistory",
        "CallService.GetTodaysCalls",
        "CallService.RecordCallOutcome",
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

}  // namespace
}  // namespace dosarin
