// One running instance per data directory: the running one holds an exclusive lock on
// ".dosarin.lock" in it until the process ends (the system drops the lock with the
// process, however it ends): flock on Linux (instance_lock_linux.cpp), a byte-range lock on
// Windows (instance_lock_windows.cpp).
#pragma once

#include <string>

#include "core/error.h"

namespace dosarin {

// Takes the lock, or fails with a message that says another instance has it.
Result<> claimDataDirectory(const std::string& dir);

}  // namespace dosarin
