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
    syncService.SetContext(ctx);
    syncService.StartAutoSync(ctx);
    notificationService.Start(ctx);
    if (registersAtLogin)
        if (auto enabled = autostart.EnableUnlessTurnedOff(); !enabled)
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

// Binds one of the page's operations after checking, when this file compiles, that it takes
// the number of arguments its line in the bind list says.
template <size_t Fewest, size_t Most = Fewest, class Op, class S>
void bindForPage(Bridge& bridge, const char* name, Op op, S& service) {
    static_assert(
        bridge_detail::Arity<Op>::fewest == Fewest && bridge_detail::Arity<Op>::most == Most,
        "the bind list's argument count differs from the operation's parameters");
    bridge.bind(name, op, service);
}

// One line per operation: service, member, operation, then the number of arguments the page
// sends (the fewest and, where trailing ones may be left out, the most).
#define DOSARIN_BIND(Service, member, Op, ...) \
    bindForPage<__VA_ARGS__>(bridge, #Service "." #Op, &Service::Op, member)

// The page's operations, and no others: what the scheduler, start-up or nobody uses
// (ReminderService.GetDueReminders, which takes the due reminders away from the scheduler,
// NotificationService.Stop, SystemAutostart.Enable and Disable, which would leave the
// person's choice behind, PatientService.SavePatient, ...) is not offered, so a script
// holding browser mode's token cannot call it either. The page's
// wrappers (frontend/src/lib/backend.js) and this list must name the same operations with the
// same argument counts; bindList.test.js checks both ways.
void App::bind(Bridge& bridge) {
    DOSARIN_BIND(PatientService, patientService, AddMedications, 2);
    DOSARIN_BIND(PatientService, patientService, CreateFullPatient, 1);
    DOSARIN_BIND(PatientService, patientService, DeletePatient, 1);
    DOSARIN_BIND(PatientService, patientService, FindPatients, 1);
    DOSARIN_BIND(PatientService, patientService, GetPatient, 1);
    DOSARIN_BIND(PatientService, patientService, GetPatientCount, 0);
    DOSARIN_BIND(PatientService, patientService, GetPatients, 0);
    DOSARIN_BIND(PatientService, patientService, RevealPhone, 2, 4);
    DOSARIN_BIND(PatientService, patientService, SearchPatients, 1);
    DOSARIN_BIND(PatientService, patientService, UndoDelete, 1);
    DOSARIN_BIND(PatientService, patientService, UpdatePatient, 1);

    DOSARIN_BIND(MedicationService, medicationService, DeleteMedication, 1);
    DOSARIN_BIND(MedicationService, medicationService, GetActiveMedicationCount, 0);
    DOSARIN_BIND(MedicationService, medicationService, GetMedicationList, 0);
    DOSARIN_BIND(MedicationService, medicationService, GetMedicationsByPatient, 1);
    DOSARIN_BIND(MedicationService, medicationService, UpdateMedication, 2);

    DOSARIN_BIND(ReminderService, reminderService, DeleteReminder, 1);
    DOSARIN_BIND(ReminderService, reminderService, GetActiveReminderCount, 0);
    DOSARIN_BIND(ReminderService, reminderService, GetReminders, 0);
    DOSARIN_BIND(ReminderService, reminderService, GetRemindersByPatient, 1);
    DOSARIN_BIND(ReminderService, reminderService, GetRemindersPage, 0, 2);
    DOSARIN_BIND(ReminderService, reminderService, GetUpcomingReminders, 1);
    DOSARIN_BIND(ReminderService, reminderService, SaveReminder, 1);
    DOSARIN_BIND(ReminderService, reminderService, ToggleReminder, 1);

    DOSARIN_BIND(CallService, callService, ExportCallList, 2);
    DOSARIN_BIND(CallService, callService, GetCallHistory, 1, 3);
    DOSARIN_BIND(CallService, callService, GetCallReport, 0, 2);
    DOSARIN_BIND(CallService, callService, GetContactHistory, 1, 3);
    DOSARIN_BIND(CallService, callService, GetLateList, 0, 2);
    DOSARIN_BIND(CallService, callService, GetTodaysCalls, 0);
    DOSARIN_BIND(CallService, callService, GetTodaysCallsPage, 0, 2);
    DOSARIN_BIND(CallService, callService, RecordCallOutcome, 1);
    DOSARIN_BIND(CallService, callService, RemoveFromLateList, 1);
    DOSARIN_BIND(CallService, callService, SnoozeReminder, 1);

    DOSARIN_BIND(AuthService, authService, FinishImport, 0);
    DOSARIN_BIND(AuthService, authService, GetCachedAuth, 0);
    DOSARIN_BIND(AuthService, authService, GetLocalRecords, 0);
    DOSARIN_BIND(AuthService, authService, Login, 2);
    DOSARIN_BIND(AuthService, authService, Logout, 0);
    DOSARIN_BIND(AuthService, authService, RemoveLocalRecords, 2);

    DOSARIN_BIND(NotificationService, notificationService, TestAlarm, 0);

    DOSARIN_BIND(UpdateService, updateService, CheckForUpdate, 0);
    DOSARIN_BIND(UpdateService, updateService, GetCurrentVersion, 0);

    DOSARIN_BIND(SyncService, syncService, CheckNetwork, 0);
    DOSARIN_BIND(SyncService, syncService, GetPendingUploads, 0);
    DOSARIN_BIND(SyncService, syncService, GetSyncStatus, 0);
    DOSARIN_BIND(SyncService, syncService, SyncToCloud, 0);

    DOSARIN_BIND(SystemAutostart, autostart, IsEnabled, 0);
    DOSARIN_BIND(SystemAutostart, autostart, TurnOff, 0);
    DOSARIN_BIND(SystemAutostart, autostart, TurnOn, 0);

    bridge.setGate([this](std::string_view name) -> std::optional<Error> {
        if (worksSignedOut(name) || authService.IsSignedIn()) return std::nullopt;
        return Error("not signed in", ErrorKind::NotSignedIn);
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
    };
    return std::ranges::find(kOpen, name) != std::end(kOpen);
}

#undef DOSARIN_BIND

}  // namespace dosarin
