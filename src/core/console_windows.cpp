#include <windows.h>

#include "core/console.h"

namespace dosarin {

// A program of the desktop gets no standard handles; a handle that leads nowhere the
// system knows of counts as none.
bool hasStandardError() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace dosarin
