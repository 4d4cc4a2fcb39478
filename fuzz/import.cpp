// The pharmacy's patients in a sign-in answer, read and merged into a real local store (a
// data directory of its own under $TMPDIR, emptied after each input): the sealing, hashing
// and masking of the cloud's phone texts and the statements that write them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cloud/auth.h"
#include "core/database.h"
#include "support.h"

namespace {

std::string home;

void removeHome() {
    dosarin::resetDBForTesting();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

int64_t count(dosarin::Database& db, const char* sql) {
    int64_t n = 0;
    (void)db.queryOne(sql, [&](const dosarin::Row& row) { n = row.int64(0); });
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dosarin::fuzz::quietLog();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dosarin-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    home = pattern;
    setenv("HOME", home.c_str(), 1);
    std::atexit(removeHome);
    if (!dosarin::GetDB()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    auto answer = readLoginAnswer(200, fuzz::textOf(data, size));
    if (!answer) return 0;
    Database& db = **GetDB();
    AuthService auth;
    DOSARIN_FUZZ_CHECK(auth.importPatientsFromAPI(answer->patients, answer->pharmacy_id));
    // Patients merge by phone: never more rows than patients in the answer.
    DOSARIN_FUZZ_CHECK(count(db, "SELECT COUNT(*) FROM patients") <=
                       static_cast<int64_t>(answer->patients.size()));
    for (const char* table :
         {"DELETE FROM reminders", "DELETE FROM medications", "DELETE FROM patients"})
        (void)db.exec(table);
    return 0;
}
