#include "shell/app.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/database.h"
#include "core/log.h"

namespace dosarin {

namespace {

std::optional<std::chrono::milliseconds> millisFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    std::string_view value(text);
    long long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size() || ms < 1 || ms > 86'400'000)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds alarmCheckPeriod() {
    return millisFromEnvironment("DOSARIN_ALARM_CHECK_MS")
        .value_or(NotificationService::kDefaultPeriod);
}

SyncTiming syncTiming() {
    SyncTiming timing;
    if (auto first = millisFromEnvironment("DOSARIN_AUTOSYNC_FIRST_MS")) timing.firstLook = *first;
    if (auto period = millisFromEnvironment("DOSARIN_AUTOSYNC_PERIOD_MS"))
        timing.lookPeriod = *period;
    return timing;
}

void App::startup(LifetimeContext context) {
    ctx = context;
    if (auto db = GetDB(); !db)
        logf("Warning: Failed to initialize database: {}", db.error().message);
    ensureSchemaUpdates();
    syncService.SetContext(ctx);
    syncService.StartAutoSync(ctx);
    notificationService.Start(ctx);
    if (auto enabled = autostart.Enable(); !enabled)
        logf("Warning: Failed to enable autostart on boot: {}", enabled.error().message);
    logLine("Dosarin started successfully");
}

void App::shutdown(LifetimeContext) {
    notificationService.Stop();
    // A look that outlasts StopAutoSync's short wait finds the store closed.
    syncService.StopAutoSync();
    CloseDB();
    logLine("Dosarin shutdown complete");
}

std::string App::signedInEmail() {
    auto session = authService.GetCachedAuth();
    return session && session->is_logged_in ? session->email : std::string();
}

// The page's operations: each bound once, with its parameter and result types deduced.
#define DOSARIN_BIND(Service, member, Op) bridge.bind(#Service "." #Op, &Service::Op, member)

void App::bind(Bridge& bridge) {
    DOSARIN_BIND(PatientService, patientService, AddMedications);
    DOSARIN_BIND(PatientService, patientService, CreateFullPatient);
    DOSARIN_BIND(PatientService, patientService, DeletePatient);
    DOSARIN_BIND(PatientService, patientService, GetPatient);
    DOSARIN_BIND(PatientService, patientService, GetPatientCount);
    DOSARIN_BIND(PatientService, patientService, GetPatients);
    DOSARIN_BIND(PatientService, patientService, RevealPhone);
    DOSARIN_BIND(PatientService, patientService, SavePatient);
    DOSARIN_BIND(PatientService, patientService, SearchPatients);

    DOSARIN_BIND(MedicationService, medicationService, DeleteMedication);
    DOSARIN_BIND(MedicationService, medicationService, GetActiveMedicationCount);
    DOSARIN_BIND(MedicationService, medicationService, GetAllMedications);
    DOSARIN_BIND(MedicationService, medicationService, GetMedication);
    DOSARIN_BIND(MedicationService, medicationService, GetMedicationList);
    DOSARIN_BIND(MedicationService, medicationService, GetMedicationsByPatient);
    DOSARIN_BIND(MedicationService, medicationService, SaveMedication);

    DOSARIN_BIND(ReminderService, reminderService, DeleteReminder);
    DOSARIN_BIND(ReminderService, reminderService, GetActiveReminderCount);
    DOSARIN_BIND(ReminderService, reminderService, GetDueReminders);
    DOSARIN_BIND(ReminderService, reminderService, GetReminders);
    DOSARIN_BIND(ReminderService, reminderService, GetRemindersByPatient);
    DOSARIN_BIND(ReminderService, reminderService, GetUpcomingReminders);
    DOSARIN_BIND(ReminderService, reminderService, SaveReminder);
    DOSARIN_BIND(ReminderService, reminderService, ToggleReminder);

    DOSARIN_BIND(CallService, callService, GetContactHistory);
    DOSARIN_BIND(CallService, callService, GetTodaysCalls);
    DOSARIN_BIND(CallService, callService, RecordCallOutcome);
    DOSARIN_BIND(CallService, callService, SnoozeReminder);

    DOSARIN_BIND(AuthService, authService, FinishImport);
    DOSARIN_BIND(AuthService, authService, GetCachedAuth);
    DOSARIN_BIND(AuthService, authService, GetLocalRecords);
    DOSARIN_BIND(AuthService, authService, Login);
    DOSARIN_BIND(AuthService, authService, Logout);
    DOSARIN_BIND(AuthService, authService, RemoveLocalRecords);
    DOSARIN_BIND(AuthService, authService, ValidateSecurityCode);

    DOSARIN_BIND(NotificationService, notificationService, GetNotificationStatus);
    DOSARIN_BIND(NotificationService, notificationService, Stop);
    DOSARIN_BIND(NotificationService, notificationService, TestAlarm);

    DOSARIN_BIND(UpdateService, updateService, CheckForUpdate);
    DOSARIN_BIND(UpdateService, updateService, GetCurrentVersion);

    DOSARIN_BIND(SyncService, syncService, CheckNetwork);
    DOSARIN_BIND(SyncService, syncService, GetPendingUploads);
    DOSARIN_BIND(SyncService, syncService, GetSyncStatus);
    DOSARIN_BIND(SyncService, syncService, SyncToCloud);

    DOSARIN_BIND(SystemAutostart, autostart, Disable);
    DOSARIN_BIND(SystemAutostart, autostart, Enable);
    DOSARIN_BIND(SystemAutostart, autostart, IsEnabled);

    bridge.setGate([this](std::string_view name) -> std::optional<std::string> {
        if (worksSignedOut(name) || authService.IsSignedIn()) return std::nullopt;
        return std::string("not signed in");
    });
}

bool App::worksSignedOut(std::string_view name) {
    // The sign-in screen's operations (the removal of another pharmacy's records among
    // them) and those that read no record.
    static constexpr std::string_view kOpen[] = {
        "AuthService.GetCachedAuth",
        "AuthService.GetLocalRecords",
        "AuthService.Login",
        "AuthService.Logout",
        "AuthService.RemoveLocalRecords",
        "UpdateService.CheckForUpdate",
        "UpdateService.GetCurrentVersion",
        "SyncService.CheckNetwork",
        "NotificationService.GetNotificationStatus",
    };
    return std::ranges::find(kOpen, name) != std::end(kOpen);
}

#undef DOSARIN_BIND

}  // namespace dosarin
