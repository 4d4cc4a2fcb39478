// A stand-in for the browser that scripts/test-windows registers in its Wine prefix (as Edge in
// App Paths, and as the handler of http addresses): it appends the command line it was started
// with, as one UTF-8 line, to the file DOSARIN_STAND_IN_LOG names, and ends. The test then
// opens the address it was given in Linux Chromium.
//
// With DOSARIN_STAND_IN_WINDOW naming a second file it stays, as a browser's window does: a
// captioned top-level window, minimised at once, which writes "restored" to that file when it
// is brought back, and "closed" when it is asked to close (and then ends).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t* windowLog = nullptr;

void note(const char* what) {
    FILE* out = _wfopen(windowLog, L"ab");
    if (out == nullptr) return;
    std::fprintf(out, "%s\n", what);
    std::fclose(out);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SIZE && wParam == SIZE_RESTORED) note("restored");
    if (message == WM_CLOSE) {
        note("closed");
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

int stay() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"StandInBrowser";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"StandInBrowser", L"dosarin", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                                  480, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) return 1;
    ShowWindow(window, SW_SHOWMINNOACTIVE);
    note("shown");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

}  // namespace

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
    windowLog = _wgetenv(L"DOSARIN_STAND_IN_WINDOW");
    return windowLog != nullptr ? stay() : 0;
}
