// Private files and folders on Linux: modes 0600/0700, flock on a folder, rename(2).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "core/text.h"

namespace dosarin::files {
namespace {

// Gives "<op> <path>: <reason>", as in "open /a/b: permission denied". Callers pass errno by
// value, so nothing done here can change it first.
std::string osError(std::string_view op, const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
    return fmt::format("{} {}: {}", op, path, reason);
}

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
    // write may take fewer bytes than offered: of 64 bytes with 40 taken, the next round sends the
    // other 24. A call interrupted by a signal is simply repeated.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

std::string dataDirectoryPath() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ".";
    std::string dir = std::string(home);
    if (dir.back() != '/') dir += '/';
    dir += ".dosarin";
    return dir;
}

void makePrivateDirectories(const std::string& path) {
    // Starting at 1 keeps the leading '/' from giving an empty part: "/a/b" makes "/a" at i = 2
    // and "/a/b" at i = 4. Parts that exist already are passed over through EEXIST.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
    // Found open to others (made by hand, copied, restored from a backup): owner only.
    struct stat st {};
    // The mask only takes bits away: 0755 becomes 0700, and an owner bit that was off stays off.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
}

void makePrivateFile(const std::string& path) {
    // There is no O_TRUNC, so an existing file keeps its content. The mode counts only at
    // creation, hence the check that follows.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
        ::close(fd);
    }
}

void narrowToOwner(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0600);
}

Result<FileText> readFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Absence is a result, not an error: loadOrCreateKey makes a new key for a missing file
        // but must stop at an unreadable one.
        if (errno == ENOENT || errno == ENOTDIR) return FileText{true, {}};
        return fail(osError("open", path, errno));
    }
    FileText out;
    char buf[256];
    while (out.text.size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(osError("read", path, err));
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Whole buffers are appended, so the text can overshoot: with limit 64, a 100-byte file is
    // read in full and then cut to 64.
    if (out.text.size() > limit) out.text.resize(limit);
    return out;
}

Result<> replaceFile(const std::string& path, std::string_view data) {
    // Beside the target, since rename cannot cross file systems. The process id separates
    // processes, not threads; installKey's caller holds the directory lock.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(osError("open", tmp, errno));
    auto written = writeAll(fd, data, tmp);
    // Flushed before the rename, so the final name never refers to content that has not reached
    // the disk.
    if (written && ::fsync(fd) != 0) written = fail(osError("sync", tmp, errno));
    ::close(fd);
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
        written = fail(osError("rename", path, errno));
    if (!written) ::unlink(tmp.c_str());
    return written;
}

struct DirectoryLock::State {
    int fd = -1;
};

DirectoryLock::DirectoryLock(const std::string& dir) : state_(std::make_unique<State>()) {
    // flock belongs to this open description, so two threads that each open the folder exclude one
    // another too.
    state_->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state_->fd >= 0) {
        while (::flock(state_->fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    } else {
        error_ = osError("open", dir, errno);
    }
}

DirectoryLock::~DirectoryLock() {
    if (state_->fd >= 0) ::close(state_->fd);  // closing releases the lock
}

}  // namespace dosarin::files
