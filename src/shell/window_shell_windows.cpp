// The window on Windows: browser mode's front on 127.0.0.1 (http_shell.cpp) serves the page,
// its calls and its events, and the page is opened as an application window of the system's
// Edge (desktop_windows.h), or in the default browser where there is no Edge.
//
// - The address given to the browser carries a one-time launch code, never the run's token
//   (PageDoor::launchAddress): a process's command line can be read by the same user's
//   other processes and by administrators, and a browser keeps its start address in its
//   history; a code used once opens nothing more. The token reaches the browser only as the
//   page's cookie, in Edge's profile folder ("edge" in the data directory, owner only).
// - A hidden control window on a thread of its own carries the notification-area icon
//   ("Open Dosarin", "Quit") and takes its commands as WM_COMMAND; a second start of the
//   program and the installer send the same commands to it.
// - Closing the browser window ends nothing: the back-end keeps running and checking for
//   alarms. An alarm raises the window, or opens a new one when no page is open (the alarm
//   waits in browser mode's front for the page that opens).
// - One running instance per user session (a named mutex): a second start asks it to open
//   its window, and ends with status 0.
// - "Quit", Ctrl-C (a start from a console), taskkill without /f (WM_CLOSE) and the end of
//   the session all end run() the same way: the back-end is shut down ("Dosarin shutdown
//   complete") and the program exits with 0.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/console.h"
#include "core/log.h"
#include "core/windows_text.h"
#include "shell/desktop_windows.h"
#include "shell/shell.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;
using desktop::kOpenCommand;
using desktop::kQuitCommand;

constexpr UINT kIconMessage = WM_APP + 1;   // the icon's mouse and keyboard events
constexpr UINT kAlarmMessage = WM_APP + 2;  // an alarm is due
constexpr UINT kStopMessage = WM_APP + 3;   // run() is ending
constexpr UINT kIconId = 1;
constexpr size_t kKeptProcesses = 8;
// A second start waits this long for the running instance's control window.
constexpr auto kHandOverWait = 10s;
// A window opened waits this long at most for its page; until the page has come, alarms open
// no other window.
constexpr auto kWindowOnItsWay = 60s;

// Whether this process is to be the running instance (it then holds the mutex until it
// ends), or has handed over to the one running (false).
Result<bool> claimRunningInstance() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, desktop::kInstanceMutex);
    // Without the mutex there is no telling; the data directory's lock still keeps a second
    // instance off the same data.
    if (mutex == nullptr) return true;
    const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
    for (;;) {
        const DWORD waited = WaitForSingleObject(mutex, 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;  // never closed
        if (HWND running = desktop::findControlWindow()) {
            DWORD processId = 0;
            GetWindowThreadProcessId(running, &processId);
            AllowSetForegroundWindow(processId);
            PostMessageW(running, WM_COMMAND, kOpenCommand, 0);
            CloseHandle(mutex);
            return false;
        }
        // The running instance is still starting, or is on its way out.
        if (std::chrono::steady_clock::now() > deadline) {
            CloseHandle(mutex);
            return fail("Dosarin is already running but does not answer; try again in a moment");
        }
        Sleep(100);
    }
}

std::wstring windowsPath(std::string path) {
    std::ranges::replace(path, '/', '\\');
    return windows::widen(path);
}

class WindowShell : public Shell {
  public:
    Result<> run(const ShellConfig& config) override {
        auto first = claimRunningInstance();
        if (!first) return tellDesktop(std::unexpected(first.error()));
        if (!*first) {
            logLine("Dosarin is already running; its window was brought to the front");
            return {};
        }
        window_ = config.window;
        profileDir_ = windowsPath(getAppDataDir() + "/edge");

        HttpShellOptions options;
        options.onListening = [this](PageDoor& door) {
            {
                std::lock_guard lock(doorMutex_);
                door_ = &door;
            }
            post(WM_COMMAND, kOpenCommand);
        };
        options.keptForNextPage = {"reminder:alarm"};
        options.onEvent = [this](std::string_view name) {
            if (name == "reminder:alarm") post(kAlarmMessage, 0);
        };
        auto http = makeHttpShell(std::move(options));
        {
            std::lock_guard lock(mutex_);
            http_ = http.get();
            if (quitAsked_) http_->quit();
        }
        startControl();
        auto ran = http->run(config);
        {
            std::lock_guard lock(mutex_);
            http_ = nullptr;
        }
        {
            std::lock_guard lock(doorMutex_);
            door_ = nullptr;
        }
        SetEvent(finished_);
        stopControl();
        return tellDesktop(std::move(ran));
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quitAsked_ = true;
        if (http_) http_->quit();
    }

