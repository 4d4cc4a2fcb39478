// What the Windows window asks of the desktop: the system's Edge, found through the
// registry's App Paths, started as an application window on an address, or the default
// browser where there is no Edge; the windows of the Edge processes it started; and the names
// by which a second start finds the running instance. Included only by the _windows.cpp
// files of the shell and by the Windows test tools.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dosarin::desktop {

// The running instance holds this mutex for as long as it runs, and keeps a hidden control
// window of this class, which takes the notification icon's commands as WM_COMMAND:
// kOpenCommand ("Open Dosarin": raise the window, or open it; a second start sends it too)
// and kQuitCommand ("Quit": shut down as Ctrl-C does). The installer asks a running
// instance to quit the same way (packaging/windows/installer.nsi repeats these names).
inline constexpr const wchar_t* kInstanceMutex = L"Local\\com.dosarin.Dosarin.Running";
inline constexpr const wchar_t* kControlWindowClass = L"com.dosarin.Dosarin.Control";
inline constexpr WPARAM kOpenCommand = 1;
inline constexpr WPARAM kQuitCommand = 2;

// The running instance's control window, or null.
HWND findControlWindow();

// One argument as CommandLineToArgvW and the C runtime read it back: in double quotes, with
// the backslashes before a quote (or before the closing one) doubled.
std::wstring quoteArgument(std::wstring_view argument);

// msedge.exe as App Paths registers it, the current user's registration first, then the
// machine's (64-bit view, then 32-bit); only a registered file that exists counts.
std::optional<std::wstring> findEdge();

// Edge's command line for an application window: no tabs, no address bar, the page at
// `address`, the profile (cookies, the window's place) in `profileDir`, `width` × `height`.
std::wstring edgeCommandLine(const std::wstring& edge, std::string_view address,
                             const std::wstring& profileDir, int width, int height);

// Starts `commandLine` (whose first argument is the program); its process id, or the
// system's error text.
struct Started {
    DWORD processId = 0;
    std::string error;
};
Started startProgram(const std::wstring& program, std::wstring commandLine);

// Hands `address` to the default browser (ShellExecuteW); the error text, empty on success.
std::string openInDefaultBrowser(std::string_view address);

// The visible (or minimised) top-level windows of the given processes: an application window
// has a caption and no owner.
std::vector<HWND> windowsOf(const std::vector<DWORD>& processIds);

// Restores a minimised window and brings it to the front; where the system does not let
// this process take the foreground, the window's task-bar button flashes instead.
void raise(HWND window);

}  // namespace dosarin::desktop
