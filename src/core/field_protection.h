// Protection of phone numbers and session values: the per-installation key in
// .dosarin_key, AES-256-GCM sealing (hex of nonce ‖ ciphertext ‖ tag), SHA-256 look-up
// hashes and the masked phone form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"  // toHex, fromHex: the sealed and hashed forms are hex

namespace dosarin {

using FieldKey = std::array<unsigned char, 32>;

// Loads the key from <dataDir>/.dosarin_key, or creates it when the file is missing or holds
// no key. Creation is safe against another process doing the same at the same moment: both
// end with the one key that reached the file. A key file that exists but cannot be read is
// never replaced.
Result<FieldKey> loadOrCreateKey(const std::string& dataDir);

// The key used by EncryptField and DecryptField; set once by the database opening.
void setFieldKey(const FieldKey& key);

Result<std::string> EncryptField(std::string_view text);
Result<std::string> DecryptField(std::string_view protectedText);
std::string HashField(std::string_view text);
std::string maskPhone(std::string_view phone);

// A phone as every writer of the patients table keeps it: masked for display and search,
// sealed, and hashed for look-up. An empty phone is empty in all three: it has no hash, so
// look-ups by hash never take two patients without a phone for one.
struct ProtectedPhone {
    std::string masked;
    std::string sealed;
    std::string hash;
};
Result<ProtectedPhone> protectPhone(std::string_view phone);

}  // namespace dosarin
