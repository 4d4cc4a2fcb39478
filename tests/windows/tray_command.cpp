// tray_command open|quit: gives the running Dosarin the command its notification icon's menu
// gives ("Open Dosarin", "Quit"): the same WM_COMMAND to its control window. Waits up to 30 s
// for the control window to exist; exits 0 once the command is posted, 1 when there is no
// running instance. For scripts/test-windows.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "shell/desktop_windows.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || (std::wcscmp(argv[1], L"open") != 0 && std::wcscmp(argv[1], L"quit") != 0)) {
        std::fprintf(stderr, "usage: tray_command open|quit\n");
        return 2;
    }
    const WPARAM command = std::wcscmp(argv[1], L"open") == 0 ? dosarin::desktop::kOpenCommand
                                                              : dosarin::desktop::kQuitCommand;
    for (int i = 0; i < 300; ++i) {
        if (HWND window = dosarin::desktop::findControlWindow()) {
            if (PostMessageW(window, WM_COMMAND, command, 0)) return 0;
        }
        Sleep(100);
    }
    std::fprintf(stderr, "tray_command: no running Dosarin\n");
    return 1;
}
