// The cryptographic primitives the back-end uses, one implementation per system: OpenSSL on
// Linux (crypto_linux.cpp), the system's CNG (bcrypt) on Windows (crypto_windows.cpp). Both
// give byte-identical output for the same input. No library header leaks out of here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace dosarin::crypto {

using Sha256Digest = std::array<unsigned char, 32>;
using AesKey = std::array<unsigned char, 32>;

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Fills out with size bytes from the system's secure random source; false when the source
// fails (out is then unspecified).
bool randomBytes(unsigned char* out, size_t size);

// A number that changes in a child process after a fork: random bytes drawn ahead before it
// changed must not be used after. 0 when no such guard could be set up (draw fresh every
// time). On systems without fork it never changes.
uint64_t randomPoolGeneration();

Sha256Digest sha256(std::string_view data);

// Equality of two digests in a time that does not depend on where they differ.
bool equalDigests(const Sha256Digest& a, const Sha256Digest& b);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data, keyed once. One
// object is used by one thread at a time; keying again replaces the key.
class Gcm {
  public:
    Gcm();
    ~Gcm();
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    // False when AES-256-GCM is not available on this system.
    bool setKey(const AesKey& key);
    // Writes size bytes of ciphertext to out and the tag to tag; false on failure. Needs a
    // key.
    bool seal(const unsigned char* nonce, const unsigned char* plain, size_t size,
              unsigned char* out, unsigned char* tag);
    // Writes size bytes of plaintext to out; false when the tag does not match (or on any
    // other failure). Needs a key.
    bool open(const unsigned char* nonce, const unsigned char* cipher, size_t size,
              const unsigned char* tag, unsigned char* out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The AES-256-GCM cipher for the calling thread, keyed for `generation` (a number that
// changes with the key): when it was keyed for another generation, key() is asked for the key
// and it is keyed again. Null when AES-256-GCM is not available. Linux keeps one cipher per
// thread, freed with the thread. Windows shares one key handle between threads (CNG allows
// that when no call chains into the next) and keeps the handles of earlier generations, since
// a thread may still be sealing with one: thread-local objects with destructors are not safe
// there (mingw's thread-exit order frees their storage first).
Gcm* threadGcm(uint64_t generation, const std::function<AesKey()>& key);

}  // namespace dosarin::crypto
