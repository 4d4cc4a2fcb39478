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
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not a
    // string literal. The return converts that array to a std::string before it goes out of scope.
    char pattern[] = "/tmp/dosarin-bench-XXXXXX";
    return mkdtemp(pattern);
}

void BM_EncryptDecryptField(benchmark::State& state) {
    std::string dir = freshDir();
    // The key is made and set once before the loop, so its file work stays out of the per-field
    // figure.
    auto key = loadOrCreateKey(dir);
    setFieldKey(*key);
    const std::string phone = "+233241234567";
    for (auto _ : state) {
        auto sealed = EncryptField(phone);
        // Each iteration seals and opens one value, so the reported time is the sum of both
        // directions.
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
        // HOME has to point at the new directory and the shared database has to be reset before
        // GetDB, or the iteration would not measure a fresh open.
        setenv("HOME", home.c_str(), 1);
        resetDBForTesting();
        state.ResumeTiming();
        auto db = GetDB();
        if (!db) state.SkipWithError(db.error().message.c_str());
        state.PauseTiming();
        // The reset comes before the directory is removed, and both are untimed.
        resetDBForTesting();
        std::filesystem::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenFreshDataDirectory)->Unit(benchmark::kMicrosecond);

void BM_BareSqliteOpenFiveTables(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = freshDir();
        std::string path = dir + "/dosarin.db";
        state.ResumeTiming();
        sqlite3* db = nullptr;
        // SQLite opens the file lazily, so the first CREATE TABLE also bears the cost of creating
        // it. Without an explicit transaction each statement commits by itself.
        sqlite3_open(path.c_str(), &db);
        // A string_view need not end in a null character, so each statement is copied into a
        // std::string for sqlite3_exec.
        for (std::string_view sql : createTableStatements())
            sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareSqliteOpenFiveTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
