// The instance lock on Windows: a byte-range lock on ".dosarin.lock", which the system
// drops when the process ends.
#include <windows.h>

#include "core/windows_text.h"
#include "shell/instance_lock.h"

namespace dosarin {

Result<> claimDataDirectory(const std::string& dir) {
    const std::string path = dir + "/.dosarin.lock";
    // Kept open for the rest of the process: closing it would release the lock.
    HANDLE file = CreateFileW(windows::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("cannot open " + path + ": " + windows::errorText(GetLastError()));
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return {};
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION)
        return fail("Dosarin is already running on the data directory " + dir +
                    "; use that instance or stop it first");
    return fail("cannot lock " + path + ": " + windows::errorText(error));
}

}  // namespace dosarin
