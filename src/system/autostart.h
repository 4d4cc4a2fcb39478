// Start at login for the current user. On Windows: the string value "Dosarin" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the quoted executable path
// (autostart_windows.cpp). Elsewhere: an XDG autostart entry, dosarin.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), whose Exec is the quoted path
// of the running executable (autostart_linux.cpp).
//
// The person's choice (autostart.cpp): on unless they turned it off in Settings, which the
// data directory keeps as the file "start-at-login-off" (kTurnedOffFile) until they turn it
// on again. Each start of the window registers the running program again, so that a program
// moved or reinstalled elsewhere is the one started, unless that file is there; a new
// installation has no such file, so it starts at login. The Windows installer keeps to the
// same file (packaging/windows/installer.nsi).
#pragma once

#include <string_view>

#include "core/error.h"

namespace dosarin {

class SystemAutostart {
  public:
    static constexpr std::string_view kTurnedOffFile = "start-at-login-off";

    // Registers the running executable, replacing any earlier registration.
    Result<> Enable();
    // Removes the registration; no registration is no error.
    Result<> Disable();
    // Whether a registration exists (its target is not compared with this executable).
    Result<bool> IsEnabled();

    // The Settings switch. TurnOn forgets the "off" and registers the running executable;
    // TurnOff removes the registration and keeps the "off" for the starts to come.
    Result<> TurnOn();
    Result<> TurnOff();
    // Start-up's: Enable, unless the person turned start at login off.
    Result<> EnableUnlessTurnedOff();
};

}  // namespace dosarin
