// The bare baseline the services are measured against: one prepared statement on the C API,
// one text parameter, every column of every row read as text, the row count checked.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>

namespace dosarin {

inline void timeBareQuery(benchmark::State& state, sqlite3* handle, const char* sql,
                          const char* parameter, int64_t expectedRows) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
    const int columns = sqlite3_column_count(stmt);
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, parameter, -1, SQLITE_STATIC);
        int64_t rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            ++rows;
        }
        sqlite3_reset(stmt);
        if (rows != expectedRows) state.SkipWithError("wrong row count");
    }
    sqlite3_finalize(stmt);
}

}  // namespace dosarin
