// The Windows start-at-login registration against a real registry (run under Wine by
// scripts/test-windows, from a folder whose path holds blanks). It rewrites the current
// user's Run key, so it runs only in a throwaway registry: DOSARIN_TEST_REGISTRY=throwaway.
// Prints one line per failed check and closes with "N passed, N failed".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include DOSARIN_AUTOSTART_HEADER

namespace {

using dosarin::SystemAutostart;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Dosarin";

int passed = 0, failed = 0;

// A failed check is printed and counted but does not stop the run, so later checks still execute.
// The two counters feed the closing line and the exit status in main.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// Filled by the sink that main installs and shared by the tests. A test that counts lines clears
// it first, so lines from earlier steps do not count.
std::vector<std::string> logLines;

// Converts in two calls: the first only measures, the second fills a buffer of that size. The
// length is passed explicitly, so a NUL inside or at the end of the text is converted too instead
// of ending it.
std::string utf8(const std::wstring& wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The returned count leaves out the terminating NUL, so the string holds the path alone.
std::wstring exePath() {
    wchar_t buffer[4096];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
    return std::wstring(buffer, n);
}

struct Value {
    bool exists = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Reads the value with the Win32 API directly, so the checks do not rely on SystemAutostart to
// judge itself. A missing key or value leaves exists false.
Value readValue() {
    Value v;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return v;
    DWORD size = 0;
    // With no buffer this call reports only the type and the size in bytes; the second call
    // fetches the data.
    if (RegQueryValueExW(key, kValueName, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
        v.data.resize(size);
        v.exists = RegQueryValueExW(key, kValueName, nullptr, &v.type, v.data.data(), &size) ==
                   ERROR_SUCCESS;
        v.data.resize(size);
    }
    RegCloseKey(key);
    return v;
}

// Stores exactly size bytes, so string data must include its NUL in the count. The Run key must
// already exist, because this opens it without creating it.
void writeRaw(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    RegSetValueExW(key, kValueName, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

// Counts exact matches of the whole line; each comparison adds 0 or 1.
int countLines(const std::string& line) {
    int n = 0;
    for (const auto& l : logLines) n += l == line;
    return n;
}

// With no Run key at all: the key is only opened, never created, so every operation
// reports the system's error (or false) and nothing is written.
void withoutTheRunKey() {
    RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey);
    SystemAutostart autostart;
    auto enabled = autostart.Enable();
    check(!enabled && !enabled.error().message.empty(), "Enable without the key fails");
    if (!enabled) std::printf("  (Enable's error: %s)\n", enabled.error().message.c_str());
    auto disabled = autostart.Disable();
    check(!disabled && !disabled.error().message.empty(), "Disable without the key fails");
    check(autostart.IsEnabled() == false, "IsEnabled without the key is false");
    HKEY key = nullptr;
    // RegOpenKeyExW never creates a key, so this probe cannot bring about what it looks for.
    check(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS,
          "the key was not created");
    check(logLines.empty(), "no log line without the key");
}

void enableWritesTheQuotedPath() {
    HKEY key = nullptr;
    // Puts back the key that withoutTheRunKey deleted; the later tests need it too.
    RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegCloseKey(key);
    logLines.clear();

    SystemAutostart autostart;
    check(autostart.IsEnabled() == false, "IsEnabled before Enable is false");
    check(autostart.Enable().has_value(), "Enable succeeds");
    check(autostart.IsEnabled() == true, "IsEnabled after Enable is true");

    const std::wstring path = exePath();
    // Without a blank in the path, the run would not exercise the case that makes the quotes
    // necessary.
    check(path.find(L' ') != std::wstring::npos, "the test runs from a path with blanks");
    const std::wstring quoted = L"\"" + path + L"\"";
    Value v = readValue();
    check(v.exists && v.type == REG_SZ, "the value is a REG_SZ");
    // UTF-16 with its terminating NUL.
    check(v.data.size() == (quoted.size() + 1) * sizeof(wchar_t), "the data holds the NUL");
    // Built from pointer and length, so the stored NUL stays in the string and the comparison
    // below must append one. A 10-character path gives 12 with quotes, 13 with the NUL, 26 bytes.
    std::wstring data(reinterpret_cast<const wchar_t*>(v.data.data()),
                      v.data.size() / sizeof(wchar_t));
    check(data == quoted + L'\0', "the data is the quoted executable path: " + utf8(data));
    check(countLines("Autostart enabled for " + utf8(path)) == 1, "Enable logs the path");
}

// Only string values count as a registration; Enable replaces any other kind.
void valueTypes() {
    SystemAutostart autostart;
    const DWORD number = 1;
    // An array, not a pointer, so sizeof below yields the whole text with its NUL: 25 characters,
    // 50 bytes.
    const wchar_t text[] = L"\"C:\\Dosarin\\dosarin.exe\"";
    const BYTE bytes[] = {1, 2, 3};
    struct Case {
        const char* name;
        DWORD type;
        const void* data;
        DWORD size;
        bool enabled;
    };
    // The REG_MULTI_SZ size of 5 characters is a, NUL, b, NUL and the literal's own NUL, which
    // closes the list.
    const Case cases[] = {
        {"REG_DWORD", REG_DWORD, &number, sizeof number, false},
        {"REG_BINARY", REG_BINARY, bytes, sizeof bytes, false},
        {"REG_MULTI_SZ", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t), false},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, text, sizeof text, true},
        {"REG_SZ of another path", REG_SZ, text, sizeof text, true},
    };
    for (const Case& c : cases) {
        // Overwrites the REG_SZ that Enable left in the previous round, so each case starts from
        // its own type.
        writeRaw(c.type, c.data, c.size);
        check(autostart.IsEnabled() == c.enabled, std::string("IsEnabled with a ") + c.name +
                                                      " value is " +
                                                      (c.enabled ? "true" : "false"));
        check(autostart.Enable().has_value(), std::string("Enable over a ") + c.name);
        Value v = readValue();
        check(v.type == REG_SZ && autostart.IsEnabled() == true,
              std::string("Enable replaced the ") + c.name + " with a REG_SZ");
    }
}

void disableTwice() {
    SystemAutostart autostart;
    check(autostart.Enable().has_value(), "Enable before Disable");
    // Drops what Enable logged, so that the count below covers the two Disable calls alone.
    logLines.clear();
    check(autostart.Disable().has_value(), "the first Disable succeeds");
    check(!readValue().exists, "Disable removed the value");
    // A missing value counts as success, whereas a missing Run key is an error, as
    // withoutTheRunKey checks.
    check(autostart.Disable().has_value(), "the second Disable succeeds");
    check(countLines("Autostart disabled") == 1 && logLines.size() == 1,
          "only the first Disable logs \"Autostart disabled\"");
    check(autostart.IsEnabled() == false, "IsEnabled after Disable is false");
}

}  // namespace

int main() {
    const char* registry = std::getenv("DOSARIN_TEST_REGISTRY");
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    if (registry == nullptr || std::string(registry) != "throwaway") {
        std::fprintf(stderr,
                     "refusing to run: this test rewrites the current user's Run key; "
                     "set DOSARIN_TEST_REGISTRY=throwaway in a throwaway registry\n");
        return 2;
    }
    // The sink receives a view, so each line is copied into a string of its own.
    dosarin::setLogSinkForTesting([](std::string_view line) { logLines.emplace_back(line); });
    // The order matters: the first test needs an empty log and removes the key, the second creates
    // it again, and the last two work on that key.
    withoutTheRunKey();
    enableWritesTheQuotedPath();
    valueTypes();
    disableTwice();
    dosarin::setLogSinkForTesting({});
    std::printf("autostart_windows: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
