// Files and folders the back-end keeps private to the user, one implementation per system
// (files_linux.cpp, files_windows.cpp). Paths are UTF-8 text; '/' separates folders on every
// system. "Owner only" is mode 0600 (files) or 0700 (folders) on Linux and, on Windows, an
// access list that grants the current user alone, inherited by nothing above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dosarin::files {

// The data directory's place: ".dosarin" in $HOME on Linux, in %USERPROFILE% on Windows;
// "." when that variable is unset or empty. Nothing is created.
std::string dataDirectoryPath();

// Creates path and every missing folder above it, owner only; a final folder found open to
// others is narrowed to its owner. Silent on failure: the caller notices when it uses the
// folder.
void makePrivateDirectories(const std::string& path);

// Creates the file (empty) when it is missing, owner only; an existing one open to others is
// narrowed to its owner. Silent on failure, as above.
void makePrivateFile(const std::string& path);

// An existing regular file open to others is narrowed to its owner; anything else is left.
void narrowToOwner(const std::string& path);

struct FileText {
    bool missing = false;  // no such file (or a folder on its way is missing or not a folder)
    std::string text;
};

// The file's first `limit` bytes (all of it by default). Errors: "open <path>: <reason>",
// "read <path>: <reason>", the reason in the system's words starting lower-case.
Result<FileText> readFile(const std::string& path, size_t limit = SIZE_MAX);

// Writes data to a new owner-only file beside path, flushes it to the disk and renames it
// over path, so a reader finds the old content or the new, never a part. Errors: "open
// <tmp>: …", "write <tmp>: …", "sync <tmp>: …", "rename <path>: …"; the temporary file is
// removed on failure.
Result<> replaceFile(const std::string& path, std::string_view data);

// An exclusive lock on a folder, taken by the constructor (which waits for it) and held
// until the object goes; it excludes other processes and other threads of this one. Linux
// locks the folder itself; Windows locks the file ".dosarin_dir.lock" in it.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // "open <dir>: <reason>" when the lock could not be taken; empty when it is held.
    const std::string& error() const { return error_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

}  // namespace dosarin::files
