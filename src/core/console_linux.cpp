/*
 * Tells whether descriptor 2 is open, without writing to it.
 */
#include <fcntl.h>
#include <unistd.h>

#include "core/console.h"

namespace dosarin {

bool hasStandardError() {
    // Fails only when closed; one redirected to /dev/null still counts.
    return fcntl(STDERR_FILENO, F_GETFD) != -1;
}

void useConsole() {}

}  // namespace dosarin
