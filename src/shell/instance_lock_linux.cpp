/*
 * Claims a data directory by opening or creating its lock file and asking for the lock without
 * waiting: success leaves the descriptor open, failure closes it and returns the reason.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/instance_lock.h"

namespace dosarin {

Result<> claimDataDirectory(const std::string& dir) {
    const std::string path = dir + "/.dosarin.lock";
    // Kept open for the rest of the process: closing it would release the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return {};
    // Saved first, since close() may overwrite errno and lose the reason the lock was refused.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return fail("Dosarin is already running on the data directory " + dir +
                    "; use that instance or stop it first");
    return fail("cannot lock " + path + ": " + std::strerror(error));
}

}  // namespace dosarin
