#include <io.h>
#include <windows.h>

#include <cstdio>

#include "core/console.h"

namespace dosarin {
namespace {

// A handle that leads nowhere the system knows of counts as none.
bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

// A program of the desktop gets no standard handles.
bool hasStandardError() {
    return usable(GetStdHandle(STD_ERROR_HANDLE));
}

void useConsole() {
    constexpr DWORD kStreams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE given[3];
    for (int i = 0; i < 3; ++i) {
        HANDLE handle = GetStdHandle(kStreams[i]);
        given[i] = usable(handle) ? handle : nullptr;
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (GetLastError() == ERROR_ACCESS_DENIED) return;  // it has a console already
        if (!AllocConsole()) return;
    }
    for (int i = 0; i < 3; ++i)
        if (given[i] != nullptr) SetStdHandle(kStreams[i], given[i]);
    // The C library's streams that had nothing behind them write to the console.
    FILE* streams[3] = {nullptr, stdout, stderr};
    for (int i = 1; i < 3; ++i) {
        if (given[i] != nullptr || std::freopen("CONOUT$", "w", streams[i]) == nullptr) continue;
        SetStdHandle(kStreams[i], reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(streams[i]))));
    }
}

}  // namespace dosarin
