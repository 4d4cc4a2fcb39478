// A fresh data directory per test: HOME points at a new temporary folder, the working
// directory moves there too (so no stray config.json is read), and the shared database and
// configuration are forgotten before and after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"

namespace dosarin::testing {

class TempHome {
  public:
    explicit TempHome(const char* tz = "UTC") {
        char pattern[] = "/tmp/dosarin-test-XXXXXX";
        root_ = mkdtemp(pattern);
        oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        oldCwd_ = std::filesystem::current_path();
        setenv("HOME", root_.c_str(), 1);
        setenv("TZ", tz, 1);
        tzset();
        std::filesystem::current_path(root_);
        resetDBForTesting();
        resetConfigForTesting();
    }
    ~TempHome() {
        resetDBForTesting();
        resetConfigForTesting();
        std::filesystem::current_path(oldCwd_);
        setenv("HOME", oldHome_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& root() const { return root_; }
    std::string dataDir() const { return root_ + "/.dosarin"; }

  private:
    std::string root_;
    std::string oldHome_;
    std::filesystem::path oldCwd_;
};

// Opens the shared database in the temporary home; fails the test when it cannot.
inline Database& openDb() {
    auto db = GetDB();
    if (!db) ADD_FAILURE() << db.error().message;
    return **db;
}

}  // namespace dosarin::testing
