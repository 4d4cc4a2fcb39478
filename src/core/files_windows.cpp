// Private files and folders on Windows: an access list that grants the current user alone
// (protected from inheritance), a byte-range lock on a file in the folder, MoveFileExW.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/windows_text.h"

namespace dosarin::files {
namespace {

using windows::errorText;
using windows::widen;

// err is a GetLastError value; callers fetch it before any further system call can replace it.
std::string osError(std::string_view op, const std::string& path, DWORD err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += errorText(err);
    return text;
}

// A security descriptor whose access list grants the current user alone; for folders the
// grant is inherited by what is created inside. Not copyable: it points into itself.
class OwnerOnly {
  public:
    // Goes from the process token to the user's SID, then to an access list with one entry, then
    // to the descriptor that carries it. Any early return leaves ok_ false: attributes() then
    // gives null and applyTo does nothing.
    explicit OwnerOnly(bool folder) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        // The first call has no buffer and serves only to learn the size; the second fills user_,
        // which holds both the TOKEN_USER and the SID it points to.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool gotUser =
            size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!gotUser) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that DWORD is
        // subtracted to avoid counting it twice. For a 28-byte SID: 8 + 12 - 4 + 28 = 44 bytes.
        const DWORD aclSize =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl_.resize(aclSize);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        // Files and subfolders created later in the folder take over the grant; a file has nothing
        // to pass on.
        const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        // The order matters: the list must be initialised before an entry is added, and the
        // descriptor before the list is attached. SE_DACL_PROTECTED keeps inheritable entries of
        // the parent folder out.
        ok_ = InitializeAcl(acl, aclSize, ACL_REVISION) &&
              AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) &&
              InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // For CreateFileW and CreateDirectoryW; null (the default access) when it could not be
    // built.
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

    // Replaces an existing object's access list.
    void applyTo(const std::wstring& path) {
        if (!ok_) return;
        // Only the access list is replaced; owner and group are passed as null and stay as they
        // are. The PROTECTED flag also drops entries inherited from the folder above.
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, reinterpret_cast<PACL>(acl_.data()), nullptr);
    }

  private:
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    // attributes_ points to this descriptor, which points into acl_, so the object must outlive
    // each call that is given attributes().
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

bool isFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRegularFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // Reparse points, symbolic links among them, do not count as regular files, so narrowToOwner
    // leaves them alone.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

Result<> writeAll(HANDLE file, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so large data goes in chunks of at most 0x10000000
        // bytes (256 MiB): 600 MiB is offered as 256, 256 and 88.
        const DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr))
            return fail(osError("write", path, GetLastError()));
        // Advances by what was really written, which may be less than the chunk.
        data.remove_prefix(written);
    }
    return {};
}

}  // namespace

std::string dataDirectoryPath() {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    if (profile == nullptr || *profile == L'\0') return ".";
    std::string dir = windows::narrow(profile);
    // "C:\Users\a" gains a separator, while a profile that already ends in one, such as "C:\",
    // does not get a second.
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    dir += ".dosarin";
    return dir;
}

void makePrivateDirectories(const std::string& path) {
    OwnerOnly security(true);
    // Both separators end a part: "C:/a/b" gives "C:" at i = 2, "C:/a" at i = 4 and the whole path
    // at i = 6.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            const std::wstring part = widen(path.substr(0, i));
            // Folders that exist are passed over with their access lists untouched; only the last
            // one is narrowed, after the loop.
            if (isFolder(part)) continue;
            // Another process may create the folder between the check above and this call, so
            // "already exists" counts as success.
            if (!CreateDirectoryW(part.c_str(), security.attributes()) &&
                GetLastError() != ERROR_ALREADY_EXISTS)
                return;
        }
    }
    // Made by hand, copied or restored from a backup, it may be open to others.
    const std::wstring folder = widen(path);
    if (isFolder(folder)) security.applyTo(folder);
}

