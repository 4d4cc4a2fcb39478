// A stand-in for the browser that scripts/test-windows registers in its Wine prefix (as Edge in
// App Paths, and as the handler of http addresses): it appends the command line it was started
// with, as one UTF-8 line, to the file DOSARIN_STAND_IN_LOG names, and ends. The test then
// opens the address it was given in Linux Chromium.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
    const wchar_t* log = _wgetenv(L"DOSARIN_STAND_IN_LOG");
    if (log == nullptr) return 1;
    const wchar_t* line = GetCommandLineW();
    const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);
    FILE* out = _wfopen(log, L"ab");
    if (out == nullptr) return 1;
    std::fprintf(out, "%s\n", text.c_str());
    std::fclose(out);
    return 0;
}
