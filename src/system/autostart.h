// Start at login for the current user. On Windows: the string value "Dosarin" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the quoted executable path
// (autostart_windows.cpp). Elsewhere: an XDG autostart entry, dosarin.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), whose Exec is the quoted path
// of the running executable (autostart_linux.cpp).
#pragma once

#include "core/error.h"

namespace dosarin {

class SystemAutostart {
  public:
    // Registers the running executable, replacing any earlier registration.
    Result<> Enable();
    // Removes the registration; no registration is no error.
    Result<> Disable();
    // Whether a registration exists (its target is not compared with this executable).
    Result<bool> IsEnabled();
};

}  // namespace dosarin
