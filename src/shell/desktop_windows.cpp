/*
 * Launches a page in Edge or the default browser and deals with the windows that result. The
 * results feed one another: the path from findEdge goes into edgeCommandLine, that line into
 * startProgram, the process id into windowsOf, and a window from there into raise. No state is
 * kept between calls, so the caller holds the process ids.
 */
#include "shell/desktop_windows.h"

#include <shellapi.h>

#include <algorithm>

#include "core/windows_text.h"

namespace dosarin::desktop {
namespace {

constexpr const wchar_t* kEdgeAppPath =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // The failure value has every bit set, the directory bit included, so it is compared by itself
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The key's default value (a path), if there is one. A REG_EXPAND_SZ value is read as
// REG_SZ, its environment variables expanded.
std::optional<std::wstring> defaultValue(HKEY root, const wchar_t* subKey, DWORD view) {
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | view;
    // The first read passes no buffer and only asks for the size in bytes. Less than one wide
    // character counts as no value.
    if (RegGetValueW(root, subKey, nullptr, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes < sizeof(wchar_t))
        return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    // If the value has grown since the size was read, this call fails and the value counts as
    // absent.
    if (RegGetValueW(root, subKey, nullptr, flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // The size counts the terminating null and may exceed the text, so the string is cut at the
    // first null; otherwise the quote check below would look at a null as the last character.
    value.resize(wcsnlen(value.c_str(), value.size()));
    // App Paths values are now and then written with quotes around them.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

HWND findControlWindow() {
    if (HWND window = FindWindowExW(nullptr, nullptr, kControlWindowClass, nullptr)) return window;
    // Where no desktop can hold a window, the control window is a message-only one.
    return FindWindowExW(HWND_MESSAGE, nullptr, kControlWindowClass, nullptr);
}

std::wstring quoteArgument(std::wstring_view argument) {
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character shows their meaning. Before a quote,
        // n of them become 2n + 1, the last escaping the quote: a\"b gives a\\\"b. Before anything
        // else they stay as they are.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

std::optional<std::wstring> findEdge() {
    const struct {
        HKEY root;
        DWORD view;
    } places[] = {{HKEY_CURRENT_USER, 0},
                  {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
                  {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY}};
    // A registration whose file is gone does not end the search; the next place is tried.
    for (const auto& place : places)
        if (auto path = defaultValue(place.root, kEdgeAppPath, place.view); path && isFile(*path))
            return path;
    return std::nullopt;
}

std::wstring edgeCommandLine(const std::wstring& edge, std::string_view address,
                             const std::wstring& profileDir, int width, int height) {
    std::wstring line = quoteArgument(edge);
    for (const std::wstring& argument :
         {L"--app=" + windows::widen(address), L"--user-data-dir=" + profileDir,
          L"--window-size=" + std::to_wstring(width) + L"," + std::to_wstring(height),
          std::wstring(L"--no-first-run"), std::wstring(L"--no-default-browser-check")}) {
        line += L' ';
        line += quoteArgument(argument);
    }
    return line;
}

Started startProgram(const std::wstring& program, std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence the by-value parameter and its mutable
    // data().
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return {0, windows::errorText(GetLastError())};
    // Closing both handles does not end the process; it only gives up this program's hold on it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {process.dwProcessId, {}};
}

std::string openInDefaultBrowser(std::string_view address) {
    const std::wstring target = windows::widen(address);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // No message box of the system's on failure: the caller logs the error.
    execute.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    execute.lpVerb = L"open";
    execute.lpFile = target.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&execute)) return {};
    return windows::errorText(GetLastError());
}

std::vector<HWND> windowsOf(const std::vector<DWORD>& processIds) {
    struct Search {
        const std::vector<DWORD>* ids;
        std::vector<HWND> found;
    } search{&processIds, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (std::ranges::find(*s->ids, owner) == s->ids->end()) return TRUE;
            const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
            // WS_CAPTION is made of two style bits, so the whole mask is compared; a window with
            // only a border has one of them and must not pass.
            if ((IsWindowVisible(window) || IsIconic(window)) &&
                GetWindow(window, GW_OWNER) == nullptr && (style & WS_CAPTION) == WS_CAPTION)
                s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void raise(HWND window) {
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    if (SetForegroundWindow(window)) return;
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = window;
    // Caption and task-bar button flash until the window comes to the foreground.
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
}

}  // namespace dosarin::desktop