void makePrivateFile(const std::string& path) {
    OwnerOnly security(false);
    const std::wstring wide = widen(path);
    // OPEN_ALWAYS keeps the content of an existing file. The security attributes take effect only
    // when the file is created, so an existing one needs applyTo below.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // After a successful OPEN_ALWAYS the last error tells whether the file was there before. It
    // must be read before CloseHandle, which may change it.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    CloseHandle(file);
    if (existed) security.applyTo(wide);
}

void narrowToOwner(const std::string& path) {
    const std::wstring wide = widen(path);
    // The current access list is not examined: every regular file that reaches applyTo gets the
    // new one.
    if (!isRegularFile(wide)) return;
    OwnerOnly security(false);
    security.applyTo(wide);
}

Result<FileText> readFile(const std::string& path, size_t limit) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // Either the file or a folder on its way is missing. This is reported as a result, so that
        // callers can tell it from a file that exists but cannot be opened.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileText{true, {}};
        return fail(osError("open", path, err));
    }
    FileText out;
    char buf[4096];
    while (out.text.size() < limit) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            // Taken before CloseHandle can replace it.
            DWORD err = GetLastError();
            CloseHandle(file);
            return fail(osError("read", path, err));
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        out.text.append(buf, n);
    }
    CloseHandle(file);
    // The last read may go past the limit: with limit 64, a 100-byte file arrives whole and is cut
    // here.
    if (out.text.size() > limit) out.text.resize(limit);
    return out;
}

Result<> replaceFile(const std::string& path, std::string_view data) {
    // In the same folder as the target, with the process id to keep two processes apart. Threads
    // of one process would share the name, so they must take turns on a path.
    const std::string tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId());
    const std::wstring wideTmp = widen(tmp);
    OwnerOnly security(false);
    // Share mode 0 keeps others from opening the file while it is partly written. CREATE_ALWAYS
    // empties one left behind under the same name.
    HANDLE file = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, security.attributes(),
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(osError("open", tmp, GetLastError()));
    auto written = writeAll(file, data, tmp);
    // The content must be on the disk before the file takes over the final name.
    if (written && !FlushFileBuffers(file)) written = fail(osError("sync", tmp, GetLastError()));
    // Must come before the move: the handle shares nothing, so moving the file while it is open
    // would fail.
    CloseHandle(file);
    if (written && !MoveFileExW(wideTmp.c_str(), widen(path).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        written = fail(osError("rename", path, GetLastError()));
    // Reached with an error from any step above; after a successful move the temporary name no
    // longer exists.
    if (!written) DeleteFileW(wideTmp.c_str());
    return written;
}

struct DirectoryLock::State {
    HANDLE file = INVALID_HANDLE_VALUE;
};

DirectoryLock::DirectoryLock(const std::string& dir) : state_(std::make_unique<State>()) {
    // A folder cannot be locked here, so a file in it stands for it.
    OwnerOnly security(false);
    // Everything is shared so that a second process can open the file too and then wait at
    // LockFileEx, instead of failing here. The file stays in the folder after the lock is
    // released.
    state_->file =
        CreateFileW(widen(dir + "/.dosarin_dir.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (state_->file == INVALID_HANDLE_VALUE) {
        error_ = osError("open", dir, GetLastError());
        return;
    }
    // Offset 0 and length 1 lock the first byte, which works on an empty file because a range may
    // lie past the end. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder.
    OVERLAPPED whole{};
    if (!LockFileEx(state_->file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        error_ = osError("open", dir, GetLastError());
        CloseHandle(state_->file);
        // Marks the handle as gone, so the destructor does not close it a second time.
        state_->file = INVALID_HANDLE_VALUE;
    }
}

DirectoryLock::~DirectoryLock() {
    if (state_->file != INVALID_HANDLE_VALUE) CloseHandle(state_->file);  // releases the lock
}

}  // namespace dosarin::files