    ~WindowShell() override { CloseHandle(finished_); }

  private:
    // A start that fails with no console to say so in shows the reason in a message box.
    static Result<> tellDesktop(Result<> ran) {
        if (!ran && !hasStandardError())
            MessageBoxW(nullptr,
                        windows::widen("Dosarin could not start: " + ran.error().message).c_str(),
                        L"Dosarin", MB_OK | MB_ICONERROR);
        return ran;
    }

    void startControl() {
        std::promise<void> ready;
        auto made = ready.get_future();
        control_ = std::thread([this, &ready] { controlLoop(ready); });
        made.wait();
    }

    void stopControl() {
        if (controlWindow_ != nullptr) PostMessageW(controlWindow_, kStopMessage, 0, 0);
        if (control_.joinable()) control_.join();
    }

    void post(UINT message, WPARAM wParam) {
        if (controlWindow_ != nullptr) PostMessageW(controlWindow_, message, wParam, 0);
    }

    // The control thread: its window, the icon, and every opening and raising of the window.
    void controlLoop(std::promise<void>& ready) {
        // ShellExecuteExW wants a single-threaded apartment.
        const HRESULT com =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &WindowShell::windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = desktop::kControlWindowClass;
        RegisterClassExW(&windowClass);
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A top-level window (never shown), so that the end of the session, taskkill and a
        // restarted task bar reach it; a message-only one where no desktop can hold windows.
        HWND window = CreateWindowExW(0, desktop::kControlWindowClass, L"Dosarin", WS_OVERLAPPED, 0,
                                      0, 0, 0, nullptr, nullptr, instance, this);
        if (window == nullptr)
            window = CreateWindowExW(0, desktop::kControlWindowClass, L"Dosarin", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, instance, this);
        if (window == nullptr)
            logf("Warning: cannot make the window's control window: {}",
                 windows::errorText(GetLastError()));
        controlWindow_ = window;
        if (window != nullptr) addIcon();
        ready.set_value();
        MSG message;
        while (window != nullptr && GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (icon_.hIcon != nullptr) DestroyIcon(icon_.hIcon);
        if (SUCCEEDED(com)) CoUninitialize();
    }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
        return self->handle(window, message, wParam, lParam);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == taskbarCreated_ && taskbarCreated_ != 0) {
            addIcon();  // the task bar was (re)made, at login or after Explorer restarted
            return 0;
        }
        switch (message) {
            case WM_COMMAND:
                if (LOWORD(wParam) == kOpenCommand) openOrRaise(false);
                if (LOWORD(wParam) == kQuitCommand) {
                    closeWindows();
                    quit();
                }
                return 0;
            case kAlarmMessage:
                openOrRaise(true);
                return 0;
            case kIconMessage:
                iconEvent(LOWORD(lParam), wParam);
                return 0;
            case WM_CLOSE:  // taskkill without /f
                quit();
                return 0;
            case WM_QUERYENDSESSION:
                return TRUE;
            case WM_ENDSESSION:
                // The session ends once this returns: shut down first.
                if (wParam) {
                    quit();
                    WaitForSingleObject(finished_, 10'000);
                }
                return 0;
            case kStopMessage:
                closeWindows();
                if (iconShown_) Shell_NotifyIconW(NIM_DELETE, &icon_);
                iconShown_ = false;
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    void addIcon() {
        if (icon_.cbSize == 0) {
            icon_.cbSize = sizeof icon_;
            icon_.hWnd = controlWindow_;
            icon_.uID = kIconId;
            icon_.uCallbackMessage = kIconMessage;
            icon_.hIcon = static_cast<HICON>(LoadImageW(
                GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
            wcscpy_s(icon_.szTip, L"Dosarin");
        }
        icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        // No task bar yet (a start at login can come before it): TaskbarCreated adds it.
        iconShown_ = Shell_NotifyIconW(NIM_ADD, &icon_);
        if (!iconShown_) return;
        icon_.uVersion = NOTIFYICON_VERSION_4;
        iconVersion4_ = Shell_NotifyIconW(NIM_SETVERSION, &icon_);
    }

    // The icon's events: with version 4 the system says "select" and "context menu"; an
    // older task bar sends the plain mouse messages.
    void iconEvent(UINT event, WPARAM anchor) {
        POINT at{};
        if (iconVersion4_) {
            at = {static_cast<short>(LOWORD(anchor)), static_cast<short>(HIWORD(anchor))};
            if (event == NIN_SELECT || event == NIN_KEYSELECT) openOrRaise(false);
            if (event == WM_CONTEXTMENU) showMenu(at);
        } else {
            GetCursorPos(&at);
            if (event == WM_LBUTTONUP) openOrRaise(false);
            if (event == WM_RBUTTONUP) showMenu(at);
        }
    }

    // The icon's menu; the chosen item comes back as WM_COMMAND.
    void showMenu(POINT at) {
        HMENU menu = CreatePopupMenu();
        AppendMenuW(menu, MF_STRING, kOpenCommand, L"Open Dosarin");
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, kQuitCommand, L"Quit");
        SetMenuDefaultItem(menu, kOpenCommand, FALSE);
        // So that the menu closes when the person clicks elsewhere.
        SetForegroundWindow(controlWindow_);
        const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y,
                         controlWindow_, nullptr);
        PostMessageW(controlWindow_, WM_NULL, 0, 0);
        DestroyMenu(menu);
    }

    // "Open Dosarin", a second start, or an alarm: raise the window Edge shows the page in,
    // else open one. An alarm opens none while a page is open elsewhere (the default
    // browser: it rings there), or while the last window opened is on its way (its page has
    // not come yet): the alarms of one check come together, and all wait for that page.
    void openOrRaise(bool alarm) {
        std::lock_guard lock(doorMutex_);
        if (door_ == nullptr) return;
        if (auto windows = desktop::windowsOf(edgeProcesses_); !windows.empty()) {
            desktop::raise(windows.front());
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const uint64_t visits = door_->pageVisits();
        if (alarm && (door_->pageOpen() ||
                      (opened_ && visits == visitsAtOpen_ && now - lastOpened_ < kWindowOnItsWay)))
            return;
        opened_ = true;
        lastOpened_ = now;
        visitsAtOpen_ = visits;
        const std::string address = door_->launchAddress();
        // Edge, started by this process, may take the foreground for its window.
        AllowSetForegroundWindow(ASFW_ANY);
        if (auto edge = desktop::findEdge()) {
            auto started = desktop::startProgram(
                *edge, desktop::edgeCommandLine(*edge, address, profileDir_, window_.width,
                                                window_.height));
            if (started.processId != 0) {
                // A start while Edge runs on this profile hands the address to the running
                // Edge, which then shows the window.
                if (edgeProcesses_.size() >= kKeptProcesses)
                    edgeProcesses_.erase(edgeProcesses_.begin());
                edgeProcesses_.push_back(started.processId);
                return;
            }
            logf("Warning: cannot start Edge for the window: {}", started.error);
        } else if (!toldNoEdge_) {
            logLine("Edge was not found; the page opens in the default browser");
            toldNoEdge_ = true;
        }
        if (auto error = desktop::openInDefaultBrowser(address); !error.empty())
            logf("Warning: cannot open the page in the default browser: {}", error);
    }

    // Closes the windows Edge shows the page in, as their close button would.
    void closeWindows() {
        std::lock_guard lock(doorMutex_);
        for (HWND window : desktop::windowsOf(edgeProcesses_)) PostMessageW(window, WM_CLOSE, 0, 0);
    }

    WindowOptions window_;
    std::wstring profileDir_;

    std::mutex mutex_;  // http_, quitAsked_
    Shell* http_ = nullptr;
    bool quitAsked_ = false;
    HANDLE finished_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // run() is past its end

    std::thread control_;
    HWND controlWindow_ = nullptr;  // set before the control thread says it is ready
    UINT taskbarCreated_ = 0;
    NOTIFYICONDATAW icon_{};
    bool iconShown_ = false;
    bool iconVersion4_ = false;

    std::mutex doorMutex_;  // door_ and what opening the window keeps
    PageDoor* door_ = nullptr;
    std::vector<DWORD> edgeProcesses_;
    bool opened_ = false;
    std::chrono::steady_clock::time_point lastOpened_;
    uint64_t visitsAtOpen_ = 0;
    bool toldNoEdge_ = false;
};

}  // namespace

std::unique_ptr<Shell> makeWindowShell() {
    return std::make_unique<WindowShell>();
}

}  // namespace dosarin
