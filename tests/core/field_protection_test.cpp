/*
 * Checks phone masking, hashing, field encryption and the creation and reuse of the key file.
 * Tests that encrypt use the FieldProtection fixture, which sets up a temporary home and then
 * opens the database; that opening also puts the key in .dosarin_key under the data directory. The
 * key file tests do without the fixture, so that they can place a bad or unreadable key, or none,
 * before GetDB or loadOrCreateKey runs. Racing creators are tried as threads and, where fork
 * exists, as processes.
 */
#include "core/field_protection.h"

#include <gtest/gtest.h>
#ifndef _WIN32  // processes forked, file modes
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace dosarin {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class FieldProtection : public ::testing::Test {
  protected:
    // Members are built before SetUp runs, so the temporary home is in place when openDb needs it.
    testing::TempHome home;
    void SetUp() override { testing::openDb(); }
};

// Four characters or fewer give only stars. Longer values keep the first four and last four, which
// may overlap: "12345" shows 1234 and 2345.
TEST(MaskPhone, Cases) {
    struct Case {
        const char* phone;
        const char* masked;
    } cases[] = {
        {"", "****"},
        {"1234", "****"},
        {"12345", "1234***2345"},
        {"ABCDEFGHIJ", "ABCD***GHIJ"},
        {"+233241234567", "+233***4567"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskPhone(c.phone), c.masked) << c.phone;
}

TEST(HashField, Sha256OfExactBytes) {
    EXPECT_EQ(HashField(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HashField("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A leading space changes the hash, so callers must trim or normalise a value before hashing
    // if two spellings are to match.
    EXPECT_NE(HashField(" 0241234567"), HashField("0241234567"));
}

TEST_F(FieldProtection, RoundTripWithFreshNonces) {
    auto a = EncryptField("0241234567");
    auto b = EncryptField("0241234567");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Ten bytes of text plus a 12-byte nonce and a 16-byte tag make 38 bytes, written as 76 hex
    // digits.
    EXPECT_EQ(a->size(), 2u * (10 + 28));
    EXPECT_EQ(*DecryptField(*a), "0241234567");
    EXPECT_EQ(*DecryptField(*b), "0241234567");
    std::string upper = *a;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(*DecryptField(upper), "0241234567");
    // Empty text stays empty both ways: it gets no nonce and no tag.
    EXPECT_EQ(*EncryptField(""), "");
    EXPECT_EQ(*DecryptField(""), "");
}

TEST_F(FieldProtection, DecryptRejectsBadText) {
    auto sealed = *EncryptField("secret");
    std::string altered = sealed;
    // Digit 30 lies in byte 15, past the 12-byte nonce and inside the six bytes of ciphertext. The
    // swap always gives another valid hex digit, so only the tag check can refuse it.
    altered[30] = altered[30] == '0' ? '1' : '0';
    // The first text is 11 bytes, less than a nonce. The last is cut to 20 bytes, a nonce and 8
    // more: too little for a tag, yet it is reported as an authentication failure and not as too
    // short.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"00112233445566778899aa", "ciphertext too short"},
        {"abc", "encoding/hex: odd length hex string"},
        {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
        {altered, "cipher: message authentication failed"},
        {sealed.substr(0, 40), "cipher: message authentication failed"},
    };
    for (const auto& c : cases) {
        auto r = DecryptField(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

#ifndef _WIN32  // no fork on Windows
// Nonces are drawn ahead in a pool; a forked child must not repeat the parent's next nonce.
TEST_F(FieldProtection, ForkedChildDrawsItsOwnNonces) {
    // Encrypting before the fork matters: the child then inherits a copy of an already filled
    // pool.
    ASSERT_TRUE(EncryptField("fill the pool"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        auto sealed = EncryptField("x");
        // The first 24 hex digits are the 12-byte nonce. A failure sends five characters instead,
        // which the length check in the parent catches.
        std::string nonce = sealed ? sealed->substr(0, 24) : "error";
        (void)!write(fds[1], nonce.data(), nonce.size());
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // runner.
        _exit(0);
    }
    // With the parent's write end closed, read returns at end of file even if the child dies
    // without writing.
    close(fds[1]);
    auto mine = EncryptField("x");
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(mine);
    ASSERT_EQ(n, 24);
    EXPECT_NE(std::string(buf, 24), mine->substr(0, 24));
}
#endif

// The stored form must be standard AES-256-GCM (nonce ‖ ciphertext ‖ tag, hex): an
// independent implementation (Node's crypto module) opens it with the key file's key.
TEST_F(FieldProtection, IndependentImplementationDecrypts) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    auto sealed = EncryptField("Kwame +233 24 123 4567");
    ASSERT_TRUE(sealed);
    std::string key = readFile(home.dataDir() + "/.dosarin_key");
    std::string script = home.root() + "/open.js";
    // The script takes the first 12 bytes as nonce, the last 16 as tag and the rest as ciphertext.
    // d.final() throws when the tag does not match, so node then exits with an error and pclose
    // returns non-zero.
    writeFile(script,
              "const c=require('crypto');const k=Buffer.from(process.argv[2],'hex');"
              "const b=Buffer.from(process.argv[3],'hex');"
              "const d=c.createDecipheriv('aes-256-gcm',k,b.subarray(0,12));"
              "d.setAuthTag(b.subarray(b.length-16));"
              "process.stdout.write(Buffer.concat([d.update(b.subarray(12,b.length-16)),d.final()])"
              ".toString());");
    std::string cmd = "node " + script + " " + key + " " + *sealed;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), "Kwame +233 24 123 4567");
}

TEST(KeyFile, CreatedWith64HexCharsOwnerOnly) {
    testing::TempHome home;
    ASSERT_TRUE(GetDB());
    std::string key = readFile(home.dataDir() + "/.dosarin_key");
    // Exactly 64 characters also means that no line break follows the key.
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
#ifndef _WIN32  // modes here; the access list on Windows is checked in tests/windows
    struct stat st {};
    ASSERT_EQ(stat((home.dataDir() + "/.dosarin_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(home.dataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(KeyFile, TrailingTextIgnoredUpperCaseAccepted) {
    testing::TempHome home;
    std::filesystem::create_directories(home.dataDir());
    // Each pair "AA" decodes to the byte 0xAA, so the key is 32 such bytes. The file must keep its
    // text as it was: loading a usable key does not rewrite it.
    const std::string hex(64, 'A');
    writeFile(home.dataDir() + "/.dosarin_key", hex + "\nanything");
    auto key = loadOrCreateKey(home.dataDir());
    ASSERT_TRUE(key);
    for (unsigned char b : *key) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(readFile(home.dataDir() + "/.dosarin_key"), hex + "\nanything");
}

TEST(KeyFile, ShortOrNonHexKeyIsReplaced) {
    // The first value is too short; the second has the right length but no hex digits, so a check
    // of length alone would let it through.
    for (const std::string& bad : {std::string("abcd"), std::string(64, 'g')}) {
        testing::TempHome home;
        std::filesystem::create_directories(home.dataDir());
        writeFile(home.dataDir() + "/.dosarin_key", bad);
        ASSERT_TRUE(loadOrCreateKey(home.dataDir()));
        std::string key = readFile(home.dataDir() + "/.dosarin_key");
        EXPECT_EQ(key.size(), 64u);
        EXPECT_NE(key, bad);
    }
}

TEST(KeyFile, UnreadableKeyIsNeverReplaced) {
    testing::TempHome home;
    // A directory in the key file's place cannot be read as a file.
    std::filesystem::create_directories(home.dataDir() + "/.dosarin_key");
    auto db = GetDB();
    // A key that cannot be read must not count as absent: a new key could not open fields sealed
    // under the old one. GetDB therefore fails before it creates the database file.
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message.starts_with("failed to initialize encryption key: "))
        << db.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(home.dataDir() + "/.dosarin_key"));
    EXPECT_FALSE(std::filesystem::exists(home.dataDir() + "/dosarin.db"));
}

// Threads starting together on a fresh directory (each takes the directory lock on its own)
// all end with the one key on disk.
TEST(KeyFile, ConcurrentThreadsAgree) {
    testing::TempHome home;
    std::filesystem::create_directories(home.dataDir());
    // Sized before the threads start, so the references they capture stay valid. Each thread
    // writes only its own element and needs no lock; the elements are read after the joins.
    std::vector<std::string> keys(6);
    std::vector<std::thread> threads;
    for (auto& out : keys)
        threads.emplace_back([&home, &out] {
            auto key = loadOrCreateKey(home.dataDir());
            out = key ? toHex(std::string_view(reinterpret_cast<const char*>(key->data()), 32))
                      : key.error().message;
        });
    for (auto& t : threads) t.join();
    for (const auto& key : keys) EXPECT_EQ(key, readFile(home.dataDir() + "/.dosarin_key"));
}

#ifndef _WIN32  // no fork on Windows
// Processes starting together on a fresh directory all end with the one key on disk.
TEST(KeyFile, ConcurrentCreatorsAgree) {
    testing::TempHome home;
    std::filesystem::create_directories(home.dataDir());
    const int kProcs = 6;
    int pipes[kProcs][2];
    for (int i = 0; i < kProcs; ++i) {
        ASSERT_EQ(pipe(pipes[i]), 0);
        if (fork() == 0) {
            auto key = loadOrCreateKey(home.dataDir());
            std::string hex =
                key ? toHex(std::string_view(reinterpret_cast<const char*>(key->data()), 32))
                    : "error";
            (void)!write(pipes[i][1], hex.data(), hex.size());
            _exit(0);
        }
        // Closed before the next fork, so later children do not inherit this write end and hold
        // the pipe open.
        close(pipes[i][1]);
    }
    for (int i = 0; i < kProcs; ++i) {
        char buf[80] = {};
        ssize_t n = read(pipes[i][0], buf, sizeof buf);
        close(pipes[i][0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
                  readFile(home.dataDir() + "/.dosarin_key"));
    }
    // Waits until no child is left, so that a temporary file found below is a leftover and not one
    // still in use.
    while (wait(nullptr) > 0) {
    }
    for (const auto& entry : std::filesystem::directory_iterator(home.dataDir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}
#endif

}  // namespace
}  // namespace dosarin
