// Known answers that both cryptography builds (OpenSSL on Linux, CNG on Windows) must give:
// the vectors come from an independent implementation (Node's crypto module), so a field
// sealed by one build opens in the other.
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/field_protection.h"
#include "core/secret.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

// Key and nonce are hex too: 64 digits for 32 bytes and 24 digits for 12. For the text "x" the
// sealed form is 12 + 1 + 16 = 29 bytes, so 58 digits.
struct GcmVector {
    const char* key;
    const char* nonce;
    const char* text;
    const char* sealed;  // nonce ‖ ciphertext ‖ tag, hex: the stored form of a field
};

// The lengths matter as much as the keys: the first text fills one 16-byte block exactly, "x" is a
// single byte, and the last is 65 bytes, four blocks and one byte over. The second has letters of
// several bytes, so lengths are counted in bytes, not letters.
const GcmVector kGcmVectors[] = {
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000000000000000",
     "+233 24 123 4567",
     "000000000000000000000000258e86ed951eb79d399a9a152c19a7aeabc6a16a58b2bfb9938850ae2c586f20"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "Ama Mensah — Données ü 日本",
     "cafebabefacedbaddecaf888ca7192f52cb71591304e1e8405e544a38df34b4c03b444339868b26638c1bd443c"
     "6913a47ad80740859a03ddcf59716004"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "0123456789abcdef01234567",
     "x", "0123456789abcdef01234567e072020f91b90664a23ecae16de20918d1"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ffffffffffffffffffffffff",
     "a longer text of more than one sixteen-byte block, 48+ bytes long",
     "ffffffffffffffffffffffff69da482fe9be3c7f057834229b2bef8ffa8f331567cbcd894c86e2462c1cec6689"
     "07f512cfcfdf350a98212835926bec6c0b2a62856a36b09e5e7cd5294ee2c050fed031760c276cc3eec5bb2c64d4"
     "b089"},
};

// The pointer is into the string's own buffer, so the string must outlive the call and not change
// size meanwhile.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// EXPECT rather than ASSERT, since ASSERT can leave only a function that returns void. Text that
// is not hex is reported and gives an all-zero key.
crypto::AesKey keyOf(const char* hex) {
    crypto::AesKey key{};
    auto raw = fromHex(hex);
    EXPECT_TRUE(raw && raw->size() == key.size()) << hex;
    if (raw) std::copy_n(raw->begin(), key.size(), key.begin());
    return key;
}

TEST(CryptoVectors, GcmSealsAndOpensLikeTheReference) {
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.text);
        crypto::Gcm gcm;
        ASSERT_TRUE(gcm.setKey(keyOf(v.key)));
        const std::string nonce = *fromHex(v.nonce), text = v.text;
        // GCM ciphertext is as long as its plaintext, without padding, so the output buffer takes
        // the text's size and the tag has a buffer of its own.
        std::string out(text.size(), '\0'), tag(crypto::kGcmTagSize, '\0');
        ASSERT_TRUE(gcm.seal(bytes(nonce), bytes(text), text.size(),
                             reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<unsigned char*>(tag.data())));
        EXPECT_EQ(toHex(nonce + out + tag), v.sealed);

        std::string opened(text.size(), '\0');
        ASSERT_TRUE(gcm.open(bytes(nonce), bytes(out), out.size(), bytes(tag),
                             reinterpret_cast<unsigned char*>(opened.data())));
        EXPECT_EQ(opened, text);
        // One flipped bit in the tag, with nonce and ciphertext unchanged, must be enough for open
        // to refuse.
        tag.back() ^= 1;
        EXPECT_FALSE(gcm.open(bytes(nonce), bytes(out), out.size(), bytes(tag),
                              reinterpret_cast<unsigned char*>(opened.data())));
    }
}

// A store's fields, sealed elsewhere, open with its key file; and what this build seals
// opens again.
TEST(CryptoVectors, StoredFieldsOpenWithTheKeyFile) {
    testing::TempHome home;
    std::filesystem::create_directories(home.dataDir());
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.text);
        // Truncating replaces the key of the vector before. The order then matters: the file is
        // written, loaded, and handed to setFieldKey before DecryptField runs, as the field
        // functions take no key argument.
        std::ofstream(home.dataDir() + "/.dosarin_key", std::ios::trunc) << v.key;
        auto key = loadOrCreateKey(home.dataDir());
        ASSERT_TRUE(key) << key.error().message;
        setFieldKey(*key);
        auto opened = DecryptField(v.sealed);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(*opened, v.text);
        // Only the round trip is checked here; the new sealed text is not compared with the
        // vector's.
        auto sealed = EncryptField(v.text);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(DecryptField(*sealed), opened);
    }
}

// No field key is set in this test: HashField gives the plain SHA-256 of the text's bytes in
// lowercase hex. The text is hashed as given, so the same phone number written with blanks would
// get another digest.
TEST(CryptoVectors, Sha256AndTokens) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"+233241234567", "ea6ddb818ed5e2bedb8ad69bd10d65fd94dd443bf15a8a59172121d4fcb891c2"},
        {"Données ü 日本", "b210e363a232f76b280a2265ee7b7f60e5603c5cbde781a7ac818803c9a1bbca"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(HashField(text), digest) << text;

    auto a = randomHexToken(), b = randomHexToken();
    ASSERT_TRUE(a && b);
    // 64 hex digits carry 32 random bytes.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);
    // The copy has a buffer of its own, so equality must come from the contents and not from a
    // shared address.
    EXPECT_TRUE(equalConstantTime(*a, std::string(*a)));
    EXPECT_FALSE(equalConstantTime(*a, *b));
}

}  // namespace
}  // namespace dosarin
