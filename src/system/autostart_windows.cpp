// The Windows registration: the string value "Dosarin" under the current user's Run key,
// holding the running executable's full path in double quotes. The key is only opened,
// never created. Errors are the system's own texts.
#include <windows.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "system/autostart.h"

namespace dosarin {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Dosarin";

// Falls back to the number when the system has no text for the code, so the result is never empty:
// "system error 5", for example.
std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        // The first conversion only measures. As n is passed as the length, no terminator is
        // counted and size is exactly the UTF-8 byte count.
        int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                       nullptr);
        text.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), size, nullptr,
                            nullptr);
        // System texts end in a full stop and a line break; "Access is denied.\r\n" becomes
        // "Access is denied", which fits inside a longer message.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
            text.pop_back();
    }
    // FormatMessageW allocated this buffer itself, so it has to be released with LocalFree.
    if (buffer != nullptr) LocalFree(buffer);
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

std::string toUtf8(const std::wstring& wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

Result<std::wstring> executablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail(systemMessage(GetLastError()));
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // the path complete. The buffer grows from 260 to 520, 1040 and so on.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
    }
}

// Closes the key on every way out of the calling method; made only after the open has succeeded.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
};

}  // namespace

Result<> SystemAutostart::Enable() {
    auto path = executablePath();
    if (!path) return std::unexpected(path.error());
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return fail(systemMessage(static_cast<DWORD>(rc)));
    KeyCloser closer{key};
    // The quotes keep a path with spaces together as one program name when the command line is
    // read at login.
    const std::wstring data = L"\"" + *path + L"\"";
    // The size is in bytes and includes the terminator: a 10-character path is 12 with its quotes,
    // so (12 + 1) * 2 = 26 bytes. An existing value is overwritten.
    rc = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(systemMessage(static_cast<DWORD>(rc)));
    logf("Autostart enabled for {}", toUtf8(*path));
    return {};
}

Result<> SystemAutostart::Disable() {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return fail(systemMessage(static_cast<DWORD>(rc)));
    KeyCloser closer{key};
    rc = RegDeleteValueW(key, kValueName);
    // The value was already absent, which counts as success but is not logged as a change.
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return fail(systemMessage(static_cast<DWORD>(rc)));
    logLine("Autostart disabled");
    return {};
}

// A key or value that cannot be opened or queried reads as false, so this method returns no error.
Result<bool> SystemAutostart::IsEnabled() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    KeyCloser closer{key};
    DWORD type = 0;
    // Asks for the type alone; the stored path is not fetched.
    if (RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

}  // namespace dosarin
