// Field protection cost per field, and opening a fresh data directory (key file, WAL,
// schema) against a bare SQLite open running the same five CREATE TABLE statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/field_protection.h"

namespace {

using namespace dosarin;

std::string freshDir() {
    char pattern[] = "/tmp/dosarin-bench-XXXXXX";
    return mkdtemp(pattern);
}

void BM_EncryptDecryptField(benchmark::State& state) {
    std::string dir = freshDir();
    auto key = loadOrCreateKey(dir);
    setFieldKey(*key);
    const std::string phone = "+233241234567";
    for (auto _ : state) {
        auto sealed = EncryptField(phone);
        auto plain = DecryptField(*sealed);
        benchmark::DoNotOptimize(plain);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EncryptDecryptField);

void BM_HashField(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HashField("+233241234567"));
}
BENCHMARK(BM_HashField);

void BM_OpenFreshDataDirectory(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string home = freshDir();
        setenv("HOME", home.c_str(), 1);
        resetDBForTesting();
        state.ResumeTiming();
        auto db = GetDB();
        if (!db) state.SkipWithError(db.error().message.c_str());
        state.PauseTiming();
        resetDBForTesting();
        std::filesystem::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenFreshDataDirectory)->Unit(benchmark::kMicrosecond);

const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS patients ( id INTEGER PRIMARY KEY AUTOINCREMENT, first_name TEXT "
    "NOT NULL, last_name TEXT NOT NULL DEFAULT '', phone TEXT NOT NULL, phone_encrypted TEXT NOT "
    "NULL DEFAULT '', phone_hash TEXT NOT NULL DEFAULT '', gender TEXT DEFAULT 'Unspecified', "
    "address TEXT DEFAULT '', date_of_birth TEXT DEFAULT '', caregiver_name TEXT DEFAULT '', "
    "caregiver_phone TEXT DEFAULT '', caregiver_relationship TEXT DEFAULT '', caregiver_gender "
    "TEXT DEFAULT '', pharmacy_id TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, synced_at DATETIME DEFAULT "
    "NULL )",
    "CREATE TABLE IF NOT EXISTS medications ( id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id "
    "INTEGER NOT NULL, name TEXT NOT NULL, dosage TEXT NOT NULL DEFAULT '', frequency TEXT NOT "
    "NULL DEFAULT 'daily', start_date TEXT NOT NULL DEFAULT '', end_date TEXT DEFAULT '', "
    "refill_date TEXT DEFAULT '', duration INTEGER DEFAULT 0, is_refillable INTEGER DEFAULT 0, "
    "prescribed_by TEXT DEFAULT '', notes TEXT DEFAULT '', created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, synced_at DATETIME DEFAULT NULL, FOREIGN KEY (patient_id) REFERENCES "
    "patients(id) ON DELETE CASCADE )",
    "CREATE TABLE IF NOT EXISTS reminders ( id INTEGER PRIMARY KEY AUTOINCREMENT, medication_id "
    "INTEGER NOT NULL, patient_id INTEGER NOT NULL, title TEXT NOT NULL, reminder_time TEXT NOT "
    "NULL, repeat_pattern TEXT NOT NULL DEFAULT 'daily', is_active INTEGER NOT NULL DEFAULT 1, "
    "last_triggered DATETIME DEFAULT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "synced_at DATETIME DEFAULT NULL, FOREIGN KEY (medication_id) REFERENCES medications(id) ON "
    "DELETE CASCADE, FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE )",
    "CREATE TABLE IF NOT EXISTS auth_cache ( id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT "
    "NULL, security_code_encrypted TEXT NOT NULL DEFAULT '', session_token TEXT NOT NULL DEFAULT "
    "'', pharmacy_id TEXT NOT NULL DEFAULT '', pharmacy_name TEXT NOT NULL DEFAULT '', "
    "app_auth_code TEXT NOT NULL DEFAULT '', cached_at DATETIME DEFAULT CURRENT_TIMESTAMP )",
    "CREATE TABLE IF NOT EXISTS sync_log ( id INTEGER PRIMARY KEY AUTOINCREMENT, sync_type TEXT "
    "NOT NULL, status TEXT NOT NULL, records_synced INTEGER DEFAULT 0, error_message TEXT DEFAULT "
    "'', synced_at DATETIME DEFAULT CURRENT_TIMESTAMP )",
};

void BM_BareSqliteOpenFiveTables(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = freshDir();
        std::string path = dir + "/dosarin.db";
        state.ResumeTiming();
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        for (const char* sql : kTables) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareSqliteOpenFiveTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
