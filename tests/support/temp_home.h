// A fresh data directory per test: HOME (USERPROFILE on Windows) points at a new temporary
// folder, the working directory moves there too (so no stray config.json is read), and the
// shared database and configuration are forgotten before and after.
//
// On Windows the folder is made in the system's temporary folder (TEMP), and the zone
// cannot be changed from inside the process: scripts/test-windows starts each suite in the
// zone its tests are written for.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"

#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif

namespace dosarin::testing {

#ifdef _WIN32
inline constexpr const char* kHomeVariable = "USERPROFILE";
// The value is UTF-8; the process's wide environment, which the back-end reads, gets it
// intact.
inline void setEnv(const char* name, const std::string& value) {
    const std::filesystem::path wideName(name);
    const std::filesystem::path wideValue(std::u8string(value.begin(), value.end()));
    _wputenv_s(wideName.c_str(), wideValue.c_str());
}
// Paths as UTF-8 text both ways (the test programs run with the UTF-8 code page).
inline std::string makeTempFolder() {
    std::random_device seed;
    auto dir = std::filesystem::temp_directory_path() /
               ("dosarin-test-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(dir);
    auto text = dir.u8string();
    return std::string(text.begin(), text.end());
}
#else
inline constexpr const char* kHomeVariable = "HOME";
inline void setEnv(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}
inline std::string makeTempFolder() {
    char pattern[] = "/tmp/dosarin-test-XXXXXX";
    return mkdtemp(pattern);
}
#endif

class TempHome {
  public:
    explicit TempHome(const char* tz = "UTC") {
        root_ = makeTempFolder();
        oldHome_ = std::getenv(kHomeVariable) ? std::getenv(kHomeVariable) : "";
        oldCwd_ = std::filesystem::current_path();
        setEnv(kHomeVariable, root_);
        setEnv("TZ", tz);
        tzset();
        std::filesystem::current_path(root_);
        resetDBForTesting();
        resetConfigForTesting();
    }
    ~TempHome() {
        resetDBForTesting();
        resetConfigForTesting();
        std::filesystem::current_path(oldCwd_);
        setEnv(kHomeVariable, oldHome_);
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
