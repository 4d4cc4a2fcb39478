// The person's choice about start at login, the same on every system: the registration
// itself is the platform's (autostart_linux.cpp, autostart_windows.cpp).
#include "system/autostart.h"

#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"

namespace dosarin {
namespace {

std::string turnedOffPath() {
    return getAppDataDir() + "/" + std::string(SystemAutostart::kTurnedOffFile);
}

bool turnedOff() {
    auto file = files::readFile(turnedOffPath(), 1);
    return !file || !file->missing;  // a file that cannot be read still says "off"
}

}  // namespace

Result<> SystemAutostart::TurnOn() {
    const std::string path = turnedOffPath();
    if (std::remove(path.c_str()) != 0 && turnedOff())
        return fail("cannot keep the choice: cannot remove " + path);
    return Enable();
}

Result<> SystemAutostart::TurnOff() {
    if (auto disabled = Disable(); !disabled) return disabled;
    if (auto kept = files::replaceFile(
            turnedOffPath(),
            "Start at login was turned off in Dosarin's Settings; turning it on there removes "
            "this file.\n");
        !kept)
        return fail("start at login is off, but the choice could not be kept: " +
                    kept.error().message);
    return {};
}

Result<> SystemAutostart::EnableUnlessTurnedOff() {
    if (turnedOff()) {
        logLine("Autostart left off, as chosen in Settings");
        return {};
    }
    return Enable();
}

}  // namespace dosarin
