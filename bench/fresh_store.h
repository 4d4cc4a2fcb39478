// A benchmark's own store: a new temporary HOME in UTC with the shared database opened in
// it, removed again when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"

namespace dosarin {

struct FreshStore {
    std::string home;
    Database* db = nullptr;

    FreshStore() {
        char pattern[] = "/tmp/dosarin-bench-XXXXXX";
        home = mkdtemp(pattern);
        setenv("HOME", home.c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
        resetDBForTesting();
        resetConfigForTesting();
        db = *GetDB();
    }
    ~FreshStore() {
        resetDBForTesting();
        std::filesystem::remove_all(home);
    }
    FreshStore(const FreshStore&) = delete;
    FreshStore& operator=(const FreshStore&) = delete;
};

}  // namespace dosarin
