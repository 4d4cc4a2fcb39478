// One running instance per data directory: the running one holds an exclusive lock on
// ".dosarin.lock" in it until the process ends (the system drops the lock with the
// process, however it ends).
#pragma once

#include <string>

#include "core/error.h"

namespace dosarin {

// Takes the lock, or fails with a message that says another instance has it.
Result<> claimDataDirectory(const std::string& dir);

}  // namespace dosarin
