// The cryptographic primitives on the system's CNG (bcrypt). The algorithm providers are
// opened once and kept for the life of the process; a key handle belongs to one Gcm.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <atomic>
#include <mutex>

#include "core/crypto.h"

namespace dosarin::crypto {
namespace {

// Negative NTSTATUS values are warnings and errors; zero and positive ones are success or
// information.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// A provider opened once; null when the system has none.
BCRYPT_ALG_HANDLE openProvider(const wchar_t* algorithm, const wchar_t* chainingMode) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
    // Keys made from the provider take over its chaining mode, so it is set before any key exists.
    // The size is in bytes and counts the terminator: the 15 characters of the GCM name give 32.
    if (chainingMode != nullptr &&
        !succeeded(BCryptSetProperty(
            handle, BCRYPT_CHAINING_MODE,
            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chainingMode)),
            static_cast<ULONG>((wcslen(chainingMode) + 1) * sizeof(wchar_t)), 0))) {
        // An AES provider left in its default mode would not do GCM, so it is closed and reported
        // as absent.
        BCryptCloseAlgorithmProvider(handle, 0);
        return nullptr;
    }
    return handle;
}

BCRYPT_ALG_HANDLE sha256Provider() {
    static BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_SHA256_ALGORITHM, nullptr);
    return handle;
}

BCRYPT_ALG_HANDLE gcmProvider() {
    static BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
    return handle;
}

// The result points at the caller's nonce and tag without copying them, so both must outlive the
// call that uses it. Encrypting writes the tag through this pointer and decrypting reads it. The
// initialising macro zeroes the other fields, which means no additional data.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(const unsigned char* nonce,
                                               const unsigned char* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce);
    info.cbNonce = kGcmNonceSize;
    info.pbTag = const_cast<PUCHAR>(tag);
    info.cbTag = kGcmTagSize;
    return info;
}

}  // namespace

bool randomBytes(unsigned char* out, size_t size) {
    while (size > 0) {
        // CNG takes a 32-bit length, so larger requests go in pieces of 1 GiB: 2.5 GiB takes three
        // calls.
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (!succeeded(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

uint64_t randomPoolGeneration() {
    return 1;  // no fork here
}

Sha256Digest sha256(std::string_view data) {
    Sha256Digest out{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (sha256Provider() == nullptr ||
        !succeeded(BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        return out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t left = data.size();
    bool ok = true;
    while (ok && left > 0) {
        // Hashing in pieces gives the same digest as one call. Empty data skips the loop and still
        // goes through the finishing step.
        const ULONG chunk = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
        ok = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0));
        bytes += chunk;
        left -= chunk;
    }
    if (ok) BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
    BCryptDestroyHash(hash);
    return out;
}

bool equalDigests(const Sha256Digest& a, const Sha256Digest& b) {
    // The differences of all bytes are gathered before the one test at the end; volatile keeps the
    // compiler from leaving the loop early.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A null key means not keyed, and seal() and open() then refuse.
struct Gcm::State {
    BCRYPT_KEY_HANDLE key = nullptr;

    void drop() {
        if (key != nullptr) BCryptDestroyKey(key);
        key = nullptr;
    }
};

Gcm::Gcm() : state_(std::make_unique<State>()) {}

// Freeing State alone would leak the key, since its handle is a plain value without a destructor.
Gcm::~Gcm() {
    state_->drop();
}

bool Gcm::setKey(const AesKey& key) {
    // The old key goes first, so without a provider seal() and open() fail instead of going on
    // with it. No other thread may be using this object meanwhile.
    state_->drop();
    if (gcmProvider() == nullptr) return false;
    return succeeded(BCryptGenerateSymmetricKey(gcmProvider(), &state_->key, nullptr, 0,
                                                const_cast<PUCHAR>(key.data()),
                                                static_cast<ULONG>(key.size()), 0));
}

bool Gcm::seal(const unsigned char* nonce, const unsigned char* plain, size_t size,
               unsigned char* out, unsigned char* tag) {
    // The lengths below are cast to 32 bits; without this check 4 GiB + 16 bytes would be handled
    // as 16.
    if (state_->key == nullptr || size > 0xffffffffu) return false;
    auto info = modeInfo(nonce, tag);
    ULONG written = 0;
    // The whole message goes through in one call, with no IV buffer and no chaining flag, so
    // nothing carries over to the next call on the same key. GCM output is as long as its input,
    // hence the check on written.
    return succeeded(BCryptEncrypt(state_->key, const_cast<PUCHAR>(plain), static_cast<ULONG>(size),
                                   &info, nullptr, 0, out, static_cast<ULONG>(size), &written,
                                   0)) &&
           written == size;
}

bool Gcm::open(const unsigned char* nonce, const unsigned char* cipher, size_t size,
               const unsigned char* tag, unsigned char* out) {
    if (state_->key == nullptr || size > 0xffffffffu) return false;
    auto info = modeInfo(nonce, tag);
    ULONG written = 0;
    // CNG compares the tag within this call and returns a failing status on a mismatch; out must
    // not be used then.
    return succeeded(BCryptDecrypt(state_->key, const_cast<PUCHAR>(cipher),
                                   static_cast<ULONG>(size), &info, nullptr, 0, out,
                                   static_cast<ULONG>(size), &written, 0)) &&
           written == size;
}

Gcm* threadGcm(uint64_t generation, const std::function<AesKey()>& key) {
    struct Shared {
        std::mutex mutex;
        std::atomic<Gcm*> current{nullptr};
        std::atomic<uint64_t> generation{0};
    };
    static Shared& shared = *new Shared;  // never destroyed, nor are the ciphers it hands out
    // The usual path takes no lock. The generation is stored after the cipher, so a thread that
    // sees the new number also sees the cipher stored before it. The initial 0 goes with a null
    // cipher, so real generations must differ from 0.
    if (shared.generation.load(std::memory_order_acquire) == generation)
        return shared.current.load(std::memory_order_acquire);
    std::lock_guard lock(shared.mutex);
    // Another thread may have keyed the cipher while this one waited for the lock; looking again
    // avoids asking for the key twice.
    if (shared.generation.load(std::memory_order_acquire) != generation) {
        auto gcm = std::make_unique<Gcm>();
        // On failure the new object is freed and the shared pair stays untouched, so a later call
        // can try again.
        if (!gcm->setKey(key())) return nullptr;
        // A new object is published instead of keying the current one again, because setKey()
        // would destroy a handle another thread may be using.
        shared.current.store(gcm.release(), std::memory_order_release);
        shared.generation.store(generation, std::memory_order_release);
    }
    return shared.current.load(std::memory_order_acquire);
}

}  // namespace dosarin::crypto
