/*
 * Exercises the store on real SQLite files: its tables and settings when opened, the upgrade of an
 * older file, date reading, locks, file modes, folder choice, transactions and closing. Each test
 * first makes a TempHome, then prepares whatever files it needs, and only then opens the store,
 * because opening is the step that loads the key and creates or upgrades the tables. GetDB keeps
 * its outcome between calls, so a test that moves the home folder after that must reset it. Some
 * tests look at the files from outside, through a second process or their modes.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32  // processes forked, file modes
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/field_protection.h"
#include "core/log.h"
#include "core/time_text.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

// Pins names, order and count of the tables. Sorting by rowid lists them as they were created, so
// the positions checked below shift if a table is put in between. SQLite makes sqlite_sequence
// itself for AUTOINCREMENT, hence its exclusion.
TEST(Database, FreshDirectoryGetsItsTablesExactly) {
    testing::TempHome home;
    // Set up before the store is opened, so that lines logged during the opening are caught as
    // well.
    testing::LogCapture capture;
    Database& db = testing::openDb();
    std::vector<std::pair<std::string, std::string>> tables;
    ASSERT_TRUE(
        db.query("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name != "
                 "'sqlite_sequence' ORDER BY rowid",
                 [&](const Row& r) { tables.emplace_back(r.text(0), r.text(1)); }));
    // The ten record tables, then what is worked out from them: the kept late list, and the
    // patient finder's text index (a virtual table, the five it keeps its data in, and its
    // count of rows per three letters).
    std::vector<std::string> names;
    for (const auto& table : tables) names.push_back(table.first);
    // Ten record tables, three for the late list and seven for the patient finder: 10 + 3 + 7 =
    // 20. A new table must be added to this sum and to the list.
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(std::vector(names.begin() + 10, names.end()),
              (std::vector<std::string>{
                  "late_refills", "late_refills_stale", "late_refills_as_of", "patients_search",
                  "patients_search_data", "patients_search_idx", "patients_search_content",
                  "patients_search_docsize", "patients_search_config", "patients_search_terms"}));
    EXPECT_EQ(tables[0].first, "patients");
    EXPECT_EQ(tables[4].first, "sync_log");
    EXPECT_EQ(tables[5].first, "store_owner");
    EXPECT_EQ(tables[9].first, "security_code_lockout");
    EXPECT_EQ(
        tables[3].second,
        "CREATE TABLE auth_cache ( id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, "
        "security_code_encrypted TEXT NOT NULL DEFAULT '', session_token TEXT NOT NULL DEFAULT '', "
        "pharmacy_id TEXT NOT NULL DEFAULT '', pharmacy_name TEXT NOT NULL DEFAULT '', "
        "app_auth_code TEXT NOT NULL DEFAULT '', cached_at DATETIME DEFAULT CURRENT_TIMESTAMP )");
    // Every column addition met an existing column: the tables are as created.
    EXPECT_NE(tables[0].second.find("phone_hash TEXT NOT NULL DEFAULT ''"), std::string::npos);
    std::string mode;
    ASSERT_TRUE(db.queryOne("PRAGMA journal_mode", [&](const Row& r) { mode = r.text(0); }));
    EXPECT_EQ(mode, "wal");
    // Starts at -1 so that a callback that never ran cannot pass for the expected 0. Zero means
    // SQLite does not enforce foreign keys on this connection, so code that deletes parent rows
    // gets no help from it.
    int64_t fk = -1;
    ASSERT_TRUE(db.queryOne("PRAGMA foreign_keys", [&](const Row& r) { fk = r.int64(0); }));
    EXPECT_EQ(fk, 0);
    EXPECT_TRUE(capture.lines().empty());
}

// The old patients table lacks gender and phone_hash. Opening the store must add both, then fill
// the hash by decrypting phone_encrypted and hashing the result.
TEST(Database, OldDatabaseGainsColumnsAndHashes) {
    testing::TempHome home;
    std::filesystem::create_directories(home.dataDir());
    // The key is needed to protect the phone the old database holds.
    auto key = loadOrCreateKey(home.dataDir());
    ASSERT_TRUE(key);
    setFieldKey(*key);
    auto sealed = *EncryptField("0241234567");
    {
        // This gives a bare database: CREATE TABLE without IF NOT EXISTS succeeds, so no patients
        // table was made by the opening. The block limits the handle's life to before openDb opens
        // the same file.
        auto old = openDatabaseAt(home.dataDir() + "/dosarin.db");
        ASSERT_TRUE(old);
        ASSERT_TRUE(
            (*old)->exec("CREATE TABLE patients ( id INTEGER PRIMARY KEY AUTOINCREMENT, first_name "
                         "TEXT NOT NULL, "
                         "last_name TEXT NOT NULL DEFAULT '', phone TEXT NOT NULL, phone_encrypted "
                         "TEXT NOT NULL DEFAULT '', "
                         "address TEXT DEFAULT '', date_of_birth TEXT DEFAULT '', pharmacy_id TEXT "
                         "NOT NULL DEFAULT '', "
                         "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME "
                         "DEFAULT CURRENT_TIMESTAMP, "
                         "synced_at DATETIME DEFAULT NULL )"));
        // The phone column holds a masked number, so the full one can come only from the sealed
        // column.
        ASSERT_TRUE((*old)->exec(
            "INSERT INTO patients (first_name, phone, phone_encrypted) VALUES (?, ?, ?)", "Ama",
            "0241***4567", sealed));
        ASSERT_TRUE((*old)->exec(
            "INSERT INTO patients (first_name, phone, phone_encrypted) VALUES (?, ?, ?)", "Kofi",
            "0200***0000", "not-a-protected-text"));
    }
    Database& db = testing::openDb();
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    ASSERT_TRUE(
        db.query("SELECT first_name, gender, phone_hash FROM patients ORDER BY id",
                 [&](const Row& r) { rows.emplace_back(r.text(0), r.text(1), r.text(2)); }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<1>(rows[0]), "Unspecified");
    // The hash is of the full number, not of the masked 0241***4567; a hash of the mask would not
    // match a search by number.
    EXPECT_EQ(std::get<2>(rows[0]), HashField("0241234567"));
    EXPECT_EQ(std::get<2>(rows[1]), "");  // undecryptable: skipped, opening goes on
}

// A DATETIME column is read back as RFC 3339 where its text is a date. A missing zone is taken as
// UTC, a missing time as midnight, and a given offset is kept, not converted. Zeros at the end of
// a fraction go: .250000 becomes .25 and .000 vanishes. Text that is no real date, such as 30
// February, comes back unchanged.
TEST(Database, DateTimeColumnsReadBackAsRfc3339) {
    testing::TempHome home;
    Database& db = testing::openDb();
    struct Case {
        const char* stored;
        const char* read;
    } cases[] = {
        {"2025-03-01 13:05:09", "2025-03-01T13:05:09Z"},
        {"2025-03-01T14:05:09+01:00", "2025-03-01T14:05:09+01:00"},
        {"2025-03-01 14:05:09+01:00", "2025-03-01T14:05:09+01:00"},
        {"2025-03-01T13:05:09Z", "2025-03-01T13:05:09Z"},
        {"2025-03-01T13:05:09.250000Z", "2025-03-01T13:05:09.25Z"},
        {"2025-03-01 13:05:09.000", "2025-03-01T13:05:09Z"},
        {"2025-03-01 14:05:09.5 +0100 CET m=+0.001", "2025-03-01T14:05:09.5+01:00"},
        {"2025-03-01 13:05", "2025-03-01T13:05:00Z"},
        {"2025-03-01T13:05", "2025-03-01T13:05:00Z"},
        {"2025-03-01", "2025-03-01T00:00:00Z"},
        {"2025-03-01T13:05:09-05:30", "2025-03-01T13:05:09-05:30"},
        {"2025-03-01T13:05:09+00:00", "2025-03-01T13:05:09Z"},
        {"2025-02-30", "2025-02-30"},
        {"2025-02-30T13:05:09Z", "2025-02-30T13:05:09Z"},
        {"yesterday", "yesterday"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Leaves one row per case, so the query below needs no condition to find it.
        ASSERT_TRUE(db.exec("DELETE FROM sync_log"));
        ASSERT_TRUE(db.exec(
            "INSERT INTO sync_log (sync_type, status, synced_at) VALUES ('manual', 'success', ?)",
            c.stored));
        std::string plain, wrapped;
        // The same value is read twice: as a bare column, and inside COALESCE. SQLite reports a
        // declared type for a column but none for an expression, so only the first is reshaped.
        // Wrapping a date column in a query therefore changes the text its reader gets.
        ASSERT_TRUE(db.queryOne("SELECT synced_at, COALESCE(synced_at, '') FROM sync_log",
                                [&](const Row& r) {
                                    plain = r.text(0);
                                    wrapped = r.text(1);
                                }));
        EXPECT_EQ(plain, c.read) << c.stored;
        EXPECT_EQ(wrapped, c.stored) << "expressions come back as stored";
    }
    // No synced_at is given, so the column's default supplies the time.
    ASSERT_TRUE(db.exec("INSERT INTO sync_log (sync_type, status) VALUES ('manual', 'success')"));
    std::string stamp;
    // The row of the last case is still there, so the newest id picks the one just added.
    ASSERT_TRUE(db.queryOne("SELECT synced_at FROM sync_log ORDER BY id DESC LIMIT 1",
                            [&](const Row& r) { stamp = r.text(0); }));
    // Date 10, T 1, time 8 and Z 1 make 20 characters, with no fraction.
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp.back(), 'Z');
}

TEST(Database, UnwritableDataDirectoryIsRememberedError) {
    testing::TempHome home;
    // A file where the data directory should be (root could write into a read-only one).
    { std::ofstream(home.dataDir()) << "not a directory"; }
    // No reset comes between the two calls, and both must give an equal error. The message names
    // the key because the key is set up before the database is opened.
    auto first = GetDB();
    auto second = GetDB();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_TRUE(first.error().message.starts_with(
        "failed to initialize encryption key: failed to save encryption key: "))
        << first.error().message;
    EXPECT_EQ(first.error(), second.error());
}

#ifndef _WIN32  // no fork, and modes rather than access lists
// Another process holds the database file's write lock for `seconds`; returns its id once
// the lock is taken.
pid_t holdLockElsewhere(const std::string& path, int seconds) {
    // The pipe tells the parent when the lock is held; without it the test could reach the
    // database before the child does.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        sqlite3* db = nullptr;
        // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first
        // statement that needs it.
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(1);
        [[maybe_unused]] auto n = write(ready[1], "x", 1);
        sleep(static_cast<unsigned>(seconds));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // _exit skips destructors and exit handlers, so the child does not run the test program's
        // own clean-up on things the parent still uses.
        _exit(0);
    }
    char byte;
    // Blocks until the child has written its byte, which it does only after BEGIN EXCLUSIVE
    // succeeded.
    [[maybe_unused]] auto n = read(ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

// A second process on the same data directory: an opening that failed for its lock is
// tried again once the lock is gone, not remembered; a write waits for a short lock.
TEST(Database, AnotherProcessesLockIsNotRememberedAndIsWaitedFor) {
    testing::TempHome home;
    const std::string path = getAppDataDir() + "/dosarin.db";

    // The two lengths bracket the store's own waiting: 7 seconds must outlast what an opening is
    // ready to wait, and the 1 second used below must fall within what a write waits. A change to
    // the busy timeout has to keep both true.
    pid_t lengthy = holdLockElsewhere(path, 7);
    ASSERT_GT(lengthy, 0);
    auto failed = GetDB();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.ends_with("database is locked")) << failed.error().message;
    // Returns once the child has ended, so the lock is surely gone before the retry.
    waitpid(lengthy, nullptr, 0);
    // No reset in between: GetDB itself must try again after a lock, unlike the key failure, which
    // it keeps.
    auto retried = GetDB();
    ASSERT_TRUE(retried) << retried.error().message;
    // Made while nobody holds the lock, so the later insert tests the waiting and nothing else.
    ASSERT_TRUE((*retried)->exec("CREATE TABLE lock_probe (x INTEGER)"));

    pid_t brief = holdLockElsewhere(path, 1);
    ASSERT_GT(brief, 0);
    auto written = (*retried)->exec("INSERT INTO lock_probe VALUES (1)");
    EXPECT_TRUE(written) << written.error().message;
    waitpid(brief, nullptr, 0);
}

// Files found open to others are narrowed at start; the database is created owner-only
// whatever the umask.
TEST(Database, DataDirectoryAndFilesAreOwnerOnly) {
    testing::TempHome home;
    std::filesystem::create_directories(home.dataDir());
    ASSERT_TRUE(loadOrCreateKey(home.dataDir()));
    // Widened after the key file exists, so the modes found at the end must come from GetDB and
    // not from the key's creation.
    chmod(home.dataDir().c_str(), 0755);
    chmod((home.dataDir() + "/.dosarin_key").c_str(), 0644);
    // With this umask a file created in the usual way would be 0644 and readable by others. The
    // umask belongs to the whole process, so it is put back before the ASSERT can leave the test.
    mode_t old = umask(022);
    auto db = GetDB();
    umask(old);
    ASSERT_TRUE(db) << db.error().message;
    auto mode = [](const std::string& path) {
        // Zeroed first: if stat fails for a missing file, the mode reads as 0 and the comparison
        // fails.
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(home.dataDir()), 0700u);
    EXPECT_EQ(mode(home.dataDir() + "/.dosarin_key"), 0600u);
    EXPECT_EQ(mode(home.dataDir() + "/dosarin.db"), 0600u);
    // The write-ahead log holds recently written rows until they are moved into the database file,
    // so it needs the same narrow mode.
    EXPECT_EQ(mode(home.dataDir() + "/dosarin.db-wal"), 0600u);
}
#endif

// A profile folder whose name has blanks and letters beyond ASCII: the data directory, its
// key, database and config.json all work there.
TEST(Database, DataFolderWithBlanksAndNonAsciiLetters) {
    testing::TempHome home;
    // Paths built from char8_t text are taken as UTF-8 on every platform, while plain char text on
    // Windows would be read in the local code page.
    const std::u8string root(home.root().begin(), home.root().end());
    const auto profile = std::filesystem::path(root) / u8"Ama Mensah — Données ü 日本";
    const auto dataDir = profile / u8".dosarin";
    std::filesystem::create_directories(dataDir);
    std::ofstream(dataDir / "config.json") << R"({"api_url": "https://cloud.example.test/api"})";
    const std::u8string profileText = profile.u8string();
    // The variable is changed first and both resets follow, so the next GetConfig and GetDB look
    // in the new profile rather than answer from what they kept.
    testing::setEnv(testing::kHomeVariable, std::string(profileText.begin(), profileText.end()));
    resetConfigForTesting();
    resetDBForTesting();

    EXPECT_EQ(GetConfig().APIURL, "https://cloud.example.test/api");
    auto db = GetDB();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->exec("INSERT INTO sync_log (sync_type, status) VALUES ('manual', 'x')"));
    // Works only if opening the store has loaded the key from the new folder, since no key is set
    // here by hand.
    auto sealed = EncryptField("+233 24 123 4567");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(DecryptField(*sealed), "+233 24 123 4567");
    EXPECT_TRUE(std::filesystem::exists(dataDir / "dosarin.db"));
    EXPECT_TRUE(std::filesystem::exists(dataDir / ".dosarin_key"));
}

TEST(Database, NoHomeMeansWorkingDirectory) {
    testing::TempHome home;
    // An empty variable counts as no home. The data directory is then "." itself, without a
    // .dosarin folder, and the files land in the TempHome root, which is the working directory.
    testing::setEnv(testing::kHomeVariable, "");
    EXPECT_EQ(getAppDataDir(), ".");
    ASSERT_TRUE(GetDB());
    EXPECT_TRUE(std::filesystem::exists(home.root() + "/dosarin.db"));
    EXPECT_TRUE(std::filesystem::exists(home.root() + "/.dosarin_key"));
    EXPECT_FALSE(std::filesystem::exists(home.dataDir()));
}

TEST(Database, TransactionsRollBackAndSerialise) {
    testing::TempHome home;
    Database& db = testing::openDb();
    {
        // Leaving the block without commit must undo the insert, so an early return on an error
        // needs no explicit rollback.
        auto tx = db.begin(true);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec("INSERT INTO sync_log (sync_type, status) VALUES ('manual', 'x')"));
    }  // not committed
    int64_t count = -1;
    ASSERT_TRUE(
        db.queryOne("SELECT COUNT(*) FROM sync_log", [&](const Row& r) { count = r.int64(0); }));
    EXPECT_EQ(count, 0);

    // Writers on many threads, some inside transactions, never see "database is locked".
    std::vector<std::thread> threads;
    // Atomic because eight threads add to it; the result is judged once, after they have ended.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Even threads write two rows in one transaction, odd ones a single row outside
                // any, so both ways of writing compete for the same store.
                if (t % 2 == 0) {
                    auto tx = db.begin(true);
                    // The chain stops at the first failure, and the uncommitted transaction is
                    // then undone as its scope ends. One failed round counts once.
                    if (!tx ||
                        !tx->exec(
                            "INSERT INTO sync_log (sync_type, status) VALUES ('auto', 'a')") ||
                        !tx->exec(
                            "INSERT INTO sync_log (sync_type, status) VALUES ('auto', 'b')") ||
                        !tx->commit())
                        ++failures;
                } else if (!db.exec(
                               "INSERT INTO sync_log (sync_type, status) VALUES ('manual', 'c')")) {
                    ++failures;
                }
            }
        });
    }
    // Joined before the counts are read, or the total could miss rows still being written.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(
        db.queryOne("SELECT COUNT(*) FROM sync_log", [&](const Row& r) { count = r.int64(0); }));
    // Four threads add 25 pairs and four add 25 single rows: 200 + 100 = 300. The row rolled back
    // earlier is not among them.
    EXPECT_EQ(count, 4 * 25 * 2 + 4 * 25);
}

TEST(Database, ClosedHandleReportsItsError) {
    testing::TempHome home;
    Database& db = testing::openDb();
    // The reference taken before stays usable as an object after CloseDB: a late caller gets an
    // error result, not a crash on a closed handle.
    CloseDB();
    auto r = db.exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sql: database is closed");
}

}  // namespace
}  // namespace dosarin
