// Shared set-up of the records tests: a fresh data directory, a fixed clock in a zone whose
// calendar date differs from UTC's at the chosen moment, and a few row readers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/database.h"
#include "support/temp_home.h"

namespace dosarin::testing {

// 2025-03-01 20:30:00 UTC is 2025-03-02 05:30 in Tokyo (+09:00, no summer time).
inline TimePoint fixedMoment() {
    using namespace std::chrono;
    return sys_days{year{2025} / 3 / 1} + hours{20} + minutes{30};
}
inline constexpr const char* kFixedStamp = "2025-03-02T05:30:00+09:00";

class RecordsTest : public ::testing::Test {
  protected:
    TempHome home{"Asia/Tokyo"};
    TimePoint now = fixedMoment();
    Clock clock = [this] { return now; };

    // Configuration is read once per test, from config.json in the working directory.
    void writeConfig(const std::string& json) {
        std::ofstream(home.root() + "/config.json") << json;
    }

    Database& db() { return openDb(); }

    int64_t count(const std::string& sql) {
        int64_t n = -1;
        auto r = db().queryOne(sql, [&](const Row& row) { n = row.int64(0); });
        EXPECT_TRUE(r) << r.error().message;
        return n;
    }

    // Every column of every row, as text, for compact comparisons.
    std::vector<std::vector<std::string>> rows(const std::string& sql, int columns) {
        std::vector<std::vector<std::string>> out;
        auto r = db().query(sql, [&](const Row& row) {
            std::vector<std::string> values;
            for (int i = 0; i < columns; ++i)
                values.push_back(row.isNull(i) ? "NULL" : row.text(i));
            out.push_back(std::move(values));
        });
        EXPECT_TRUE(r) << r.error().message;
        return out;
    }
};

}  // namespace dosarin::testing
