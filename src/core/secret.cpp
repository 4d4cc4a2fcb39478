#include "core/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "core/text.h"

namespace dosarin {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
    Digest out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

}  // namespace

Result<std::string> randomHexToken(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return fail("random source unavailable");
    return toHex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    const Digest da = sha256(a), db = sha256(b);
    const bool same = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
    return same && a.size() == b.size();
}

}  // namespace dosarin
