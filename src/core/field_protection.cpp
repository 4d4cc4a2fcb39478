#include "core/field_protection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace dosarin {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex keyMutex;
FieldKey fieldKey{};

std::string osError(std::string_view op, const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
    return fmt::format("{} {}: {}", op, path, reason);
}

// The AES-256-GCM implementation is fetched once; each thread keeps one context.
const EVP_CIPHER* gcmCipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Each thread keeps one sealing and one opening context, keyed once per key: a call then
// only sets its nonce.
struct ThreadContexts {
    CipherCtx seal{EVP_CIPHER_CTX_new()};
    CipherCtx open{EVP_CIPHER_CTX_new()};
    uint64_t keyGeneration = 0;
};

std::atomic<uint64_t> keyGeneration{0};

Result<ThreadContexts*> keyedContexts() {
    thread_local ThreadContexts contexts;
    uint64_t generation = keyGeneration.load(std::memory_order_acquire);
    if (generation == 0) return fail("encryption key not loaded");
    const EVP_CIPHER* cipher = gcmCipher();
    if (cipher == nullptr || !contexts.seal || !contexts.open)
        return fail("cipher: AES-256-GCM is not available");
    if (contexts.keyGeneration != generation) {
        FieldKey key;
        {
            std::lock_guard lock(keyMutex);
            key = fieldKey;
        }
        if (EVP_EncryptInit_ex2(contexts.seal.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(contexts.open.get(), cipher, key.data(), nullptr, nullptr) != 1)
            return fail("cipher: AES-256-GCM is not available");
        contexts.keyGeneration = generation;
    }
    return &contexts;
}

// Counts forks, so a pool of random bytes filled before a fork is never used after it.
std::atomic<uint64_t> forkGeneration{1};

void countFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Nonces come from a per-thread pool filled from the secure random source 4 KiB at a time:
// a separate draw for every field costs about 2 µs, ten times the sealing itself. The pool
// is refilled after a fork, so a child never repeats its parent's nonces.
bool nextNonce(unsigned char* out) {
    static const bool registered = pthread_atfork(nullptr, nullptr, countFork) == 0;
    struct Pool {
        unsigned char bytes[kNonceSize * 341];
        size_t used = sizeof bytes;
        uint64_t generation = 0;
    };
    thread_local Pool pool;
    const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (!registered || pool.used + kNonceSize > sizeof pool.bytes ||
        pool.generation != generation) {
        if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) return false;
        pool.used =
            registered ? 0 : sizeof pool.bytes - kNonceSize;  // no pooling without the fork hook
        pool.generation = generation;
    }
    std::memcpy(out, pool.bytes + pool.used, kNonceSize);
    pool.used += kNonceSize;
    return true;
}

enum class ReadOutcome { Key, NoKey, Unreadable };

struct KeyRead {
    ReadOutcome outcome;
    FieldKey key{};
    std::string error;
};

KeyRead readKeyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {ReadOutcome::NoKey};
        return {ReadOutcome::Unreadable, {}, osError("open", path, errno)};
    }
    std::string text;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return {ReadOutcome::Unreadable, {}, osError("read", path, err)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() >= 64) break;  // anything after the 64th character is ignored
    }
    ::close(fd);
    if (text.size() < 64) return {ReadOutcome::NoKey};
    auto bytes = fromHex(std::string_view(text).substr(0, 64));
    if (!bytes) return {ReadOutcome::NoKey};
    KeyRead r{ReadOutcome::Key};
    std::memcpy(r.key.data(), bytes->data(), 32);
    return r;
}

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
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

// Writes the new key to a private temporary file and renames it into place, so a reader
// never sees a partly written key. The caller holds the directory lock.
Result<> installKey(const std::string& path, const FieldKey& key) {
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(osError("open", tmp, errno));
    std::string hex =
        toHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    auto written = writeAll(fd, hex, tmp);
    if (written && ::fsync(fd) != 0) written = fail(osError("sync", tmp, errno));
    ::close(fd);
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
        written = fail(osError("rename", path, errno));
    if (!written) ::unlink(tmp.c_str());
    return written;
}

// An exclusive lock on the data directory itself, held while a key is created, so that
// processes (or threads) starting together on a fresh directory create exactly one key.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        } else {
            error_ = osError("open", dir, errno);
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    const std::string& error() const { return error_; }

  private:
    int fd_;
    std::string error_;
};

}  // namespace

Result<FieldKey> loadOrCreateKey(const std::string& dataDir) {
    const std::string path = dataDir + "/.dosarin_key";
    // A key file found open to others is narrowed to its owner before it is used.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0600);
    KeyRead found = readKeyFile(path);
    if (found.outcome == ReadOutcome::Key) return found.key;
    if (found.outcome == ReadOutcome::Unreadable) return fail(found.error);

    DirectoryLock lock(dataDir);
    if (!lock.error().empty())
        return failWrap("failed to save encryption key", Error(lock.error()));
    // Another process may have created the key while this one waited for the lock.
    found = readKeyFile(path);
    if (found.outcome == ReadOutcome::Key) return found.key;
    if (found.outcome == ReadOutcome::Unreadable) return fail(found.error);

    FieldKey key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return failWrap("failed to generate encryption key", Error("random source failed"));
    if (auto ok = installKey(path, key); !ok)
        return failWrap("failed to save encryption key", ok.error());
    return key;
}

void setFieldKey(const FieldKey& key) {
    std::lock_guard lock(keyMutex);
    fieldKey = key;
    keyGeneration.fetch_add(1, std::memory_order_acq_rel);
}

Result<std::string> EncryptField(std::string_view text) {
    if (text.empty()) return std::string();
    auto contexts = keyedContexts();
    if (!contexts) return std::unexpected(contexts.error());
    EVP_CIPHER_CTX* ctx = (*contexts)->seal.get();

    std::string out(kNonceSize + text.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (!nextNonce(bytes)) return fail("random source failed");
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, bytes, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, bytes + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, bytes + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes + kNonceSize + text.size()) != 1)
        return fail("cipher: encryption failed");
    return toHex(out);
}

Result<std::string> DecryptField(std::string_view protectedText) {
    if (protectedText.empty()) return std::string();
    auto raw = fromHex(protectedText);
    if (!raw) return std::unexpected(raw.error());
    auto contexts = keyedContexts();
    if (!contexts) return std::unexpected(contexts.error());
    EVP_CIPHER_CTX* ctx = (*contexts)->open.get();
    if (raw->size() < kNonceSize) return fail("ciphertext too short");
    if (raw->size() < kNonceSize + kTagSize) return fail("cipher: message authentication failed");

    auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
    size_t cipherLen = raw->size() - kNonceSize - kTagSize;
    std::string plain(cipherLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int len = 0;
    bool ok =
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes, nullptr) == 1 &&
        EVP_DecryptUpdate(ctx, out, &len, bytes + kNonceSize, static_cast<int>(cipherLen)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, bytes + kNonceSize + cipherLen) ==
            1 &&
        EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    if (!ok) return fail("cipher: message authentication failed");
    return plain;
}

std::string HashField(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once
    EVP_Digest(text.data(), text.size(), digest, &size, sha256, nullptr);
    return toHex(std::string_view(reinterpret_cast<char*>(digest), size));
}

std::string maskPhone(std::string_view phone) {
    if (phone.size() > 4) {
        std::string out(phone.substr(0, 4));
        out += "***";
        out += phone.substr(phone.size() - 4);
        return out;
    }
    return "****";
}

}  // namespace dosarin
