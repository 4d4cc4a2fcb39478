// The cryptographic primitives on OpenSSL 3 (EVP).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>

#include "core/crypto.h"

namespace dosarin::crypto {
namespace {

// The AES-256-GCM implementation is fetched once.
const EVP_CIPHER* gcmCipher() {
    // A failed fetch is remembered as null and not tried again; setKey() then reports it.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Counts forks, so a pool of random bytes filled before a fork is never used after it.
std::atomic<uint64_t> forkGeneration{1};

// Runs in the child right after a fork, where taking a lock could hang, so it does no more than
// one atomic add.
void countFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// RAND_bytes can also answer -1, so only a comparison with 1 tells success.
bool randomBytes(unsigned char* out, size_t size) {
    return RAND_bytes(out, static_cast<int>(size)) == 1;
}

uint64_t randomPoolGeneration() {
    // Only the child handler is set, so the parent's number stays as it was. Counting starts at 1,
    // which leaves 0 free to mean that there is no guard.
    static const bool registered = pthread_atfork(nullptr, nullptr, countFork) == 0;
    if (!registered) return 0;
    return forkGeneration.load(std::memory_order_relaxed);
}

Sha256Digest sha256(std::string_view data) {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once
    Sha256Digest out{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    return out;
}

bool equalDigests(const Sha256Digest& a, const Sha256Digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One context seals and one opens, each keyed once: a call then only sets its nonce.
struct Gcm::State {
    CipherCtx seal{EVP_CIPHER_CTX_new()};
    CipherCtx open{EVP_CIPHER_CTX_new()};
};

Gcm::Gcm() : state_(std::make_unique<State>()) {}
Gcm::~Gcm() = default;

bool Gcm::setKey(const AesKey& key) {
    const EVP_CIPHER* cipher = gcmCipher();
    // A context is null when its allocation failed. That is checked only here, so seal() and
    // open() may run only after setKey() has returned true.
    if (cipher == nullptr || !state_->seal || !state_->open) return false;
    return EVP_EncryptInit_ex2(state_->seal.get(), cipher, key.data(), nullptr, nullptr) == 1 &&
           EVP_DecryptInit_ex2(state_->open.get(), cipher, key.data(), nullptr, nullptr) == 1;
}

bool Gcm::seal(const unsigned char* nonce, const unsigned char* plain, size_t size,
               unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = state_->seal.get();
    int len = 0;
    // Null cipher and key keep those set by setKey(), and only the nonce changes. A nonce must not
    // be used twice under one key, or GCM loses its protection. The tag can be fetched only after
    // the final step.
    return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx, out, &len, plain, static_cast<int>(size)) == 1 &&
           EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) == 1;
}

bool Gcm::open(const unsigned char* nonce, const unsigned char* cipher, size_t size,
               const unsigned char* tag, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = state_->open.get();
    int len = 0;
    // The tag must be set before the final step, which is where it is compared. By then out
    // already holds unverified plaintext, so the caller must discard it when the answer is false.
    return EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, cipher, static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                               const_cast<unsigned char*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
}

Gcm* threadGcm(uint64_t generation, const std::function<AesKey()>& key) {
    // Keyed once per key: a call then only sets its nonce.
    struct ThreadCipher {
        Gcm gcm;
        // 0 means not keyed yet, so callers must pass a generation other than 0.
        uint64_t generation = 0;
    };
    thread_local ThreadCipher cipher;
    if (cipher.generation != generation) {
        if (!cipher.gcm.setKey(key())) return nullptr;
        // Recorded only after the keying succeeded, so the next call with this generation tries
        // again after a failure.
        cipher.generation = generation;
    }
    // The cipher belongs to the calling thread and dies with it, so the pointer must not be handed
    // to another thread.
    return &cipher.gcm;
}

}  // namespace dosarin::crypto
