/*
 * Spells random bytes as hex tokens, and compares texts through their SHA-256 digests.
 */
#include "core/secret.h"

#include <vector>

#include "core/crypto.h"
#include "core/text.h"

namespace dosarin {

Result<std::string> randomHexToken(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (!crypto::randomBytes(raw.data(), raw.size())) return fail("random source unavailable");
    return toHex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    const bool same = crypto::equalDigests(crypto::sha256(a), crypto::sha256(b));
    // The digests are compared before the lengths, so texts of unequal length still cost both
    // hashes.
    return same && a.size() == b.size();
}

}  // namespace dosarin
