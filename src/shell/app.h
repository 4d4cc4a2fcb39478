// The application object: the nine services, the operations they offer the page, and
// start-up and shut-down as the shell calls them.
#pragma once

#include "calls/call_service.h"
#include "cloud/auth.h"
#include "cloud/sync.h"
#include "core/event_sink.h"
#include "records/medication.h"
#include "records/patient.h"
#include "reminders/notification.h"
#include "reminders/reminder.h"
#include "shell/bridge.h"
#include "system/autostart.h"
#include "system/updater.h"

namespace dosarin {

// Test settings from the environment, read once per App: DOSARIN_ALARM_CHECK_MS (the alarm
// scheduler's period, 30 s unless set), DOSARIN_AUTOSYNC_FIRST_MS and
// DOSARIN_AUTOSYNC_PERIOD_MS (the automatic synchronisation's first look and its period). A
// value that is not a whole number of milliseconds from 1 to one day is ignored.
std::chrono::milliseconds alarmCheckPeriod();
SyncTiming syncTiming();

class App {
  public:
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens the store, starts the automatic synchronisation and the alarm scheduler and
    // registers the program to start at login (unless the person turned that off, or
    // registersAtLogin is false); no step stops the next.
    void startup(LifetimeContext ctx);
    // Stops the alarm scheduler and the automatic synchronisation, then closes the store.
    void shutdown(LifetimeContext ctx);
    // Binds the services' operations for the page, service by service in the bind list's
    // order, operations alphabetically. While signed out only the operations that touch no
    // record of the pharmacy's run (worksSignedOut); the others answer "not signed in".
    void bind(Bridge& bridge);
    static bool worksSignedOut(std::string_view name);

    // Whether start-up registers the program to start at login: the window's starts do;
    // browser mode (--serve), a tool for development and tests, never touches it.
    bool registersAtLogin = true;

    LifetimeContext ctx;
    // The sign-in service comes first: the patients' security-code check (with its
    // lockout), the account named in the call and reveal logs and the synchronisation's
    // session are its.
    AuthService authService;
    PatientService patientService{
        systemClock(),
        [this](const std::string& code) { return authService.ValidateSecurityCode(code); },
        [this] { return signedInEmail(); }};
    CallService callService{systemClock(), [this] { return signedInEmail(); }};
    MedicationService medicationService;
    ReminderService reminderService;
    NotificationService notificationService{systemClock(), alarmCheckPeriod(),
                                            [this] { return authService.IsSignedIn(); }};
    UpdateService updateService;
    // A copy of the sign-in service (it holds only settings): an automatic look that
    // StopAutoSync leaves running may outlive this object.
    SyncService syncService{[auth = authService]() mutable { return auth.cachedSession(); },
                            systemClock(), syncTiming()};
    SystemAutostart autostart;

  private:
    // The cached session's e-mail; empty without one.
    std::string signedInEmail();
};

}  // namespace dosarin
