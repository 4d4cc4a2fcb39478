#include "core/field_protection.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/crypto.h"
#include "core/files.h"

namespace dosarin {
namespace {

constexpr size_t kNonceSize = crypto::kGcmNonceSize;
constexpr size_t kTagSize = crypto::kGcmTagSize;

std::mutex keyMutex;
FieldKey fieldKey{};

std::atomic<uint64_t> keyGeneration{0};

Result<crypto::Gcm*> keyedCipher() {
    uint64_t generation = keyGeneration.load(std::memory_order_acquire);
    if (generation == 0) return fail("encryption key not loaded");
    crypto::Gcm* gcm = crypto::threadGcm(generation, [] {
        std::lock_guard lock(keyMutex);
        return fieldKey;
    });
    if (gcm == nullptr) return fail("cipher: AES-256-GCM is not available");
    return gcm;
}

// Nonces come from a per-thread pool filled from the secure random source 4 KiB at a time:
// a separate draw for every field costs about 2 µs, ten times the sealing itself. The pool
// is refilled after a fork, so a child never repeats its parent's nonces.
bool nextNonce(unsigned char* out) {
    struct Pool {
        unsigned char bytes[kNonceSize * 341];
        size_t used = sizeof bytes;
        uint64_t generation = 0;
    };
    thread_local Pool pool;
    const uint64_t generation = crypto::randomPoolGeneration();
    const bool guarded = generation != 0;
    if (!guarded || pool.used + kNonceSize > sizeof pool.bytes || pool.generation != generation) {
        if (!crypto::randomBytes(pool.bytes, sizeof pool.bytes)) return false;
        pool.used = guarded ? 0 : sizeof pool.bytes - kNonceSize;  // no pooling without the guard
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
    // Anything after the 64th character is ignored.
    auto read = files::readFile(path, 64);
    if (!read) return {ReadOutcome::Unreadable, {}, read.error().message};
    if (read->missing || read->text.size() < 64) return {ReadOutcome::NoKey};
    auto bytes = fromHex(read->text);
    if (!bytes) return {ReadOutcome::NoKey};
    KeyRead r{ReadOutcome::Key};
    std::memcpy(r.key.data(), bytes->data(), 32);
    return r;
}

// Writes the new key to a private temporary file and renames it into place, so a reader
// never sees a partly written key. The caller holds the directory lock.
Result<> installKey(const std::string& path, const FieldKey& key) {
    return files::replaceFile(
        path, toHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
}

}  // namespace

Result<FieldKey> loadOrCreateKey(const std::string& dataDir) {
    const std::string path = dataDir + "/.dosarin_key";
    // A key file found open to others is narrowed to its owner before it is used.
    files::narrowToOwner(path);
    KeyRead found = readKeyFile(path);
    if (found.outcome == ReadOutcome::Key) return found.key;
    if (found.outcome == ReadOutcome::Unreadable) return fail(found.error);

    files::DirectoryLock lock(dataDir);
    if (!lock.error().empty())
        return failWrap("failed to save encryption key", Error(lock.error()));
    // Another process may have created the key while this one waited for the lock.
    found = readKeyFile(path);
    if (found.outcome == ReadOutcome::Key) return found.key;
    if (found.outcome == ReadOutcome::Unreadable) return fail(found.error);

    FieldKey key;
    if (!crypto::randomBytes(key.data(), key.size()))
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
    auto gcm = keyedCipher();
    if (!gcm) return std::unexpected(gcm.error());

    std::string out(kNonceSize + text.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (!nextNonce(bytes)) return fail("random source failed");
    if (!(*gcm)->seal(bytes, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      bytes + kNonceSize, bytes + kNonceSize + text.size()))
        return fail("cipher: encryption failed");
    return toHex(out);
}

Result<std::string> DecryptField(std::string_view protectedText) {
    if (protectedText.empty()) return std::string();
    auto raw = fromHex(protectedText);
    if (!raw) return std::unexpected(raw.error());
    auto gcm = keyedCipher();
    if (!gcm) return std::unexpected(gcm.error());
    if (raw->size() < kNonceSize) return fail("ciphertext too short");
    if (raw->size() < kNonceSize + kTagSize) return fail("cipher: message authentication failed");

    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    size_t cipherLen = raw->size() - kNonceSize - kTagSize;
    std::string plain(cipherLen, '\0');
    if (!(*gcm)->open(bytes, bytes + kNonceSize, cipherLen, bytes + kNonceSize + cipherLen,
                      reinterpret_cast<unsigned char*>(plain.data())))
        return fail("cipher: message authentication failed");
    return plain;
}

std::string HashField(std::string_view text) {
    const crypto::Sha256Digest digest = crypto::sha256(text);
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<ProtectedPhone> protectPhone(std::string_view phone) {
    auto sealed = EncryptField(phone);
    if (!sealed) return std::unexpected(sealed.error());
    return ProtectedPhone{maskPhone(phone), std::move(*sealed),
                          phone.empty() ? std::string() : HashField(phone)};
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
